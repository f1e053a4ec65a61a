// The mixer's sums and the limiter on known signals: no wrap on two full-scale sines, gain
// continuity across frames, and one frame computed independently in double precision.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "audio_mixer.h"

namespace {

audio_pcm_param_t pcm(uint32_t rate, uint16_t ch) {
  audio_pcm_param_t p{};
  p.sample_rate = rate;
  p.channel_num = ch;
  return p;
}

struct LimiterTest : ::testing::Test {
  void SetUp() override { audio_limiter_set_last_gain(1.0f); }
};

TEST_F(LimiterTest, MixerSumsAndSkipsForeignFrames) {
  audio_pcm_param_t p = pcm(16000, 1);
  audio_mixer_t *m = audio_mixer_create(&p);
  ASSERT_EQ(320u, m->param.sample_cnt);
  std::vector<int16_t> a(320), b(320);
  for (int i = 0; i < 320; i++) {
    a[(size_t)i] = (int16_t)(i * 10);
    b[(size_t)i] = (int16_t)(-i * 3);
  }
  EXPECT_EQ(0, audio_mixer_domix(m, a.data(), 320, 16000));
  EXPECT_EQ(0, audio_mixer_domix(m, b.data(), 320, 16000));
  EXPECT_EQ(-1, audio_mixer_domix(m, a.data(), 160, 8000));  // a G.711 stream: left out
  EXPECT_TRUE(m->is_mixing);
  audio_mixer_limit(m);
  for (int i = 0; i < 320; i++) EXPECT_EQ(i * 7, m->mixed_data[i]);
  audio_mixer_reset(m);
  EXPECT_FALSE(m->is_mixing);
  EXPECT_EQ(0.0f, m->mixed_buff[100]);
  audio_mixer_destroy(m);
}

TEST_F(LimiterTest, TwoFullScaleSinesNeverWrap) {
  audio_pcm_param_t p = pcm(48000, 2);
  audio_mixer_t *m = audio_mixer_create(&p);
  ASSERT_EQ(1920u, m->param.sample_cnt);
  std::vector<int16_t> s(1920);
  int below_after_first = 0;
  for (int frame = 0; frame < 10; frame++) {
    for (int i = 0; i < 960; i++) {
      const double v = 32767 * sin(2 * M_PI * 1000 * (frame * 960 + i) / 48000.0);
      s[(size_t)(2 * i)] = s[(size_t)(2 * i + 1)] = (int16_t)lrint(v);
    }
    audio_mixer_domix(m, s.data(), 1920, 48000);
    audio_mixer_domix(m, s.data(), 1920, 48000);
    audio_mixer_limit(m);
    for (size_t i = 0; i < 1920; i++) {
      const double expect_sign = (double)s[i];
      ASSERT_GE(m->mixed_data[i] * expect_sign, 0) << "wrapped at " << i;  // same sign
      if (frame > 0 && abs(m->mixed_data[i]) < 32767) below_after_first++;
    }
    audio_mixer_reset(m);
  }
  EXPECT_LT(audio_limiter_last_gain(), 0.51f);  // 32768 / 65534
  EXPECT_GT(below_after_first, 9 * 1800);       // only the crests touch the rail once limited
  audio_mixer_destroy(m);
}

TEST_F(LimiterTest, GainContinuityAndPassThrough) {
  // Sub-frames peaking at 30000 pass unchanged after a frame that ended at gain 1.
  std::vector<float> x(320);
  for (int i = 0; i < 320; i++) x[(size_t)i] = (i % 32 == 5) ? 30000.0f : (float)(i % 7) * 100;
  std::vector<float> y = x;
  audio_limit(y.data(), 320);
  EXPECT_EQ(x, y);
  EXPECT_FLOAT_EQ(1.0f, audio_limiter_last_gain());
  // A loud frame, then a quiet one: the quiet frame starts at the loud frame's final gain
  // and ramps back up to 1 without a jump.
  std::vector<float> loud(320, 50000.0f), quiet(320, 1000.0f);
  audio_limit(loud.data(), 320);
  const float g_end = audio_limiter_last_gain();
  EXPECT_NEAR(32768.0f / 50000.0f, g_end, 1e-6);
  audio_limit(quiet.data(), 320);
  EXPECT_NEAR(1000.0f * g_end, quiet[0], 1e-3);
  for (int i = 1; i < 320; i++) {
    ASSERT_GE(quiet[(size_t)i], quiet[(size_t)i - 1]);
    ASSERT_LT(quiet[(size_t)i] - quiet[(size_t)i - 1], 1000.0f * (1 - g_end) / 32 + 1e-3);
  }
  EXPECT_FLOAT_EQ(1.0f, audio_limiter_last_gain());
}

// One frame against a double-precision computation written from the gain curve's definition:
// knee, the piece containing each level, attack on the first sub-frame, linear ramps.
TEST_F(LimiterTest, KnownAnswerFrame) {
  const double xk[32] = {30057.296875, 30148.986328, 30240.675781, 30424.052734, 30607.429688,
                         30790.806641, 30974.183594, 31157.560547, 31340.939453, 31524.316406,
                         31707.693359, 31891.070313, 32074.447266, 32257.824219, 32441.201172,
                         32624.580078, 32807.957031, 32991.332031, 33174.710938, 33358.089844,
                         33541.464844, 33724.843750, 33819.535156, 34009.539063, 34200.058594,
                         34389.816406, 34674.488281, 35054.375000, 35434.863281, 35814.816406,
                         36195.167969, 36575.031250};
  const double mk[32] = {-3.5152357e-07, -1.0502516e-06, -2.0852137e-06, -3.4430047e-06,
                         -4.7738495e-06, -6.0773759e-06, -7.3532578e-06, -8.6012196e-06,
                         -9.8210130e-06, -1.1012434e-05, -1.2175326e-05, -1.3309569e-05,
                         -1.4415075e-05, -1.5491793e-05, -1.6539707e-05, -1.7558828e-05,
                         -1.8549184e-05, -1.9510868e-05, -2.0443980e-05, -2.1348627e-05,
                         -2.2224969e-05, -2.2653747e-05, -2.2425709e-05, -2.2201220e-05,
                         -2.1980210e-05, -2.1762602e-05, -2.1337317e-05, -2.0924819e-05,
                         -2.0524596e-05, -2.0136154e-05, -1.9759031e-05, -1.9392779e-05};
  const double qk[32] = {
      1.0105659, 1.0316318, 1.0629297, 1.1042392, 1.1449730, 1.1851096, 1.2246290, 1.2635125,
      1.3017420, 1.3393006, 1.3761733, 1.4123455, 1.4478040, 1.4825366, 1.5165322, 1.5497806,
      1.5822722, 1.6139994, 1.6449550, 1.6751324, 1.7045262, 1.7189866, 1.7112745, 1.7036397,
      1.6960812, 1.6885977, 1.6738511, 1.6593913, 1.6452094, 1.6312975, 1.6176474, 1.6042517};
  auto gain = [&](double level) {
    if (level <= 30057.297) return 1.0;
    if (level >= 36766.3) return 32768.0 / level;
    int k = 31;
    while (k > 0 && level <= xk[k - 1]) k--;
    return mk[k] * level + qk[k];
  };
  const int peaks[10] = {20000, 31000, 33000, 40000, 35000, 30500, 12000, 36700, 32000, 100};
  std::vector<float> x(480);
  for (int i = 0; i < 480; i++) {
    const int sub = i / 48;
    x[(size_t)i] = (float)(peaks[sub] * sin(2 * M_PI * (i % 48) / 48.0 + 0.3));
    if (i % 48 == 12) x[(size_t)i] = (float)-peaks[sub];
  }
  double f[11] = {1.0};
  for (int s = 0; s < 10; s++) {
    double peak = 0;
    // A compare, not an fmax reduction: aarch64 gcc 12.2 dies vectorizing that one.
    for (int j = 0; j < 48; j++) {
      const double a = fabs((double)x[(size_t)(s * 48 + j)]);
      if (a > peak) peak = a;
    }
    f[s + 1] = gain(floor(peak));
  }
  std::vector<double> expect(480);
  for (int s = 0; s < 10; s++)
    for (int j = 0; j < 48; j++) {
      const double g = (s == 0 && f[0] > f[1]) ? f[0] : f[s] + (f[s + 1] - f[s]) / 48 * j;
      expect[(size_t)(s * 48 + j)] = fmin(32767, fmax(-32768, g * x[(size_t)(s * 48 + j)]));
    }
  audio_limit(x.data(), 480);
  for (int i = 0; i < 480; i++) ASSERT_NEAR(expect[(size_t)i], x[(size_t)i], 0.05) << i;
  EXPECT_NEAR(f[10], audio_limiter_last_gain(), 1e-6);
  // Spot values of the curve itself.
  EXPECT_FLOAT_EQ(1.0f, audio_limiter_gain(30057.0f));
  EXPECT_NEAR(32768.0 / 40000.0, audio_limiter_gain(40000.0f), 1e-7);
  EXPECT_NEAR(gain(33000.0), audio_limiter_gain(33000.0f), 1e-6);
}

}  // namespace
