// Two connections (client and server perspective) over an in-memory pipe on a fake clock,
// with per-direction delay, jitter, loss and duplication from fixed seeds.
#ifndef TESTS_BEX_PIPE_H
#define TESTS_BEX_PIPE_H

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "bex/base/bex_tag.h"
#include "bex/connection/bex_connection.h"
#include "bex/crypto/bex_hkdf.h"
#include "tests/bex/bex_test_util.h"

struct PipeLink {
  uint32_t seed = 1;
  int loss_pct = 0, dup_pct = 0, delay = 20, jitter = 0;
  bool cut = false;
  int drop_next = 0;  // the next datagrams to lose
  size_t sent = 0;
  std::multimap<kosu_ts_t, Bytes> in_flight;
  uint32_t next() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  }
  void send(kosu_ts_t now, const uint8_t *b, size_t n) {
    sent++;
    if (drop_next > 0) {
      drop_next--;
      return;
    }
    if (cut || (int)(next() % 100) < loss_pct) return;
    int copies = (int)(next() % 100) < dup_pct ? 2 : 1;
    for (int i = 0; i < copies; i++)
      in_flight.emplace(now + (kosu_ts_t)delay + (jitter ? next() % (uint32_t)jitter : 0),
                        Bytes(b, b + n));
  }
};

// The client seals with the client keys and opens with the server's; the server the other way.
inline crypter_pair_t *pipe_crypter_pair(bool client) {
  uint8_t s[32], n[64];
  for (int i = 0; i < 32; i++) s[i] = (uint8_t)i;
  for (int i = 0; i < 64; i++) n[i] = (uint8_t)(i + 32);
  wev_bytes_t sb, nb, none = {};
  kosu_dynamic_array_init_with(&sb, s, 32);
  kosu_dynamic_array_init_with(&nb, n, 64);
  hkdf_t *h = hkdf_create();
  EXPECT_EQ(h->do_hkdf(h, &sb, &nb, &none, 16, 8, 0), 0);
  crypter_pair_t *p = crypter_pair_create();
  p->encrypter = create_encrypter_interface(BEX_TAG_AESG);
  p->decrypter = create_decrypter_interface(BEX_TAG_AESG);
  const wev_bytes_t &ek = client ? h->client_write_key_ : h->server_write_key_;
  const wev_bytes_t &ei = client ? h->client_write_iv_ : h->server_write_iv_;
  const wev_bytes_t &dk = client ? h->server_write_key_ : h->client_write_key_;
  const wev_bytes_t &di = client ? h->server_write_iv_ : h->client_write_iv_;
  EXPECT_TRUE(
      p->encrypter->base.set_key(&p->encrypter->base, (const uint8_t *)ek.values, ek.count));
  EXPECT_TRUE(p->encrypter->base.set_nonce_prefix(&p->encrypter->base, (const uint8_t *)ei.values,
                                                  ei.count));
  EXPECT_TRUE(
      p->decrypter->base.set_key(&p->decrypter->base, (const uint8_t *)dk.values, dk.count));
  EXPECT_TRUE(p->decrypter->base.set_nonce_prefix(&p->decrypter->base, (const uint8_t *)di.values,
                                                  di.count));
  hkdf_destroy(h);
  return p;
}

struct PipeEnd {
  kosu_ts_t *clock = nullptr;
  PipeLink out;
  connection_t *conn = nullptr;
  connection_visitor_t upper = {};
  connection_event_visitor_t lower = {};
  int lower_closed = 0;

  void open(kosu_ts_t *c, bool client, uint32_t local_seq, uint32_t remote_seq,
            const connection_visitor_t &up, void *up_ctx) {
    clock = c;
    upper = up;
    lower.on_connection_closed = [](void *ctx, connection_t *) {
      static_cast<PipeEnd *>(ctx)->lower_closed++;
    };
    crypter_pair_t *pair = pipe_crypter_pair(client);
    connection_cfg_t cfg = {};
    cfg.init_info = {remote_seq, local_seq, 50, 0x1122334455667788ull, client ? kClient : kServer};
    cfg.lower = &lower;
    cfg.upper = &upper;
    cfg.crypter_pair_pp = &pair;
    cfg.clock = clock;
    cfg.writer.context = this;
    cfg.writer.send = [](void *ctx, const kosu_sk_addr_t *, const void *data,
                         size_t len) -> int32_t {
      PipeEnd *e = static_cast<PipeEnd *>(ctx);
      e->out.send(*e->clock, static_cast<const uint8_t *>(data), len);
      return (int32_t)len;
    };
    conn = connection_create(&cfg);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(pair, nullptr);  // taken over
    connection_set_context(conn, up_ctx);
    connection_set_lower_context(conn, this);
  }
  ~PipeEnd() { connection_destroy(conn); }
};

struct Pipe {
  kosu_ts_t clock = 100000;
  PipeEnd client, server;
  static constexpr uint32_t kClientSeq = 0xFFFF00, kServerSeq = 0x123456;

  void open(const connection_visitor_t &cv, void *cctx, const connection_visitor_t &sv,
            void *sctx) {
    client.open(&clock, true, kClientSeq, kServerSeq, cv, cctx);
    server.open(&clock, false, kServerSeq, kClientSeq, sv, sctx);
    client.out.seed = 7;
    server.out.seed = 11;
  }
  // Advances the clock by ms, delivering datagrams as they come due and running both timers every
  // 10 ms.
  void run(int ms, const std::function<void()> &each_ms = nullptr) {
    for (int i = 0; i < ms; i++) {
      clock++;
      deliver(client.out, server);
      deliver(server.out, client);
      if (each_ms) each_ms();
      if (clock % 10 == 0) {
        if (client.conn) connection_on_timer(client.conn);
        if (server.conn) connection_on_timer(server.conn);
      }
      if (client.conn) connection_flush(client.conn);
      if (server.conn) connection_flush(server.conn);
    }
  }
  void deliver(PipeLink &l, PipeEnd &to) {
    while (!l.in_flight.empty() && l.in_flight.begin()->first <= clock) {
      Bytes b = l.in_flight.begin()->second;
      l.in_flight.erase(l.in_flight.begin());
      if (to.conn) connection_on_pkt_recv(to.conn, nullptr, nullptr, b.data(), b.size());
    }
  }
};

#endif
