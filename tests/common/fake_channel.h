// A joined channel on a fake service and a fake clock, without sockets, fed edge-server
// datagrams through the transport's entry: the set-up shared by the channel fuzz target and
// the channel benchmarks.
#ifndef TESTS_COMMON_FAKE_CHANNEL_H
#define TESTS_COMMON_FAKE_CHANNEL_H

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kosu_psb.h"
#include "kosu_time.h"
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_data_stream.h"
#include "rtc_log_service.h"
#include "tests/common/fake_service.h"
#include "timer_proxy_manager.h"

namespace fake_channel {

constexpr uint32_t kCid = 77;
constexpr uint32_t kLocalUid = 5;

// Read on the callback thread too.
inline std::atomic<uint64_t> now_ms{1000000};
inline uint64_t now_ns() { return now_ms.load() * 1000000ull; }
inline int discard_line(const char *) { return 0; }

// The process's service, made on the first call: the kernel, the fake clock, log lines of
// log_level and above formatted (format faults show) but dropped, a callback queue without
// the watchdog (the clock jumps), and what the channel sends going to send. The caller sets
// the handlers it needs. Lives for the whole process.
inline FakeService *service(rtc_log_level_e log_level, channel_send_hook_t send) {
  static FakeService *fake = [&] {
    kosu_ctor();
    kosu_tick_set_source(now_ns);
    log_config_t lc;
    memset(&lc, 0, sizeof(lc));
    lc.log_level = log_level;
    lc.log_printf = discard_line;
    service_init_log(&lc);
    auto *f = new FakeService;
    if (!f->StartCallbacks(false)) abort();
    channel_set_send_hook(send);
    return f;
  }();
  return fake;
}

// The edge server the channel is joined through.
inline kosu_sk_addr_t *dek_addr() {
  static kosu_sk_addr_t a = [] {
    kosu_sk_addr_t x;
    memset(&x, 0, sizeof(x));
    x.in.sin_family = AF_INET;
    x.in.sin_port = htons(8001);
    inet_pton(AF_INET, "127.0.0.2", &x.in.sin_addr);
    return x;
  }();
  return &a;
}

// A channel record as the login answer leaves it, before its parts are made.
inline rtc_channel_t *new_joined_record(rtc_service_t *svc) {
  rtc_channel_t *ch = service_create_channel(svc);
  if (!ch) abort();
  ch->join.cid = kCid;
  ch->join.uid = kLocalUid;
  ch->join.state = cst_joined;
  ch->media.subscribed_streams = 7;
  ch->opt.ch_role = CLIENT_ROLE_BROADCASTER;
  ch->join.dek_timeout = 4000;
  return ch;
}

// The parts a joined channel has: its edge server, timers and data streams.
inline void make_parts(rtc_channel_t *ch) {
  if (!channel_find_or_add_dek_server(ch, dek_addr(), nullptr, SERVER_TYPE_WEV)) abort();
  channel_try_next_dek(ch);
  ch->join.timer_mgr = timer_proxy_mgr_create(ch, static_cast<kosu_timer_t>(-1), false);
  ch->join.dsm = data_stream_mgr_create(ch);
  if (!ch->dek.used_dek || !ch->join.timer_mgr || !ch->join.dsm) abort();
}

// One edge-server datagram through the transport's entry, at the fake clock's time.
inline void feed(rtc_channel_t *ch, kosu_psb_t *rx, uint8_t *d, size_t n) {
  kosu_psb_attach_buf(rx, d, n);
  kosu_psb_put(rx, n);
  const kosu_ts_t t = now_ms.load();
  channel_handle_wev_packet(ch, dek_addr(), rx, &t, false);
  kosu_psb_attach_buf(rx, nullptr, 0);
}

}  // namespace fake_channel

#endif
