// Reorder cache of RTP-style senders on a fake clock: frames found by RTP timestamp and marker,
// numbered from 1000 and handed to the frame queue in order; the key-frame wait, late and
// duplicate packets, a slot reused by another sequence, the 2000 ms give-up to the next key
// frame and the numbering past a gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kosu_mm.h"
#include "video_stream.h"
#include "webrtc_video_cache.h"
#include "wev_dek_video.h"

namespace {

struct In {
  uint16_t seq;
  uint32_t timestamp;
  bool key, marker;
};

class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = static_cast<user_video_stream *>(kosu_malloc(sizeof(user_video_stream)));
    video_stream_owner_t remote{};
    remote.remote = true;
    video_stream_init(s_, 0, &remote);
    c_ = webrtc_video_cache_create(s_);
    s_->video_cache_q = c_;
    ASSERT_NE(c_, nullptr);
  }
  void TearDown() override {
    user_video_stream *streams[2] = {s_, nullptr};
    video_streams_cleanup(streams, true);
  }
  // borrowed: the payload points into b, as decoded from a datagram, and b is overwritten once
  // the call returns.
  void feed(const In &in, size_t payload = 20, bool retrans = false, bool borrowed = false) {
    PVideoData4 v;
    memset(&v, 0, sizeof(v));
    v.common.seq = in.seq;
    v.header.video_type = in.key ? 0 : 0x10;
    v.header.n_pkts = 1;  // not to be trusted
    v.header.frame_seq = 77;
    v.header.reserved = 0x1 | 0x3f00;  // RTP-style, a nonsense FEC count
    v.header.protocol_version = 10;
    std::vector<uint8_t> b = {0x80,
                              (uint8_t)((in.marker ? 0x80 : 0) | 107),
                              (uint8_t)(in.seq >> 8),
                              (uint8_t)in.seq,
                              (uint8_t)(in.timestamp >> 24),
                              (uint8_t)(in.timestamp >> 16),
                              (uint8_t)(in.timestamp >> 8),
                              (uint8_t)in.timestamp,
                              0,
                              0,
                              0,
                              1};
    for (size_t i = 12; i < payload; i++) b.push_back((uint8_t)(in.seq + i));
    b.resize(payload);
    kosu_dynamic_array_init(&v.payload);
    if (borrowed) {
      kosu_dynamic_array_init_with(&v.payload, b.data(), (uint16_t)b.size());
      v.payload.allocated = 0;
    } else {
      kosu_dynamic_bytes_copy_data(&v.payload, b.data(), b.size());
    }
    webrtc_video_cache_process(c_, &v, retrans, &now_);
    if (v.payload.allocated) kosu_free(v.payload.values);
    std::fill(b.begin(), b.end(), 0xEE);
  }
  // The frames the queue holds: (frame_seq, n_pkts, key), and each packet's RTP seq in order.
  struct Got {
    uint32_t frame_seq;
    uint16_t n;
    bool key;
    std::vector<uint16_t> rtp_seqs;
  };
  std::vector<Got> queued() {
    std::vector<Got> out;
    rtc_video_frames_t *q = &s_->video_frames_q;
    for (video_frame *f = video_frames_q_get_min_seq_frame(q); f;
         f = video_frames_q_next_frame(q, f)) {
      Got g{f->frame_seq, f->n_pkts_total, f->is_key_frame != 0, {}};
      for (uint16_t i = 0; i < f->n_pkts_total; i++) {
        const auto *b = static_cast<const uint8_t *>(f->pkts[i].values);
        g.rtp_seqs.push_back(b ? (uint16_t)(b[2] << 8 | b[3]) : 0);
      }
      out.push_back(g);
    }
    return out;
  }
  user_video_stream *s_ = nullptr;
  webrtc_video_cache_t *c_ = nullptr;
  kosu_ts_t now_ = 10000;
};

TEST_F(Cache, KeyFrameOutOfOrderIsNumberedAndHandedOver) {
  feed({10, 900, true, false});
  feed({12, 900, true, true});
  EXPECT_TRUE(queued().empty()) << "11 missing";
  feed({11, 900, true, false});
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].frame_seq, 1000u);
  EXPECT_EQ(q[0].n, 3);
  EXPECT_TRUE(q[0].key);
  EXPECT_EQ(q[0].rtp_seqs, (std::vector<uint16_t>{10, 11, 12}));
  EXPECT_EQ(webrtc_video_cache_expected_seq(c_), 13u);
  EXPECT_EQ(webrtc_video_cache_packets(c_), 0u);
  // The next frame follows directly: 1001.
  feed({13, 3900, false, false});
  feed({14, 3900, false, true});
  q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].frame_seq, 1001u);
  EXPECT_EQ(q[1].rtp_seqs, (std::vector<uint16_t>{13, 14}));
  // Late and duplicate packets change nothing.
  feed({12, 900, true, true});
  feed({14, 3900, false, true});
  EXPECT_EQ(webrtc_video_cache_packets(c_), 0u);
  EXPECT_EQ(queued().size(), 2u);
}

// The cache keeps packets past the call: a payload borrowed from its datagram is copied first.
TEST_F(Cache, KeepsItsOwnCopyOfABorrowedPayload) {
  feed({10, 900, true, false}, 20, false, true);
  feed({11, 900, true, true}, 20, false, true);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].rtp_seqs, (std::vector<uint16_t>{10, 11}));
}

TEST_F(Cache, WaitsForAKeyFrame) {
  feed({5, 100, false, true});
  EXPECT_EQ(s_->stat.n_key_req_sent, 1);
  EXPECT_EQ(webrtc_video_cache_packets(c_), 0u);
  feed({6, 200, false, true});
  EXPECT_EQ(s_->stat.n_key_req_sent, 1) << "at most every 500 ms";
  now_ += 500;
  feed({7, 300, false, true});
  EXPECT_EQ(s_->stat.n_key_req_sent, 2);
  feed({8, 400, true, true});
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].frame_seq, 1000u);
  // Too short to hold a timestamp and marker: ignored.
  feed({9, 500, false, true}, 11);
  EXPECT_EQ(webrtc_video_cache_packets(c_), 0u);
  EXPECT_EQ(webrtc_video_cache_expected_seq(c_), 9u);
}

TEST_F(Cache, GivesUpOnAnIncompleteFrameAfterTwoSeconds) {
  feed({20, 1000, true, false});  // key frame 20..22, 21 never comes
  feed({22, 1000, true, true});
  feed({23, 2000, false, true});  // complete delta frame behind it
  feed({24, 3000, true, false});  // next key frame, complete
  feed({25, 3000, true, true});
  EXPECT_TRUE(queued().empty());
  now_ += 1999;
  webrtc_video_cache_check_deliver(c_, &now_);
  EXPECT_TRUE(queued().empty());
  now_ += 1;
  webrtc_video_cache_check_deliver(c_, &now_);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u) << "up to the next key frame, the delta frame goes too";
  EXPECT_EQ(q[0].frame_seq, 1000u);
  EXPECT_EQ(q[0].rtp_seqs, (std::vector<uint16_t>{24, 25}));
  EXPECT_EQ(s_->stat.n_key_req_sent, 0);
  // With no key frame left the cache asks for one.
  feed({26, 4000, false, false});  // incomplete: the marker never comes
  now_ += 2000;
  webrtc_video_cache_check_deliver(c_, &now_);
  EXPECT_EQ(webrtc_video_cache_frames(c_), 0u);
  EXPECT_EQ(s_->stat.n_key_req_sent, 1);
}

TEST_F(Cache, GapRestartsNumberingAndTheKeyFrameWait) {
  feed({1, 100, true, true});
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(s_->s_flags & 1, 0u);
  // Packet 2 (its own frame) is lost; frame 3 waits for 2000 ms after the last delivery.
  feed({3, 300, false, true});
  webrtc_video_cache_check_deliver(c_, &now_);
  EXPECT_EQ(queued().size(), 1u);
  now_ += 2000;
  webrtc_video_cache_check_deliver(c_, &now_);
  // No key frame after it: dropped, and a key frame is asked for.
  EXPECT_EQ(webrtc_video_cache_frames(c_), 0u);
  EXPECT_EQ(s_->stat.n_key_req_sent, 1);
  // A key frame that does not follow directly is numbered past the gap, never 1000 again:
  // a number handed over once is not handed over twice.
  now_ += 500;
  feed({10, 900, true, true});
  auto q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].frame_seq, 1000u);
  EXPECT_EQ(q[1].frame_seq, 1002u);
  EXPECT_EQ(q[1].rtp_seqs, std::vector<uint16_t>{10});
  EXPECT_EQ(s_->stat.n_overlapped_frames, 0);
  // A reset of the cache (the video muted, too many frames) keeps the numbering going.
  webrtc_video_cache_reset(c_);
  feed({20, 1200, true, true});
  q = queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[2].frame_seq, 1004u);
}

// A slot taken over by a sequence 8192 later never delivers the old packet.
TEST_F(Cache, ReusedSlotNeverDeliversTheWrongPacket) {
  feed({100, 1000, true, false});
  feed({102, 1000, true, true});                     // frame 100..102 waits for 101
  feed({(uint16_t)(101 + 8192), 5000, true, true});  // lands in 101's slot
  feed({101, 1000, true, false});
  feed({101, 1000, true, false});
  auto q = queued();
  for (const Got &g : q)
    for (uint16_t s : g.rtp_seqs) EXPECT_NE(s, (uint16_t)(101 + 8192));
  EXPECT_LE(webrtc_video_cache_packets(c_), 4u);
}

}  // namespace
