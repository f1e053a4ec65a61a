// The jitter buffer on a fake clock: a scripted arrival table drives start threshold,
// speed-up, rebuffering and the 30 ms frame count; estimation on known intervals.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "audio_jitter.h"

namespace {

audio_pcm_param_t pcm(uint32_t rate, uint16_t ch, uint16_t ms) {
  audio_pcm_param_t p{};
  p.sample_rate = rate;
  p.channel_num = ch;
  p.duration = ms;
  p.sample_cnt = rate * ch * ms / 1000;
  p.sample_size = 2 * p.sample_cnt;
  return p;
}

struct Jitter {
  audio_jitter_t *j;
  explicit Jitter(audio_pcm_param_t p, bool ai = false) : j(audio_jitter_create(&p, ai, 7)) {}
  ~Jitter() { audio_jitter_destory(j); }
  // Pushes a frame whose samples all carry `tag`.
  int push(kosu_ts_t at, int16_t tag) {
    audio_jitter_statistics(j, at);
    std::vector<int16_t> f(j->param.sample_cnt, tag);
    return audio_jitter_push_frame(j, reinterpret_cast<const char *>(f.data()),
                                   j->param.sample_size);
  }
  int get(int16_t *tag) {
    std::vector<int16_t> out(j->param_out.sample_cnt, -1);
    const int r = audio_jitter_get_frame(j, reinterpret_cast<char *>(out.data()),
                                         (int)j->param_out.sample_size);
    *tag = out[0];
    for (int16_t v : out) EXPECT_EQ(*tag, v);
    return r;
  }
};

// Each row: at time t, push the frames listed (tags), then take one frame; expect the result
// and the frame (0 for silence).
struct Step {
  kosu_ts_t t;
  std::vector<int16_t> push;
  int result;
  int16_t frame;
  uint16_t frame_cnt_after;
};

TEST(AudioJitter, ScriptedArrivals) {
  Jitter jb(pcm(16000, 1, 20));
  ASSERT_NE(nullptr, jb.j);
  EXPECT_EQ(640u, jb.j->param_out.sample_size);
  std::vector<Step> script;
  // Nine frames arrive 20 ms apart; silence until the ninth is buffered (more than 8 and
  // more than T/20 + 4 with T = 20).
  for (int i = 1; i <= 8; i++)
    script.push_back({(kosu_ts_t)(1000 + 20 * i), {(int16_t)i}, GET_ZERO_FRAME, 0, (uint16_t)i});
  script.push_back({1180, {9}, GET_NORMAL_FRAME, 1, 8});
  // Steady flow: one in, one out, in order.
  script.push_back({1200, {10}, GET_NORMAL_FRAME, 2, 8});
  script.push_back({1220, {11}, GET_NORMAL_FRAME, 3, 8});
  // A stall: nothing arrives, the buffer drains and falls silent (rebuffer).
  for (int k = 0; k < 8; k++)
    script.push_back(
        {(kosu_ts_t)(1240 + 20 * k), {}, GET_NORMAL_FRAME, (int16_t)(4 + k), (uint16_t)(7 - k)});
  script.push_back({1400, {}, GET_ZERO_FRAME, 0, 0});
  script.push_back({1420, {}, GET_ZERO_FRAME, 0, 0});
  for (const Step &s : script) {
    for (int16_t tag : s.push) ASSERT_EQ(0, jb.push(s.t, tag));
    int16_t got = -1;
    EXPECT_EQ(s.result, jb.get(&got)) << "t=" << s.t;
    EXPECT_EQ(s.frame, got) << "t=" << s.t;
    EXPECT_EQ(s.frame_cnt_after, jb.j->frame_cnt) << "t=" << s.t;
  }
  EXPECT_TRUE(audio_jitter_is_started(jb.j));
  EXPECT_EQ(JITTER_NULL, jb.j->last_decision);
  // A lost frame's marker only feeds the statistics: nothing is buffered or played for it.
  audio_jitter_statistics(jb.j, 1440);
  EXPECT_EQ(-1, audio_jitter_push_frame(jb.j, nullptr, 0));
  EXPECT_EQ(1440u, jb.j->last_packet_receive_ts);
  EXPECT_EQ(0, jb.j->frame_cnt);
  int16_t got = -1;
  EXPECT_EQ(GET_ZERO_FRAME, jb.get(&got));
  EXPECT_EQ(0, got);
}

TEST(AudioJitter, SpeedUpAboveTargetAndBackToNormal) {
  Jitter jb(pcm(16000, 1, 20));
  // Force T = 60 ms: di 20, vi 4.
  jb.j->vi = 4;
  for (int i = 1; i <= 20; i++) {
    jb.j->last_packet_receive_ts = 0;  // keep the estimate as set
    std::vector<int16_t> f(320, (int16_t)i);
    ASSERT_EQ(0, audio_jitter_push_frame(jb.j, reinterpret_cast<const char *>(f.data()), 640));
  }
  EXPECT_FLOAT_EQ(60.0f, audio_jitter_target_ms(jb.j));
  int16_t tag;
  EXPECT_EQ(GET_NORMAL_FRAME, jb.get(&tag));  // NULL -> NORMAL with 20 > 7
  EXPECT_EQ(1, tag);
  EXPECT_EQ(19, jb.j->frame_cnt);
  // 19 frames is not above T/20 + 16 = 19: still normal.
  EXPECT_EQ(GET_NORMAL_FRAME, jb.get(&tag));
  EXPECT_EQ(2, tag);
  std::vector<int16_t> f(320, 21);
  ASSERT_EQ(0, audio_jitter_push_frame(jb.j, reinterpret_cast<const char *>(f.data()), 640));
  ASSERT_EQ(0, audio_jitter_push_frame(jb.j, reinterpret_cast<const char *>(f.data()), 640));
  EXPECT_EQ(20, jb.j->frame_cnt);
  // 20 > 19: speed up, one frame out and one dropped per call until below T/20 + 4 = 7.
  struct Row {
    int result;
    int16_t tag;
    uint16_t left;
  } rows[] = {
      {GET_SPEED_FRAME, 3, 18}, {GET_SPEED_FRAME, 5, 16},  {GET_SPEED_FRAME, 7, 14},
      {GET_SPEED_FRAME, 9, 12}, {GET_SPEED_FRAME, 11, 10}, {GET_SPEED_FRAME, 13, 8},
      {GET_SPEED_FRAME, 15, 6}, {GET_NORMAL_FRAME, 17, 5},
  };
  for (auto &r : rows) {
    EXPECT_EQ(r.result, jb.get(&tag));
    EXPECT_EQ(r.tag, tag);
    EXPECT_EQ(r.left, jb.j->frame_cnt);
  }
  EXPECT_EQ(JITTER_NORMAL, jb.j->last_decision);
}

TEST(AudioJitter, FrameCountsAndLimits) {
  {
    Jitter jb(pcm(16000, 1, 30));
    EXPECT_EQ(1, jb.j->frame_cnt_inc);
    EXPECT_EQ(10, jb.j->frame_cnt_res_flag);
    jb.push(100, 1);
    EXPECT_EQ(1, jb.j->frame_cnt);
    jb.push(130, 2);
    EXPECT_EQ(3, jb.j->frame_cnt);
  }
  {
    Jitter jb(pcm(48000, 2, 20));
    int pushed = 0;
    while (!audio_jitter_is_full(jb.j)) ASSERT_EQ(0, jb.push(0, (int16_t)++pushed));
    EXPECT_EQ(98, pushed);
    EXPECT_EQ(0, jb.push(0, 99));
    EXPECT_EQ(0, jb.push(0, 100));
    EXPECT_EQ(-1, jb.push(0, 101));                            // the 2 s ring is full
    EXPECT_EQ(-1, audio_jitter_push_frame(jb.j, nullptr, 0));  // a loss marker
    std::vector<char> wrong(100, 1);
    EXPECT_EQ(GET_ZERO_FRAME, audio_jitter_get_frame(jb.j, wrong.data(), 100));
    EXPECT_EQ(0, wrong[50]);
  }
  {
    audio_pcm_param_t zero = pcm(0, 1, 20);
    EXPECT_EQ(nullptr, audio_jitter_create(&zero, false, 1));
  }
  {
    // The start threshold is capped: with a huge deviation T is 1680 ms, 84 + 4 frames.
    Jitter jb(pcm(8000, 1, 20));
    jb.j->vi = 1000;
    EXPECT_FLOAT_EQ(1680.0f, audio_jitter_target_ms(jb.j));
    for (int i = 0; i < 88; i++) jb.push(0, 1);
    int16_t tag;
    EXPECT_EQ(GET_ZERO_FRAME, jb.get(&tag));
    jb.push(0, 1);
    EXPECT_EQ(GET_NORMAL_FRAME, jb.get(&tag));
  }
  {
    // AI mode: plain FIFO, no estimation.
    Jitter jb(pcm(16000, 1, 20), true);
    int16_t tag;
    EXPECT_EQ(GET_ZERO_FRAME, jb.get(&tag));
    jb.push(10, 5);
    EXPECT_EQ(0u, jb.j->last_packet_receive_ts);
    EXPECT_EQ(GET_NORMAL_FRAME, jb.get(&tag));
    EXPECT_EQ(5, tag);
  }
}

TEST(AudioJitter, Estimation) {
  Jitter jb(pcm(16000, 1, 20));
  audio_jitter_statistics(jb.j, 1000);
  audio_jitter_statistics(jb.j, 1030);  // D = 30 < 5 * 20
  EXPECT_FLOAT_EQ(0.98f * 20 + 0.02f * 30, jb.j->di);
  const float di1 = jb.j->di;
  EXPECT_FLOAT_EQ(0.1f * fabsf(di1 - 30), jb.j->vi);
  audio_jitter_statistics(jb.j, 1030 + 200);  // 5 di <= D < 100 di
  const float di2 = 0.985f * di1 + 0.015f * 200;
  EXPECT_FLOAT_EQ(di2, jb.j->di);
  const float di_before = jb.j->di, vi_before = jb.j->vi;
  audio_jitter_statistics(jb.j, 1230 + 100000);  // a pause: nothing changes
  EXPECT_FLOAT_EQ(di_before, jb.j->di);
  EXPECT_FLOAT_EQ(vi_before, jb.j->vi);
  EXPECT_EQ(3, jb.j->estimate_num);
}

}  // namespace

// A burst far beyond the target is thrown away in speed-up; each thrown frame is counted
// (the count goes into a rate-limited warning).
TEST(AudioJitter, SpeedUpCountsWhatItDrops) {
  Jitter jb(pcm(16000, 1, 20));
  for (int i = 1; i <= 60; i++) {
    jb.j->last_packet_receive_ts = 0;
    std::vector<int16_t> f(320, (int16_t)i);
    ASSERT_EQ(0, audio_jitter_push_frame(jb.j, reinterpret_cast<const char *>(f.data()), 640));
  }
  int16_t tag;
  uint32_t taken = 0;
  while (jb.get(&tag) != GET_ZERO_FRAME && taken < 100) taken++;
  EXPECT_EQ(60u, taken + jb.j->n_dropped);
  EXPECT_GT(jb.j->n_dropped, 0u);
  // A line at the first drop, then at most one a second of playout, with the count since.
  EXPECT_GT(jb.j->drops_unlogged, 0u);
  for (int i = 0; i < 50; i++) jb.get(&tag);
  EXPECT_EQ(0u, jb.j->drops_unlogged);
}
