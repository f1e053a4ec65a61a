// Two connections over an in-memory pipe on a fake clock: frames both ways, bad datagrams,
// losses found by packet and time thresholds, keep-alive and remote time-out, graceful
// close of streams and of the connection, 1 MiB under loss, reordering and duplication.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bex_options.h"
#include "tests/bex/bex_pipe.h"
#include "tests/rtc/test_log_capture.h"

namespace {

// Plays the session: records events, resends what is lost, keeps one copy of each message.
struct Session {
  connection_t **conn = nullptr;
  std::map<uint32_t, Bytes> delivered;
  size_t received = 0, acked = 0, lost = 0, duplicates = 0;
  std::vector<std::string> closed;  // "stream <id> <source>" / "conn <source> <code> <detail>"
  bool resend = true;

  static Session *of(void *ctx) { return static_cast<Session *>(ctx); }
  static connection_visitor_t visitor() {
    connection_visitor_t v = {};
    v.on_frame_acked = [](void *ctx, stream_frame_t *, int64_t, const kosu_ts_t *) {
      of(ctx)->acked++;
      return true;
    };
    v.on_frame_lost = [](void *ctx, stream_frame_t *f) {
      Session *s = of(ctx);
      s->lost++;
      if (s->resend) s->send(f->header_.stream_id, bytes_of(f->payload_));
    };
    v.on_stream_frame_received = [](void *ctx, stream_frame_t *f) {
      Session *s = of(ctx);
      s->received++;
      Bytes b = bytes_of(f->payload_);
      ASSERT_GE(b.size(), 4u);
      uint32_t seq =
          (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
      if (!s->delivered.emplace(seq, b).second) s->duplicates++;
    };
    v.on_stream_closed = [](void *ctx, uint16_t id, source_e src, error_code_e, const char *) {
      of(ctx)->closed.push_back("stream " + std::to_string(id) + " " + std::to_string(src));
    };
    v.on_connection_closed = [](void *ctx, source_e src, error_code_e code, const char *detail) {
      of(ctx)->closed.push_back("conn " + std::to_string(src) + " " + std::to_string(code) + " " +
                                (detail ? detail : ""));
    };
    return v;
  }
  bool send(uint16_t stream, const Bytes &payload) {
    stream_frame_t *f = stream_frame_create(stream);
    stream_frame_set_payload(f, payload.data(), payload.size());
    if (connection_send_stream_data(*conn, f)) return true;
    stream_frame_destroy(f);
    return false;
  }
};

Bytes message(uint32_t seq, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = (uint8_t)(seq * 13 + i);
  for (int i = 0; i < 4; i++) b[(size_t)i] = (uint8_t)(seq >> (8 * i));
  return b;
}

struct ConnPair : ::testing::Test {
  Pipe pipe;
  Session cs, ss;
  connection_visitor_t cv = Session::visitor(), sv = Session::visitor();
  void SetUp() override {
    cs.conn = &pipe.client.conn;
    ss.conn = &pipe.server.conn;
    pipe.open(cv, &cs, sv, &ss);
  }
};

TEST_F(ConnPair, FramesBothWaysAreDeliveredAndAcknowledged) {
  for (uint32_t i = 0; i < 10; i++) {
    ASSERT_TRUE(cs.send(1, message(i, 300)));
    ASSERT_TRUE(ss.send(2, message(100 + i, 200)));
  }
  pipe.run(300);
  EXPECT_EQ(ss.delivered.size(), 10u);
  EXPECT_EQ(cs.delivered.size(), 10u);
  EXPECT_EQ(ss.delivered[3], message(3, 300));
  EXPECT_EQ(cs.delivered[107], message(107, 200));
  EXPECT_EQ(cs.acked, 10u);
  EXPECT_EQ(ss.acked, 10u);
  EXPECT_EQ(cs.lost + ss.lost, 0u);
  // 20 ms each way
  EXPECT_GE(connection_link_rtt(pipe.client.conn), 38);
  EXPECT_LE(connection_link_rtt(pipe.client.conn), 60);
}

// What the client's send algorithm is told was acknowledged, event by event.
std::vector<std::vector<pkt_num_t>> g_acked_events;
decltype(send_algorithm_base::on_congestion_event) g_next_event = nullptr;
Bytes g_inner_ack;
connection_t *g_inner_conn = nullptr;

// An ack taken from within the callbacks of another's event (a session that feeds the
// connection at once) raises an event of its own, and each event reports its own packets.
TEST_F(ConnPair, AnAckTakenInsideAnotherAcksCallbacksReportsItsOwnPackets) {
  sab_t *alg = &pipe.client.conn->send_algorithm_->base;
  g_acked_events.clear();
  g_next_event = alg->on_congestion_event;
  alg->on_congestion_event = [](sab_t *self, bool rtt, uint32_t in_flight, bex_time_t t,
                                const send_algorithm_congestion_packet_t *acked, size_t n_acked,
                                const send_algorithm_congestion_packet_t *lost, size_t n_lost) {
    std::vector<pkt_num_t> nums;
    for (size_t i = 0; i < n_acked; i++) nums.push_back(acked[i].packet_number);
    g_acked_events.push_back(nums);
    if (g_next_event) g_next_event(self, rtt, in_flight, t, acked, n_acked, lost, n_lost);
  };
  ASSERT_TRUE(cs.send(1, message(0, 300)));
  ASSERT_TRUE(cs.send(1, message(1, 300)));
  pipe.clock += 25;
  pipe.deliver(pipe.client.out, pipe.server);
  ASSERT_EQ(ss.delivered.size(), 2u);
  std::vector<Bytes> acks;
  for (auto &d : pipe.server.out.in_flight) acks.push_back(d.second);
  pipe.server.out.in_flight.clear();
  ASSERT_EQ(acks.size(), 2u);  // one ack packet per data packet
  g_inner_ack = acks[1];
  g_inner_conn = pipe.client.conn;
  pipe.client.upper.on_frame_acked = [](void *ctx, stream_frame_t *, int64_t, const kosu_ts_t *) {
    Session::of(ctx)->acked++;
    if (g_inner_conn) {
      connection_t *c = g_inner_conn;
      g_inner_conn = nullptr;
      EXPECT_EQ(connection_on_pkt_recv(c, nullptr, nullptr, g_inner_ack.data(), g_inner_ack.size()),
                0);
    }
    return true;
  };
  pipe.clock += 25;
  ASSERT_EQ(
      connection_on_pkt_recv(pipe.client.conn, nullptr, nullptr, acks[0].data(), acks[0].size()),
      0);
  EXPECT_EQ(g_inner_conn, nullptr);  // the inner ack was taken
  EXPECT_EQ(cs.acked, 2u);
  const pkt_num_t first = Pipe::kClientSeq;
  // The inner event ends first, with the second packet; the outer one keeps the first.
  const std::vector<std::vector<pkt_num_t>> want = {{first + 1}, {first}};
  EXPECT_EQ(g_acked_events, want);
  alg->on_congestion_event = g_next_event;
}

TEST_F(ConnPair, BadDatagramsAreDroppedAndCounted) {
  ASSERT_TRUE(cs.send(1, message(0, 100)));
  connection_flush(pipe.client.conn);
  ASSERT_EQ(pipe.client.out.in_flight.size(), 1u);
  Bytes good = pipe.client.out.in_flight.begin()->second;
  Bytes insane = good;
  uint32_t far = (Pipe::kClientSeq + 1000001) & 0xFFFFFF;
  insane[1] = (uint8_t)far, insane[2] = (uint8_t)(far >> 8), insane[3] = (uint8_t)(far >> 16);
  Bytes tampered = good;
  tampered.back() ^= 1;
  struct Case {
    const char *name;
    Bytes bytes;
    int result;
  } cases[] = {
      {"three bytes", Bytes(3, 1), -1},
      {"not a data packet", Bytes{0, 1, 2, 3, 4, 5}, -1},
      {"longer than 1400", Bytes(1401, 1), -1},
      {"insane number", insane, -1},
      {"failing protection", tampered, -1},
      {"good", good, 0},
      {"duplicate", good, -1},
  };
  uint32_t before = pipe.server.conn->connection_stats_.packets_received;
  for (auto &c : cases)
    EXPECT_EQ(
        connection_on_pkt_recv(pipe.server.conn, nullptr, nullptr, c.bytes.data(), c.bytes.size()),
        c.result)
        << c.name;
  EXPECT_EQ(pipe.server.conn->connection_stats_.packets_received - before, 7u);
  EXPECT_EQ(ss.delivered.size(), 1u);
}

TEST_F(ConnPair, LossFoundByPacketThresholdWhenLaterPacketsAreAcked) {
  pipe.client.out.drop_next = 1;
  ASSERT_TRUE(cs.send(1, message(0, 100)));
  connection_flush(pipe.client.conn);
  for (uint32_t i = 1; i < 6; i++) {
    ASSERT_TRUE(cs.send(1, message(i, 100)));
    connection_flush(pipe.client.conn);
    pipe.run(5);
  }
  pipe.run(200);
  EXPECT_EQ(cs.lost, 1u);
  EXPECT_EQ(ss.delivered.size(), 6u);
}

TEST_F(ConnPair, LoneLostPacketFoundByTheTimeoutCheck) {
  pipe.client.out.drop_next = 1;
  ASSERT_TRUE(cs.send(1, message(0, 100)));
  pipe.run(2500);
  EXPECT_EQ(cs.lost, 0u);  // nothing after it: only the 3000 ms check can find it
  pipe.run(1500);
  EXPECT_EQ(cs.lost, 1u);
  pipe.run(200);
  EXPECT_EQ(ss.delivered.size(), 1u);
}

TEST_F(ConnPair, PingsWhenIdleAndTimesOutASilentPeer) {
  pipe.run(2000);
  size_t sent = pipe.client.out.sent;
  pipe.run(1500);  // over 3000 ms without sending
  EXPECT_GT(pipe.client.out.sent, sent);
  EXPECT_TRUE(cs.closed.empty());
  pipe.server.out.cut = true;
  pipe.run(9000);
  EXPECT_TRUE(cs.closed.empty());
  pipe.run(2000);
  ASSERT_EQ(cs.closed, std::vector<std::string>{"conn 0 1 remote timeout"});
  pipe.run(20000);
  EXPECT_EQ(cs.closed.size(), 1u);  // the upper visitor was dropped; the timer stopped
}

// Feedback starts with the first measured round trip: then a frame leaves every 400 ms (over
// 300 ms since the last, checked by the 200 ms timer body), the peer takes it in, and a lost
// one raises no stream loss; a graceful close stops it.
TEST_F(ConnPair, CongestionFeedbackRunsOnceARoundTripIsMeasured) {
  pipe.run(2000);
  EXPECT_EQ(pipe.client.out.sent, 0u);
  EXPECT_FALSE(pipe.server.conn->connection_stats_.peer_total_sent.is_set);
  ASSERT_TRUE(cs.send(1, message(0, 100)));
  pipe.run(100);
  ASSERT_EQ(pipe.client.out.sent, 1u);
  ASSERT_EQ(cs.acked, 1u);
  pipe.run(2000);
  EXPECT_GE(pipe.client.out.sent, 1u + 4u);
  EXPECT_LE(pipe.client.out.sent, 1u + 6u);
  EXPECT_TRUE(pipe.server.conn->connection_stats_.peer_total_sent.is_set);
  EXPECT_TRUE(pipe.server.conn->connection_stats_.peer_estimated_bandwidth.is_set);
  // The server measured no round trip of its own: it only acknowledges.
  EXPECT_EQ(pipe.server.out.sent, pipe.client.out.sent);
  EXPECT_EQ(ss.received, 1u);  // feedback is not stream data
  pipe.client.out.drop_next = 3;
  pipe.run(4000);
  EXPECT_EQ(cs.lost, 0u);
  connection_close_connection(pipe.client.conn, kNoError, nullptr);
  pipe.run(200);
  size_t sent = pipe.client.out.sent;
  pipe.run(2000);
  EXPECT_EQ(pipe.client.out.sent, sent);
}

// The default send algorithm asks for no padding, so none is sent; one that asks for
// 800 kbit/s gets about 100 bytes per ms of padding, which the peer counts and never delivers;
// the largest padding packets still fit the peer's receive limit once sealed.
TEST_F(ConnPair, PaddingFollowsTheSendAlgorithmsRateOnceThePeerAnswered) {
  ASSERT_TRUE(cs.send(1, message(0, 100)));
  pipe.run(1000);
  EXPECT_EQ(pipe.server.conn->connection_stats_.padding_bytes_received, 0u);
  pipe.client.conn->send_algorithm_->base.limited_padding_rate = [](sab_t *) -> bandwidth_t {
    return 800000;
  };
  ASSERT_TRUE(cs.send(1, message(1, 100)));
  pipe.run(1000);
  uint32_t padding = pipe.server.conn->connection_stats_.padding_bytes_received;
  EXPECT_GT(padding, 60000u);  // less the first interval, headers and what is in flight
  EXPECT_LT(padding, 110000u);
  EXPECT_EQ(ss.received, 2u);
  EXPECT_EQ(cs.lost, 0u);
  EXPECT_EQ(pipe.server.conn->connection_stats_.packets_received,
            pipe.server.conn->connection_stats_.packets_processed);
}

TEST_F(ConnPair, StreamAndConnectionCloseGracefully) {
  connection_close_stream(pipe.client.conn, 5, kNoError, "done");
  pipe.run(200);
  EXPECT_EQ(ss.closed, std::vector<std::string>{"stream 5 0"});
  EXPECT_EQ(cs.closed, std::vector<std::string>{"stream 5 1"});
  pipe.client.out.drop_next = 1;  // the close frame is lost once and sent again
  connection_close_connection(pipe.client.conn, kSessionClosed, "bye");
  EXPECT_FALSE(cs.send(1, message(0, 10)));
  pipe.run(4500);
  EXPECT_EQ(ss.closed.back(), "conn 0 5 bye");
  EXPECT_EQ(pipe.client.lower_closed, 1);
  EXPECT_EQ(cs.closed.size(), 1u);  // no event after its own close
}

TEST_F(ConnPair, HostileAckDelayAndTimestampLeaveTheRoundTripSane) {
  pipe.client.out.drop_next = 1;  // the server never sees it, so only the forged ack answers
  ASSERT_TRUE(cs.send(1, message(0, 100)));
  pipe.run(30);
  // The largest delay the wire carries, beyond the time since sending, and the largest stamp.
  ack_frame_t *a = ack_frame_create_with_pkt_num(Pipe::kClientSeq, 0xFFFFFFFF);
  a->ack_delay_ = 127;
  ASSERT_TRUE(pkt_generator_add_ack_frame(pipe.server.conn->packet_generator_, a));
  connection_flush(pipe.server.conn);
  pipe.run(100);
  EXPECT_EQ(cs.acked, 1u);
  int64_t rtt = connection_link_rtt(pipe.client.conn);
  EXPECT_GE(rtt, 0);
  EXPECT_LE(rtt, 1000);
  EXPECT_EQ(cs.lost, 0u);
}

TEST_F(ConnPair, OneMebibyteUnderLossReorderingAndDuplication) {
  for (PipeLink *l : {&pipe.client.out, &pipe.server.out}) {
    l->loss_pct = 5;
    l->dup_pct = 2;
    l->jitter = 15;
  }
  const uint32_t kMessages = 2048, kSize = 512;
  uint32_t next = 0;
  pipe.run(20000, [&] {
    for (int k = 0; k < 4 && next < kMessages; k++, next++)
      ASSERT_TRUE(cs.send(1, message(next, kSize)));
  });
  ASSERT_EQ(ss.delivered.size(), kMessages);
  for (uint32_t i = 0; i < kMessages; i++) ASSERT_EQ(ss.delivered[i], message(i, kSize)) << i;
  EXPECT_GT(cs.lost, 50u);
  EXPECT_GT(ss.duplicates, 0u);
  // Link metrics ran: the round trip and a send rate are on record.
  const connection_stats_t &st = pipe.client.conn->connection_stats_;
  EXPECT_GE(st.srtt_ms, 20);
  EXPECT_GT(st.total_sent, 0);
}

// A peer's handshake options reach the connection as plain numbers: only those inside an
// enumeration's range may replace an algorithm, the rest leave the current one in place.
struct OptionCase {
  const char *name;
  uint64_t key, value;  // one handshake option as it comes off the wire
  bool replaces_send, replaces_loss;
};

TEST_F(ConnPair, HandshakeOptionsOutsideTheirRangeKeepTheAlgorithms) {
  const OptionCase cases[] = {
      {"cc_cubic", 0, 0, true, false},
      {"cc_zeltu", 0, 8, true, false},
      {"cc_count", 0, 9, false, false},
      {"cc_bit31", 0, 0x80000000u, false, false},
      {"cc_all_ones_32", 0, 0xFFFFFFFFu, false, false},
      {"cc_low_bits_name_bbr", 0, (1ull << 32) + 2, false, false},
      {"ld_sequence", 4, 0, false, true},
      {"ld_count", 4, 2, false, false},
      {"ld_bit31", 4, 0x80000005u, false, false},
      {"ld_low_bits_name_sequence", 4, 1ull << 40, false, false},
  };
  connection_t *c = pipe.client.conn;
  for (const OptionCase &k : cases) {
    options_t opts = {};
    ASSERT_TRUE(opt_set_option(&opts, k.key, k.value)) << k.name;
    wev_bytes_t block = {};
    ASSERT_TRUE(opt_serialize_to(&opts, &block)) << k.name;
    bex_config_t cfg = {};
    ASSERT_TRUE(bex_config_serialize_from(&cfg, (const uint8_t *)block.values, block.count))
        << k.name;
    bex_bytes_free(&block);
    const void *send = c->send_algorithm_, *loss = c->loss_algorithm_;
    ASSERT_EQ(connection_set_from_config(c, &cfg), 0) << k.name;
    EXPECT_EQ(c->send_algorithm_ != send, k.replaces_send) << k.name;
    EXPECT_EQ(c->loss_algorithm_ != loss, k.replaces_loss) << k.name;
    ASSERT_NE(c->loss_algorithm_, nullptr) << k.name;
    EXPECT_EQ(c->loss_algorithm_->type, kAdaptiveSequence) << k.name;
  }
}

// Each received stream frame counts under its stream id, so the per-stream receive rates have
// something to show; every frame offered to the connection counts as input.
TEST_F(ConnPair, ReceivedStreamBytesAndOfferedInputAreCounted) {
  for (uint32_t i = 0; i < 5; i++) ASSERT_TRUE(cs.send(3, message(i, 300)));
  for (uint32_t i = 0; i < 2; i++) ASSERT_TRUE(cs.send(7, message(10 + i, 100)));
  pipe.run(300);
  ASSERT_EQ(ss.delivered.size(), 7u);
  stream_frame_t *probe = stream_frame_create(3);
  Bytes body = message(0, 300);
  stream_frame_set_payload(probe, body.data(), body.size());
  const uint32_t big = (uint32_t)stream_frame_serialized_size(probe);
  stream_frame_destroy(probe);
  probe = stream_frame_create(7);
  body = message(0, 100);
  stream_frame_set_payload(probe, body.data(), body.size());
  const uint32_t small = (uint32_t)stream_frame_serialized_size(probe);
  stream_frame_destroy(probe);
  stream_stats_t *in = pipe.server.conn->connection_stats_.incoming_streams;
  ASSERT_NE(stream_stats_find(in, 3), nullptr);
  ASSERT_NE(stream_stats_find(in, 7), nullptr);
  EXPECT_EQ(stream_stats_find(in, 3)->stream_.bytes, 5 * big);
  EXPECT_EQ(stream_stats_find(in, 7)->stream_.bytes, 2 * small);
  EXPECT_EQ(pipe.client.conn->connection_stats_.total_bytes_input, 5 * big + 2 * small);
  // Over the next rate interval the counts become rates.
  connection_stats_delta(&pipe.server.conn->connection_stats_,
                         &pipe.server.conn->prev_connection_stats_, 1000);
  EXPECT_EQ(stream_stats_find(in, 3)->stream_.bandwidth, (bandwidth_t)5 * big * 8);
}

// A frame marked force-send leaves at once even while congestion control holds everything else.
TEST_F(ConnPair, ForceSendPacketsPassTheCongestionGate) {
  sab_t *alg = &pipe.client.conn->send_algorithm_->base;
  alg->time_until_send = [](sab_t *, bex_time_t, uint32_t, bool) -> bex_time_delta_t {
    return 1000000;  // never now
  };
  sent_packet_manager_t *spm = pipe.client.conn->sent_packet_manager_;
  spm->need_cc_ = true;
  sent_packet_manager_set_congestion_control_limit(spm, true);
  EXPECT_FALSE(cs.send(1, message(1, 50)));  // held back
  const size_t before = pipe.client.out.sent;
  stream_frame_t *urgent = stream_frame_create(1);
  Bytes b = message(2, 50);
  stream_frame_set_payload(urgent, b.data(), b.size());
  urgent->force_send = true;
  ASSERT_TRUE(connection_send_stream_data(pipe.client.conn, urgent));
  EXPECT_EQ(pipe.client.out.sent, before + 1);
  EXPECT_FALSE(sent_packet_manager_has_queued_data(spm));
}

// The configuration reaches the send algorithm, in order, each setting with its log line.
TEST_F(ConnPair, ConfigurationReachesTheSendAlgorithm) {
  static std::vector<std::string> calls;
  calls.clear();
  sab_t *alg = &pipe.client.conn->send_algorithm_->base;
  alg->set_private_config = [](sab_t *, const send_algorithm_private_config_t *pc) {
    if (pc->private_flags.is_set)
      calls.push_back("flags " + std::to_string(pc->private_flags.value));
    if (pc->congestion_window_compensation_jitter_gain.is_set)
      calls.push_back("gain " +
                      std::to_string(pc->congestion_window_compensation_jitter_gain.value));
    if (pc->enable_congestion_window_jitter_compensation.is_set) calls.push_back("enable");
  };
  alg->set_initial_bandwidth_estimation = [](sab_t *, bandwidth_t bw) {
    calls.push_back("initial " + std::to_string(bw));
  };
  bex_config_t cfg = {};
  cfg.mtu_discover_target = {true, 1400};
  cfg.padding_bandwidth = {true, 300000};
  cfg.congestion_control_priv_flag = {true, 0xA5};
  cfg.initial_bandwidth_estimation = {true, 2000000};
  cfg.congestion_window_compensation_jitter_gain = {true, 1.5f};
  rtc_test::LogCapture log;
  ASSERT_EQ(connection_set_from_config(pipe.client.conn, &cfg), 0);
  EXPECT_TRUE(log.Has("Bex config has mtu discover target[1400]"));
  EXPECT_TRUE(log.Has("Bex config has padding bandwidth[300000]"));
  EXPECT_EQ(calls, (std::vector<std::string>{"flags 165", "initial 2000000",
                                             "gain " + std::to_string(1.5f)}));
  EXPECT_EQ(alg->min_padding_bitrate_, 300000);
  EXPECT_EQ(alg->max_padding_bitrate_, 300000);
  // No padding bandwidth (INT64_MAX) leaves the limits as they are.
  cfg = {};
  cfg.padding_bandwidth = {true, INT64_MAX};
  ASSERT_EQ(connection_set_from_config(pipe.client.conn, &cfg), 0);
  EXPECT_EQ(alg->max_padding_bitrate_, 300000);
}

// A group of frames goes as single frames do: all taken is true, and what a closing connection
// refuses stays in the list. The accessors give what the connection holds.
TEST_F(ConnPair, FrameGroupsAndAccessors) {
  rtc_list_t group;
  rtc_list_init(&group);
  for (uint32_t i = 0; i < 3; i++) {
    stream_frame_t *f = stream_frame_create(4);
    Bytes b = message(i, 80);
    stream_frame_set_payload(f, b.data(), b.size());
    rtc_list_add_tail(&group, &f->node);
  }
  EXPECT_TRUE(connection_send_stream_data_group(pipe.client.conn, &group));
  EXPECT_EQ(group.count, 0u);
  pipe.run(200);
  EXPECT_EQ(ss.delivered.size(), 3u);
  bex_config_t cfg = {};
  cfg.remote_timeout = {true, 4321};
  connection_set_from_config(pipe.client.conn, &cfg);
  EXPECT_EQ(alive_keeper_remote_timeout(pipe.client.conn->alive_keeper_), 4321);
  EXPECT_EQ(connection_remote(pipe.client.conn), &pipe.client.conn->remote);
  EXPECT_EQ(connection_local(nullptr), nullptr);
  EXPECT_EQ(connection_pacing_rate(pipe.client.conn), 0);
  EXPECT_EQ(connection_bandwidth_estimate(nullptr), 0);
  connection_close_connection(pipe.client.conn, kNoError, "bye");
  stream_frame_t *late = stream_frame_create(4);
  rtc_list_add_tail(&group, &late->node);
  EXPECT_FALSE(connection_send_stream_data_group(pipe.client.conn, &group));
  ASSERT_EQ(group.count, 1u);
  rtc_list_del(&group, &late->node);
  stream_frame_destroy(late);
}

}  // namespace
