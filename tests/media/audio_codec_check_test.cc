// Tests of the audio codec option and data length checks.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "audio_codec.h"

namespace {

// Takes codec type, sample rate in Hz, channel count and frame length in ms, in that order.
// Members it does not set are zero through the empty braces. It checks nothing itself, so the
// tables can build invalid options with it, even an undefined codec type by a cast.
audio_codec_option_t opt(audio_codec_type_e type, int rate, int ch, int dur) {
  audio_codec_option_t o{};
  o.audio_codec_type = type;
  o.pcm_sample_rate = rate;
  o.pcm_channel_num = ch;
  o.pcm_duration = dur;
  return o;
}

// Runs one option per row through the check. A codec narrows what passes: 16 kHz mono at 30 ms is
// accepted for G722 but refused for Opus, whose frames go in 20 ms steps.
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
    // The check may write defaults into its argument, so it gets a copy. The failure message takes
    // channels and duration from the untouched row, to show what was asked for.
    audio_codec_option_t o = c.o;
    EXPECT_EQ(c.ok, audio_codec_option_check(&o))
        << o.audio_codec_type << " " << o.pcm_sample_rate << " " << c.o.pcm_channel_num << " "
        << c.o.pcm_duration;
  }
  // No options at all is a valid choice here, unlike in audio_pcm_length_check, which refuses
  // null.
  EXPECT_TRUE(audio_codec_option_check(nullptr));
  // A zero duration and channel count stand for defaults. The check has to run first, because it
  // is what turns them into 20 ms and 1 channel in place.
  audio_codec_option_t o = opt(AUDIO_CODEC_DISABLED, 0, 0, 0);
  ASSERT_TRUE(audio_codec_option_check(&o));
  EXPECT_EQ(20, o.pcm_duration);
  EXPECT_EQ(1, o.pcm_channel_num);
}

// The codec matters only when the first argument is true: the same Opus option passes with false
// and fails with true.
TEST(AudioCodecOptionCheck, Downlink3aNeedsAG7xxCodec) {
  audio_codec_option_t g722 = opt(AUDIO_CODEC_TYPE_G722, 16000, 1, 20);
  audio_codec_option_t opus = opt(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 20);
  EXPECT_TRUE(audio_codec_downlink_3a_options_validated(false, &opus));
  EXPECT_TRUE(audio_codec_downlink_3a_options_validated(true, &g722));
  EXPECT_FALSE(audio_codec_downlink_3a_options_validated(true, &opus));
}

// Lengths are in bytes. At 16 kHz mono, 20 ms is 320 samples of 2 bytes, so 640 passes and so does
// its double, while 600 is 18.75 ms and fails.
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

// PCM lengths on a channel with an encoder: the ones the issue met, each named.
TEST(AudioPcmLengthCheck, Table) {
  // Rows point at these locals, which cover each mix of sample rate and channel count needed. The
  // same 3840 bytes are 120 ms at 16 kHz mono but 20 ms at 48 kHz stereo.
  const audio_codec_option_t opus = opt(AUDIO_CODEC_TYPE_OPUS, 16000, 1, 20);
  const audio_codec_option_t opus48s = opt(AUDIO_CODEC_TYPE_OPUS, 48000, 2, 20);
  const audio_codec_option_t g711 = opt(AUDIO_CODEC_TYPE_G711A, 8000, 1, 20);
  const audio_codec_option_t g711s = opt(AUDIO_CODEC_TYPE_G711U, 8000, 2, 20);
  const audio_codec_option_t g722 = opt(AUDIO_CODEC_TYPE_G722, 16000, 1, 20);
  struct Case {
    const char *name;
    const audio_codec_option_t *o;
    int len;
    bool ok;
  } cases[] = {
      {"opus 20 ms", &opus, 640, true},
      {"opus 40 ms on a 20 ms channel", &opus, 1280, true},
      {"opus 2.5 ms", &opus, 80, true},
      {"opus 120 ms", &opus, 3840, true},
      {"opus 100 bytes (truncated to 2.5 ms by the steps)", &opus, 100, false},
      {"opus odd length", &opus, 641, false},
      {"opus 48 kHz stereo 20 ms", &opus48s, 3840, true},
      {"opus 48 kHz stereo half a sample frame", &opus48s, 3842, false},
      {"opus 48 kHz 80 ms: more than the encoder takes", &opus48s, 15360, false},
      {"g711 odd length", &g711, 7, false},
      {"g711 6 bytes", &g711, 6, true},
      {"g711 20 ms", &g711, 320, true},
      {"g711 stereo: a sample on one channel only", &g711s, 322, false},
      {"g711 stereo 20 ms", &g711s, 640, true},
      {"g722 20 ms", &g722, 640, true},
      {"g722 an odd sample count", &g722, 642, false},
  };
  // Two limits meet here. Samples must be whole on every channel: 3842 bytes of stereo leave 2
  // over after division by 4. Opus also has its cap of 2880 samples per channel: 120 ms at 16 kHz
  // is 1920 and passes, 80 ms at 48 kHz is 3840 and fails.
  for (const auto &c : cases) EXPECT_EQ(c.ok, audio_pcm_length_check(c.len, c.o)) << c.name;
  EXPECT_FALSE(audio_pcm_length_check(640, nullptr));
  // The length is signed, so zero and negative values reach the check and must be refused there.
  EXPECT_FALSE(audio_pcm_length_check(0, &opus));
  EXPECT_FALSE(audio_pcm_length_check(-640, &opus));
}

// The codecs themselves are the oracle: of the lengths the send call's frame length check
// passes, the PCM check keeps exactly those whose PCM is whole interleaved samples that the
// encoder codes and the decoder gives back at full length.
struct CodecCase {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char *name;
  audio_codec_type_e type;
  // max_len is the last PCM length tried, in bytes and inclusive.
  int rate, channels, duration, max_len;
};

class AudioPcmLengthOracle : public testing::TestWithParam<CodecCase> {};

// Tries every byte length up to max_len and compares the check's verdict with a real encode and
// decode, so a check that is too strict fails as surely as one too lax.
TEST_P(AudioPcmLengthOracle, PassesExactlyTheLengthsThatComeBackWhole) {
  const CodecCase &c = GetParam();
  const audio_codec_option_t o = opt(c.type, c.rate, c.channels, c.duration);
  acm_encoder_t *enc = acm_encoder_create(c.type, c.rate, c.channels);
  ASSERT_NE(enc, nullptr);
  // The packet type comes from the encoder, so the decoder matches what is really produced.
  acm_decoder_t *dec = acm_decoder_create(enc->codec_param.packet_type, c.rate, c.channels);
  ASSERT_NE(dec, nullptr);
  std::vector<int16_t> pcm((size_t)c.max_len / 2 + 1);
  // Two sines of different pitch; their peaks add up to at most 11000, well inside 16 bits.
  for (size_t i = 0; i < pcm.size(); i++)
    pcm[i] = (int16_t)(8000 * sin(0.05 * (double)i) + 3000 * sin(0.31 * (double)i));
  std::vector<uint8_t> coded((size_t)c.max_len + 4096);
  // Holds 46080 samples, far above the 6000 that the longest case needs.
  std::vector<int16_t> back(5760 * 2 * 4);
  int passed = 0;
  for (int len = 1; len <= c.max_len; len++) {
    // Lengths the earlier check refuses are left out of the comparison.
    if (!audio_data_length_check(len, AUDIO_DATA_TYPE_PCM, &o)) continue;
    // One sample on each channel takes 2 bytes times the channels, so 6 bytes are whole in mono
    // but not in stereo. Other lengths skip the codec and must be refused.
    bool whole = len % (2 * c.channels) == 0;
    if (whole) {
      // Buffer sizes are passed by pointer, so both are set afresh for every length.
      int out = (int)coded.size();
      const int n = acm_encode(enc, pcm.data(), (uint32_t)len, coded.data(), &out);
      int got = (int)(back.size() * 2);
      whole = n > 0 && acm_decode(dec, coded.data(), (int16_t)n, back.data(), &got, false) == len;
    }
    EXPECT_EQ(whole, audio_pcm_length_check(len, &o)) << c.name << " len " << len;
    passed += whole;
  }
  // Without this, a run in which every length was skipped or refused would still succeed.
  EXPECT_GT(passed, 0);
  acm_decoder_destroy(dec);
  acm_encoder_destroy(enc);
}

// Each row becomes a test of its own. The limits reach past single frames: 8000 bytes at 16 kHz
// mono are 250 ms.
INSTANTIATE_TEST_SUITE_P(
    Codecs, AudioPcmLengthOracle,
    testing::Values(CodecCase{"Opus16kMono20ms", AUDIO_CODEC_TYPE_OPUS, 16000, 1, 20, 8000},
                    CodecCase{"Opus16kMono40ms", AUDIO_CODEC_TYPE_OPUS, 16000, 1, 40, 8000},
                    CodecCase{"Opus48kStereo20ms", AUDIO_CODEC_TYPE_OPUS, 48000, 2, 20, 12000},
                    CodecCase{"Opus48kMono60ms", AUDIO_CODEC_TYPE_OPUS, 48000, 1, 60, 12000},
                    CodecCase{"G711a8kMono20ms", AUDIO_CODEC_TYPE_G711A, 8000, 1, 20, 2000},
                    CodecCase{"G711u8kStereo20ms", AUDIO_CODEC_TYPE_G711U, 8000, 2, 20, 2000},
                    CodecCase{"G722Mono20ms", AUDIO_CODEC_TYPE_G722, 16000, 1, 20, 2000},
                    CodecCase{"G722Stereo30ms", AUDIO_CODEC_TYPE_G722, 16000, 2, 30, 2000}),
    [](const testing::TestParamInfo<CodecCase> &i) { return std::string(i.param.name); });

}  // namespace
