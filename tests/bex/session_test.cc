// Sessions on both ends of two connections over the in-memory pipe: stream ids, incoming
// streams from their first frame, messages both ways, refusals, and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bex_session.h"
#include "bex_simple_stream_writer.h"
#include "bex_stream_kinds.h"
#include "tests/bex/bex_pipe.h"
#include "tests/rtc/test_log_capture.h"
#include "timer_proxy_manager.h"

namespace {

struct User {
  session_t *session = nullptr;
  std::vector<stream_base_t *> incoming;
  std::vector<std::string> got;
  int out_closed = 0, in_closed = 0, session_closed = 0;
  incoming_stream_visitor_t in_visitor = {};
  session_visitor_t visitor = {};
  User() {
    in_visitor.on_stream_frame_received = [](void *ctx, wev_bytes_t *m) {
      static_cast<User *>(ctx)->got.emplace_back(static_cast<const char *>(m->values), m->count);
      return true;
    };
    visitor.on_incoming_stream_created = [](void *ctx, stream_base_t *st) {
      User *u = static_cast<User *>(ctx);
      u->incoming.push_back(st);
      st->stream_interface->register_incoming_stream_visitor(st, &u->in_visitor, kEdgeTrigger, u);
    };
    visitor.on_outgoing_stream_closed_with_error = [](void *ctx, stream_base_t *) {
      static_cast<User *>(ctx)->out_closed++;
    };
    visitor.on_incoming_stream_closed_with_error = [](void *ctx, stream_base_t *) {
      static_cast<User *>(ctx)->in_closed++;
    };
    visitor.on_session_closed = [](void *ctx, session_t *, source_e, error_code_e, const char *) {
      static_cast<User *>(ctx)->session_closed++;
    };
  }
};

struct SessionPair : ::testing::Test {
  Pipe pipe;
  connection_visitor_t none = {};
  session_builder_t sb = {};
  char name[4] = "ss";
  connection_ctx_t *cctx = nullptr, *sctx = nullptr;
  User cu, su;

  void SetUp() override {
    sb.name_ = name;
    sb.tpm_ = timer_proxy_mgr_create(nullptr, (kosu_timer_t)-1, false);
    pipe.open(none, nullptr, none, nullptr);
    cctx = connection_ctx_create();
    sctx = connection_ctx_create();
    cctx->session_builder = sctx->session_builder = &sb;
    pipe.client.conn->conn_ctx_ = cctx;
    pipe.server.conn->conn_ctx_ = sctx;
    bex_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cu.session = session_create(pipe.client.conn, kStreamFactoryDefault, &cu.visitor, &cfg);
    su.session = session_create(pipe.server.conn, kStreamFactoryDefault, &su.visitor, &cfg);
    ASSERT_NE(cu.session, nullptr);
    ASSERT_NE(su.session, nullptr);
    session_register_visitor(cu.session, &cu.visitor, &cu);
    session_register_visitor(su.session, &su.visitor, &su);
  }
  void TearDown() override {
    session_destroy(cu.session);
    session_destroy(su.session);
    pipe.client.conn->conn_ctx_ = nullptr;
    pipe.server.conn->conn_ctx_ = nullptr;
    connection_ctx_destroy(cctx);
    connection_ctx_destroy(sctx);
    timer_proxy_mgr_destroy(sb.tpm_);
  }
  static write_result_e send(stream_base_t *st, const std::string &s) {
    wev_bytes_t b = {};
    bex_bytes_assign(&b, s.data(), s.size());
    write_result_e r = st->stream_interface->send_stream_data(st, &b, 0, kNormalPriority);
    bex_bytes_free(&b);
    return r;
  }
  void run(int ms) {
    pipe.run(ms, [&] {
      if (pipe.clock % 20 == 0) timer_proxy_mgr_check(sb.tpm_, &pipe.clock);
    });
  }
};

TEST_F(SessionPair, StreamIdsAndMessagesBothWays) {
  std::vector<uint64_t> cids, sids;
  std::vector<stream_base_t *> cs;
  for (int i = 0; i < 3; i++) {
    cs.push_back(session_create_outgoing_stream(cu.session, kDefaultReliableStream, nullptr));
    ASSERT_NE(cs.back(), nullptr);
    cids.push_back(cs.back()->stream_id_);
  }
  stream_base_t *reply =
      session_create_outgoing_stream(su.session, kDefaultReliableStream, nullptr);
  ASSERT_NE(reply, nullptr);
  sids.push_back(reply->stream_id_);
  EXPECT_EQ(cids, (std::vector<uint64_t>{2, 4, 6}));
  EXPECT_EQ(sids, (std::vector<uint64_t>{1}));
  EXPECT_EQ(session_get_stream(cu.session, 4), cs[1]);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(send(cs[(size_t)i], "up" + std::to_string(i)), kWriteResultOk);
  EXPECT_EQ(send(reply, "down"), kWriteResultOk);
  run(300);
  EXPECT_GT(pipe.client.out.sent, 0u);
  ASSERT_EQ(su.incoming.size(), 3u);
  EXPECT_EQ(su.got, (std::vector<std::string>{"up0", "up1", "up2"}));
  EXPECT_EQ(cu.got, (std::vector<std::string>{"down"}));
  EXPECT_EQ(su.incoming[1]->stream_id_, 4u);
}

TEST_F(SessionPair, RefusalsAndClosing) {
  wev_bytes_t meta = {};
  std::string m255(255, 'm'), m256(256, 'm');
  bex_bytes_assign(&meta, m255.data(), m255.size());
  EXPECT_NE(session_create_outgoing_stream(cu.session, kDefaultReliableStream, &meta), nullptr);
  bex_bytes_assign(&meta, m256.data(), m256.size());
  EXPECT_EQ(session_create_outgoing_stream(cu.session, kDefaultReliableStream, &meta), nullptr);
  bex_bytes_free(&meta);
  EXPECT_EQ(session_create_outgoing_stream(cu.session, 999, nullptr), nullptr);  // unknown kind
  stream_base_t *st = session_create_outgoing_stream(cu.session, kDefaultReliableStream, nullptr);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->stream_id_, 6u);  // the refused kind used up id 4
  send(st, "x");
  run(100);
  EXPECT_EQ(su.incoming.size(), 1u);
  // A frame with an even id at the client for a stream it lacks creates nothing.
  stream_frame_t *f = stream_frame_create(8);
  stream_frame_set_payload(f, "z", 1);
  cu.session->conn_visitor.on_stream_frame_received(cu.session, f);
  stream_frame_destroy(f);
  EXPECT_TRUE(cu.incoming.empty());
  session_close_session(cu.session, kNoError, "bye", 0);
  EXPECT_EQ(cu.out_closed, 2);
  EXPECT_EQ(session_create_outgoing_stream(cu.session, kDefaultReliableStream, nullptr), nullptr);
  session_close_session(cu.session, kNoError, "again", 0);  // only logs
  run(200);
  EXPECT_EQ(su.session_closed, 1);  // the peer saw the connection close
  EXPECT_EQ(su.in_closed, 1);
}

// A burst of tiny messages behind one lost datagram: the session charges what its streams
// hold out of order, slots included. Within its bound everything is delivered; past it the
// stream is reset and both ends learn, rather than dropping frames the connection acknowledged.
TEST_F(SessionPair, HeldReceivedDataIsBoundedPerSession) {
  struct Case {
    uint64_t limit;
    bool delivered;
  } cases[] = {{BEX_SESSION_MAX_HELD_RECEIVED, true}, {64u << 10, false}};
  for (const Case &c : cases) {
    su.session->max_held_received_ = c.limit;
    su.got.clear();
    stream_base_t *st = session_create_outgoing_stream(cu.session, kDefaultReliableStream, nullptr);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(send(st, "a"), kWriteResultOk);
    run(300);
    ASSERT_EQ(su.got.size(), 1u);
    const uint16_t id = (uint16_t)st->stream_id_;
    ASSERT_EQ(session_get_stream(su.session, id), su.incoming.back());
    pipe.client.out.drop_next = 1;
    constexpr int kBurst = 12000;
    for (int i = 0; i < kBurst; i++) ASSERT_EQ(send(st, std::string(1, (char)i)), kWriteResultOk);
    uint64_t peak = 0, resets = 0;
    pipe.run(15000, [&] {
      if (pipe.clock % 20 == 0) timer_proxy_mgr_check(sb.tpm_, &pipe.clock);
      peak = std::max(peak, su.session->held_received_);
      // Read while the receiving stream lives; a reset one is destroyed once the peer answers.
      if (stream_base_t *in = session_get_stream(su.session, id))
        resets = reinterpret_cast<reliable_stream_t *>(in)->memory_resets_;
    });
    EXPECT_LE(peak, c.limit);
    EXPECT_EQ(su.session->held_received_, 0u);
    if (c.delivered) {
      EXPECT_GT(peak, (uint64_t)kBurst * 16);  // the burst was held, each slot charged
      ASSERT_EQ(su.got.size(), (size_t)kBurst + 1);
      for (int i = 0; i < kBurst; i++) ASSERT_EQ(su.got[(size_t)i + 1], std::string(1, (char)i));
      EXPECT_EQ(resets, 0u);
    } else {
      EXPECT_EQ(su.got.size(), 1u);  // nothing past the gap, and no gap delivered over
      EXPECT_EQ(resets, 1u);
      // The sender was told: its stream is gone from its session, and so is the receiver's.
      EXPECT_EQ(session_get_stream(cu.session, id), nullptr);
      EXPECT_EQ(session_get_stream(su.session, id), nullptr);
      EXPECT_EQ(su.in_closed, 1);
    }
  }
}

// The public stream operations: a stats visitor sees what the writer sends; the trivial writer
// has no interleaving, and a stream without a writer has neither; a retry limit asked of the
// peer travels as an option control frame and lands on the peer's outgoing block stream.
TEST_F(SessionPair, PublicStreamOperations) {
  stream_base_t *block = session_create_outgoing_stream(cu.session, kDefaultBlockStream, nullptr);
  ASSERT_NE(block, nullptr);
  struct Seen {
    size_t frames = 0, bytes = 0;
  } seen;
  stream_stats_visitor_t stats = {};
  stats.ctx = &seen;
  stats.on_frame_sent = [](void *ctx, size_t bytes, bool, bool) {
    static_cast<Seen *>(ctx)->frames++;
    static_cast<Seen *>(ctx)->bytes += bytes;
  };
  const stream_interface_t *api = block->stream_interface;
  api->register_stats_visitor(block, &stats);
  ASSERT_EQ(send(block, "hello"), kWriteResultOk);
  run(300);
  ASSERT_EQ(su.incoming.size(), 1u);
  EXPECT_EQ(seen.frames, 1u);
  EXPECT_GE(seen.bytes, 5u);
  uint8_t count = 9, gap = 9;
  EXPECT_FALSE(api->set_frame_interleave(block, 4, 2));
  EXPECT_FALSE(api->get_frame_interleave(block, &count, &gap));
  EXPECT_FALSE(api->get_frame_interleave(block, nullptr, &gap));
  api->set_feeding_timeout(block, 100);
  stream_base_t *in = su.incoming[0];
  EXPECT_FALSE(in->stream_interface->set_frame_interleave(in, 4, 2));  // no writer
  EXPECT_FALSE(in->stream_interface->get_frame_interleave(in, &count, &gap));
  in->stream_interface->set_feeding_timeout(in, 100);
  // The retry limit: from the receiving side to the sender's block stream, by control frame.
  auto *w = reinterpret_cast<simple_stream_writer_t *>(block->stream_writer_);
  EXPECT_EQ(w->cache_->max_rexmit_times_, (uint32_t)BEX_UNRELIABLE_RETRY_TIMES);
  const uint32_t ctl = pipe.server.conn->connection_stats_.control_frame_bytes_sent[4];
  in->stream_interface->set_max_retry_times(in, 3, kEndPointPeer);
  run(200);
  EXPECT_GT(pipe.server.conn->connection_stats_.control_frame_bytes_sent[4], ctl);
  EXPECT_EQ(w->cache_->max_rexmit_times_, 3u);
  api->set_max_retry_times(block, 7, kEndPointSelf);
  EXPECT_EQ(w->cache_->max_rexmit_times_, 7u);
  api->register_stats_visitor(block, nullptr);
  ASSERT_EQ(send(block, "again"), kWriteResultOk);
  run(100);
  EXPECT_EQ(seen.frames, 1u);
}

// The session's entry points: control frames of each kind reach the peer, streams close from
// this side by direction, and the pass-throughs give the connection's values.
TEST_F(SessionPair, EntryPointsAndPassThroughs) {
  stream_base_t *a = session_create_outgoing_stream(cu.session, kDefaultReliableStream, nullptr);
  stream_base_t *b = session_create_outgoing_stream(cu.session, kDefaultBlockStream, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(send(a, "a"), kWriteResultOk);
  ASSERT_EQ(send(b, "b"), kWriteResultOk);
  run(300);
  ASSERT_EQ(su.incoming.size(), 2u);
  const uint16_t ida = (uint16_t)a->stream_id_, idb = (uint16_t)b->stream_id_;
  const uint32_t *got = pipe.client.conn->connection_stats_.control_frame_bytes_received;
  const uint32_t before[4] = {got[0], got[1], got[2], got[3]};
  session_send_blocked(su.session, ida, 10);
  session_send_finish(su.session, ida, 11);
  session_send_window_update(su.session, ida, 1u << 20);
  stream_options_t *o = stream_opt_create(4);
  stream_opt_set_option(o, kRetryTimes, 2);
  session_send_option(su.session, idb, o);
  stream_opt_destroy(o);
  run(200);
  for (int k : {kWindowUpdateFrame, kBlockedFrame, kFinishFrame, kOptionFrame})
    EXPECT_GT(got[k], before[k]) << k;
  EXPECT_EQ(a->flow_controller_->send_window_offset_, 1u << 20);
  EXPECT_EQ(
      reinterpret_cast<simple_stream_writer_t *>(b->stream_writer_)->cache_->max_rexmit_times_, 2u);
  // Pass-throughs.
  EXPECT_EQ(session_remote(cu.session), connection_remote(pipe.client.conn));
  EXPECT_EQ(session_local(cu.session), &pipe.client.conn->local);
  EXPECT_EQ(session_link_rtt(cu.session), connection_link_rtt(pipe.client.conn));
  EXPECT_GT(session_link_rtt(cu.session), 0);
  EXPECT_EQ(session_pacing_rate(cu.session), 0);  // the default algorithm
  EXPECT_EQ(session_bandwidth_estimate(cu.session), 0);
  EXPECT_EQ(session_get_stats(cu.session), &pipe.client.conn->connection_stats_);
  session_set_padding_limits(cu.session, 1000, 2000);
  EXPECT_EQ(pipe.client.conn->send_algorithm_->base.max_padding_bitrate_, 2000);
  session_set_congestion_control_type(cu.session, kCubicBytes);  // a fresh algorithm: no padding
  EXPECT_EQ(pipe.client.conn->send_algorithm_->base.max_padding_bitrate_, 0);
  {
    rtc_test::LogCapture log;
    session_set_loss_detection_type(cu.session, kAdaptiveTime);  // only sequence loss is built
    EXPECT_TRUE(log.Has("Create loss detection algorithm failed"));
  }
  EXPECT_EQ(session_remote(nullptr), nullptr);
  EXPECT_EQ(session_link_rtt(nullptr), 0);
  EXPECT_EQ(session_get_stats(nullptr), nullptr);
  // Closing by direction: the wrong one does nothing.
  session_destroy_incoming_stream(cu.session, ida, kReset, "wrong way");
  EXPECT_EQ(session_get_stream(cu.session, ida), a);
  session_destroy_outgoing_stream(cu.session, ida, kReset, "done");
  EXPECT_EQ(session_get_stream(cu.session, ida), nullptr);
  run(200);
  EXPECT_EQ(session_get_stream(su.session, ida), nullptr);
  EXPECT_EQ(su.in_closed, 1);
  session_destroy_outgoing_stream(su.session, idb, kReset, "wrong way");
  EXPECT_NE(session_get_stream(su.session, idb), nullptr);
  session_destroy_incoming_stream(su.session, idb, kReset, "not wanted");
  EXPECT_EQ(session_get_stream(su.session, idb), nullptr);
  // The receiver stops reading; what the sender still sends is not delivered and makes no
  // stream again.
  const size_t delivered = su.got.size();
  ASSERT_EQ(send(b, "more"), kWriteResultOk);
  run(200);
  EXPECT_EQ(su.got.size(), delivered);
  EXPECT_EQ(session_get_stream(su.session, idb), nullptr);
}

}  // namespace
