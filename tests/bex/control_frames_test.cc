// The control frame manager: ids, superseded window updates, resending lost frames first.
#include <gtest/gtest.h>

#include <vector>

#include "bex_control_frame_manager.h"
#include "bex_data_packet.h"

namespace {

struct Conn {
  bool writable = true;
  std::vector<uint16_t> sent;  // ids in the order offered and taken
  data_pkt_t *packet = data_pkt_create(1, 1400, nullptr, DIRECTION_SEND);
  connection_stats_t stats;
  control_frame_manager_t *m;
  Conn() {
    connection_stats_init(&stats, true);
    control_frame_manager_config_t cfg = {this,
                                          {[](void *ctx, control_frame_t *f) {
                                            Conn *c = static_cast<Conn *>(ctx);
                                            if (!c->writable) return false;
                                            c->sent.push_back(f->control_frame_id_);
                                            return true;
                                          }},
                                          &stats};
    m = control_frame_manager_create(&cfg);
  }
  ~Conn() {
    control_frame_manager_destroy(m);
    data_pkt_destroy(packet, DATA_PKT_ALL_FRAMES);
    connection_stats_fini(&stats);
  }
  control_frame_t *add(control_frame_type kind, uint16_t stream, uint64_t offset) {
    control_frame_t *f = control_frame_create(kind, 0, stream, offset);
    control_frame_manager_write_or_buffer_control_frame(m, f);
    return f;
  }
};

TEST(BexControlFrameManager, SendsResendsAndSupersedes) {
  Conn c;
  c.writable = false;
  control_frame_t *w1 = c.add(kWindowUpdateFrame, 3, 1000);
  control_frame_t *b = c.add(kBlockedFrame, 3, 5);
  control_frame_t *w2 = c.add(kWindowUpdateFrame, 3, 2000);  // supersedes w1
  EXPECT_EQ(w1->control_frame_id_, 0);
  EXPECT_EQ(b->control_frame_id_, 1);
  EXPECT_EQ(w2->control_frame_id_, 2);
  EXPECT_EQ(w1->state_, kControlFrameAcked);
  EXPECT_TRUE(c.sent.empty());
  c.writable = true;
  control_frame_manager_on_can_write(c.m);
  EXPECT_EQ(c.sent, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(c.stats.control_frame_bytes_sent[kBlockedFrame], 8u);
  EXPECT_EQ(c.stats.control_frame_bytes_sent[4], 8u + 9u);
  // w1 went at the front as acknowledged and in no packet: released by the next ack.
  EXPECT_TRUE(control_frame_manager_on_control_frame_acked(c.m, b));
  EXPECT_EQ(c.m->control_frames_.count, 1u);
  // A lost frame goes again, ahead of unsent ones.
  control_frame_manager_on_control_frame_lost(c.m, w2);
  c.writable = false;
  control_frame_t *f = c.add(kFinishFrame, 4, 0);
  c.writable = true;
  c.sent.clear();
  control_frame_manager_on_can_write(c.m);
  EXPECT_EQ(c.sent, (std::vector<uint16_t>{2, 3}));
  // A frame still carried by a packet stays held after its acknowledgement.
  ASSERT_EQ(data_pkt_add_control_frame(c.packet, w2), 0);
  control_frame_manager_on_control_frame_acked(c.m, w2);
  EXPECT_EQ(c.m->control_frames_.count, 2u);
  (void)f;
}

TEST(BexControlFrameManager, BoundedWhenAcknowledged) {
  Conn c;
  for (int i = 0; i < 1100; i++) {
    control_frame_t *f = c.add(kBlockedFrame, 1, (uint64_t)i);
    control_frame_manager_on_control_frame_acked(c.m, f);
  }
  EXPECT_LE(c.m->control_frames_.count, 1u);
  EXPECT_EQ(c.m->next_control_frame_id_, 1100);
}

}  // namespace
