// The channel mixer and the limiter with its 32-piece gain curve.
#include "audio_mixer.h"

#include <math.h>
#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Sums 16-bit frames as floats and scales the result back into the 16-bit range. For each tick the
// order is audio_mixer_reset, audio_mixer_domix once per stream, then audio_mixer_limit, which
// fills mixed_data. Without the reset the new frames would be added to the last, already limited
// mix. The limiter works on ten sub-frames and remembers its final gain in a variable outside the
// mixer objects, so limiting one mixer's frame affects the start of the next one limited.
constexpr int kSubFrames = 10;
constexpr float kKneeStart = 30057.297f;
constexpr float kMaxInput = 36766.3f;
constexpr float kX[32] = {30057.296875f, 30148.986328f, 30240.675781f, 30424.052734f, 30607.429688f,
                          30790.806641f, 30974.183594f, 31157.560547f, 31340.939453f, 31524.316406f,
                          31707.693359f, 31891.070313f, 32074.447266f, 32257.824219f, 32441.201172f,
                          32624.580078f, 32807.957031f, 32991.332031f, 33174.710938f, 33358.089844f,
                          33541.464844f, 33724.843750f, 33819.535156f, 34009.539063f, 34200.058594f,
                          34389.816406f, 34674.488281f, 35054.375000f, 35434.863281f, 35814.816406f,
                          36195.167969f, 36575.031250f};
constexpr float kM[32] = {-3.5152357e-07f, -1.0502516e-06f, -2.0852137e-06f, -3.4430047e-06f,
                          -4.7738495e-06f, -6.0773759e-06f, -7.3532578e-06f, -8.6012196e-06f,
                          -9.8210130e-06f, -1.1012434e-05f, -1.2175326e-05f, -1.3309569e-05f,
                          -1.4415075e-05f, -1.5491793e-05f, -1.6539707e-05f, -1.7558828e-05f,
                          -1.8549184e-05f, -1.9510868e-05f, -2.0443980e-05f, -2.1348627e-05f,
                          -2.2224969e-05f, -2.2653747e-05f, -2.2425709e-05f, -2.2201220e-05f,
                          -2.1980210e-05f, -2.1762602e-05f, -2.1337317e-05f, -2.0924819e-05f,
                          -2.0524596e-05f, -2.0136154e-05f, -1.9759031e-05f, -1.9392779e-05f};
constexpr float kQ[32] = {
    1.0105659f, 1.0316318f, 1.0629297f, 1.1042392f, 1.1449730f, 1.1851096f, 1.2246290f, 1.2635125f,
    1.3017420f, 1.3393006f, 1.3761733f, 1.4123455f, 1.4478040f, 1.4825366f, 1.5165322f, 1.5497806f,
    1.5822722f, 1.6139994f, 1.6449550f, 1.6751324f, 1.7045262f, 1.7189866f, 1.7112745f, 1.7036397f,
    1.6960812f, 1.6885977f, 1.6738511f, 1.6593913f, 1.6452094f, 1.6312975f, 1.6176474f, 1.6042517f};

// Shared by the mixers of every channel: the gain carries over from frame to frame.
float last_scaling_factor_ = 1.0f;

}  // namespace

float audio_limiter_gain(float level) {
  if (level <= kKneeStart) return 1.0f;
  // From here on the gain brings the peak to exactly 32768: a level of 40000 gets 0.8192. The
  // clamp in audio_limit takes off the last unit.
  if (level >= kMaxInput) return 32768.0f / level;
  int k = 31;
  for (int i = 0; i < 31; i++) {
    if (level <= kX[i]) {
      k = i;
      break;
    }
  }
  return kM[k] * level + kQ[k];
}

float audio_limiter_last_gain(void) { return last_scaling_factor_; }
void audio_limiter_set_last_gain(float gain) { last_scaling_factor_ = gain; }

// Works in place; fewer than ten samples are left untouched. f[0] is the gain carried in and f[i +
// 1] the one sub-frame i calls for, so sub-frame i moves from f[i] to f[i + 1] without a jump in
// level between frames.
void audio_limit(float *x, int size) {
  if (!x || size < kSubFrames) return;
  const int n = size / kSubFrames;
  float f[kSubFrames + 1];
  f[0] = last_scaling_factor_;
  for (int i = 0; i < kSubFrames; i++) {
    float peak = 0;
    for (int j = i * n; j < i * n + n; j++) {
      const float a = fabsf(x[j]);
      if (a > peak) peak = a;
    }
    f[i + 1] = audio_limiter_gain((float)(int)peak);
  }
  // On attack the first sub-frame keeps the previous gain; afterwards it interpolates.
  const int first_interp = f[0] > f[1] ? 1 : 0;
  for (int i = 0; i < kSubFrames; i++) {
    float *s = x + i * n;
    if (i < first_interp) {
      for (int j = 0; j < n; j++) s[j] *= f[0];
    } else {
      // For 960 samples n is 96, and the ramp covers 95/96 of the way; the first sample of the
      // next sub-frame lands on the new gain.
      const float step = (f[i + 1] - f[i]) / (float)n;
      for (int j = 0; j < n; j++) s[j] *= f[i] + step * (float)j;
    }
  }
  // A sub-frame begins with the gain of the one before, so a sudden peak can still exceed the
  // range. The loop covers size and not ten times n, which also bounds the samples left over by
  // the division.
  for (int i = 0; i < size; i++) {
    if (x[i] > 32767.0f) x[i] = 32767.0f;
    if (x[i] < -32768.0f) x[i] = -32768.0f;
  }
  last_scaling_factor_ = f[kSubFrames];
}

// Nothing is clamped here: 30000 + 20000 stays 50000 in the float buffer, where 16 bits would
// wrap, and the limiter brings it down later.
int audio_mix(float *mix_buffer, const int16_t *audio_data, int audio_data_size) {
  for (int i = 0; i < audio_data_size; i++) mix_buffer[i] += (float)audio_data[i];
  return 0;
}

// Frames are fixed at 20 ms whatever duration the parameters carry. Both buffer sizes are in
// samples over all channels, not bytes, and at least one element is allocated even when the count
// is zero.
audio_mixer_t *audio_mixer_create(const audio_pcm_param_t *param) {
  if (!param) return nullptr;
  auto *m = static_cast<audio_mixer_t *>(kosu_calloc(1, sizeof(audio_mixer_t)));
  m->param = *param;
  m->param.duration = 20;
  m->param.sample_cnt = (uint32_t)((uint64_t)param->sample_rate * param->channel_num * 20 / 1000);
  m->param.sample_size = 2 * m->param.sample_cnt;
  m->mixed_buff_size = m->mixed_data_size = m->param.sample_cnt;
  const size_t n = m->param.sample_cnt ? m->param.sample_cnt : 1;
  m->mixed_buff = static_cast<float *>(kosu_calloc(n, sizeof(float)));
  m->mixed_data = static_cast<int16_t *>(kosu_calloc(n, sizeof(int16_t)));
  return m;
}

void audio_mixer_destroy(audio_mixer_t *m) {
  if (!m) return;
  kosu_free(m->mixed_buff);
  kosu_free(m->mixed_data);
  kosu_free(m);
}

void audio_mixer_reset(audio_mixer_t *m) {
  if (!m) return;
  m->is_mixing = false;
  memset(m->mixed_buff, 0, m->mixed_buff_size * sizeof(float));
  memset(m->mixed_data, 0, m->mixed_data_size * sizeof(int16_t));
}

// data_size is in samples over all channels, so at 48000 Hz a stereo frame of 1920 does not enter
// a mono mix of 960. is_mixing is set only once a frame is accepted, so after a reset it tells
// whether the tick holds audio.
int audio_mixer_domix(audio_mixer_t *m, const int16_t *data, uint32_t data_size, int sample_rate) {
  if (!m || !data) return -1;
  // A stream decoded at another rate or channel count would be summed out of step.
  if ((uint32_t)sample_rate != m->param.sample_rate || data_size != m->param.sample_cnt) {
    RTC_LOG_RATELIMITED(LM_RCV_AUD, RTC_LOG_WARNING, 5000, 1,
                        "mix skipped: frame %u samples at %d Hz, mixer %u at %u Hz\n", data_size,
                        sample_rate, m->param.sample_cnt, m->param.sample_rate);
    return -1;
  }
  m->is_mixing = true;
  return audio_mix(m->mixed_buff, data, (int)data_size);
}

void audio_mixer_limit(audio_mixer_t *m) {
  if (!m) return;
  audio_limit(m->mixed_buff, (int)m->mixed_buff_size);
  // audio_limit has clamped buffers of ten samples or more, which keeps this cast within int16_t;
  // it cuts off the fraction.
  for (uint32_t i = 0; i < m->mixed_data_size; i++) m->mixed_data[i] = (int16_t)m->mixed_buff[i];
}
