// A remote user's video stream through the receive pipeline's insert and pull, on a fake clock
// with a recorder for the owner's table: the key-frame wait of a late joiner with its intra
// requests, retransmission requests for a gap; frames leave in order, an incomplete frame
// blocks the ones behind it until 2047 ms after the last delivery, then it and the delta
// frames up to the next key frame are given up; with no key frame left the queue empties and
// a key frame is asked for. Frame numbers handed over only grow, across the 16- and 32-bit
// wraps and whatever forged or mutated packets arrive. Also the delivery counters of one frame.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "kosu_mm.h"
#include "kosu_time.h"
#include "video_receive.h"
#include "video_stream.h"
#include "webrtc_video_cache.h"
#include "wev_dek_video.h"

namespace {

constexpr uint32_t kCid = 9;
constexpr uint32_t kLocal = 5;
constexpr uint32_t kPeer = 1234;

struct Sent {
  uint16_t uri;
  uint32_t cid = 0, uid = 0, peer_uid = 0;
  uint16_t fb_uri = 0;
  std::vector<uint16_t> seqs;
  std::vector<uint8_t> payload;
};

// The owner's side: messages and frames recorded, the edge round trip fixed.
struct Recorder {
  std::vector<uint16_t> feedback;  // inner types of the feedback sent
  std::vector<Sent> sent;
  int delivered = 0;
  std::vector<uint32_t> frames;  // the numbers of the frames handed over, in order
  std::vector<Sent> of(uint16_t uri) const {
    std::vector<Sent> out;
    for (const Sent &s : sent)
      if (s.uri == uri) out.push_back(s);
    return out;
  }
};

int rec_send(void *owner, uint16_t uri, const kosu_type_info_t *, const void *msg, int) {
  auto *rec = static_cast<Recorder *>(owner);
  Sent s;
  s.uri = uri;
  if (uri == URI_PVideoRtcpFeedback) {
    const auto *r = static_cast<const PVideoRtcpFeedback *>(msg);
    rec->feedback.push_back(r->uri);
    s.cid = r->cid, s.uid = r->uid, s.peer_uid = r->peer_uid, s.fb_uri = r->uri;
    const auto *p = static_cast<const uint8_t *>(r->payload.values);
    s.payload.assign(p, p + r->payload.count);
  } else if (uri == URI_PVideoRexferReq4) {
    const auto *r = static_cast<const PVideoRexferReq4 *>(msg);
    s.cid = r->cid, s.uid = r->uid, s.peer_uid = r->peer_uid;
    const auto *q = static_cast<const uint16_t *>(r->seqs.values);
    s.seqs.assign(q, q + r->seqs.count);
  }
  rec->sent.push_back(s);
  return 1;
}
void rec_ids(void *, uint32_t *cid, uint32_t *uid) {
  *cid = kCid;
  *uid = kLocal;
}
uint32_t rec_rtt(void *) { return 40; }
void rec_ready(void *, user_video_stream *s, kosu_ts_t now) { video_stream_pull(s, now); }
void rec_deliver(void *owner, user_video_stream *, const video_frame *f, video_data_type_e,
                 void *data, size_t, kosu_ts_t) {
  static_cast<Recorder *>(owner)->delivered++;
  static_cast<Recorder *>(owner)->frames.push_back(f->frame_seq);
  kosu_free(data);
}
constexpr video_stream_ops_t kRecorderOps = {rec_send, rec_ids, rec_rtt, rec_ready, rec_deliver};

class VideoReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    video_stream_owner_t o{};
    o.ops = &kRecorderOps;
    o.owner = &rec_;
    o.peer_uid = kPeer;
    o.remote = true;
    ASSERT_NE(video_streams_get(streams_, 0, 1, &o), nullptr);
  }
  void TearDown() override { video_streams_cleanup(streams_, true); }
  // One packet (subseq of n) of frame frame_seq, generic H.264 in RTP.
  int receive(uint32_t frame_seq, uint16_t subseq, uint16_t n, bool key, bool original = true) {
    return receive_at(seq_++, frame_seq, subseq, n, key, original);
  }
  // video_receive_insert's result; payload_len 0 sends a payload too short to count.
  int receive_at(uint16_t seq, uint32_t frame_seq, uint16_t subseq, uint16_t n, bool key,
                 bool original = true, size_t payload_len = 112,
                 user_video_stream *into = nullptr) {
    return feed({seq, frame_seq, subseq, n, key}, original, payload_len, into);
  }
  // One packet as it is on the wire: what a sender made, or a forged or mutated copy.
  struct Pkt {
    uint16_t seq;
    uint32_t frame;
    uint16_t sub, n;
    bool key;
    uint32_t ssrc = 0x1234;
    uint32_t reserved = 0;  // bit 0: RTP-style sender
  };
  int feed(const Pkt &p, bool original = true, size_t payload_len = 112,
           user_video_stream *into = nullptr) {
    PVideoData4 v;
    memset(&v, 0, sizeof(v));
    v.common.cid = kCid;
    v.common.uid = kPeer;
    v.common.seq = p.seq;
    v.common.sent_ts = v.common.seq;
    v.header.frame_seq = p.frame;
    v.header.n_pkts = p.n;
    v.header.subseq = p.sub;
    v.header.video_type = p.key ? 0 : 0x10;
    v.header.codec = VIDEO_TYPE_GENERIC_H264;
    v.header.protocol_version = 10;
    v.header.reserved = p.reserved;
    const auto marker = (uint8_t)(p.sub + 1 == p.n ? 0x80 : 0);
    const uint32_t ts = p.frame * 3000;  // 90 kHz at 30 frames a second
    std::vector<uint8_t> b = {0x80,
                              (uint8_t)(marker | 107),
                              (uint8_t)(v.common.seq >> 8),
                              (uint8_t)v.common.seq,
                              (uint8_t)(ts >> 24),
                              (uint8_t)(ts >> 16),
                              (uint8_t)(ts >> 8),
                              (uint8_t)ts,
                              (uint8_t)(p.ssrc >> 24),
                              (uint8_t)(p.ssrc >> 16),
                              (uint8_t)(p.ssrc >> 8),
                              (uint8_t)p.ssrc};
    b.resize(payload_len ? payload_len : 8, 0x42);
    kosu_dynamic_array_init(&v.payload);
    kosu_dynamic_bytes_copy_data(&v.payload, b.data(), b.size());
    const int r = video_receive_insert(into ? into : stream(), &v, original, now_);
    if (v.payload.allocated) kosu_free(v.payload.values);
    return r;
  }
  // The user's timer: the reorder cache of an RTP-style sender first, then the queue.
  void check() {
    if (stream()->video_cache_q) webrtc_video_cache_check_deliver(stream()->video_cache_q, &now_);
    video_stream_pull(stream(), now_);
  }
  user_video_stream *stream() { return streams_[0]; }

  Recorder rec_;
  user_video_stream *streams_[2] = {nullptr, nullptr};
  kosu_ts_t now_ = 100000;
  uint16_t seq_ = 100;
};

TEST_F(VideoReceive, LateJoinerWaitsForKeyFrameAndAsksForOne) {
  // Delta packets first: dropped, each may ask for a key frame, at most every 500 ms.
  seq_ = 300;
  for (int i = 0; i < 30; i++) {
    receive(10 + i, 0, 1, false);
    now_ += 40;
  }
  auto intra = rec_.of(URI_PVideoRtcpFeedback);
  ASSERT_EQ(intra.size(), 3u);  // at 0, 500 and 1000 ms of a 1200 ms run
  EXPECT_EQ(intra[0].peer_uid, kPeer);
  EXPECT_EQ(intra[0].cid, kCid);
  EXPECT_EQ(intra[0].uid, kLocal);
  EXPECT_EQ(intra[0].fb_uri, 1);
  EXPECT_EQ(intra[0].payload, (std::vector<uint8_t>{0xAA, 0xAA, 0x03, 0, 0, 0, 0, 0}));
  user_video_stream *s = stream();
  EXPECT_EQ(s->video_frames_q.count, 0);
  // The key frame ends the wait; a later gap is asked for on the retransmission schedule.
  const uint16_t seq = seq_;
  receive(50, 0, 2, true);
  receive(50, 1, 2, true);
  EXPECT_EQ(s->s_flags & 1, 0u);
  // Complete, it is delivered at once and leaves the queue.
  EXPECT_EQ(s->video_frames_q.count, 0);
  EXPECT_EQ(s->pkt_seq, (uint16_t)(seq + 2));
  const uint16_t lost = (uint16_t)(seq + 2);
  receive_at((uint16_t)(seq + 3), 52, 0, 1, false);  // frame 51 lost
  for (int t = 0; t < 100; t++) {
    now_ += 10;
    video_stream_ask_resend(s, now_);
  }
  const auto reqs = rec_.of(URI_PVideoRexferReq4);
  ASSERT_GE(reqs.size(), 3u);
  for (const Sent &r : reqs) {
    EXPECT_EQ(r.peer_uid, kPeer);
    EXPECT_EQ(r.seqs, std::vector<uint16_t>{lost});
  }
  // The retransmitted packet arrives: nothing is asked for any more.
  rec_.sent.clear();
  receive_at(lost, 51, 0, 1, false, false);
  EXPECT_EQ(s->stat.n_retrans_recv, 1);
  EXPECT_EQ(s->pkt_seq, (uint16_t)(seq + 4));
  for (int i = 0; i < 50; i++) {
    now_ += 10;
    video_stream_ask_resend(s, now_);
  }
  EXPECT_TRUE(rec_.of(URI_PVideoRexferReq4).empty());
}

// The insert tells the stream's first packet (the channel reports it once per remote stream):
// not a refused one, not a later one, and each stream of the user has its own.
TEST_F(VideoReceive, FirstPacketOfEachStreamIsTold) {
  EXPECT_EQ(-1, receive_at(1, 3, 0, 1, false, true, 0)) << "too short: not counted";
  EXPECT_EQ(1, receive(3, 0, 1, false)) << "a delta frame's packet, dropped, is still the first";
  EXPECT_EQ(0, receive(4, 0, 1, true));
  EXPECT_EQ(0, receive(5, 0, 1, false, false));
  video_stream_owner_t o{};
  o.ops = &kRecorderOps;
  o.owner = &rec_;
  o.peer_uid = kPeer;
  o.remote = true;
  user_video_stream *low = video_streams_get(streams_, 1, 1, &o);
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(1, receive_at(7, 3, 0, 1, true, true, 112, low));
  EXPECT_EQ(0, receive_at(8, 4, 0, 1, false, true, 112, low));
}

// Every packet feeds the stream's receive window. Once the report has turned the window over,
// a late packet of the window before goes into that one, and a second copy of it goes no
// further: a stream waiting for a key frame asks for one on a delta packet, but not on that
// copy.
TEST_F(VideoReceive, LatePacketsGoToTheOldWindowAndTheirCopiesNoFurther) {
  user_video_stream *s = stream();
  ASSERT_NE(s->current_net_rcv_quality, nullptr) << "made with the stream";
  EXPECT_EQ(s->old_net_rcv_quality, nullptr) << "the report makes it";
  receive_at(100, 4, 0, 1, false);
  receive_at(102, 6, 0, 1, false);
  EXPECT_EQ(s->current_net_rcv_quality->n_pkts_received, 2);
  EXPECT_EQ(rec_.feedback.size(), 1u) << "one intra request per 500 ms";
  // The report's turn over (what its pass does): the filled window becomes the old one.
  s->old_net_rcv_quality = s->current_net_rcv_quality;
  s->current_net_rcv_quality = net_rcv_analyzer_new();
  const net_rcv_analyzer_t *old = s->old_net_rcv_quality, *cur = s->current_net_rcv_quality;
  now_ += 600;
  receive_at(101, 5, 0, 1, false, false);  // late, resent
  EXPECT_EQ(old->n_pkts_received, 3);
  EXPECT_EQ(cur->n_pkts_received, 0);
  EXPECT_EQ(rec_.feedback.size(), 2u);
  now_ += 600;
  receive_at(101, 5, 0, 1, false, false);  // its second copy
  EXPECT_EQ(old->n_duplicated, 1);
  EXPECT_EQ(old->n_pkts_received, 3);
  EXPECT_EQ(rec_.feedback.size(), 2u) << "the copy went no further";
  EXPECT_EQ(s->stat.n_retrans_recv, 2) << "counted all the same";
  receive_at(103, 7, 0, 1, false);  // newer than the old window: the current one
  EXPECT_EQ(cur->n_pkts_received, 1);
  EXPECT_EQ(old->n_pkts_received, 3);
  EXPECT_EQ(rec_.feedback.size(), 3u);
}

TEST_F(VideoReceive, IncompleteFrameBlocksUntilStaleThenDeltasUpToTheKeyFrameGo) {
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
  now_ += 2047;
  check();
  EXPECT_EQ(stream()->video_frames_q.count, 3);  // not more than 2047 ms yet
  now_ += 1;
  check();
  EXPECT_EQ(stream()->video_frames_q.count, 1);
  check();
  EXPECT_EQ(stream()->last_to_user_seq, 7);
  EXPECT_EQ(stream()->video_frames_q.count, 0);
}

TEST_F(VideoReceive, StaleQueueWithoutKeyFrameEmptiesAndAsksForOne) {
  receive(4, 0, 1, true);
  receive(5, 0, 2, false);
  seq_++;
  receive(6, 0, 1, false);
  now_ += 3000;
  rec_.feedback.clear();
  check();
  EXPECT_EQ(stream()->video_frames_q.count, 0);
  ASSERT_FALSE(rec_.feedback.empty());
  EXPECT_EQ(rec_.feedback.back(), VIDEO_FEEDBACK_INTRA_REQUEST);
}

// A sender's stream: frame i has two packets when i % 4 is 1, else one; every 30th is a key
// frame; 33 ms between frames, the user's timer pulling after each.
class VideoOrder : public VideoReceive {
 public:  // the forgeries of a table reach these through a reference
  using VideoReceive::check;
  using VideoReceive::feed;
  using VideoReceive::now_;
  using VideoReceive::seq_;
  using VideoReceive::stream;
  void start(uint16_t seq0, uint32_t frame0) {
    seq_ = seq0;
    frame0_ = frame0;
  }
  std::vector<Pkt> frame_pkts(uint32_t i) {
    std::vector<Pkt> out;
    const uint16_t n = i % 4 == 1 ? 2 : 1;
    for (uint16_t sub = 0; sub < n; sub++)
      out.push_back({seq_++, frame0_ + i, sub, n, i % 30 == 0, 0x1234, reserved_});
    return out;
  }
  void tick() {
    now_ += 33;
    check();
  }
  // Frames [from, to) in order; with hold_back, every 7th packet a packet late; frame lost
  // never arrives.
  void send(uint32_t from, uint32_t to, bool hold_back = false, uint32_t lost = UINT32_MAX) {
    std::vector<Pkt> held;
    for (uint32_t i = from; i < to; i++) {
      for (const Pkt &p : frame_pkts(i)) {
        sent_.push_back(p);
        if (i == lost) continue;
        if (hold_back && p.seq % 7 == 0) {
          held.push_back(p);
          continue;
        }
        feed(p);
        for (const Pkt &h : held) feed(h);
        held.clear();
      }
      tick();
    }
    for (const Pkt &h : held) feed(h);
  }
  // The packet of frame i as the sender sent it.
  Pkt sent(uint32_t i, uint16_t sub = 0) const {
    for (const Pkt &p : sent_)
      if (p.frame == frame0_ + i && p.sub == sub) return p;
    ADD_FAILURE() << "frame " << i << " not sent";
    return {};
  }
  // Each number handed over is newer (32-bit, wrap-aware) than the one before: none twice,
  // none backwards.
  void expect_strictly_newer() const {
    const std::vector<uint32_t> &f = rec_.frames;
    for (size_t k = 1; k < f.size(); k++)
      EXPECT_GT((int32_t)(f[k] - f[k - 1]), 0) << "frame " << f[k] << " after " << f[k - 1];
  }
  bool handed_over(uint32_t i) const {
    return std::find(rec_.frames.begin(), rec_.frames.end(), frame0_ + i) != rec_.frames.end();
  }

  uint32_t frame0_ = 0;
  uint32_t reserved_ = 0;
  std::vector<Pkt> sent_;
};

TEST_F(VideoOrder, SenderStreamAcrossTheWrapsIsHandedOverWholeAndInOrder) {
  struct row {
    uint16_t seq0;
    uint32_t frame0;
    bool hold_back;
  };
  const row rows[] = {{65500, 0xFFF0, false},
                      {65500, 0xFFF0, true},
                      {65000, 0xFFFFFF00, false},
                      {200, 0xFFFFFFF0, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.seq0 << " " << r.frame0 << " " << r.hold_back);
    TearDown();
    rec_ = Recorder();
    sent_.clear();
    SetUp();
    start(r.seq0, r.frame0);
    send(0, 240, r.hold_back);
    ASSERT_EQ(rec_.frames.size(), 240u);
    for (uint32_t i = 0; i < 240; i++) EXPECT_EQ(rec_.frames[i], r.frame0 + i);
  }
}

// An RTP-style sender's frames are numbered by the receiver: past a lost frame the numbers go
// on (the give-up waits 2000 ms, then the next key frame), so no number is handed over twice.
TEST_F(VideoOrder, RtpStyleStreamIsNumberedOnPastAGap) {
  reserved_ = 1;
  start(65500, 0);
  send(0, 150, false, 40);
  std::vector<uint32_t> want;
  for (uint32_t n = 1000; n < 1040; n++) want.push_back(n);  // frames 0..39
  for (uint32_t n = 1041; n < 1131; n++) want.push_back(n);  // the key frame 60 and after
  EXPECT_EQ(rec_.frames, want);
}

// A sender that restarts under a new ssrc numbers its frames anew: taken at its first key
// frame, which is handed over at once, whether the old ssrc was heard a second or a frame
// before.
TEST_F(VideoOrder, RestartedSenderUnderANewSsrcIsTakenAtOnce) {
  for (const kosu_ts_t quiet : {1000, 0}) {
    SCOPED_TRACE(quiet);
    TearDown();
    rec_ = Recorder();
    sent_.clear();
    SetUp();
    start(1000, 5000);
    send(0, 40);
    ASSERT_EQ(rec_.frames.size(), 40u);
    now_ += quiet;
    for (uint32_t i = 0; i < 40; i++) {
      for (Pkt p : frame_pkts(i)) {
        p.frame = 7 + i;
        p.ssrc = 0x5678;
        feed(p);
      }
      tick();
      if (i == 0) {
        ASSERT_EQ(rec_.frames.size(), 41u);
        EXPECT_EQ(rec_.frames.back(), 7u);
      }
    }
    ASSERT_EQ(rec_.frames.size(), 80u);
    for (uint32_t i = 0; i < 40; i++) EXPECT_EQ(rec_.frames[40 + i], 7 + i);
    EXPECT_EQ(stream()->ssrc, 0x5678u);
  }
}

// One replayed key-frame packet under another ssrc amid the sender's flow is what a restart
// looks like at first and is taken; the sender's next packet undoes it, and that ssrc is then
// kept off while the sender's flows: its frames go on from their next key frame.
TEST_F(VideoOrder, LonePacketUnderAnotherSsrcIsUndoneAndItsSsrcKeptOff) {
  start(65400, 0xFFC0);
  send(0, 63);
  ASSERT_EQ(rec_.frames.size(), 63u);
  Pkt p = sent(60);
  p.ssrc = 0x9999;
  feed(p);
  check();
  send(63, 65);
  EXPECT_EQ(stream()->ssrc, 0x1234u);
  EXPECT_EQ(feed(p), -1);
  check();
  send(65, 300);
  EXPECT_EQ(stream()->ssrc, 0x1234u);
  EXPECT_LE(std::count(rec_.frames.begin(), rec_.frames.end(), frame0_ + 60), 2);
  for (uint32_t i = 90; i < 300; i++) EXPECT_TRUE(handed_over(i)) << "frame " << i;
}

// Forged or mutated packets in the middle of a stream that crosses the 16-bit wraps of packet
// and frame numbers (frame 62 is 0xFFFE, its packet 65477): no frame is handed over twice or
// out of order, no forged number is handed over, and the sender's frames flow again after.
TEST_F(VideoOrder, ForgedPacketsNeverRepeatOrReverseTheFrameOrder) {
  using Forge = std::function<void(VideoOrder &)>;
  struct row {
    const char *name;
    Forge forge;
  };
  // Frame 60 is the last key frame sent (one packet), 59 a one-packet delta frame.
  const row rows[] = {
      {"old key frame replayed", [](VideoOrder &t) { t.feed(t.sent(60)); }},
      {"old key frame replayed as a retransmission",
       [](VideoOrder &t) { t.feed(t.sent(60), false); }},
      {"old key frame, packet number far ahead",
       [](VideoOrder &t) {
         Pkt p = t.sent(60);
         p.seq = (uint16_t)(p.seq + 0x4000);
         t.feed(p);
       }},
      {"old key frame, packet number 65535",
       [](VideoOrder &t) {
         Pkt p = t.sent(60);
         p.seq = 65535;
         t.feed(p);
       }},
      {"old key frame, packet number 0",
       [](VideoOrder &t) {
         Pkt p = t.sent(60);
         p.seq = 0;
         t.feed(p);
       }},
      {"old delta frame marked key, packet number ahead",
       [](VideoOrder &t) {
         Pkt p = t.sent(59);
         p.key = true;
         p.seq = (uint16_t)(t.seq_ + 0x100);
         t.feed(p);
       }},
      {"two-packet frame cut to one, packet number ahead",
       [](VideoOrder &t) {
         Pkt p = t.sent(61, 1);
         p.n = 1;
         p.sub = 0;
         p.key = true;
         p.seq = (uint16_t)(t.seq_ + 1);
         t.feed(p);
       }},
      {"next frame's 16-bit alias 65536 ahead",
       [](VideoOrder &t) {
         Pkt p = t.sent(59);
         p.frame = t.frame0_ + 63 + 0x10000;
         p.seq = t.seq_;
         t.feed(p);
       }},
      {"next frame's 16-bit alias, key",
       [](VideoOrder &t) {
         Pkt p = t.sent(60);
         p.frame = t.frame0_ + 63 + 0x10000;
         p.seq = t.seq_;
         t.feed(p);
       }},
      {"old key frame 65536 behind",
       [](VideoOrder &t) {
         Pkt p = t.sent(60);
         p.frame -= 0x10000;
         p.seq = (uint16_t)(t.seq_ + 1);
         t.feed(p);
       }},
      {"key frame far ahead",
       [](VideoOrder &t) {
         Pkt p = t.sent(60);
         p.frame += 0x40000000;
         p.seq = (uint16_t)(t.seq_ + 1);
         t.feed(p);
       }},
      {"key frame half the number space away",
       [](VideoOrder &t) {
         Pkt p = t.sent(60);
         p.frame += 0x80000000u;
         p.seq = (uint16_t)(t.seq_ + 1);
         t.feed(p);
       }},
      {"key frames numbered 0xFFFFFFFF and 0",
       [](VideoOrder &t) {
         Pkt p = t.sent(60);
         p.seq = (uint16_t)(t.seq_ + 1);
         p.frame = 0xFFFFFFFF;
         t.feed(p);
         p.seq++;
         p.frame = 0;
         t.feed(p);
       }},
      {"old key frame after the stream was reset (video muted)",
       [](VideoOrder &t) {
         video_stream_reset(t.stream(), false);
         t.feed(t.sent(60));
       }},
      {"old key frame after a key frame was asked for",
       [](VideoOrder &t) {
         t.now_ += 1000;
         video_stream_request_key_frame(t.stream(), t.now_);
         t.feed(t.sent(60));
       }},
      {"old key frame marked RTP-style",
       [](VideoOrder &t) {
         Pkt p = t.sent(60);
         p.reserved = 1;
         p.seq = (uint16_t)(t.seq_ + 1);
         t.feed(p);
       }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    rec_ = Recorder();
    sent_.clear();
    SetUp();
    start(65400, 0xFFC0);
    send(0, 63);
    ASSERT_EQ(rec_.frames.size(), 63u);
    r.forge(*this);
    check();
    send(63, 300);
    expect_strictly_newer();
    for (uint32_t f : rec_.frames) {
      const uint32_t i = f - frame0_;
      EXPECT_LT(i, 300u) << "forged number " << f << " handed over";
    }
    for (uint32_t i = 200; i < 300; i++) EXPECT_TRUE(handed_over(i)) << "frame " << i;
  }
}

TEST(VideoFrameDelivery, FreezesCountedByTheGapSinceTheLastFrame) {
  struct row {
    kosu_ts_t gap;
    uint32_t c600, c500, c200;
  };
  const row rows[] = {{650, 1, 1, 1}, {600, 0, 1, 1}, {550, 0, 1, 1}, {500, 0, 0, 1},
                      {300, 0, 0, 1}, {200, 0, 0, 0}, {40, 0, 0, 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.gap);
    user_video_stream_t stream;
    memset(&stream, 0, sizeof(stream));
    video_frame frame;
    memset(&frame, 0, sizeof(frame));
    frame.ts = 1000;
    frame.frame_seq = 0x10005;
    frame.is_key_frame = 1;
    kosu_ts_t t = 5000;
    video_stream_frame_stat(&stream, &frame, 100, t);  // first frame: no freeze yet
    EXPECT_EQ(stream.stat.freeze_count_200ms, 0u);
    frame.ts = 1000 + 100;
    frame.is_key_frame = 0;
    t += r.gap;
    video_stream_frame_stat(&stream, &frame, 50, t);
    EXPECT_EQ(stream.stat.freeze_count_600ms, r.c600);
    EXPECT_EQ(stream.stat.freeze_count_500ms, r.c500);
    EXPECT_EQ(stream.stat.freeze_count_200ms, r.c200);
    EXPECT_EQ(stream.stat.freeze_time_600ms, r.c600 * r.gap);
    EXPECT_EQ(stream.stat.freeze_time_500ms, r.c500 * r.gap);
    EXPECT_EQ(stream.stat.freeze_time_200ms, r.c200 * r.gap);
    EXPECT_EQ(stream.stat.n_frames_to_user, 2u);
    EXPECT_EQ(stream.stat.n_xfer_frames, 2u);
    EXPECT_EQ(stream.stat.n_k_frames_to_user, 1u);
    EXPECT_EQ(stream.stat.n_bytes_to_user, 150u);
    EXPECT_EQ(stream.latest_local_remote_ts_ratio, static_cast<uint32_t>(r.gap * 1024 / 100));
    EXPECT_EQ(stream.last_to_user_seq, 5u);
    EXPECT_EQ(stream.last_to_user_at, t);
    EXPECT_EQ(stream.last_to_user_ts, 1100);
  }
}

TEST(VideoFrameDelivery, SameTimestampGivesRatio1024AndWrapUsesTheDistance) {
  user_video_stream_t stream;
  memset(&stream, 0, sizeof(stream));
  video_frame frame;
  memset(&frame, 0, sizeof(frame));
  frame.ts = 65530;
  kosu_ts_t t = 100;
  video_stream_frame_stat(&stream, &frame, 1, t);
  t += 40;
  video_stream_frame_stat(&stream, &frame, 1, t);
  EXPECT_EQ(stream.latest_local_remote_ts_ratio, 1024u);
  frame.ts = 10;  // 16-bit difference taken as an absolute value
  t += 40;
  video_stream_frame_stat(&stream, &frame, 1, t);
  EXPECT_EQ(stream.latest_local_remote_ts_ratio, 40u * 1024u / 65520u);
}

TEST(VideoFrameDelivery, FrameThatCannotBeReassembledIsNotCounted) {
  // Reassembly is not available yet: nothing is counted or handed to the owner.
  Recorder rec;
  user_video_stream_t stream;
  memset(&stream, 0, sizeof(stream));
  stream.ops = &kRecorderOps;
  stream.owner = &rec;
  video_frame frame;
  memset(&frame, 0, sizeof(frame));
  video_stream_deliver_frame(&stream, &frame, 100);
  EXPECT_EQ(stream.stat.n_frames_to_user, 0u);
  EXPECT_EQ(stream.last_to_user_at, 0u);
  EXPECT_EQ(rec.delivered, 0);
}

}  // namespace
