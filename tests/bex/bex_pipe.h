// Two connections (client and server perspective) over an in-memory pipe on a fake clock,
// with per-direction delay, jitter, loss and duplication from fixed seeds.
#ifndef TESTS_BEX_PIPE_H
#define TESTS_BEX_PIPE_H

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "bex_connection.h"
#include "tests/bex/bex_crypter_pair.h"
#include "tests/bex/bex_test_util.h"

// One direction of the pipe. Datagrams wait in in_flight under their due time; equal times keep
// their sending order, while jitter can reorder the rest.
struct PipeLink {
  uint32_t seed = 1;
  int loss_pct = 0, dup_pct = 0, delay = 20, jitter = 0;
  bool cut = false;
  int drop_next = 0;  // the next datagrams to lose
  size_t sent = 0;
  std::multimap<kosu_ts_t, Bytes> in_flight;
  // A small generator of its own, giving 0 to 32767, so a link repeats the same losses and delays
  // for the same seed and the same sends.
  uint32_t next() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  }
  void send(kosu_ts_t now, const uint8_t *b, size_t n) {
    sent++;
    // Forced losses, like a cut link, return before any random draw and so do not advance the
    // seed. They still count in sent.
    if (drop_next > 0) {
      drop_next--;
      return;
    }
    if (cut || (int)(next() % 100) < loss_pct) return;
    int copies = (int)(next() % 100) < dup_pct ? 2 : 1;
    // Each copy draws its own delay: with delay 20 and jitter 5 it arrives 20 to 24 ms later. A
    // jitter of 0 skips the draw, which would otherwise divide by zero.
    for (int i = 0; i < copies; i++)
      in_flight.emplace(now + (kosu_ts_t)delay + (jitter ? next() % (uint32_t)jitter : 0),
                        Bytes(b, b + n));
  }
};

inline crypter_pair_t *pipe_crypter_pair(bool client) {
  return fixed_crypter_pair(client, [](bool ok, const char *step) { EXPECT_TRUE(ok) << step; });
}

// The connection keeps this object's address as its writer and lower context, so a PipeEnd must
// not be moved or copied once opened.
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
    // A failed assertion leaves only this function, so the caller carries on with a null conn;
    // Pipe checks for that before each use.
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(pair, nullptr);  // taken over
    connection_set_context(conn, up_ctx);
    connection_set_lower_context(conn, this);
  }
  // Members outlive this body, so the link and the visitors still exist while the connection is
  // destroyed.
  ~PipeEnd() { connection_destroy(conn); }
};

struct Pipe {
  kosu_ts_t clock = 100000;
  PipeEnd client, server;
  static constexpr uint32_t kClientSeq = 0xFFFF00, kServerSeq = 0x123456;

  void open(const connection_visitor_t &cv, void *cctx, const connection_visitor_t &sv,
            void *sctx) {
    // The sequence numbers are mirrored: what is local to one end is remote to the other.
    client.open(&clock, true, kClientSeq, kServerSeq, cv, cctx);
    server.open(&clock, false, kServerSeq, kClientSeq, sv, sctx);
    // Different seeds keep the two directions from losing the same datagrams in step. A test
    // wanting its own seeds must set them after open.
    client.out.seed = 7;
    server.out.seed = 11;
  }
  // Advances the clock by ms, delivering datagrams as they come due and running both timers every
  // 10 ms.
  void run(int ms, const std::function<void()> &each_ms = nullptr) {
    // Within each millisecond the order is fixed: deliveries, the callback, timers when due, then
    // flushes. What a flush sends is delivered in the next millisecond at the earliest.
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
      // The datagram is copied and erased before the connection sees it, so sends made while
      // receiving can change the map freely. Without a connection it is simply dropped.
      Bytes b = l.in_flight.begin()->second;
      l.in_flight.erase(l.in_flight.begin());
      if (to.conn) connection_on_pkt_recv(to.conn, nullptr, nullptr, b.data(), b.size());
    }
  }
};

#endif
