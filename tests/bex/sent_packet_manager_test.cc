// Writing data packets: consecutive numbers at write time, queueing behind a blocked gate,
// and a failed write that keeps its number.
#include <gtest/gtest.h>

#include <vector>

#include "bex_sent_packet_manager.h"
#include "tests/bex/bex_test_util.h"

namespace {

struct Wire {
  bool fail = false;
  std::vector<Bytes> datagrams;
  std::vector<uint32_t> recorded;  // numbers the delegate saw
  int blocked = 0;
  connection_stats_t stats;
  sent_packet_manager_t *m;
  Wire() {
    connection_stats_init(&stats, true);
    sent_packet_manager_config_t cfg = {};
    cfg.context = this;
    cfg.callback.on_packet_sent = [](void *ctx, data_pkt_t *p, const kosu_ts_t *) {
      static_cast<Wire *>(ctx)->recorded.push_back(packet_header_pkt_no(p->header_));
      data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
    };
    cfg.callback.on_write_blocked = [](void *ctx) { static_cast<Wire *>(ctx)->blocked++; };
    cfg.stats = &stats;
    cfg.init_pkt_no = 0xFFFFFE;
    cfg.writer.context = this;
    cfg.writer.send = [](void *ctx, const kosu_sk_addr_t *, const void *data,
                         size_t len) -> int32_t {
      Wire *w = static_cast<Wire *>(ctx);
      if (w->fail) return -1;
      const uint8_t *b = static_cast<const uint8_t *>(data);
      w->datagrams.emplace_back(b, b + len);
      return (int32_t)len;
    };
    m = sent_packet_manager_create(&cfg);
  }
  ~Wire() {
    sent_packet_manager_destroy(m);
    connection_stats_fini(&stats);
  }
  data_pkt_t *stream_packet() {
    data_pkt_t *p = data_pkt_create(0, 1400, nullptr, DIRECTION_SEND);
    stream_frame_t *s = stream_frame_create(1);
    stream_frame_set_payload(s, "x", 1);
    data_pkt_add_stream_frame(p, s);
    return p;
  }
  data_pkt_t *ping_packet() {
    data_pkt_t *p = data_pkt_create(0, 1400, nullptr, DIRECTION_SEND);
    data_pkt_add_ping_frame(p);
    return p;
  }
};

TEST(BexSentPacketManager, NumbersAtWriteTimeAcrossTheWrap) {
  Wire w;
  kosu_ts_t now = 10;
  EXPECT_TRUE(sent_packet_manager_send_packet(w.m, w.stream_packet(), &now));
  EXPECT_TRUE(sent_packet_manager_send_packet(w.m, w.ping_packet(), &now));
  EXPECT_TRUE(sent_packet_manager_send_packet(w.m, w.stream_packet(), &now));
  EXPECT_EQ(w.recorded, (std::vector<uint32_t>{0xFFFFFE, 0xFFFFFF, 0}));
  ASSERT_EQ(w.datagrams.size(), 3u);
  EXPECT_EQ(Bytes(w.datagrams[2].begin(), w.datagrams[2].begin() + 4),
            (Bytes{0x01, 0x00, 0x00, 0x00}));
  // Largest acknowledged is the packet's own number while nothing was acknowledged.
  EXPECT_EQ(bex_load_u24(w.datagrams[1].data() + 4), 0xFFFFFFu);
}

TEST(BexSentPacketManager, FailedWriteKeepsTheNumberAndQueues) {
  Wire w;
  kosu_ts_t now = 10;
  w.fail = true;
  EXPECT_FALSE(sent_packet_manager_send_packet(w.m, w.stream_packet(), &now));
  EXPECT_EQ(w.blocked, 1);
  EXPECT_EQ(w.stats.packets_discarded, 1u);
  EXPECT_TRUE(sent_packet_manager_has_queued_data(w.m));
  // Still blocked: a new retransmittable packet waits behind the queued one.
  EXPECT_FALSE(sent_packet_manager_send_packet(w.m, w.stream_packet(), &now));
  w.fail = false;
  // A packet without retransmittable data goes at once, ahead of the queue.
  EXPECT_TRUE(sent_packet_manager_send_packet(w.m, w.ping_packet(), &now));
  EXPECT_EQ(w.recorded, (std::vector<uint32_t>{0xFFFFFE}));
  w.m->callback_.on_can_write = [](void *ctx) { static_cast<Wire *>(ctx)->blocked = -100; };
  sent_packet_manager_write_if_not_blocked(w.m, &now);
  EXPECT_EQ(w.blocked, -100);  // the queue flushed, so the connection may write again
  EXPECT_EQ(w.recorded, (std::vector<uint32_t>{0xFFFFFE, 0xFFFFFF, 0}));
  EXPECT_FALSE(sent_packet_manager_has_queued_data(w.m));
  // Force-send skips the queue even while packets wait.
  w.fail = true;
  sent_packet_manager_send_packet(w.m, w.stream_packet(), &now);
  w.fail = false;
  EXPECT_TRUE(sent_packet_manager_force_send_packet(w.m, w.stream_packet(), &now));
  EXPECT_EQ(w.recorded.back(), 1u);
  sent_packet_manager_clear(w.m);
  EXPECT_FALSE(sent_packet_manager_has_queued_data(w.m));
}

}  // namespace
