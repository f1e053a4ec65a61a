// Loss recovery bookkeeping: RTT estimation and the receiver's packet-number window.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "bex_packet_number.h"
#include "bex_loss_detection.h"
#include "bex_rtt_stats.h"
#include "bex_incoming_pkt_stream.h"

namespace {

// Runs one estimator through first use, normal samples, awkward peer delays and refused samples.
// State carries over from step to step, so each expected value depends on the samples before it
// and the steps cannot be reordered.
TEST(BexRttStats, SmoothingAndHostileSamples) {
  rtt_stats_t *s = rtt_stats_create();
  EXPECT_EQ(rtt_stats_smoothed_or_initial_rtt(s), 100);
  kosu_ts_t now = 1000;
  // The first accepted sample replaces the initial guess: the smoothed value becomes the sample
  // itself and the deviation half of it, 50.
  rtt_stats_update_rtt(s, 100, 0, &now);
  EXPECT_EQ(s->smoothed_rtt_, 100);
  EXPECT_EQ(s->mean_deviation_, 50);
  // Later samples are blended in. For 60 after 100, the deviation is 3/4 of 50 plus 1/4 of the gap
  // of 40, or 47.5, kept as 47. The smoothed value is 7/8 of 100 plus 1/8 of 60, or 95.
  rtt_stats_update_rtt(s, 60, 0, &now);
  EXPECT_EQ(s->mean_deviation_, 47);
  EXPECT_EQ(s->smoothed_rtt_, 95);
  EXPECT_EQ(s->min_rtt_, 60);
  // The peer's delay is taken off only when smaller than the sample, never when negative.
  rtt_stats_update_rtt(s, 80, 30, &now);
  EXPECT_EQ(s->latest_rtt_, 50);
  // A delay of 100 exceeds the sample of 80, so it is ignored and the sample stands, where
  // subtracting would give -20.
  rtt_stats_update_rtt(s, 80, 100, &now);
  EXPECT_EQ(s->latest_rtt_, 80);
  // Subtracting INT64_MIN would overflow a signed 64-bit value, so a negative delay has to be
  // ruled out before the arithmetic.
  rtt_stats_update_rtt(s, 80, INT64_MIN, &now);
  EXPECT_EQ(s->latest_rtt_, 80);
  // Taken after the valid samples, so the loop can show that a refused sample leaves the average
  // untouched. Zero, negatives and anything above the maximum are all refused.
  int64_t smoothed = s->smoothed_rtt_;
  for (int64_t bad : {(int64_t)0, (int64_t)-5, INT64_MAX, INT64_MAX - 1,
                      (int64_t)(RTT_STATS_MAX_SAMPLE_MS + 1)}) {
    rtt_stats_update_rtt(s, bad, 0, &now);
    EXPECT_EQ(s->smoothed_rtt_, smoothed) << bad;
  }
  // Zero is refused as an initial RTT and the default of 100 stays in place.
  rtt_stats_set_initial_rtt_ms(s, 0);
  EXPECT_EQ(s->initial_rtt_ms_, 100);
  rtt_stats_set_initial_rtt_ms(s, 250);
  EXPECT_EQ(s->initial_rtt_ms_, 250);
  rtt_stats_destroy(s);
}

// The stream starts 16 numbers short of the 24-bit wrap, so "newer" has to be judged by modular
// distance and not by plain comparison.
TEST(BexIncomingPktStream, WindowDuplicatesAndExpiry) {
  connection_stats_t st;
  connection_stats_init(&st, true);
  incoming_pkt_stream_t *in = incoming_pkt_stream_create(0xFFFFF0, &st);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(incoming_pkt_stream_create(1, nullptr), nullptr);
  // Checks the number first and records the packet only when it is accepted, the order that the
  // stream's bookkeeping relies on. The packet is destroyed here whatever the verdict, so
  // ownership stays with the helper.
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
  // 5 is numerically smaller but lies 21 ahead of 0xFFFFF0: 16 steps to the wrap, then 5 more. It
  // therefore becomes the new largest.
  EXPECT_EQ(receive(5, 200), kRecvResOk);             // across the wrap
  EXPECT_EQ(in->largest_received_, 5u);
  EXPECT_EQ(receive(0xFFFFF8, 200), kRecvResOk);  // late, inside the window
  // The number just past the limit has to be tried before the one on it. Accepting 5 + 1,000,000
  // moves the largest, and 5 + 1,000,001 would then be only one ahead.
  EXPECT_EQ(receive(5 + 1'000'001, 200), kRecvResInsane);
  EXPECT_EQ(receive(5 + 1'000'000, 200), kRecvResOk);
  EXPECT_EQ(receive(5 + 0x800000, 200), kRecvResInsane);
  // Only the four accepted packets count: 0xFFFFF0, 5, 0xFFFFF8 and 1,000,005. Duplicates and
  // refused numbers leave the statistics alone.
  EXPECT_EQ(st.packets_processed, 4u);
  EXPECT_EQ(st.peer_max_packet_length.value, 10u);
  EXPECT_EQ(st.peer_max_frame_length.value, 0u);
  // Entries older than the expiry are forgotten and the start moves past them.
  kosu_ts_t later = 3100;
  // At 3100 the entry from time 100 is exactly 3000 old and is dropped, while those from 200 stay.
  // The start moves just one past the dropped number, so 0xFFFFF0 now counts as below the start
  // and no longer as a duplicate.
  incoming_pkt_stream_erase_expired_packets(in, 3000, &later);
  EXPECT_EQ(in->start_pkt_no_, 0xFFFFF1u);
  EXPECT_EQ(receive(0xFFFFF0, later), kRecvResInsane);
  incoming_pkt_stream_destroy(in);
  connection_stats_fini(&st);
}

struct WindowCase {
  int64_t from_largest;  // the number checked, as a distance from the largest received
  recv_result want;
};

// Edges of the window around the largest received, with the largest just across the wrap.
TEST(BexIncomingPktStream, WindowEdgesAroundTheLargest) {
  connection_stats_t st;
  connection_stats_init(&st, true);
  const uint32_t start = 0xF00000;
  incoming_pkt_stream_t *in = incoming_pkt_stream_create(start, &st);
  ASSERT_NE(in, nullptr);
  // 0xF00000 plus 1,800,000 passes 2^24 and comes out as 751,424, so distances behind the largest
  // cross the wrap.
  const uint32_t largest = pkt_num_plus_delta(start, 1'800'000);
  // Adds in signed 64-bit arithmetic so that a negative distance works, then keeps the low 24
  // bits. For -900,000 the sum is -148,576, which masks to 16,628,640.
  auto at = [&](int64_t d) { return (uint32_t)((int64_t)largest + d) & PKT_NUM_MASK; };
  kosu_ts_t t = 100;
  // The largest is 1,800,000 past the start, too far for a single jump. The steps through +900,000
  // and largest - 5 keep each advance within the window, so the order matters.
  for (uint32_t n :
       {start, pkt_num_plus_delta(start, 3), pkt_num_plus_delta(start, 900'000), at(-5), largest}) {
    ASSERT_EQ(is_valid_pkt_no_to_be_received(in, n), kRecvResOk) << n;
    data_pkt_t *p = data_pkt_create(n, DATA_PKT_RECV_MAX, nullptr, DIRECTION_RECV);
    data_pkt_add_ping_frame(p);
    incoming_pkt_stream_on_pkt_received(in, p, &t);
    data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
  }
  ASSERT_EQ(in->largest_received_, largest);
  const int64_t window = INCOMING_PKT_WINDOW, half = PKT_NUM_WINDOW;
  const WindowCase cases[] = {
      {0, kRecvResDup},
      {-5, kRecvResDup},
      {-4, kRecvResOk},
      {-900'000, kRecvResDup},
      {-900'001, kRecvResOk},
      {-1'799'997, kRecvResInsane},  // held, but behind by more than the window
      {-window, kRecvResOk},
      {-window - 1, kRecvResInsane},
      {1, kRecvResOk},
      {window, kRecvResOk},
      {window + 1, kRecvResInsane},
      {half - 1, kRecvResInsane},
      {half, kRecvResInsane},  // half the number space away: neither ahead nor behind
      {half + 1, kRecvResInsane},
      {half + 2, kRecvResInsane},
      {-1'800'001, kRecvResInsane},  // below the start
  };
  // Checking a number does not record it, so every row is judged against the same largest. If the
  // accepted row at +window were recorded, the next row would be just one ahead and pass.
  for (const WindowCase &c : cases)
    EXPECT_EQ(is_valid_pkt_no_to_be_received(in, at(c.from_largest)), c.want) << c.from_largest;
  // The bits above the 24 are not the number's.
  EXPECT_EQ(is_valid_pkt_no_to_be_received(in, largest | 0x5000000u), kRecvResDup);
  EXPECT_EQ(is_valid_pkt_no_to_be_received(nullptr, largest), kRecvResInsane);
  incoming_pkt_stream_destroy(in);
  connection_stats_fini(&st);
}

}  // namespace

namespace {

// Sending side shared by the tests below. Its own address is registered as the callback context
// and its destructor destroys the stream, so an instance must stay where it was built and not be
// copied.
struct Sender {
  outgoing_pkt_stream_t *out;
  int spurious = 0;
  Sender(kosu_ts_t t) {
    out = outgoing_pkt_stream_create(this, &t);
    outgoing_pkt_stream_delegate_t d = {[](void *ctx, uint32_t, const kosu_ts_t *, kosu_ts_t) {
      static_cast<Sender *>(ctx)->spurious++;
    }};
    outgoing_pkt_stream_set_delegate(out, &d);
  }
  ~Sender() { outgoing_pkt_stream_destroy(out); }
  // Builds a packet with a 10-byte stream frame, or with only a ping when it should not be tracked
  // for retransmission. Unlike the receive helper above, it does not destroy the packet after
  // handing it over.
  void send(uint32_t n, kosu_ts_t t, bool retransmittable = true) {
    data_pkt_t *p = data_pkt_create(n, 1400, nullptr, DIRECTION_SEND);
    if (retransmittable) {
      stream_frame_t *s = stream_frame_create(1);
      stream_frame_set_payload(s, "0123456789", 10);
      data_pkt_add_stream_frame(p, s);
    } else {
      data_pkt_add_ping_frame(p);
    }
    outgoing_pkt_stream_on_packet_sent(out, p, &t);
  }
  // Drains the lost list and returns the numbers in list order, so a later call reports only new
  // losses. The safe iterator is needed because nodes are unlinked during the walk. Each node is
  // then pointed at itself, so that unlinking it again when its record is dropped does no harm.
  std::vector<uint32_t> lost() {
    std::vector<uint32_t> v;
    struct list_head *pos, *n;
    rtc_list_t *l = outgoing_packet_stream_take_lost_packets(out);
    list_for_each_safe(pos, n, &l->head) {
      v.push_back(list_entry(pos, pkt_trans_info_t, lost_node)->pkt_no);
      rtc_list_del(l, pos);
      INIT_LIST_HEAD(pos);
    }
    return v;
  }
};

TEST(BexOutgoingPktStream, InFlightAccountingAcrossTheWrap) {
  Sender s(0);
  s.send(0xFFFFFE, 10);
  s.send(0xFFFFFF, 10, false);
  s.send(0, 10);
  s.send(1, 10);
  s.send(3, 10);  // not consecutive: refused, the record stays consistent
  // The three stream packets 0xFFFFFE, 0 and 1 count, at 24 bytes each. The ping at 0xFFFFFF and
  // the refused 3 do not.
  EXPECT_EQ(s.out->packets_in_flight_, 3u);
  EXPECT_EQ(s.out->bytes_in_flight_, 3u * 24);
  kosu_ts_t now = 60;
  EXPECT_TRUE(outgoing_pkt_stream_mark_as_acked(s.out, 0, &now, 5, 40));
  EXPECT_FALSE(outgoing_pkt_stream_mark_as_acked(s.out, 0, &now, 5, 40));  // once
  EXPECT_FALSE(
      outgoing_pkt_stream_mark_as_acked(s.out, 0xFFFFFF, &now, 0, 0));    // not retransmittable
  EXPECT_FALSE(outgoing_pkt_stream_mark_as_acked(s.out, 2, &now, 0, 0));  // never sent
  // Acknowledged at 60, sent at 10, with a peer delay of 5: 60 - 10 - 5 = 45.
  EXPECT_EQ(outgoing_pkt_stream_get_trans_info(s.out, 0)->round_trip_delay, 45);
  EXPECT_EQ(s.out->largest_acked_, 0u);
  // Acknowledging a packet in the middle does not move the oldest in-flight mark, because 0xFFFFFE
  // is still outstanding.
  EXPECT_EQ(s.out->start_inflight_seq_, 0xFFFFFEu);
  EXPECT_TRUE(outgoing_pkt_stream_mark_as_lost(s.out, 0xFFFFFE));
  // With 0xFFFFFE lost, the mark skips the ping at 0xFFFFFF and the acknowledged 0 and lands on 1,
  // the only packet left in flight.
  EXPECT_EQ(s.out->start_inflight_seq_, 1u);
  EXPECT_EQ(s.out->packets_in_flight_, 1u);
  // The lost packet is acknowledged after all: a spurious loss, told once.
  EXPECT_FALSE(outgoing_pkt_stream_mark_as_acked(s.out, 0xFFFFFE, &now, 0, 0));
  EXPECT_FALSE(outgoing_pkt_stream_mark_as_acked(s.out, 0xFFFFFE, &now, 0, 0));
  // Both late acknowledgements return false, since the packet had already left flight. The
  // callback count is what tells a spurious loss from a plain repeat.
  EXPECT_EQ(s.spurious, 1);
  // A hostile delay larger than the time since sending leaves no round trip.
  EXPECT_TRUE(outgoing_pkt_stream_mark_as_acked(s.out, 1, &now, 1000, 0));
  EXPECT_EQ(outgoing_pkt_stream_get_trans_info(s.out, 1)->round_trip_delay, -1);
  // Packet number 0 is valid and used here, so an empty flight needs its own marker and cannot be
  // shown by zero.
  EXPECT_EQ(s.out->start_inflight_seq_, PKT_NUM_NONE);
  // Expiry drops old records and unlinks them from the lists.
  kosu_ts_t later = 5000;
  outgoing_pkt_stream_erase_expired_packets(s.out, 3000, &later);
  EXPECT_EQ(circular_deque_size(&s.out->queue_), 0u);
  EXPECT_EQ(s.out->start_packet_seq_, PKT_NUM_NONE);
  // The list nodes live inside the records, so a record dropped while still linked would leave
  // these lists pointing at freed memory.
  EXPECT_EQ(s.out->acked_pkts_.count, 0u);
  EXPECT_EQ(s.out->lost_pkts_.count, 0u);
}

TEST(BexLossDetection, PacketAndTimeThresholds) {
  rtt_stats_t *rtt = rtt_stats_create();
  kosu_ts_t t = 1000;
  rtt_stats_update_rtt(rtt, 100, 0, &t);  // smoothed 100, deviation 50: delay 225 ms
  loss_detection_interface_t *ld = loss_detection_create(kAdaptiveSequence, nullptr, 3000);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(loss_detection_create(kAdaptiveTime, nullptr, 3000), nullptr);
  Sender s(0);
  // Packets 10 to 15 leave 10 ms apart, at 1000 to 1050. The deadlines below are worked out from
  // these times.
  for (uint32_t n = 10; n < 16; n++) s.send(n, 1000 + (n - 10) * 10);
  kosu_ts_t now = 1100;
  outgoing_pkt_stream_mark_as_acked(s.out, 13, &now, 0, 0);
  // Reordering threshold 1: 10 and 11 are lost (n + 1 < 13), 12 is not yet.
  ASSERT_TRUE(ld->detect_lost_packets(ld, s.out, &now, rtt, s.out->largest_acked_, -1));
  EXPECT_EQ(s.lost(), (std::vector<uint32_t>{10, 11}));
  // The timer follows the oldest packet still undecided below the largest acknowledged: 12, sent
  // at 1020, plus the delay of 225 and a further 4, giving 1249.
  EXPECT_EQ(ld->get_loss_timeout(ld), 1020u + 225 + 4);
  // Time threshold: 12 goes once it is older than the delay; 14 and 15 are past the end.
  now = 1020 + 226;
  ld->detect_lost_packets(ld, s.out, &now, rtt, s.out->largest_acked_, -1);
  EXPECT_EQ(s.lost(), (std::vector<uint32_t>{12}));
  // The periodic check declares everything older than the hint lost.
  now = 1050 + 3001;
  // Passing the largest sent number as the end brings 14 and 15 into reach. At 4051 they are 3011
  // and 3001 old, both over the 3000 hint, while the acknowledged 13 is not reported.
  ld->detect_lost_packets(ld, s.out, &now, rtt, s.out->largest_sent_packet_, 3000);
  EXPECT_EQ(s.lost(), (std::vector<uint32_t>{14, 15}));
  loss_detection_destroy(ld);
  rtt_stats_destroy(rtt);
}

// Feeds packet numbers straight into the tuning hook. The threshold is reconsidered once the
// numbers span 300 from the last adjustment, and moves by one step at a time.
TEST(BexLossDetection, SpuriousLossesTuneTheThreshold) {
  rtt_stats_t *rtt = rtt_stats_create();
  kosu_ts_t t = 0;
  rtt_stats_update_rtt(rtt, 100, 0, &t);
  loss_detection_interface_t *ld = loss_detection_create(kAdaptiveSequence, nullptr, 3000);
  // The cast depends on the interface being the first member of the algorithm struct, so both
  // share one address.
  auto *a = reinterpret_cast<adaptive_sequence_loss_algorithm_t *>(ld);
  ld->spurious_loss_detected(ld, nullptr, rtt, 100, 0, 1000);  // opens the window
  for (uint32_t n = 1001; n < 1250; n++) ld->spurious_loss_detected(ld, nullptr, rtt, 100, 0, n);
  EXPECT_EQ(a->reordering_threshold_, 1u);  // fewer than 300 packets in the window
  // 1300 is 300 past the opening 1000, so the window is now judged. About 250 spurious losses in
  // 300 packets is far over 1%, and the threshold rises from 1 to 2.
  ld->spurious_loss_detected(ld, nullptr, rtt, 100, 0, 1300);
  EXPECT_EQ(a->reordering_threshold_, 2u);
  EXPECT_EQ(a->last_adjust_reordering_threshold_, 1300u);
  ld->spurious_loss_detected(ld, nullptr, rtt, 1000, 0,
                             1400);  // far beyond the RTT: not reordering
  EXPECT_EQ(a->spurious_lost_count_, 0u);
  // Four in 300 is over 1%: up to the maximum of 3, where a high ratio only restarts the window.
  for (uint32_t n : {1301u, 1302u, 1303u, 1600u})
    ld->spurious_loss_detected(ld, nullptr, rtt, 100, 0, n);
  EXPECT_EQ(a->reordering_threshold_, 3u);
  // The same ratio as before, but the threshold is already at its maximum, so only the window
  // start moves on to 1900.
  for (uint32_t n : {1601u, 1602u, 1603u, 1900u})
    ld->spurious_loss_detected(ld, nullptr, rtt, 100, 0, n);
  EXPECT_EQ(a->reordering_threshold_, 3u);
  EXPECT_EQ(a->last_adjust_reordering_threshold_, 1900u);
  ld->spurious_loss_detected(ld, nullptr, rtt, 100, 0, 1900 + 1001);  // one in 1001: little
  EXPECT_EQ(a->reordering_threshold_, 2u);
  bex_config_t cfg = {};
  // A minimum of 5 above a maximum of 4 could not both hold, so the old maximum of 3 has to
  // survive the call.
  cfg.min_reordering_threshold = {true, 5};
  cfg.max_reordering_threshold = {true, 4};  // crossed bounds are refused
  ld->set_from_config(ld, &cfg);
  EXPECT_EQ(a->max_reordering_threshold_, 3u);
  loss_detection_destroy(ld);
  rtt_stats_destroy(rtt);
}

}  // namespace

namespace {

// Each calculation works afresh from the sent records, so the results change as packets are
// acknowledged, lost or grow too old.
TEST(BexLinkStats, FromTheSentRecords) {
  connection_stats_t st;
  connection_stats_init(&st, true);
  Sender s(0);
  kosu_ts_t now = 100;
  EXPECT_FALSE(outgoing_pkt_stream_calculate_link_stats(s.out, &now, 1000, &st));  // nothing sent
  s.send(1, 100);
  s.send(2, 110);
  now = 200;
  ASSERT_TRUE(outgoing_pkt_stream_calculate_link_stats(s.out, &now, 1000, &st));
  EXPECT_EQ(st.packet_count.value, 0u);  // only in flight
  EXPECT_FALSE(st.lost_ratio.is_set);
  EXPECT_FALSE(st.delay_ms.is_set);
  // Sent at 100 and acknowledged at 200, this gives the first round trip of 100. The last argument
  // is the peer's receive time, used for the one-way samples.
  outgoing_pkt_stream_mark_as_acked(s.out, 1, &now, 0, 50);
  ASSERT_TRUE(outgoing_pkt_stream_calculate_link_stats(s.out, &now, 1000, &st));
  EXPECT_TRUE(st.delay_ms.is_set);
  EXPECT_EQ(st.delay_ms.value, 100u);
  EXPECT_FALSE(st.round_trip_jitter100.is_set);  // one sample
  // One settled packet is enough for a ratio, so zero is now a measured value and no longer an
  // unset one.
  EXPECT_TRUE(st.lost_ratio.is_set);
  EXPECT_EQ(st.lost_ratio.value, 0.0f);
  // Round trips 100, 120, 160 (and one lost): jitter against the smallest.
  s.send(3, 120);
  s.send(4, 130);
  now = 240;
  outgoing_pkt_stream_mark_as_acked(s.out, 3, &now, 0, 60);
  now = 290;
  outgoing_pkt_stream_mark_as_acked(s.out, 4, &now, 0, 200);
  outgoing_pkt_stream_mark_as_lost(s.out, 2);
  ASSERT_TRUE(outgoing_pkt_stream_calculate_link_stats(s.out, &now, 1000, &st));
  EXPECT_EQ(st.packet_count.value, 4u);
  EXPECT_EQ(st.lost_count.value, 1u);
  EXPECT_FLOAT_EQ(st.lost_ratio.value, 0.25f);
  // The delay is the smallest round trip, 100, and not the mean of about 127. Jitter is then the
  // largest less the smallest, 160 - 100 = 60.
  EXPECT_EQ(st.delay_ms.value, 100u);
  EXPECT_EQ(st.round_trip_jitter100.value, 60);
  // Uplink one-way samples 50-100, 60-120, 200-130: spread 70-(-60) = 130.
  EXPECT_EQ(st.uplink_jitter100.value, 130);
  EXPECT_EQ(st.max_round_trip_jitter.estimates_[0].sample, st.round_trip_jitter95.value);
  // Records older than the interval are left out.
  now = 290 + 1000;
  // Every packet was sent before 290 and so falls outside the interval. The call still succeeds
  // with a count of zero, unlike the call at the top where nothing had ever been sent.
  ASSERT_TRUE(outgoing_pkt_stream_calculate_link_stats(s.out, &now, 1000, &st));
  EXPECT_EQ(st.packet_count.value, 0u);
  connection_stats_fini(&st);
}

}  // namespace

#include "bex_retransmission_manager.h"

namespace {

// Drives the manager by hand with a made-up clock. A deadline is armed by a send and acted on only
// when the timeout check runs at a later time.
TEST(BexRetransmissionManager, ProbeTimeoutBackoffAndReset) {
  Sender s(0);
  int probes = 0, losses = 0;
  struct Counts {
    int *probes, *losses;
  } counts = {&probes, &losses};
  retransmission_manager_config_t cfg = {
      &counts,
      {[](void *c, const kosu_ts_t *) { (*static_cast<Counts *>(c)->losses)++; },
       [](void *c, size_t, size_t, const kosu_ts_t *) { (*static_cast<Counts *>(c)->probes)++; }},
      0,
      nullptr,
      s.out};
  retransmission_manager_t *m = retrans_manager_create(&cfg);
  EXPECT_EQ(m->rtt_stats_->initial_rtt_ms_, 1);
  // The estimates are written directly so that the timeout comes out at a known 120 without
  // feeding samples.
  m->rtt_stats_->latest_rtt_ = 90;
  m->rtt_stats_->smoothed_rtt_ = 100;
  m->rtt_stats_->mean_deviation_ = 10;
  EXPECT_EQ(retrans_manager_pto_delay(m), 120);
  // Recording the packet in the stream and arming the timer are separate calls. The
  // acknowledgement further down depends on this record, while the later sends only touch the
  // timer.
  s.send(1, 1000);
  kosu_ts_t now = 1000;
  retrans_manager_on_packet_sent(m, true, &now);
  EXPECT_EQ(m->retransmission_time_, 1120u);
  now = 1121;
  retrans_manager_check_retransmission_timeout(m, &now);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(m->retransmission_time_, 0u);  // a probe budget is open
  // These sends go out under the open probe budget. Afterwards a deadline is armed again, so the
  // check at 2000 fires a second probe.
  retrans_manager_on_packet_sent(m, true, &now);
  retrans_manager_on_packet_sent(m, true, &now);
  now = 2000;
  retrans_manager_check_retransmission_timeout(m, &now);
  EXPECT_EQ(probes, 2);
  // Each timeout multiplies the delay by 1.5: 120, then 180, then 270.
  EXPECT_EQ(retrans_manager_pto_delay(m), 270);
  for (int i = 0; i < 5; i++) {
    // Clearing the budget lets a single send arm the deadline. Each pass then waits 1000 ms,
    // longer than the delay can grow, so it times out every time.
    m->probe_packet_budget_count_ = 0;
    now += 1000;
    retrans_manager_on_packet_sent(m, true, &now);
    now += 1000;
    retrans_manager_check_retransmission_timeout(m, &now);
  }
  // Seven timeouts would give about 2050 without a limit, but the delay stops at 600.
  EXPECT_EQ(retrans_manager_pto_delay(m), 600);
  // An acknowledgement of a recorded packet feeds the RTT and resets the back-off.
  rtc_list_t acks;
  rtc_list_init(&acks);
  ack_frame_t *a = ack_frame_create_with_pkt_num(1, 0);
  rtc_list_add_tail(&acks, &a->node);
  // The clock is set back so that packet 1, sent at 1000, yields a round trip of 80.
  now = 1000 + 80;
  EXPECT_TRUE(retrans_manager_on_ack_frames(m, &acks, &now));
  EXPECT_EQ(m->consecutive_pto_count_, 0u);
  EXPECT_EQ(m->pto_delay_multiplier_, 1.0f);
  ack_frame_t *unknown = ack_frame_create_with_pkt_num(77, 0);
  rtc_list_t none;
  rtc_list_init(&none);
  rtc_list_add_tail(&none, &unknown->node);
  EXPECT_FALSE(retrans_manager_on_ack_frames(m, &none, &now));
  ack_frame_destroy(unknown);
  ack_frame_destroy(a);
  // With a loss time-out pending the deadline follows it.
  loss_detection_interface_t *ld = loss_detection_create(kAdaptiveSequence, nullptr, 3000);
  // The time-out is planted by hand, which selects loss mode without having to stage a real loss.
  reinterpret_cast<adaptive_sequence_loss_algorithm_t *>(ld)->loss_detection_timeout_ = 5000;
  retrans_manager_set_loss_algorithm(m, ld);
  EXPECT_EQ(retrans_manager_mode(m), kLossMode);
  m->probe_packet_budget_count_ = 0;
  now = 1100;
  retrans_manager_on_packet_sent(m, true, &now);
  EXPECT_EQ(m->retransmission_time_, 5000u);
  now = 5001;
  retrans_manager_check_retransmission_timeout(m, &now);
  // When the deadline came from the loss algorithm, its expiry calls the loss callback and not the
  // probe one.
  EXPECT_EQ(losses, 1);
  loss_detection_destroy(ld);
  retrans_manager_destroy(m);
}

}  // namespace

#include "bex_send_algorithm_interface.h"

namespace {

TEST(BexSendAlgorithm, NoOpAlgorithmAndPaddingLimits) {
  send_algorithm_interface_config_t cfg = {};
  cfg.is_fake = false;
  EXPECT_EQ(send_algorithm_interface_create(&cfg), nullptr);  // no real algorithm exists
  cfg.is_fake = true;
  send_algorithm_interface_t *a = send_algorithm_interface_create(&cfg);
  ASSERT_NE(a, nullptr);
  sab_t *b = &a->base;
  // The no-op algorithm never holds a send back, even with 1 MiB passed in.
  EXPECT_EQ(b->time_until_send(b, 0, 1 << 20, true), 0);
  EXPECT_EQ(b->get_congestion_control_type(b), kCongestionContorlInvalid);
  b->set_padding_limits(b, 100, 50);  // max below min: kept as they were
  EXPECT_EQ(b->max_padding_bitrate_, 0);
  b->set_padding_limits(b, 1000, 5000);
  EXPECT_EQ(b->min_padding_bitrate_, 1000);
  // Accepted limits are stored but do not make this algorithm pad: its rate stays zero.
  EXPECT_EQ(b->limited_padding_rate(b), 0);
  EXPECT_STREQ(congestion_control_type_name(kZeltuCC), "ZeltuCC");
  // Values past either end of the enum get a fallback name, so the lookup has to check both
  // bounds.
  EXPECT_STREQ(congestion_control_type_name(9), "unknown type");
  EXPECT_STREQ(congestion_control_type_name(-1), "unknown type");
  send_algorithm_interface_destroy(a);
}

}  // namespace
