// Connection statistics: interval rates, per-stream lists and the windowed filter.
#include <gtest/gtest.h>

#include "bex_connection_stats.h"
#include "bex_windowed_filter.h"

namespace {

TEST(BexWindowedFilter, OldBestLeavesTheWindow) {
  windowed_filter_t f;
  // The last argument decides which sample is better: this filter keeps the largest, the one below
  // the smallest.
  windowed_filter_init(&f, 60000, max_filter_int32_f);
  windowed_filter_update(&f, 5, 0);
  EXPECT_EQ(f.estimates_[0].sample, 5);
  windowed_filter_update(&f, 3, 10);
  EXPECT_EQ(f.estimates_[0].sample, 5);
  // The 5 dates from time 0, so it is now 70000 old against a window of 60000, and the smaller 3
  // takes over.
  windowed_filter_update(&f, 3, 70000);
  EXPECT_EQ(f.estimates_[0].sample, 3);
  windowed_filter_t m;
  windowed_filter_init(&m, 1000, min_filter_uint32_f);
  windowed_filter_update(&m, 40, 0);
  windowed_filter_update(&m, 60, 100);
  windowed_filter_update(&m, 30, 200);
  EXPECT_EQ(m.estimates_[0].sample, 30);
  windowed_filter_update(&m, 50, 1300);  // 30 is older than the window
  EXPECT_EQ(m.estimates_[0].sample, 50);
}

TEST(BexConnectionStats, RatesPerIntervalAndStreams) {
  connection_stats_t cur, prev;
  ASSERT_EQ(connection_stats_init(&cur, true), 0);
  ASSERT_EQ(connection_stats_init(&prev, false), 0);
  connection_stats_assign(&prev, &cur);
  // The assign leaves the flag given at init alone, although cur was initialised with true.
  EXPECT_FALSE(prev.is_master);
  cur.bytes_sent = 1000;
  cur.bytes_received = 500;
  cur.retransmittable_packets_sent = 10;
  cur.control_frame_bytes_sent[4] = 100;
  stream_stats_add_bytes(cur.outgoing_streams, 1, 250);
  stream_stats_add_bytes(cur.outgoing_streams, 2, 0);
  connection_stats_delta(&cur, &prev, 0);  // no interval: nothing, and no division
  EXPECT_EQ(cur.total_sent, 0);
  // Rates are growth since prev scaled to a second: 1000 bytes * 8 * 1000 / 500 ms = 16000 bits,
  // and 10 packets give 20.
  connection_stats_delta(&cur, &prev, 500);
  EXPECT_EQ(cur.total_sent, 16000);
  EXPECT_EQ(cur.total_received, 8000);
  EXPECT_EQ(cur.retransmittable_sent_pps, 20u);
  EXPECT_EQ(cur.control_frame_sent[4], 1600);
  ASSERT_EQ(cur.outgoing_streams->count, 1u);  // a silent stream leaves the list
  EXPECT_EQ(stream_stats_find(cur.outgoing_streams, 1)->stream_.bandwidth, 4000);
  connection_stats_assign(&prev, &cur);
  // A counter that wrapped still gives the bytes of the interval.
  prev.bytes_sent = 0xFFFFFF00u;
  // Unsigned 32-bit subtraction wraps: 0x100 - 0xFFFFFF00 = 0x200, or 512 bytes over one second.
  cur.bytes_sent = 0x100;
  connection_stats_delta(&cur, &prev, 1000);
  EXPECT_EQ(cur.total_sent, 512 * 8);
  // Stream 1 gained no bytes since the last assign, so it drops out too.
  EXPECT_EQ(cur.outgoing_streams->count, 0u);
  cur.peer_jitter95 = {true, 7};
  connection_stats_clear_peer_stats(&cur);
  EXPECT_FALSE(cur.peer_jitter95.is_set);
  connection_stats_fini(&prev);
  connection_stats_fini(&cur);
}

}  // namespace
