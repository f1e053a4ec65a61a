// Downlink two-channel audio on a channel: frame sizes per codec, the receiver's microphone
// half decoding back to the microphone signal (not the reference), frames up to twice the
// configured duration taken and longer ones refused, the interleaving of two signals, and the
// PCM dumps: private files in the log directory that never follow a link.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio_codec.h"
#include "kosu_mm.h"
#include "rtc_channel.h"
#include "tests/common/fake_service.h"

namespace {

class Downlink3a : public ::testing::Test {
 protected:
  void SetUp() override {
    kosu_ctor();
    char tmpl[] = "/tmp/dl3a-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fake_.svc.log_cfg.log_path = const_cast<char *>(dir_.c_str());
    ch_ = fake_.NewChannel();
    ASSERT_NE(ch_, nullptr);
  }
  void TearDown() override {
    fake_.svc.log_cfg.log_path = nullptr;
    fake_.Release();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  bool Prepare(audio_codec_type_e t, int rate, bool dump) {
    memset(&o_, 0, sizeof(o_));
    o_.audio_codec_opt = {t, rate, 2, 20};
    o_.enable_audio_downlink_aec = true;
    o_.enable_audio_downlink_aec_pcm_dump = dump;
    ch_->opt.audio_codec_opt = o_.audio_codec_opt;
    channel_media_prepare(ch_, &o_);
    return ch_->media.audio_downlink_3a != nullptr;
  }
  // Header, alignment byte, then n pairs of (mic, ref) samples.
  static std::vector<uint8_t> Frame(int rate, int pairs, double mic_hz, double ref_hz,
                                    int from = 0) {
    std::vector<uint8_t> f(4 + (size_t)pairs * 4);
    f[0] = 0x00, f[1] = 0x27, f[2] = 0x10;
    for (int i = 0; i < pairs; i++) {
      int16_t m = (int16_t)(9000 * sin(2 * M_PI * mic_hz * (from + i) / rate));
      int16_t r = (int16_t)(9000 * sin(2 * M_PI * ref_hz * (from + i) / rate));
      memcpy(&f[4 + (size_t)i * 4], &m, 2);
      memcpy(&f[4 + (size_t)i * 4 + 2], &r, 2);
    }
    return f;
  }
  int Encode(std::vector<uint8_t> &f) {
    kosu_dynamic_bytes_t b;
    kosu_dynamic_array_init_with(&b, f.data(), (uint16_t)f.size());
    const int r = audio_downlink_3a_encode(ch_->media.audio_downlink_3a, &b, 3, 1);
    f.resize(b.count);
    return r;
  }

  FakeService fake_;
  rtc_channel_t *ch_ = nullptr;
  rtc_channel_options_t o_;
  std::string dir_;
};

// Configured for 20 ms: frames up to twice that are encoded, longer ones refused untouched.
TEST_F(Downlink3a, FrameSizesPerCodecAndOverlongFramesRefused) {
  struct {
    audio_codec_type_e type;
    int rate;
    int ms;
    size_t payload;
  } cases[] = {{AUDIO_CODEC_TYPE_G722, 16000, 20, 320}, {AUDIO_CODEC_TYPE_G722, 16000, 30, 480},
               {AUDIO_CODEC_TYPE_G722, 16000, 40, 640}, {AUDIO_CODEC_TYPE_G711A, 8000, 20, 320},
               {AUDIO_CODEC_TYPE_G711A, 8000, 40, 640}, {AUDIO_CODEC_TYPE_G711U, 8000, 20, 320},
               {AUDIO_CODEC_TYPE_G711U, 8000, 30, 480}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "codec " << c.type << ", " << c.ms << " ms");
    ASSERT_TRUE(Prepare(c.type, c.rate, false));
    std::vector<uint8_t> f = Frame(c.rate, c.rate / 1000 * c.ms, 500, 2000);
    ASSERT_EQ(0, Encode(f));
    EXPECT_EQ(f.size(), 3 + c.payload);
    // One pair past twice the configured duration no longer fits the scratch.
    std::vector<uint8_t> big = Frame(c.rate, c.rate / 25 + 1, 500, 2000);
    const std::vector<uint8_t> before = big;
    EXPECT_EQ(-1, Encode(big));
    EXPECT_EQ(big, before);
  }
  ASSERT_FALSE(Prepare(AUDIO_CODEC_TYPE_OPUS, 16000, false));
}

TEST(Downlink3aInterleave, MicThenRefSampleBySample) {
  const int16_t mic[] = {1, -2, 300, INT16_MIN};
  const int16_t ref[] = {7, 8, -9, INT16_MAX};
  int16_t out[9];
  out[8] = 42;
  audio_downlink_3a_mono_2_stereo_process(mic, ref, sizeof(mic), out);
  const int16_t want[] = {1, 7, -2, 8, 300, -9, INT16_MIN, INT16_MAX};
  EXPECT_EQ(0, memcmp(out, want, sizeof(want)));
  EXPECT_EQ(out[8], 42);  // nothing written past 2 * data_len bytes
}

TEST_F(Downlink3a, ReceiverDecodesTheMicrophoneNotTheReference) {
  ASSERT_TRUE(Prepare(AUDIO_CODEC_TYPE_G722, 16000, false));
  acm_decoder_t *dec = acm_decoder_create(AUDIO_TYPE_G722_2CH, 16000, 1);
  ASSERT_NE(dec, nullptr);
  // Energy at each tone, phase-free (sine and cosine parts).
  double ms = 0, mc = 0, rs = 0, rc = 0;
  for (int k = 0; k < 10; k++) {
    std::vector<uint8_t> f = Frame(16000, 320, 500, 2000, k * 320);
    ASSERT_EQ(0, Encode(f));
    size_t len = f.size() - 3;
    audio_downlink_3a_stereo_2_mono_process(f.data() + 3, &len, AUDIO_TYPE_G722_2CH);
    ASSERT_EQ(len, 160u);
    std::vector<int16_t> pcm(1600);
    int out = (int)(pcm.size() * 2);
    ASSERT_EQ(640, acm_decode(dec, f.data() + 3, (int16_t)len, pcm.data(), &out, false));
    if (k < 5) continue;  // past the codec's start-up
    for (int i = 0; i < 320; i++) {
      const double t = (k * 320 + i) / 16000.0, v = pcm[(size_t)i];
      ms += v * sin(2 * M_PI * 500 * t);
      mc += v * cos(2 * M_PI * 500 * t);
      rs += v * sin(2 * M_PI * 2000 * t);
      rc += v * cos(2 * M_PI * 2000 * t);
    }
  }
  acm_decoder_destroy(dec);
  EXPECT_GT(hypot(ms, mc), 20 * hypot(rs, rc));
}

TEST_F(Downlink3a, DumpsArePrivateFilesThatNeverFollowALink) {
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (dir_ + "/ref.pcm").c_str()));
  ASSERT_TRUE(Prepare(AUDIO_CODEC_TYPE_G711U, 8000, true));
  struct stat st;
  ASSERT_EQ(0, stat((dir_ + "/micin.pcm").c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(0, access(elsewhere.c_str(), F_OK));  // the link was not followed
  std::vector<uint8_t> f = Frame(8000, 160, 500, 2000);
  EXPECT_EQ(0, Encode(f));  // without both dumps the frame still goes
  channel_media_cleanup(ch_);
  EXPECT_NE(0, access(elsewhere.c_str(), F_OK));
}

}  // namespace
