// A remote user's audio stream through the receive pipeline's insert and pull, on a fake clock
// with a recorder for the owner's table: the resend schedule of a lost frame (half a round
// trip, then growing, eight times at most), the in-order hand-over with its 400 ms wait for a
// gap, header-only frames consumed without holding the next one back, frames under another
// ssrc (strays refused, a restarted sender taken), frames numbered further ahead than the
// sender could have counted, and the log line of each received frame.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "audio_receive.h"
#include "audio_stream.h"
#include "kosu_mm.h"
#include "kosu_time.h"
#include "rtc_log_service.h"
#include "tests/rtc/test_log_capture.h"
#include "wev_dek_audio.h"

namespace {

constexpr uint32_t kPeer = 1234;
constexpr kosu_ts_t kRttMs = 100;

// The owner's side: settings of a G.711 channel without decoding, frames counted and the
// sequence number each one's body carries recorded.
struct Recorder {
  int delivered = 0;
  std::vector<uint16_t> seqs;
};
void rec_settings(void *, audio_stream_settings_t *out) {
  out->codec_opt = {AUDIO_CODEC_TYPE_G711U, 8000, 1, 20};
}
void rec_error(void *, int, const char *) {}
void rec_deliver(void *owner, user_audio_stream *, audio_data_type_e, uint16_t, void *data, size_t,
                 kosu_ts_t, const kosu_ts_t *) {
  auto *r = static_cast<Recorder *>(owner);
  r->delivered++;
  const auto *b = static_cast<const uint8_t *>(data);
  r->seqs.push_back((uint16_t)(b[0] << 8 | b[1]));
  kosu_free(data);
}
constexpr audio_stream_ops_t kRecorderOps = {rec_settings, rec_error, rec_deliver};

class AudioReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_stream_owner_t o{};
    o.ops = &kRecorderOps;
    o.owner = &rec_;
    o.peer_uid = kPeer;
    o.remote = true;
    audio_stream_init(&s_, &o);
  }
  void TearDown() override { audio_stream_cleanup(&s_); }
  // One frame of the peer under ssrc 7, taken.
  void frame(uint16_t seq, size_t body = 160) { EXPECT_GE(insert(seq, 7, body), 0); }
  // One frame of the peer; payload: the 3-byte header and `body` bytes, the first two the
  // sequence number. The insert's result.
  int insert(uint16_t seq, uint16_t ssrc, size_t body = 160) {
    std::vector<uint8_t> p(3 + body, 0x55);
    p[0] = 0x00, p[1] = 0x27, p[2] = 0x10;
    if (body >= 2) p[3] = (uint8_t)(seq >> 8), p[4] = (uint8_t)seq;
    PAudioFrame f;
    memset(&f, 0, sizeof(f));
    f.seq = seq;
    f.sent_ts = (uint16_t)now_;
    f.len = (uint16_t)(p.size() + 7);
    f.codec = 0;
    f.ts = seq * 160u;
    kosu_dynamic_array_init(&f.payload);
    kosu_dynamic_bytes_copy_data(&f.payload, p.data(), p.size());
    const int r = audio_stream_insert(&s_, ssrc, &f, true, now_);
    if (f.payload.allocated) kosu_free(f.payload.values);
    return r;
  }
  // The numbers a resend request would carry now.
  std::vector<uint16_t> due() {
    uint16_t seqs[RTC_AUDIO_REXFER_REQ_MAX];
    const uint16_t n = audio_stream_collect_rexfer_seqs(&s_, kRttMs, now_, seqs);
    std::vector<uint16_t> out;
    for (uint16_t i = 0; i < n; i++) out.push_back(seqs[i]);
    return out;
  }
  int pull() {
    audio_stream_pull(&s_, now_);
    const int n = rec_.delivered;
    rec_.delivered = 0;
    return n;
  }

  Recorder rec_;
  user_audio_stream s_{};
  kosu_ts_t now_ = 1000000;
};

TEST_F(AudioReceive, LostFrameIsAskedForAtGrowingIntervalsEightTimesAtMost) {
  for (uint16_t s : {1, 2, 3, 4, 6}) frame(s);
  const kosu_ts_t t0 = now_;
  std::vector<kosu_ts_t> at;
  for (kosu_ts_t t = 0; t <= 5000; t += 10) {
    now_ = t0 + t;
    const std::vector<uint16_t> r = due();
    if (r.empty()) continue;
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], 5);
    at.push_back(t);
  }
  // R/2 after the gap is seen, then R, 2R ... 7R after the previous one (R = 100 ms).
  EXPECT_EQ(at, (std::vector<kosu_ts_t>{50, 150, 350, 650, 1050, 1550, 2150, 2850}));
  EXPECT_EQ(s_.stat.n_retrans_req_sent, 8u);
}

TEST_F(AudioReceive, OutOfOrderFrameWaits400MsAndConsumedFramesAdvanceTheOrder) {
  frame(10);
  frame(12);
  EXPECT_EQ(pull(), 1);
  now_ += 390;
  EXPECT_EQ(pull(), 0);
  now_ += 10;
  EXPECT_EQ(pull(), 1);
  // A header-only frame is consumed without a call, and the next is not held back for it.
  frame(13, 0);
  frame(14);
  EXPECT_EQ(pull(), 1);
  EXPECT_EQ(s_.audio_frames_q.count, 0);
}

// Frames under other ssrcs: a sender restarted under a new ssrc (or sending the old form,
// ssrc 0) is taken at its first frame, which plays at once, also when the old ssrc was heard
// just before; a lone frame amid the current ssrc's flow is undone when the current one goes
// on, and its ssrc is then dropped and counted while the current one flows.
TEST_F(AudioReceive, AnotherSsrcRestartsTheStreamAtOnceAndALoneStrayIsUndone) {
  struct Step {
    uint16_t ssrc, seq;
    kosu_ts_t after_ms = 20;  // since the step before
  };
  // What the stream holds at the end; dropped counts since the last restart.
  struct End {
    uint16_t ssrc;
    uint32_t dropped;
    int firsts, restarts;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::vector<uint16_t> delivered;
    End end;
  };
  const Case cases[] = {
      {"a sender restarted right after its old ssrc's last frame",
       {{7, 1}, {7, 2}, {7, 3}, {9, 1}, {9, 2}, {9, 3}},
       {1, 2, 3, 1, 2, 3},
       {9, 0, 2, 1}},
      {"restart after 1 s quiet",
       {{7, 1}, {7, 2}, {7, 3}, {9, 300, 1000}, {9, 301}, {9, 302}},
       {1, 2, 3, 300, 301, 302},
       {9, 0, 2, 1}},
      {"a v2 frame (ssrc 0) resets a stream that has seen ssrc 7",
       {{7, 1}, {7, 2}, {0, 500}, {0, 501}},
       {1, 2, 500, 501},
       {0, 0, 2, 1}},
      {"a lone stray is undone, its ssrc then kept off",
       {{7, 1}, {7, 2}, {9, 50}, {7, 3}, {9, 51}, {7, 4}, {9, 52}, {7, 5}},
       {1, 2, 50, 3, 4, 5},
       {7, 2, 3, 2}},
      {"a lone v3 stray amid a v2 sender's frames",
       {{0, 1}, {0, 2}, {9, 3}, {0, 3}, {9, 4}, {0, 4}},
       {1, 2, 3, 3, 4},
       {0, 1, 3, 2}},
      {"a stray's ssrc is taken once the current one has been quiet 1 s",
       {{7, 1}, {9, 50}, {7, 2}, {9, 51, 1000}, {9, 52}},
       {1, 50, 2, 51, 52},
       {9, 0, 4, 3}},
      {"a late frame of the old ssrc after a restart",
       {{7, 1}, {7, 2}, {9, 300}, {9, 301}, {7, 3}, {9, 302}, {9, 303}},
       {1, 2, 300, 301, 3, 302, 303},
       {9, 0, 4, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    rec_ = Recorder{};
    rtc_test::LogCapture log(RTC_LOG_WARNING);
    int firsts = 0;
    for (const Step &st : c.steps) {
      now_ += st.after_ms;
      if (insert(st.seq, st.ssrc) == 1) firsts++;
      pull();
    }
    EXPECT_EQ(rec_.seqs, c.delivered);
    EXPECT_EQ(s_.ssrc, c.end.ssrc);
    EXPECT_EQ(s_.stat.n_foreign_ssrc_dropped, c.end.dropped);
    EXPECT_EQ(firsts, c.end.firsts);
    int restarts = 0;
    for (const std::string &l : log.Take()) restarts += l.find("ssrc changed") != std::string::npos;
    EXPECT_EQ(restarts, c.end.restarts);
  }
}

// The log's clock, moved by hand: the rate limiter reads it.
std::atomic<uint64_t> g_log_ns{0};
uint64_t log_ns() { return g_log_ns.load(); }

// The line of a received frame: every one at debug; at info three a second, then how many
// were left out.
TEST_F(AudioReceive, FrameLineEveryFrameAtDebugRateLimitedAtInfo) {
  // Past any earlier interval of the site (the real clock's, or a repeat's), which then starts
  // afresh.
  g_log_ns = std::max<uint64_t>(g_log_ns, 1000000000000000000ull) + 2000 * 1000000ull;
  kosu_tick_set_source(log_ns);
  constexpr int kBurst = 20;
  const std::string line = "audio_data: uid=1234 origin=1 codec=0 seq=";
  rtc_test::LogCapture log(RTC_LOG_DEBUG);
  uint16_t seq = 1;
  auto count = [&](const std::string &text) {
    int n = 0;
    for (const std::string &l : log.Take()) n += l.find(text) != std::string::npos;
    return n;
  };
  for (int i = 0; i < kBurst; i++) frame(seq++);
  EXPECT_EQ(count(line), kBurst);
  ASSERT_EQ(service_set_log_level(RTC_LOG_INFO), 0);
  for (int i = 0; i < kBurst; i++) frame(seq++);
  const std::vector<std::string> info = log.Take();
  int at_info = 0;
  for (const std::string &l : info) {
    at_info += l.find(line) != std::string::npos;
    EXPECT_EQ(l.find("[dbg]"), std::string::npos) << l;
  }
  EXPECT_EQ(at_info, 3);
  g_log_ns += 1001 * 1000000ull;
  frame(seq++);
  std::vector<std::string> after = log.Take();
  int lines = 0, summaries = 0;
  for (const std::string &l : after) {
    lines += l.find(line) != std::string::npos;
    summaries += l.find("audio_stream_insert") != std::string::npos &&
                 l.find("] 17 calls suppressed") != std::string::npos;
  }
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(summaries, 1);
  // The limiter begins its next interval at the call after a summary: one more frame begins
  // it, so that a repeat of this test finds it over.
  frame(seq++);
  kosu_tick_set_source(nullptr);
}

// A copy of a real frame with its number moved far ahead, among a sender's 20 ms frames: it
// claims more than the sender could have counted since the last frame handed over, so it is
// dropped and the real frames keep playing (one or two of them may go with it).
TEST_F(AudioReceive, FrameFarAheadOfWhatTheSenderCouldCountIsDroppedAndAudioGoesOn) {
  for (const uint16_t ahead : {100, 1000, 3000, 30000}) {
    SCOPED_TRACE(ahead);
    TearDown();
    SetUp();
    rec_ = Recorder{};
    uint16_t seq = 100;
    for (int i = 0; i < 50; i++, now_ += 20) {
      frame(seq++);
      pull();
    }
    insert((uint16_t)(seq + ahead), 7);
    std::vector<uint16_t> want;
    rec_.seqs.clear();
    for (int i = 0; i < 200; i++, now_ += 20) {
      want.push_back(seq);
      frame(seq++);
      pull();
    }
    // Everything after the first two frames past the forgery is heard, in order.
    std::vector<uint16_t> got = rec_.seqs;
    ASSERT_GE(got.size(), want.size() - 2);
    EXPECT_TRUE(std::equal(want.end() - (long)(want.size() - 2), want.end(),
                           got.end() - (long)(want.size() - 2)));
    EXPECT_EQ(s_.stat.n_ahead_dropped, 1u);
  }
}

// A real sender's frames after 2 s lost on the way (100 frames) are as far ahead as it
// counted in that time: taken and played at once.
TEST_F(AudioReceive, FramesAfterALongLossAreTaken) {
  uint16_t seq = 1;
  for (int i = 0; i < 10; i++, now_ += 20) {
    frame(seq++);
    pull();
  }
  seq += 100;
  now_ += 100 * 20;
  rec_.seqs.clear();
  for (int i = 0; i < 3; i++, now_ += 20) {
    frame(seq++);
    pull();
  }
  now_ += 400;
  pull();
  EXPECT_EQ(rec_.seqs, (std::vector<uint16_t>{111, 112, 113}));
  EXPECT_EQ(s_.stat.n_ahead_dropped, 0u);
}

}  // namespace
