// The video pacer on a fake clock: slot budgets, overflow flush and drop mode, the head
// time-out with its rate-limited error, and the downlink two-channel payload reduction.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "audio_codec.h"
#include "kosu_mm.h"
#include "kosu_time.h"
#include "pacer.h"
#include "rtc_priv_cfg.h"
#include "rsfec.h"
#include "tests/rtc/test_log_capture.h"
#include "wev_dek_video.h"

namespace {

struct Sent {
  uint16_t subseq;
  uint8_t eof, media, drop;
  uint32_t len;
};

struct Rec {
  std::vector<Sent> sent;
  std::vector<std::string> errors;
};

void on_send(void *ctx, uint8_t, PVideoData4 *req, uint8_t eof, uint8_t media, uint8_t drop,
             const kosu_ts_t *) {
  static_cast<Rec *>(ctx)->sent.push_back(
      {req->header.subseq, eof, media, drop, req->payload.count});
}
void on_error(void *ctx, int code, const char *text) {
  static_cast<Rec *>(ctx)->errors.push_back(std::to_string(code) + " " + text);
}

struct Frame {
  std::vector<kosu_dynamic_bytes_t> pkts;
  rtc_video_snd_frm_info_t info{};
  fec_info_t fec{};
  Frame(uint16_t n, uint16_t size, bool key) : pkts(n) {
    for (auto &p : pkts) {
      p.values = kosu_calloc(1, size);
      p.count = p.allocated = size;
    }
    info.n_pkts = n;
    info.is_key_frame = key;
    fec = {0, n, n, kRsfec};
    info.fec_info = &fec;
  }
  ~Frame() {
    for (auto &p : pkts)
      if (p.allocated) kosu_free(p.values);
  }
};

video_paced_sender_t *make(Rec *r, bool drop, uint32_t bps) {
  video_paced_sender_config_t cfg{true, drop, false, true};
  return video_paced_sender_create_with(on_send, on_error, r, bps, &cfg);
}

TEST(Pacer, SpreadsAFrameOverSlotsAtTheRate) {
  Rec r;
  // 400 kbit/s: 125000 bytes/s, 2500 bytes per 20 ms slot.
  video_paced_sender_t *p = make(&r, true, 400000);
  Frame f(10, 1000, true);
  kosu_ts_t now = 1000;
  ASSERT_EQ(1, video_paced_sender_income_frame(p, f.pkts.data(), 10, &f.info, &now));
  std::vector<size_t> per_slot;
  for (int i = 0; i < 6; i++, now += 20) {
    size_t before = r.sent.size();
    video_paced_sender_send(p, &now);
    per_slot.push_back(r.sent.size() - before);
  }
  // A packet goes whole: 3 packets overshoot by 500, the next slot has 2000 bytes.
  EXPECT_EQ((std::vector<size_t>{3, 2, 3, 2, 0, 0}), per_slot);
  ASSERT_EQ(10u, r.sent.size());
  EXPECT_EQ(1, r.sent.back().eof);
  for (size_t i = 0; i < r.sent.size(); i++) EXPECT_EQ(i, r.sent[i].subseq);
  EXPECT_TRUE(r.errors.empty());
  video_paced_sender_destroy(p);
}

TEST(Pacer, OverflowInDropModeDropsUntilAKeyFrame) {
  Rec r;
  video_paced_sender_t *p = make(&r, true, 100000);
  kosu_ts_t now = 0;
  Frame a(400, 100, true), b(100, 100, false), c(10, 100, false), k(100, 100, true);
  EXPECT_EQ(1, video_paced_sender_income_frame(p, a.pkts.data(), 400, &a.info, &now));
  EXPECT_EQ(0, video_paced_sender_income_frame(p, b.pkts.data(), 100, &b.info, &now));
  EXPECT_EQ(0, video_paced_sender_income_frame(p, c.pkts.data(), 10, &c.info, &now));
  EXPECT_EQ(400u, video_paced_sender_queued(p));
  // The key frame overflows too: the queue is discarded (drop marks) and it is queued.
  EXPECT_EQ(1, video_paced_sender_income_frame(p, k.pkts.data(), 100, &k.info, &now));
  EXPECT_EQ(100u, video_paced_sender_queued(p));
  ASSERT_EQ(400u, r.sent.size());
  for (const Sent &s : r.sent) EXPECT_EQ(1, s.drop);
  EXPECT_EQ((std::vector<std::string>{"300 pacer-full"}), r.errors);
  video_paced_sender_destroy(p);
}

// Key frames too large for the queue, one after another: each flushes, and the log tells it
// in a few lines, not one or two per frame.
TEST(Pacer, FlushWarningsAreRateLimited) {
  rtc_test::LogCapture log(RTC_LOG_WARNING);
  Rec r;
  video_paced_sender_t *p = make(&r, true, 100000);
  kosu_ts_t now = 0;
  constexpr int kFrames = 100;
  const kosu_ts_t start = kosu_tick_now();  // the clock the log's limit reads
  for (int i = 0; i < kFrames; i++) {
    Frame f(300, 100, true);
    ASSERT_EQ(1, video_paced_sender_income_frame(p, f.pkts.data(), 300, &f.info, &now));
  }
  EXPECT_EQ(300u, video_paced_sender_queued(p));
  EXPECT_EQ(r.sent.size(), (kFrames - 1) * 300u);  // each one queued discarded the one before
  size_t overflow = 0, flush = 0;
  for (const std::string &l : log.Take()) {
    overflow += l.find("will overflow pace queue") != std::string::npos;
    flush += l.find("Sender flush 300 pkts") != std::string::npos;
  }
  // Five a second (a loaded machine may take more than one for the loop).
  const size_t most = 5 * ((kosu_tick_now() - start) / 1000 + 2);
  EXPECT_GE(overflow, 1u);
  EXPECT_LE(overflow, most);
  EXPECT_GE(flush, 1u);
  EXPECT_LE(flush, most);
  video_paced_sender_destroy(p);
}

TEST(Pacer, HeadTimeoutFlushesTheQueueAndReports) {
  Rec r;
  video_paced_sender_t *p = make(&r, false, 8000);  // 2500 bytes/s: 50 per slot
  kosu_ts_t now = 0;
  Frame a(5, 1000, true);
  video_paced_sender_income_frame(p, a.pkts.data(), 5, &a.info, &now);
  now = 1000;
  video_paced_sender_send(p, &now);
  EXPECT_EQ(0u, video_paced_sender_queued(p));
  Frame b(5, 1000, true);
  now = 1100;
  video_paced_sender_income_frame(p, b.pkts.data(), 5, &b.info, &now);
  now = 1500;  // not yet due
  video_paced_sender_send(p, &now);
  EXPECT_EQ(4u, video_paced_sender_queued(p));
  now = 2100;
  video_paced_sender_send(p, &now);
  EXPECT_EQ((std::vector<std::string>{"300 pacer-timeout", "300 pacer-timeout"}), r.errors);
  EXPECT_EQ(10u, r.sent.size());
  paced_sender_stats_t st{};
  video_paced_sender_get_statistics(p, &st);
  // Nine packets waited 1000 ms, one went in its slot after 400 ms.
  EXPECT_EQ((9 * 1000 + 400) / 10, st.avg_delay);
  video_paced_sender_destroy(p);
}

// A flush empties the queue at once, past the slot budget: sent, or discarded in drop mode.
TEST(Pacer, FlushSendsOrDiscardsEverythingQueued) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop mode" : "send mode");
    Rec r;
    video_paced_sender_t *p = make(&r, drop, 8000);  // 50 bytes per slot
    kosu_ts_t now = 100;
    Frame a(6, 1000, true);
    ASSERT_EQ(1, video_paced_sender_income_frame(p, a.pkts.data(), 6, &a.info, &now));
    video_paced_sender_flush(p, &now);
    EXPECT_EQ(0u, video_paced_sender_queued(p));
    ASSERT_EQ(6u, r.sent.size());
    for (size_t i = 0; i < r.sent.size(); i++) {
      EXPECT_EQ(i, r.sent[i].subseq);
      EXPECT_EQ(drop ? 1 : 0, r.sent[i].drop);
    }
    EXPECT_EQ(1, r.sent.back().eof);
    video_paced_sender_flush(p, &now);  // nothing left
    EXPECT_EQ(6u, r.sent.size());
    EXPECT_TRUE(r.errors.empty());
    video_paced_sender_destroy(p);
  }
}

// The ring's bounds, the overflow flush and bypass, slot overshoot, key-frame acceleration,
// the rate-limited time-out error and the budget without bandwidth estimation, one script
// each. A step with packets offers a frame (its result is recorded), one without sends the
// slot due at its time (the packets it released are recorded).
TEST(Pacer, EdgeCases) {
  struct Step {
    kosu_ts_t at;
    uint16_t n, size;
    bool key;
  };
  struct Want {
    uint32_t queued;
    size_t sent, dropped;
  };
  struct Case {
    const char *name;
    video_paced_sender_config_t cfg;  // enable, drop mode, acceleration, bandwidth estimation
    uint32_t bps;
    std::vector<Step> steps;
    std::vector<size_t> out;
    Want want;
    std::vector<std::string> errors;
  };
  const video_paced_sender_config_t plain{true, false, false, true}, drop{true, true, false, true},
      accel{true, false, true, true}, no_bwe{true, false, false, false};
  const Case cases[] = {
      {"479FitsAnEmptyRing", plain, 400000, {{0, 479, 100, true}}, {1}, {479, 0, 0}, {}},
      {"ReachingTheRingFlushesFirst",
       plain,
       400000,
       {{0, 400, 100, true}, {0, 80, 100, false}},
       {1, 1},
       {80, 400, 0},
       {"300 pacer-full"}},
      {"A480FrameBypassesTheRing",
       plain,
       400000,
       {{0, 10, 100, true}, {0, 480, 100, false}},
       {1, 1},
       {0, 490, 0},
       {}},
      {"A480KeyFrameBypassesInDropMode",
       drop,
       400000,
       {{0, 10, 100, true}, {0, 480, 100, true}},
       {1, 1},
       {0, 490, 10},
       {}},
      // 2500 bytes a slot: a 6000-byte packet overshoots by more than a slot.
      {"OvershootSkipsTheNextSlot",
       plain,
       400000,
       {{0, 1, 6000, true}, {0, 2, 1000, false}, {0}, {20}, {40}},
       {1, 1, 1, 0, 2},
       {0, 3, 0},
       {}},
      {"KeyFrameHeadTakesUpToThreeSlots",
       accel,
       400000,
       {{0, 20, 500, true}, {0}, {20}},
       {1, 15, 5},
       {0, 20, 0},
       {}},
      {"DeltaFrameIsNotAccelerated",
       accel,
       400000,
       {{0, 20, 500, false}, {0}, {20}},
       {1, 5, 5},
       {10, 10, 0},
       {}},
      {"KeyFrameWithoutAcceleration",
       plain,
       400000,
       {{0, 20, 500, true}, {0}, {20}},
       {1, 5, 5},
       {10, 10, 0},
       {}},
      // The second frame carries its caller's earlier reading of the clock, so its time-out
      // falls within a second of the first.
      {"TwoTimeoutsInOneSecondRaiseOne",
       plain,
       8000,
       {{0, 2, 1000, true}, {1000}, {500, 2, 1000, true}, {1500}, {1600, 2, 1000, true}, {2600}},
       {1, 2, 1, 2, 1, 2},
       {0, 6, 0},
       {"300 pacer-timeout", "300 pacer-timeout"}},
      // 104,857,600 x 2.5 / 8 bytes a second: 655,360 a slot.
      {"NoBandwidthEstimationIgnoresTheRate",
       no_bwe,
       100000,
       {{0, 400, 1600, true}, {0}},
       {1, 400},
       {0, 400, 0},
       {}},
      {"WithBandwidthEstimationTheRateCounts",
       plain,
       100000,
       {{0, 400, 1600, true}, {0}},
       {1, 1},
       {399, 1, 0},
       {}},
  };
  for (const Case &c : cases) {
    Rec r;
    video_paced_sender_t *p = video_paced_sender_create_with(on_send, on_error, &r, c.bps, &c.cfg);
    std::vector<size_t> out;
    for (const Step &s : c.steps) {
      kosu_ts_t now = s.at;
      if (s.n == 0) {
        const size_t before = r.sent.size();
        video_paced_sender_send(p, &now);
        out.push_back(r.sent.size() - before);
        continue;
      }
      Frame f(s.n, s.size, s.key);
      out.push_back(video_paced_sender_income_frame(p, f.pkts.data(), s.n, &f.info, &now));
    }
    size_t dropped = 0;
    for (const Sent &x : r.sent) dropped += x.drop;
    EXPECT_EQ(c.out, out) << c.name;
    EXPECT_EQ(c.want.queued, video_paced_sender_queued(p)) << c.name;
    EXPECT_EQ(c.want.sent, r.sent.size()) << c.name;
    EXPECT_EQ(c.want.dropped, dropped) << c.name;
    EXPECT_EQ(c.errors, r.errors) << c.name;
    video_paced_sender_destroy(p);
  }
}

// The channel's pacer takes "rtc.accelerate_key_frame" from the global settings.
TEST(Pacer, ChannelPacerFollowsTheAccelerationSetting) {
  rtc_global_priv_cfg_t *g = rtc_global_priv_cfg_get();
  const bool enable = g->pacer_enable, saved = g->accelerate_key_frame;
  g->pacer_enable = true;
  for (bool accelerate : {false, true}) {
    g->accelerate_key_frame = accelerate;
    Rec r;
    video_paced_sender_t *p = video_paced_sender_create(on_send, on_error, &r, 400000, true);
    Frame f(20, 500, true);
    kosu_ts_t now = 0;
    video_paced_sender_income_frame(p, f.pkts.data(), 20, &f.info, &now);
    video_paced_sender_send(p, &now);
    EXPECT_EQ(accelerate ? 15u : 5u, r.sent.size()) << accelerate;
    video_paced_sender_destroy(p);
  }
  g->pacer_enable = enable;
  g->accelerate_key_frame = saved;
}

TEST(DownlinkTwoChannel, ReceiverKeepsTheMicrophoneHalf) {
  struct Case {
    uint8_t inner;
    std::vector<uint8_t> in, out;
  } cases[] = {
      {AUDIO_TYPE_PCMA_2CH, {1, 2, 3, 4, 5, 6}, {1, 3, 5}},
      {AUDIO_TYPE_PCMU_2CH, {9, 8, 7}, {9}},
      // (mic & 0xF0 | ref >> 4), (mic << 4 | ref & 0x0F) back to mic.
      {AUDIO_TYPE_G722_2CH, {0xA1, 0xB2, 0xC3, 0xD4}, {0xAB, 0xCD}},
      {AUDIO_TYPE_G722, {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (auto &c : cases) {
    std::vector<uint8_t> b = c.in;
    size_t len = b.size();
    audio_downlink_3a_stereo_2_mono_process(b.data(), &len, c.inner);
    b.resize(len);
    EXPECT_EQ(c.out, b) << (int)c.inner;
  }
}

}  // namespace
