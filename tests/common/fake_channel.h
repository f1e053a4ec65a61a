// A joined channel on a fake service and a fake clock, without sockets, fed edge-server
// datagrams through the transport's entry: the set-up shared by the channel tests, the channel
// fuzz target and the channel benchmarks. The channel record's fields are reached here, so the
// tests say what they need and not where the record keeps it.
#ifndef TESTS_COMMON_FAKE_CHANNEL_H
#define TESTS_COMMON_FAKE_CHANNEL_H

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "kosu_time.h"
#include "netc.h"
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

// The fields a login answer sets: channel id, own uid and state.
inline void set_join(rtc_channel_t *ch, uint32_t cid = kCid, uint32_t uid = kLocalUid,
                     cst_t state = cst_joined) {
  ch->join.cid = cid;
  ch->join.uid = uid;
  ch->join.state = state;
}

// A channel record as the login answer leaves it, before its parts are made.
inline rtc_channel_t *new_joined_record(rtc_service_t *svc) {
  rtc_channel_t *ch = service_create_channel(svc);
  if (!ch) abort();
  set_join(ch);
  ch->media.subscribed_streams = 7;
  ch->opt.ch_role = CLIENT_ROLE_BROADCASTER;
  ch->join.dek_timeout = 4000;
  return ch;
}

// The edge server at addr (the usual one by default) added and taken into use; the one in use.
inline dek_server *add_edge(rtc_channel_t *ch, const kosu_sk_addr_t *addr = dek_addr()) {
  if (!channel_find_or_add_dek_server(ch, addr, nullptr, SERVER_TYPE_WEV)) return nullptr;
  channel_try_next_dek(ch);
  return ch->dek.used_dek;
}

// The channel's timer manager, its timers run only by timer_proxy_mgr_check.
inline timer_proxy_mgr_t *add_timers(rtc_channel_t *ch) {
  ch->join.timer_mgr = timer_proxy_mgr_create(ch, static_cast<kosu_timer_t>(-1), false);
  return ch->join.timer_mgr;
}

// The parts a joined channel has: its edge server, timers and data streams.
inline void make_parts(rtc_channel_t *ch) {
  if (!add_edge(ch) || !add_timers(ch)) abort();
  ch->join.dsm = data_stream_mgr_create(ch);
  if (!ch->join.dsm) abort();
}

// The edge server the channel uses (feed's source of every datagram).
inline const kosu_sk_addr_t *edge_of(rtc_channel_t *ch) { return &ch->dek.used_dek->sk_addr; }

// One datagram from `from` through the transport's entry at time now.
inline void feed_at(rtc_channel_t *ch, kosu_psb_t *rx, const kosu_sk_addr_t *from, uint8_t *d,
                    size_t n, kosu_ts_t now, bool p2p = false) {
  kosu_psb_attach_buf(rx, d, n);
  kosu_psb_put(rx, n);
  channel_handle_wev_packet(ch, from, rx, &now, p2p);
  kosu_psb_attach_buf(rx, nullptr, 0);
}

// One edge-server datagram through the transport's entry, at the fake clock's time.
inline void feed(rtc_channel_t *ch, kosu_psb_t *rx, uint8_t *d, size_t n) {
  feed_at(ch, rx, dek_addr(), d, n, now_ms.load());
}

// msg's envelope as it goes on the wire, marshalled in cap bytes; empty when it does not marshal.
inline std::vector<uint8_t> envelope(uint16_t server_type, uint16_t uri,
                                     const kosu_type_info_t *type, const void *msg,
                                     size_t cap = 4096) {
  std::vector<uint8_t> buf(cap);
  kosu_psb_t *psb = kosu_alloc_user_psb(buf.data(), buf.size());
  ssize_t n = netc_marshal_typed_data(psb, server_type, uri, type, msg);
  kosu_free_psb_list(psb);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// What the channel under test sent: each message's envelope, in order (capture is the send
// hook that records them).
struct Sent {
  uint16_t uri;
  int stream_type;
  std::vector<uint8_t> wire;  // the whole envelope
};
inline std::vector<Sent> &sent() {
  static std::vector<Sent> v;
  return v;
}
inline int capture(rtc_channel_t *, uint16_t server_type, uint16_t uri,
                   const kosu_type_info_t *type, const void *msg, int stream_type) {
  std::vector<uint8_t> buf = envelope(server_type, uri, type, msg);
  if (buf.empty()) return -1;
  sent().push_back({uri, stream_type, buf});
  return static_cast<int>(buf.size());
}

// Reads the body of an envelope into msg (initialised here); false when it does not parse.
inline bool parse_body(const std::vector<uint8_t> &wire, const kosu_type_info_t *type, void *msg) {
  kosu_init_typed_obj(type, msg);
  if (wire.size() < WEV_HEADER_SIZE) return false;
  std::vector<uint8_t> body(wire.begin() + WEV_HEADER_SIZE, wire.end());
  kosu_psb_t *psb = kosu_alloc_user_psb(body.data(), body.size());
  kosu_psb_put(psb, body.size());
  bool ok = kosu_unmarshal(type, msg, psb) >= 0;
  kosu_free_psb_list(psb);
  return ok;
}

// What a test around channel records starts and stops: the kernel on the fake clock, the send
// hook and the callback queue of fake (reset first: set its handlers after Start), and a buffer
// for Feed.
struct Rig {
  kosu_psb_t *rx = nullptr;

  bool Start(FakeService &fake, channel_send_hook_t send, bool watchdog = false) {
    kosu_ctor();
    kosu_tick_set_source(now_ns);
    fake.Reset();
    if (!fake.StartCallbacks(watchdog)) return false;
    channel_set_send_hook(send);
    rx = kosu_alloc_user_psb(nullptr, 0);
    return rx != nullptr;
  }
  // One datagram from ch's edge server at now.
  void Feed(rtc_channel_t *ch, uint8_t *d, size_t n, kosu_ts_t now) {
    feed_at(ch, rx, edge_of(ch), d, n, now);
  }
  void Stop(FakeService &fake) {
    fake.Release();
    kosu_free_psb_list(rx);
    rx = nullptr;
    channel_set_send_hook(nullptr);
    kosu_tick_set_source(nullptr);
  }
};

}  // namespace fake_channel

#endif
