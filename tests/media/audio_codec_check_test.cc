// Tests of the audio codec option and data length checks.
#include <gtest/gtest.h>

#include "audio_codec.h"

namespace {

audio_codec_option_t opt(audio_codec_type_e type, int rate, int ch, int dur) {
  audio_codec_option_t o{};
  o.audio_codec_type = type;
  o.pcm_sample_rate = rate;
  o.pcm_channel_num = ch;
  o.pcm_duration = dur;
  return o;
}

TEST(AudioCodecOptionCheck, Table) {
  struct Case {
    audio_codec_option_t o;
    bool ok;
  } cases[] = {
      {opt(AUDIO_CODEC_DISABLED, 0, 0, 0), true},  // the all-zero default
      {opt(AUDIO_CODEC_DISABLED, 44100, 1, 20), true},
      {opt(AUDIO_CODEC_DISABLED, 16000, 1, 10), false},
      {opt(AUDIO_CODEC_DISABLED, 16000, 1, 15), false},
      {opt(AUDIO_CODEC_DISABLED, 16000, 1, 110), false},
      {opt(AUDIO_CODEC_DISABLED, 16000, 1, -20), false},
      {opt(AUDIO_CODEC_DISABLED, 16000, 3, 20), false},
      // The Opus encoder takes at most 2880 samples per channel and frames of 20 ms steps.
      {opt(AUDIO_CODEC_TYPE_OPUS, 48000, 2, 100), false},
      {opt(AUDIO_CODEC_TYPE_OPUS, 48000, 2, 80), false},
      {opt(AUDIO_CODEC_TYPE_OPUS, 48000, 2, 60), true},
      {opt(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 100), true},
      {opt(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 80), true},
      {opt(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 30), false},
      {opt(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 50), false},
      {opt(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 70), false},
      {opt(AUDIO_CODEC_TYPE_OPUS, 48000, 1, 90), false},
      {opt(AUDIO_CODEC_TYPE_G722, 16000, 1, 30), true},
      {opt(AUDIO_CODEC_TYPE_OPUS, 32000, 1, 20), false},
      {opt(AUDIO_CODEC_TYPE_G722, 16000, 1, 20), true},
      {opt(AUDIO_CODEC_TYPE_G722, 8000, 1, 20), false},
      {opt(AUDIO_CODEC_TYPE_G711A, 8000, 1, 20), true},
      {opt(AUDIO_CODEC_TYPE_G711U, 16000, 1, 20), false},
      {opt((audio_codec_type_e)5, 8000, 1, 20), false},
  };
  for (auto &c : cases) {
    audio_codec_option_t o = c.o;
    EXPECT_EQ(c.ok, audio_codec_option_check(&o))
        << o.audio_codec_type << " " << o.pcm_sample_rate << " " << c.o.pcm_channel_num << " "
        << c.o.pcm_duration;
  }
  EXPECT_TRUE(audio_codec_option_check(nullptr));
  audio_codec_option_t o = opt(AUDIO_CODEC_DISABLED, 0, 0, 0);
  ASSERT_TRUE(audio_codec_option_check(&o));
  EXPECT_EQ(20, o.pcm_duration);
  EXPECT_EQ(1, o.pcm_channel_num);
}

TEST(AudioCodecOptionCheck, Downlink3aNeedsAG7xxCodec) {
  audio_codec_option_t g722 = opt(AUDIO_CODEC_TYPE_G722, 16000, 1, 20);
  audio_codec_option_t opus = opt(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 20);
  EXPECT_TRUE(audio_codec_downlink_3a_options_validated(false, &opus));
  EXPECT_TRUE(audio_codec_downlink_3a_options_validated(true, &g722));
  EXPECT_FALSE(audio_codec_downlink_3a_options_validated(true, &opus));
}

TEST(AudioDataLengthCheck, Table) {
  const audio_codec_option_t opus = opt(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 20);
  const audio_codec_option_t g711 = opt(AUDIO_CODEC_TYPE_G711A, 8000, 1, 20);
  const audio_codec_option_t off = opt(AUDIO_CODEC_DISABLED, 16000, 1, 20);
  struct Case {
    const audio_codec_option_t *o;
    int len;
    audio_data_type_e type;
    bool ok;
  } cases[] = {
      {&opus, 640, AUDIO_DATA_TYPE_PCM, true},   // 20 ms
      {&opus, 1280, AUDIO_DATA_TYPE_PCM, true},  // 40 ms
      {&opus, 600, AUDIO_DATA_TYPE_PCM, false},
      {&g711, 123, AUDIO_DATA_TYPE_PCM, true},  // any length for a non-Opus encoder
      {&off, 160, AUDIO_DATA_TYPE_PCMU, true},
      {&off, 199, AUDIO_DATA_TYPE_PCMU, true},  // truncating division
      {&off, 100, AUDIO_DATA_TYPE_PCMU, false},
      {&off, 7, AUDIO_DATA_TYPE_OPUS, true},  // encoded frames of other types pass
  };
  for (auto &c : cases) EXPECT_EQ(c.ok, audio_data_length_check(c.len, c.type, c.o)) << c.len;
}

}  // namespace
