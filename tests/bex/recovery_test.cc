// Loss recovery bookkeeping: RTT estimation and the receiver's packet-number window.
#include <gtest/gtest.h>

#include <stdint.h>

#include "bex/congestion_control/bex_rtt_stats.h"
#include "bex/network/bex_incoming_pkt_stream.h"

namespace {

TEST(BexRttStats, SmoothingAndHostileSamples) {
  rtt_stats_t *s = rtt_stats_create();
  EXPECT_EQ(rtt_stats_smoothed_or_initial_rtt(s), 100);
  kosu_ts_t now = 1000;
  rtt_stats_update_rtt(s, 100, 0, &now);
  EXPECT_EQ(s->smoothed_rtt_, 100);
  EXPECT_EQ(s->mean_deviation_, 50);
  rtt_stats_update_rtt(s, 60, 0, &now);
  EXPECT_EQ(s->mean_deviation_, 47);
  EXPECT_EQ(s->smoothed_rtt_, 95);
  EXPECT_EQ(s->min_rtt_, 60);
  // The peer's delay is taken off only when smaller than the sample, never when negative.
  rtt_stats_update_rtt(s, 80, 30, &now);
  EXPECT_EQ(s->latest_rtt_, 50);
  rtt_stats_update_rtt(s, 80, 100, &now);
  EXPECT_EQ(s->latest_rtt_, 80);
  rtt_stats_update_rtt(s, 80, INT64_MIN, &now);
  EXPECT_EQ(s->latest_rtt_, 80);
  int64_t smoothed = s->smoothed_rtt_;
  for (int64_t bad : {(int64_t)0, (int64_t)-5, INT64_MAX, INT64_MAX - 1, (int64_t)(RTT_STATS_MAX_SAMPLE_MS + 1)}) {
    rtt_stats_update_rtt(s, bad, 0, &now);
    EXPECT_EQ(s->smoothed_rtt_, smoothed) << bad;
  }
  rtt_stats_set_initial_rtt_ms(s, 0);
  EXPECT_EQ(s->initial_rtt_ms_, 100);
  rtt_stats_set_initial_rtt_ms(s, 250);
  EXPECT_EQ(s->initial_rtt_ms_, 250);
  rtt_stats_destroy(s);
}

TEST(BexIncomingPktStream, WindowDuplicatesAndExpiry) {
  connection_stats_t st;
  connection_stats_init(&st, true);
  incoming_pkt_stream_t *in = incoming_pkt_stream_create(0xFFFFF0, &st);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(incoming_pkt_stream_create(1, nullptr), nullptr);
  auto receive = [&](uint32_t n, kosu_ts_t t) {
    data_pkt_t *p = data_pkt_create(n, DATA_PKT_RECV_MAX, nullptr, DIRECTION_RECV);
    data_pkt_add_ping_frame(p);
    recv_result r = is_valid_pkt_no_to_be_received(in, n);
    if (r == kRecvResOk) incoming_pkt_stream_on_pkt_received(in, p, &t);
    data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
    return r;
  };
  EXPECT_EQ(receive(0xFFFFF0, 100), kRecvResOk);
  EXPECT_EQ(receive(0xFFFFF0, 100), kRecvResDup);
  EXPECT_EQ(receive(0xFFFFEF, 100), kRecvResInsane);  // below the start
  EXPECT_EQ(receive(5, 200), kRecvResOk);              // across the wrap
  EXPECT_EQ(in->largest_received_, 5u);
  EXPECT_EQ(receive(0xFFFFF8, 200), kRecvResOk);       // late, inside the window
  EXPECT_EQ(receive(5 + 1'000'001, 200), kRecvResInsane);
  EXPECT_EQ(receive(5 + 1'000'000, 200), kRecvResOk);
  EXPECT_EQ(receive(5 + 0x800000, 200), kRecvResInsane);
  EXPECT_EQ(st.packets_processed, 4u);
  EXPECT_EQ(st.peer_max_packet_length.value, 10u);
  EXPECT_EQ(st.peer_max_frame_length.value, 0u);
  // Entries older than the expiry are forgotten and the start moves past them.
  kosu_ts_t later = 3100;
  incoming_pkt_stream_erase_expired_packets(in, 3000, &later);
  EXPECT_EQ(in->start_pkt_no_, 0xFFFFF1u);
  EXPECT_EQ(receive(0xFFFFF0, later), kRecvResInsane);
  incoming_pkt_stream_destroy(in);
  connection_stats_fini(&st);
}

}  // namespace
