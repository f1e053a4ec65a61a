/* Feeds hostile datagrams to the reliable UDP endpoint while one connection attempt waits
 * for its answer: the demultiplexer, the initial-packet parser, the client handshake's state
 * machine, and (when an answer establishes) the accepted connection. The input is a list of
 * datagrams, each a u16 little-endian length then its bytes, after one byte of switches
 * (1 protection, 2 no rewrite, 4 early data, 8 timers).
 * The hello's packet number comes from the clock, which no input can know: unless switch 2
 * is on, an initial packet that carries a connection id has its acknowledged number replaced
 * by the one of the client's last initial packet, so answers can establish.
 * The endpoint and its attempt are made afresh for each input, but the attempt's P-256 key
 * pair is made once per process (the link wraps the factory): seeding a generator and making
 * a pair cost thirty times the rest of an input. The pair holds nothing an input can change
 * but the peer's point, which each use sets first. */
#include <stdint.h>
#include <string.h>

#include "bex_connection_builder.h"
#include "bex_key_exchange.h"
#include "fuzz/fuzz_block.h"
#include "kosu_time.h"
#include "timer_proxy_manager.h"

extern "C" key_exchange_t *__real_create_key_exchange(bex_tag_t type);

static void keep(key_exchange_t *) {}

extern "C" key_exchange_t *__wrap_create_key_exchange(bex_tag_t type) {
  if (type != BEX_TAG_P256) return __real_create_key_exchange(type);
  // Lives for the whole run: the fuzzer exits without tearing down.
  static key_exchange_t *pair = [] {
    key_exchange_t *k = __real_create_key_exchange(BEX_TAG_P256);
    if (k) k->destroy = keep;
    return k;
  }();
  return pair;
}

static uint32_t g_sent_pkt_no;

static int32_t swallow(void *, const kosu_sk_addr_t *, const void *data, size_t len) {
  const uint8_t *p = (const uint8_t *)data;
  if (len >= 4 && !(p[0] & 1))
    g_sent_pkt_no = (uint32_t)p[1] | (uint32_t)p[2] << 8 | (uint32_t)p[3] << 16;
  return (int32_t)len;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  session_builder_t sb = {};
  char name[] = "fz";
  sb.name_ = name;
  sb.tpm_ = timer_proxy_mgr_create(nullptr, (kosu_timer_t)-1, false);
  // The attempt reads the tick for its hello and timers: the fake clock starts there.
  kosu_ts_t clock = kosu_tick_now();
  bex_config cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.crypto_config_is_set = size > 0 && (data[0] & 1);
  connection_builder_cfg_t c = {};
  c.session_builder = &sb;
  c.bex_config_ = &cfg;
  c.send = swallow;
  c.clock = &clock;
  connection_builder_t *b = connection_builder_create(&c);
  kosu_sk_addr_t remote;
  memset(&remote, 0, sizeof(remote));
  remote.in.sin_family = AF_INET;
  remote.in.sin_port = 0x2023;
  connect_params_t p;
  memset(&p, 0, sizeof(p));
  // Switch 4: the hello carries early data (sealed into the response when protected).
  if (size > 0 && (data[0] & 4)) bex_bytes_assign(&p.early_data, "early", 5);
  g_sent_pkt_no = 0;
  connection_builder_connect(b, &remote, &p);
  // The attempt's id is random: datagrams that carry an id get this one, to reach it.
  uint64_t key = list_empty(&b->dangling_connections_)
                     ? 0
                     : list_first_entry(&b->dangling_connections_, dangling_connection_t, node)
                           ->connection_id_;
  constexpr size_t kMaxDatagram = 2048;
  size_t off = size > 0 ? 1 : 0;
  while (off + 2 <= size) {
    size_t n = (size_t)data[off] | ((size_t)data[off + 1] << 8);
    off += 2;
    if (n > size - off) n = size - off;
    if (n <= kMaxDatagram) {
      fuzz::Block blk(data + off, n);
      uint8_t *buf = blk.data();
      if (n >= 12 && (buf[0] & 0x02)) memcpy(buf + 4, &key, 8);
      // [header u32][connection id u64][version u16][flags u16][acked u24, u8 unused]
      if (n >= 20 && (buf[0] & 0x03) == 0x02 && !(data[0] & 2)) {
        buf[16] = (uint8_t)g_sent_pkt_no;
        buf[17] = (uint8_t)(g_sent_pkt_no >> 8);
        buf[18] = (uint8_t)(g_sent_pkt_no >> 16);
      }
      connection_builder_on_packet_received(b, nullptr, &remote, buf, n);
    }
    off += n;
    clock += 10;
    // Switch 8: the attempt's timer runs too (hello resends and back-off).
    if (data[0] & 8) timer_proxy_mgr_check(sb.tpm_, &clock);
  }
  connection_builder_destroy(b);
  timer_proxy_mgr_destroy(sb.tpm_);
  return 0;
}
