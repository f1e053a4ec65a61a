// Packing: one frame per packet, padding packets of an exact size, and the ack collector.
#include <gtest/gtest.h>

#include <vector>

#include "bex_ack_collector.h"
#include "bex_packet_generator.h"

namespace {

// Collects what the generator emits. The packets belong to this struct from the callback on and
// are freed with their frames before the generator. The generator keeps this and &stats, so an Out
// has to stay where it was made.
struct Out {
  std::vector<data_pkt_t *> packets;
  connection_stats_t stats;
  packet_generator_t *g;
  explicit Out(uint64_t connection_id = 0) {
    connection_stats_init(&stats, true);
    packet_generator_config_t cfg = {this,
                                     {[](void *ctx, data_pkt_t *p) { static_cast<Out *>(ctx)->packets.push_back(p); }},
                                     1400,
                                     nullptr,
                                     connection_id,
                                     &stats};
    g = packet_generator_create(&cfg);
  }
  ~Out() {
    for (auto *p : packets) data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
    packet_generator_destroy(g);
    connection_stats_fini(&stats);
  }
};

TEST(BexPacketGenerator, EveryFrameInItsOwnPacket) {
  Out o;
  stream_frame_t *s = stream_frame_create(4);
  stream_frame_set_payload(s, "abcdef", 6);
  // The add takes the frame over, so the test does not destroy s or the frames made inline below.
  ASSERT_TRUE(pkt_generator_add_stream_frame(o.g, s));
  ASSERT_TRUE(pkt_generator_add_ack_frame(o.g, ack_frame_create_with_pkt_num(3, 0)));
  ASSERT_TRUE(pkt_generator_add_ping_frame(o.g));
  ASSERT_TRUE(pkt_generator_add_control_frame(o.g, control_frame_create(kFinishFrame, 0, 4, 6)));
  // Four adds give four packets before any flush: a frame is not held back to share a packet.
  ASSERT_EQ(o.packets.size(), 4u);
  for (auto *p : o.packets) {
    unsigned frames =
        p->has_ping_ + p->stream_frames_.count + p->ack_frames_.count + p->control_frames_.count;
    EXPECT_EQ(frames, 1u);
  }
  // Six header bytes plus six of payload from the stream frame. The ack, ping and control frames
  // leave this count alone.
  EXPECT_EQ(o.stats.accepted_bytes_input, 12u);
  EXPECT_EQ(stream_stats_find(o.stats.outgoing_streams, 4)->stream_.bytes, 12u);
  pkt_generator_flush(o.g);  // nothing cached: nothing more
  EXPECT_EQ(o.packets.size(), 4u);
  // A sent packet only links its control frame; its manager (here the test) frees it.
  control_frame_t *cf =
      list_first_entry(&o.packets[3]->control_frames_.head, control_frame_t, node);
  // Unlinked before it is freed, or the packet's list would still point at it when the destructor
  // takes the packet apart.
  rtc_list_del(&o.packets[3]->control_frames_, &cf->node);
  control_frame_destroy(cf);
}

TEST(BexPacketGenerator, PaddingPacketsOfTheAskedSize) {
  // A connection id of 0 is left out of the packet, while any other costs 8 bytes. The packet size
  // stays at 500 and the padding shrinks: 500 - 8 = 492 without an id, 484 with one.
  for (uint64_t cid : {0ull, 7ull}) {
    Out o(cid);
    EXPECT_FALSE(pkt_generator_add_padding_pkt(o.g, 25));
    ASSERT_TRUE(pkt_generator_add_padding_pkt(o.g, 500));
    ASSERT_EQ(o.packets.size(), 1u);
    EXPECT_EQ(o.packets[0]->serialized_size_, 500u);
    EXPECT_EQ(o.packets[0]->padding_size_, 500u - 8 - (cid ? 8 : 0));
    // Padding counts as retransmittable, so the receiver acknowledges it.
    EXPECT_TRUE(data_pkt_is_retransmittable(o.packets[0]));
    EXPECT_EQ(o.stats.accepted_padding_bytes_input, o.packets[0]->padding_size_);
    // Composing returns the packet to the caller instead of passing it to the callback, so the
    // test has to destroy it.
    data_pkt_t *alone = pkt_generator_compose_padding_pkt(o.g, 100);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(alone->serialized_size_, 100u);
    data_pkt_destroy(alone, DATA_PKT_ALL_FRAMES);
  }
}

TEST(BexAckCollector, AcksRetransmittablePacketsOnly) {
  Out o;
  // The collector sends its acks through o's generator, so it is destroyed at the end of the test,
  // before o. The last field is the start time for receive times.
  ack_collector_config_t cfg = {nullptr, o.g, false, 0, 1000};
  ack_collector_t *c = ack_collector_create(&cfg);
  data_pkt_t *ping = data_pkt_create(9, 1400, nullptr, DIRECTION_RECV);
  data_pkt_add_ping_frame(ping);
  kosu_ts_t now = 1500;
  ack_collector_on_data_packet_received(c, ping, &now);
  // A packet with nothing but a ping gets no ack; the close frame in the next one is enough to
  // call for it.
  EXPECT_TRUE(o.packets.empty());
  data_pkt_t *data = data_pkt_create(10, 1400, nullptr, DIRECTION_RECV);
  data_pkt_add_close_frame(data, close_frame_create(0, 0, nullptr));
  ack_collector_on_data_packet_received(c, data, &now);
  ASSERT_EQ(o.packets.size(), 1u);
  ack_frame_t *a = list_first_entry(&o.packets[0]->ack_frames_.head, ack_frame_t, node);
  EXPECT_EQ(ack_frame_largest_observed(a), 10u);
  // Time since the collector's start: 1500 - 1000 = 500 ms.
  EXPECT_EQ(a->largest_observed_from_begin_, 500);
  data_pkt_destroy(ping, DATA_PKT_ALL_FRAMES);
  data_pkt_destroy(data, DATA_PKT_ALL_FRAMES);
  ack_collector_destroy(c);
}

}  // namespace

#include "bex_padding_generator.h"

namespace {

// Records the size of each padding request before it answers, so refused requests are counted too.
struct PadSink {
  bool accept = true;
  std::vector<uint32_t> asked;
  padding_generator_t *g;
  PadSink() {
    padding_generator_config_t cfg = {this,
                                      {[](void *ctx, uint32_t bytes) {
                                        PadSink *s = static_cast<PadSink *>(ctx);
                                        s->asked.push_back(bytes);
                                        return s->accept;
                                      }},
                                      1400,
                                      0,
                                      50};
    g = padding_generator_create(&cfg);
  }
  ~PadSink() { padding_generator_destroy(g); }
};

TEST(BexPaddingGenerator, BudgetFromTheTargetRate) {
  PadSink s;
  bex_time_t now = 1000;
  // With no earlier time to measure from, this call just sets the starting point.
  padding_generator_maybe_generate_padding(s.g, &now, 800'000);  // first computation: none
  EXPECT_TRUE(s.asked.empty());
  now = 1100;
  padding_generator_maybe_generate_padding(s.g, &now, 800'000);
  // 800'000 bit/s over 100 ms is 10'000 bytes: seven full packets of 1400 make 9800 and the last
  // takes the remaining 200.
  EXPECT_EQ(s.asked, (std::vector<uint32_t>{1400, 1400, 1400, 1400, 1400, 1400, 1400, 200}));
  // Stream bytes sent meanwhile come off the budget; too soon gives nothing.
  s.asked.clear();
  padding_generator_on_consumed_bytes(s.g, 9000);
  // 20 ms is under the configured 50. The early call must leave the time base at 1100, since the
  // next one still earns a full 100 ms: 10'000 - 9000 = 1000 bytes.
  now = 1120;
  padding_generator_maybe_generate_padding(s.g, &now, 800'000);
  EXPECT_TRUE(s.asked.empty());
  now = 1200;
  padding_generator_maybe_generate_padding(s.g, &now, 800'000);
  EXPECT_EQ(s.asked, (std::vector<uint32_t>{1000}));
  EXPECT_EQ(padding_generator_padding_bandwidth(s.g), 800'000);
}

TEST(BexPaddingGenerator, HugeRatesSaturateAndRefusalsStop) {
  PadSink s;
  s.accept = false;
  bex_time_t now = 1;
  padding_generator_maybe_generate_padding(s.g, &now, INT64_MAX);
  // Rate times elapsed time no longer fits in 64 bits here, so the budget has to be capped and not
  // multiplied out blindly.
  now = 1'000'000'000;
  padding_generator_maybe_generate_padding(s.g, &now, INT64_MAX);
  EXPECT_EQ(s.asked.size(), 1u);                   // the first refusal ends the round
  // Refused bytes stay in the budget. The reset after 3 s does not drop it either, because three
  // quarters of a second at this rate is far more than INT32_MAX.
  EXPECT_EQ(s.g->left_padding_bytes_, INT32_MAX);  // saturated, not wrapped
  now += 100;
  padding_generator_maybe_generate_padding(s.g, &now, INT64_MAX);
  // Adding to a full budget leaves it at the cap.
  EXPECT_EQ(s.g->left_padding_bytes_, INT32_MAX);
  // At 8 kbit/s the 3 s reset drops a budget above three quarters of a second's bytes.
  PadSink t;
  t.accept = false;
  now = 1;
  padding_generator_maybe_generate_padding(t.g, &now, 8000);
  // 8000 bit/s is one byte per ms, so 3001 ms give 3001 bytes, well over the 750 that may be
  // carried on.
  now = 3002;
  padding_generator_maybe_generate_padding(t.g, &now, 8000);  // 3001 bytes, refused
  EXPECT_EQ(t.g->left_padding_bytes_, 0);
}

}  // namespace
