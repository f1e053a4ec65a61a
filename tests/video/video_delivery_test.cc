// Delivery of a remote user's video frames on a fake clock: frames leave in order, an
// incomplete frame blocks the ones behind it until 2047 ms after the last delivery, then it
// and the delta frames up to the next key frame are given up; with no key frame left the
// queue empties and a key frame is asked for.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "kosu_time.h"
#include "media_handlers.h"
#include "rtc_channel_dek.h"
#include "rtc_user.h"
#include "video_stream.h"
#include "wev_dek_video.h"
#include "tests/common/fake_service.h"

namespace {

constexpr uint32_t kCid = 9;
constexpr uint32_t kLocal = 5;
constexpr uint32_t kPeer = 1234;

std::atomic<uint64_t> g_now_ms{0};
uint64_t fake_ns() { return g_now_ms.load() * 1000000ull; }

std::vector<uint16_t> g_feedback;  // inner types of the feedback sent
int capture(rtc_channel_t *, uint16_t, uint16_t uri, const kosu_type_info_t *, const void *msg,
            int) {
  if (uri == URI_PVideoRtcpFeedback)
    g_feedback.push_back(static_cast<const PVideoRtcpFeedback *>(msg)->uri);
  return 0;
}
void on_video(connection_id_t, uint32_t, uint16_t, const void *, size_t,
              const video_frame_info_t *) {}

class VideoDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    kosu_ctor();
    g_now_ms = 100000;
    kosu_tick_set_source(fake_ns);
    g_feedback.clear();
    fake_.Reset();
    fake_.svc.handler.on_video_data = on_video;
    ASSERT_TRUE(fake_.StartCallbacks(false));
    channel_set_send_hook(capture);
    ch_ = fake_.NewChannel();
    ASSERT_NE(ch_, nullptr);
    ch_->cid = kCid;
    ch_->uid = kLocal;
    ch_->state = cst_joined;
    ch_->ms_dek_rtt = 40;
    kosu_sk_addr_t a;
    memset(&a, 0, sizeof(a));
    a.in.sin_family = AF_INET;
    a.in.sin_port = htons(8001);
    inet_pton(AF_INET, "127.0.0.2", &a.in.sin_addr);
    ASSERT_NE(channel_find_or_add_dek_server(ch_, &a, nullptr, SERVER_TYPE_WEV), nullptr);
    channel_try_next_dek(ch_);
    peer_ = channel_get_rtc_user(ch_, kPeer);
    ASSERT_NE(peer_, nullptr);
    peer_->subscribed_streams = 0x6;
  }
  void TearDown() override {
    fake_.Release();
    channel_set_send_hook(nullptr);
    kosu_tick_set_source(nullptr);
  }
  // One packet (subseq of n) of frame frame_seq, generic H.264 in RTP.
  void receive(uint32_t frame_seq, uint16_t subseq, uint16_t n, bool key) {
    PVideoData4 v;
    memset(&v, 0, sizeof(v));
    v.common.cid = kCid;
    v.common.uid = kPeer;
    v.common.seq = seq_++;
    v.common.sent_ts = v.common.seq;
    v.header.frame_seq = frame_seq;
    v.header.n_pkts = n;
    v.header.subseq = subseq;
    v.header.video_type = key ? 0 : 0x10;
    v.header.codec = VIDEO_TYPE_GENERIC_H264;
    v.header.protocol_version = 10;
    std::vector<uint8_t> b = {
        0x80, 107, (uint8_t)(v.common.seq >> 8), (uint8_t)v.common.seq, 0, 0, 1, 0, 0, 0,
        0x12, 0x34};
    b.resize(b.size() + 100, 0x42);
    kosu_dynamic_array_init(&v.payload);
    kosu_dynamic_bytes_copy_data(&v.payload, b.data(), b.size());
    kosu_ts_t t = g_now_ms.load();
    handle_PVideoData4(ch_, nullptr, &v, &t);
    if (v.payload.allocated) kosu_free(v.payload.values);
  }
  void check() {
    kosu_ts_t t = g_now_ms.load();
    rtc_user_check_video_streams_queued_packets(ch_, peer_, &t);
  }
  user_video_stream *stream() { return peer_->video_streams[0]; }

  FakeService fake_;
  rtc_channel_t *ch_ = nullptr;
  rtc_user_t *peer_ = nullptr;
  uint16_t seq_ = 100;
};

TEST_F(VideoDelivery, IncompleteFrameBlocksUntilStaleThenDeltasUpToTheKeyFrameGo) {
  receive(4, 0, 1, true);
  ASSERT_NE(stream(), nullptr);
  EXPECT_EQ(stream()->last_to_user_seq, 4);
  EXPECT_EQ(stream()->video_frames_q.count, 0);
  receive(5, 0, 2, false);  // its second packet never comes
  seq_++;
  receive(6, 0, 1, false);
  receive(7, 0, 1, true);
  check();
  EXPECT_EQ(stream()->video_frames_q.count, 3);
  EXPECT_EQ(stream()->last_to_user_seq, 4);
  g_now_ms += 2047;
  check();
  EXPECT_EQ(stream()->video_frames_q.count, 3);  // not more than 2047 ms yet
  g_now_ms += 1;
  check();
  EXPECT_EQ(stream()->video_frames_q.count, 1);
  check();
  EXPECT_EQ(stream()->last_to_user_seq, 7);
  EXPECT_EQ(stream()->video_frames_q.count, 0);
}

TEST_F(VideoDelivery, StaleQueueWithoutKeyFrameEmptiesAndAsksForOne) {
  receive(4, 0, 1, true);
  receive(5, 0, 2, false);
  seq_++;
  receive(6, 0, 1, false);
  g_now_ms += 3000;
  g_feedback.clear();
  check();
  EXPECT_EQ(stream()->video_frames_q.count, 0);
  ASSERT_FALSE(g_feedback.empty());
  EXPECT_EQ(g_feedback.back(), VIDEO_FEEDBACK_INTRA_REQUEST);
}

}  // namespace
