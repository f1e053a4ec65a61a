// The codec table and mappings as case tables, the codec manager's G.711/G.722/Opus paths with
// known answers and libopus cross-checks, and the decoders' output-capacity bounds.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <opus/opus.h>

#include <vector>

#include "audio_codec.h"
#include "g711.h"
#include "g722.h"
#include "opus_interface.h"

namespace {

// Builds a sine wave as interleaved 16-bit PCM with the same value in each channel of a sample
// frame. The vector holds rate * ms / 1000 frames times the channel count, so tone(48000, 2, 20)
// gives 960 frames and 1920 values. The phase starts at zero on each call. The amplitude must stay
// within 32767, because the cast to int16_t does not clamp.
std::vector<int16_t> tone(int rate, int channels, int ms, double hz = 440, double amp = 8000) {
  const int n = rate * ms / 1000;
  std::vector<int16_t> v((size_t)n * channels);
  for (int i = 0; i < n; i++)
    for (int c = 0; c < channels; c++)
      v[(size_t)(i * channels + c)] = (int16_t)lrint(amp * sin(2 * M_PI * hz * i / rate));
  return v;
}

// Every row, typed afresh from the network's list of packet types.
TEST(AudioCodecTable, Rows) {
  // The order counts as much as the values, since rows are compared by index. Type 122 stands
  // twice, mono before stereo, and the lookup test below expects the mono row for it.
  const audio_codec_inst_t rows[33] = {
      {13, AUDIO_DATA_TYPE_UNKNOW, 8000, 160, 1},
      {0, AUDIO_DATA_TYPE_PCMU, 8000, 160, 1},
      {8, AUDIO_DATA_TYPE_PCMA, 8000, 160, 1},
      {9, AUDIO_DATA_TYPE_G722, 16000, 320, 1},
      {66, AUDIO_DATA_TYPE_AACLC_8K_2CH, 8000, 960, 2},
      {67, AUDIO_DATA_TYPE_AACLC_8K, 8000, 960, 1},
      {68, AUDIO_DATA_TYPE_AACLC_16K_2CH, 16000, 960, 2},
      {69, AUDIO_DATA_TYPE_AACLC_16K, 16000, 960, 1},
      {70, AUDIO_DATA_TYPE_AACLC1_2CH, 48000, 960, 2},
      {71, AUDIO_DATA_TYPE_AACLC1, 44100, 960, 1},
      {72, AUDIO_DATA_TYPE_HEAAC2, 48000, 1920, 1},
      {73, AUDIO_DATA_TYPE_HEAAC2_2CH, 48000, 1920, 2},
      {74, AUDIO_DATA_TYPE_AACLC_2CH, 48000, 960, 2},
      {75, AUDIO_DATA_TYPE_AACLC, 48000, 960, 1},
      {77, AUDIO_DATA_TYPE_HWAAC, 32000, 960, 1},
      {78, AUDIO_DATA_TYPE_HEAAC_2CH, 48000, 1920, 2},
      {79, AUDIO_DATA_TYPE_HEAAC, 32000, 1920, 1},
      {80, AUDIO_DATA_TYPE_UNKNOW, 16000, 640, 1},
      {82, AUDIO_DATA_TYPE_UNKNOW, 16000, 320, 1},
      {83, AUDIO_DATA_TYPE_UNKNOW, 16000, 320, 1},
      {85, AUDIO_DATA_TYPE_UNKNOW, 32000, 640, 1},
      {90, AUDIO_DATA_TYPE_UNKNOW, 32000, 1280, 1},
      {98, AUDIO_DATA_TYPE_UNKNOW, 16000, 320, 1},
      {99, AUDIO_DATA_TYPE_UNKNOW, 32000, 640, 1},
      {100, AUDIO_DATA_TYPE_UNKNOW, 48000, 1440, 1},
      {120, AUDIO_DATA_TYPE_OPUS, 16000, 320, 1},
      {121, AUDIO_DATA_TYPE_OPUSSWB, 32000, 640, 1},
      {122, AUDIO_DATA_TYPE_OPUSFB, 48000, 960, 1},
      {122, AUDIO_DATA_TYPE_OPUSFB_2CH, 48000, 960, 2},
      {253, AUDIO_DATA_TYPE_GENERIC, 16000, 320, 1},
      {110, AUDIO_DATA_TYPE_PCMU, 8000, 160, 2},
      {118, AUDIO_DATA_TYPE_PCMA, 8000, 160, 2},
      {119, AUDIO_DATA_TYPE_G722, 16000, 320, 2},
  };
  for (int i = 0; i < 33; i++) {
    // EXPECT rather than ASSERT lets one run report each field that differs, with its row number.
    const audio_codec_inst_t &a = audio_codec_map[i], &e = rows[i];
    EXPECT_EQ(e.packet_type, a.packet_type) << "row " << i;
    EXPECT_EQ(e.data_type, a.data_type) << "row " << i;
    EXPECT_EQ(e.sample_rate, a.sample_rate) << "row " << i;
    EXPECT_EQ(e.encode_interval, a.encode_interval) << "row " << i;
    EXPECT_EQ(e.channel_number, a.channel_number) << "row " << i;
  }
}

// Checks both directions of the type mapping, which are not inverses of each other. OPUSFB and
// OPUSFB_2CH both go to 122, yet 122 comes back as OPUSFB; PCMU goes to 0, while both 0 and 110
// are PCMU rows. 254 is the answer for a type without an inner code. UNKNOW gives 254 too,
// although the table has rows with that type, so a plain first-match search over the rows would
// wrongly yield 13.
TEST(AudioCodecTable, Mappings) {
  // The row test reads a fixed 33 entries, so this count is what catches a row added at the end of
  // the table.
  ASSERT_EQ(33u, sizeof(audio_codec_map) / sizeof(audio_codec_map[0]));
  struct Case {
    audio_data_type_e outer;
    uint8_t inner;
  } to_inner[] = {
      {AUDIO_DATA_TYPE_PCMU, 0},         {AUDIO_DATA_TYPE_PCMA, 8},
      {AUDIO_DATA_TYPE_G722, 9},         {AUDIO_DATA_TYPE_OPUS, 120},
      {AUDIO_DATA_TYPE_OPUSSWB, 121},    {AUDIO_DATA_TYPE_OPUSFB, 122},
      {AUDIO_DATA_TYPE_OPUSFB_2CH, 122}, {AUDIO_DATA_TYPE_AACLC, 75},
      {AUDIO_DATA_TYPE_HEAAC2_2CH, 73},  {AUDIO_DATA_TYPE_GENERIC, 253},
      {AUDIO_DATA_TYPE_PCM, 254},        {AUDIO_DATA_TYPE_UNKNOW, 254},
  };
  for (auto &c : to_inner) EXPECT_EQ(c.inner, audio_codec_to_inner(c.outer)) << c.outer;
  // UNKNOW comes back both for codes that have a row, such as 13 and 80, and for codes with none,
  // such as 7 and 254. A caller that must tell these apart needs audio_codec_inst_get, which
  // returns null only for the latter kind here.
  struct Back {
    uint8_t inner;
    audio_data_type_e outer;
  } to_outer[] = {
      {122, AUDIO_DATA_TYPE_OPUSFB}, {13, AUDIO_DATA_TYPE_UNKNOW}, {80, AUDIO_DATA_TYPE_UNKNOW},
      {110, AUDIO_DATA_TYPE_PCMU},   {119, AUDIO_DATA_TYPE_G722},  {254, AUDIO_DATA_TYPE_UNKNOW},
      {7, AUDIO_DATA_TYPE_UNKNOW},
  };
  for (auto &c : to_outer) EXPECT_EQ(c.outer, audio_codec_to_outer(c.inner)) << (int)c.inner;
  // ASSERT stops the test on a null row, because the next line dereferences the result.
  ASSERT_NE(nullptr, audio_codec_inst_get(122));
  EXPECT_EQ(1, audio_codec_inst_get(122)->channel_number);
  EXPECT_EQ(nullptr, audio_codec_inst_get(7));
  EXPECT_EQ(2, audio_codec_inst_get(119)->channel_number);
}

// Shows how the count depends on the codec. Opus follows its rate: 16 samples per ms times 30 ms
// is 480, and a duration of 0 falls back to the row's interval of 320. G.722 counts 8 per ms
// although it samples at 16 kHz, so 20 ms is 160, doubled to 320 for the two-channel row 119. AAC
// ignores the duration and gives its row's interval: 960 for both 20 and 60 ms.
TEST(AudioCodecTable, SamplesPerFrame) {
  struct Case {
    uint8_t inner;
    int duration;
    uint16_t samples;
  } cases[] = {
      {120, 20, 320}, {120, 30, 480}, {120, 0, 320}, {9, 20, 160},   {9, 60, 480},
      {119, 20, 320}, {75, 20, 960},  {75, 60, 960}, {72, 40, 1920}, {0, 100, 800},
  };
  for (auto &c : cases)
    EXPECT_EQ(c.samples,
              audio_codec_get_sample_per_frame(audio_codec_inst_get(c.inner), c.duration))
        << (int)c.inner << " " << c.duration;
}

// Encoder choice goes from codec kind, rate and channels to an inner code, with 254 for a
// combination that has none. For Opus the rate alone decides, so 16 kHz stereo is still 120 and 8
// kHz is refused. G.711 and G.722 have separate codes for one and two channels, and three channels
// are refused.
TEST(AudioCodecTable, CodecKinds) {
  struct Enc {
    audio_codec_type_e type;
    int rate, ch;
    uint8_t inner;
  } enc[] = {
      {AUDIO_CODEC_TYPE_OPUS, 16000, 2, 120}, {AUDIO_CODEC_TYPE_OPUS, 32000, 1, 121},
      {AUDIO_CODEC_TYPE_OPUS, 48000, 1, 122}, {AUDIO_CODEC_TYPE_OPUS, 8000, 1, 254},
      {AUDIO_CODEC_TYPE_G722, 16000, 1, 9},   {AUDIO_CODEC_TYPE_G722, 16000, 2, 119},
      {AUDIO_CODEC_TYPE_G711A, 8000, 1, 8},   {AUDIO_CODEC_TYPE_G711A, 8000, 2, 118},
      {AUDIO_CODEC_TYPE_G711U, 8000, 1, 0},   {AUDIO_CODEC_TYPE_G711U, 8000, 2, 110},
      {AUDIO_CODEC_TYPE_G711U, 8000, 3, 254}, {AUDIO_CODEC_DISABLED, 8000, 1, 254},
  };
  for (auto &c : enc)
    EXPECT_EQ(c.inner, audio_get_codec_type_for_encoder(c.type, c.rate, c.ch)) << c.type;
  // In the decoder direction the mono and stereo codes fold into one kind, so the channel count
  // has to reach the decoder by another way. AAC codes have a table row but no decoder kind here.
  struct Dec {
    uint8_t inner;
    audio_codec_type_e kind;
  } dec[] = {
      {0, AUDIO_CODEC_TYPE_G711U},   {110, AUDIO_CODEC_TYPE_G711U}, {8, AUDIO_CODEC_TYPE_G711A},
      {118, AUDIO_CODEC_TYPE_G711A}, {9, AUDIO_CODEC_TYPE_G722},    {119, AUDIO_CODEC_TYPE_G722},
      {120, AUDIO_CODEC_TYPE_OPUS},  {122, AUDIO_CODEC_TYPE_OPUS},  {75, AUDIO_CODEC_DISABLED},
      {13, AUDIO_CODEC_DISABLED},
  };
  for (auto &c : dec) EXPECT_EQ(c.kind, audio_get_codec_type_for_decoder(c.inner)) << (int)c.inner;
  // 66 and 79 are the first and last AAC rows of the table, and 80 is the row right after them, so
  // these calls pin the edges of the range.
  EXPECT_TRUE(audio_codec_is_aac(66));
  EXPECT_TRUE(audio_codec_is_aac(79));
  EXPECT_FALSE(audio_codec_is_aac(80));
  // The two-channel G.711 code 118 counts, its mono partner 8 does not. Opus has no code of this
  // group, hence 254 below.
  EXPECT_TRUE(audio_codec_is_downlink_3a(118));
  EXPECT_FALSE(audio_codec_is_downlink_3a(8));
  EXPECT_EQ(119, audio_codec_to_downlink_3a_inner(AUDIO_CODEC_TYPE_G722));
  EXPECT_EQ(254, audio_codec_to_downlink_3a_inner(AUDIO_CODEC_TYPE_OPUS));
}

TEST(G711, KnownAnswers) {
  // Zero and -1 differ only in the sign bit 0x80, which is set for positive values. A-law also
  // inverts every other bit (XOR 0x55), so the smallest positive code is 0x80 ^ 0x55 = 0xD5 and
  // the largest is 0xFF ^ 0x55 = 0xAA. µ-law inverts all bits, which puts zero at 0xFF and the
  // positive maximum at 0x80.
  EXPECT_EQ(0xD5, linear2alaw(0));
  EXPECT_EQ(0x55, linear2alaw(-1));
  EXPECT_EQ(0xFF, linear2ulaw(0));
  EXPECT_EQ(0xAA, linear2alaw(32767));  // the top codes of segment 7
  EXPECT_EQ(0x80, linear2ulaw(32767));
  EXPECT_EQ(0xFE, alaw2ulaw(0xD5));  // A-law's smallest positive step (+8) is µ-law's +8
  EXPECT_EQ(0xD5, ulaw2alaw(0xFF));  // µ-law's zero falls in A-law's first step
  // A code is one byte, so the loop covers the whole input range of the four conversions.
  for (int c = 0; c < 256; c++) {
    // Transcoding keeps the sign.
    EXPECT_EQ(c & 0x80, alaw2ulaw((unsigned char)c) & 0x80) << c;
    EXPECT_EQ(c & 0x80, ulaw2alaw((unsigned char)c) & 0x80) << c;
    // Each A-law code decodes to a value that encodes back to the same code; A-law has no code for
    // exact zero, so no two codes share a value.
    EXPECT_EQ(c, linear2alaw(alaw2linear((unsigned char)c))) << c;
    // µ-law has two zeros. 0x7F is the negative one: it decodes to 0, and 0 encodes as 0xFF, so it
    // is the one code that does not come back as itself.
    EXPECT_EQ(c == 0x7F ? 0xFF : c, linear2ulaw(ulaw2linear((unsigned char)c))) << c;
  }
}

// A 20 ms frame through the codec manager: lengths and a decode that follows the input.
TEST(AcmCodec, WaveformCodecsRoundTrip) {
  // Each case covers 20 ms. G.711 turns 160 samples into 160 bytes and G.722 turns 320 samples
  // into 160 bytes. The G.711 bound of 300 leaves room above the quantizer, whose step near
  // amplitude 6000 is 256, so rounding errs by about 128. G.722 is adaptive and gets a wider
  // bound.
  struct Case {
    audio_codec_type_e type;
    int rate;
    uint8_t inner;
    int code_bytes;
    double max_err;
  } cases[] = {
      {AUDIO_CODEC_TYPE_G711A, 8000, 8, 160, 300},
      {AUDIO_CODEC_TYPE_G711U, 8000, 0, 160, 300},
      {AUDIO_CODEC_TYPE_G722, 16000, 9, 160, 2500},
  };
  for (auto &c : cases) {
    acm_encoder_t *enc = acm_encoder_create(c.type, c.rate, 1);
    ASSERT_NE(nullptr, enc);
    EXPECT_EQ(c.inner, enc->codec_param.packet_type);
    // All three codecs produce 160 bytes per 20 ms, which is 8000 bytes or 64000 bits a second.
    EXPECT_EQ(64000, enc->codec_param.bitrate);
    // Ratio of PCM bytes to code bytes: 320 / 160 = 2 for G.711 and 640 / 160 = 4 for G.722.
    EXPECT_FLOAT_EQ(c.type == AUDIO_CODEC_TYPE_G722 ? 4.0f : 2.0f,
                    enc->codec_param.min_compress_ratio);
    acm_decoder_t *dec = acm_decoder_create(c.inner, c.rate, 1);
    ASSERT_NE(nullptr, dec);
    const auto pcm = tone(c.rate, 1, 200, 300, 6000);
    const int frame = c.rate / 50;
    double worst = 0;
    // One encoder and one decoder serve all ten frames in order. G.722 adapts its state from
    // sample to sample, so a fresh pair per frame would never settle.
    for (size_t off = 0; off + (size_t)frame <= pcm.size(); off += (size_t)frame) {
      uint8_t code[400];
      // The length argument works both ways: buffer capacity in bytes on entry, bytes written on
      // return. It must be set again before each call; acm_decode treats out_len alike.
      int code_len = (int)sizeof(code);
      ASSERT_EQ(c.code_bytes,
                acm_encode(enc, pcm.data() + off, (uint32_t)frame * 2, code, &code_len));
      ASSERT_EQ(c.code_bytes, code_len);
      int16_t out[1600];
      int out_len = (int)sizeof(out);
      ASSERT_EQ(frame * 2, acm_decode(dec, code, (int16_t)code_len, out, &out_len, false));
      // G.722's QMF delays the output by 22 samples; compare the later frames with that lag.
      const size_t lag = c.type == AUDIO_CODEC_TYPE_G722 ? 22 : 0;
      // The first four frames let the codec state settle. The skip comes after the encode and
      // decode calls so that the state still advances, and it also keeps the index off + i - lag
      // from falling below zero.
      if (off < 4 * (size_t)frame) continue;
      for (int i = 0; i < frame; i++)
        worst = fmax(worst, fabs((double)out[i] - pcm[off + (size_t)i - lag]));
    }
    EXPECT_LT(worst, c.max_err) << c.type;
    acm_encoder_destroy(enc);
    acm_decoder_destroy(dec);
  }
  {
    // Any PCM length passes the G.722 frame check; the output buffer is PCM bytes / 4.
    acm_encoder_t *enc = acm_encoder_create(AUDIO_CODEC_TYPE_G722, 16000, 1);
    const auto pcm = tone(16000, 1, 30);
    // 642 bytes are 321 samples, and 642 / 4 rounds down to 160 code bytes. The vector has one
    // byte more, filled with 0xEE, to show that the odd last sample writes nothing past the 160
    // bytes stated in n. The 30 ms tone holds 480 samples, so reading 321 stays inside it.
    std::vector<uint8_t> out(642 / 4 + 1, 0xEE);
    int n = 160;
    EXPECT_EQ(160, acm_encode(enc, pcm.data(), 642, out.data(), &n));
    EXPECT_EQ(0xEE, out[160]);
    acm_encoder_destroy(enc);
  }
  // Creation fails with null for a disabled codec and for 75, an AAC type that has a table row but
  // no decoder. The calls after it show that a null handle gives -1.
  EXPECT_EQ(nullptr, acm_encoder_create(AUDIO_CODEC_DISABLED, 16000, 1));
  EXPECT_EQ(nullptr, acm_decoder_create(75, 48000, 1));
  EXPECT_EQ(-1, acm_encode(nullptr, nullptr, 0, nullptr, nullptr));
  int len = 10;
  EXPECT_EQ(-1, acm_decode(nullptr, nullptr, 0, nullptr, &len, false));
}

// Received frames never write past the buffer the caller gives (100 ms here).
TEST(AcmCodec, DecodersRespectOutputCapacity) {
  // The fill pattern makes any write visible: an element that no longer holds 0x5A5A was touched
  // by the decoder.
  std::vector<int16_t> guard(48000 * 2 / 10 + 64, 0x5A5A);
  {
    acm_decoder_t *dec = acm_decoder_create(0, 8000, 1);
    // G.711 yields one 16-bit sample per byte, so 1000 bytes would need 2000 bytes of output
    // against a capacity of 1600. The frame is refused whole, not cut, and the loop after the call
    // confirms that the output area is untouched.
    std::vector<uint8_t> big(1000, 0x55);
    int cap = 1600;  // 100 ms at 8 kHz mono
    EXPECT_EQ(-1, acm_decode(dec, big.data(), (int16_t)big.size(), guard.data(), &cap, false));
    for (size_t i = 0; i < 800; i++) ASSERT_EQ(0x5A5A, guard[i]);
    // The capacity is set anew because the decoder may store a length in it. 800 code bytes need
    // exactly 1600 bytes, so a full fit must be accepted.
    cap = 1600;
    EXPECT_EQ(1600, acm_decode(dec, big.data(), 800, guard.data(), &cap, false));
    acm_decoder_destroy(dec);
  }
  {
    acm_decoder_t *dec = acm_decoder_create(9, 16000, 1);
    // G.722 yields two samples per byte: 1000 bytes become 2000 samples or 4000 bytes, over the
    // 3200 given. The last argument is true here, and the capacity check has to hold for that path
    // as well.
    std::vector<uint8_t> big(1000, 0x12);
    int cap = 3200;
    EXPECT_EQ(-1, acm_decode(dec, big.data(), (int16_t)big.size(), guard.data(), &cap, true));
    acm_decoder_destroy(dec);
  }
  {
    // A 120 ms packet at 48 kHz: refused by a 100 ms buffer, and concealment after a long
    // frame is cut to the buffer too.
    acm_encoder_t *enc = acm_encoder_create(AUDIO_CODEC_TYPE_OPUS, 48000, 1);
    acm_decoder_t *dec = acm_decoder_create(122, 48000, 1);
    const auto pcm = tone(48000, 1, 60);
    // The repacketizer keeps pointers to the packets and does not copy them, so both buffers must
    // stay alive and unchanged until opus_repacketizer_out has written the joined packet.
    uint8_t pkt[2][1500];
    int n[2];
    for (int k = 0; k < 2; k++) {
      n[k] = (int)sizeof(pkt[k]);
      // 2880 samples are 60 ms at 48 kHz. Both packets come from the same audio and the same
      // encoder, as the repacketizer only joins packets whose mode, bandwidth, frame size and
      // channel layout match.
      ASSERT_GT(acm_encode(enc, pcm.data(), 2880 * 2, pkt[k], &n[k]), 1);
    }
    uint8_t joined[3000];
    OpusRepacketizer *rp = opus_repacketizer_create();
    ASSERT_EQ(OPUS_OK, opus_repacketizer_cat(rp, pkt[0], n[0]));
    ASSERT_EQ(OPUS_OK, opus_repacketizer_cat(rp, pkt[1], n[1]));
    const int jn = opus_repacketizer_out(rp, joined, sizeof(joined));
    opus_repacketizer_destroy(rp);
    ASSERT_GT(jn, 0);
    // Confirms that the joined packet really is 120 ms long (2 * 2880 = 5760 samples), the longest
    // Opus allows, before the refusal below is read as a capacity check.
    ASSERT_EQ(5760, opus_packet_get_nb_samples(joined, jn, 48000));
    const int cap100 = 4800 * 2;
    // Room for 100 ms plus 64 marked samples. The packet needs 11520 bytes and the capacity given
    // is 9600, so index 4800 is the first one that must keep the pattern.
    std::vector<int16_t> out(4800 + 64, 0x5A5A);
    int cap = cap100;
    EXPECT_EQ(-1, acm_decode(dec, joined, (int16_t)jn, out.data(), &cap, false));
    for (size_t i = 4800; i < out.size(); i++) ASSERT_EQ(0x5A5A, out[i]);
    // A bigger buffer takes it; then concealment of "one frame" would be 120 ms.
    std::vector<int16_t> wide(5760);
    cap = 5760 * 2;
    EXPECT_EQ(5760 * 2, acm_decode(dec, joined, (int16_t)jn, wide.data(), &cap, false));
    cap = cap100;
    // Null data of length 0 asks for concealment. The previous frame had 5760 samples, but the
    // result is the 9600 bytes that fit, and the marked tail stays intact.
    EXPECT_EQ(cap100, acm_decode(dec, nullptr, 0, out.data(), &cap, true));
    for (size_t i = 4800; i < out.size(); i++) ASSERT_EQ(0x5A5A, out[i]);
    acm_encoder_destroy(enc);
    acm_decoder_destroy(dec);
  }
}

// Encoder and decoder rates differ on purpose. libopus decodes at neither 44100 nor 32000 Hz, so
// those cases pass only if the decoder delivers the requested rate by other means, for example
// 44100 / 50 = 882 samples per frame. Stereo cases use the codes 120 and 122 as well, so the
// channel count is taken from the create call and not from the code.
TEST(AcmCodec, OpusRoundTripsAtEveryChannelRate) {
  struct Case {
    int enc_rate, dec_rate, ch;
    uint8_t inner;
  } cases[] = {
      {16000, 16000, 1, 120}, {48000, 48000, 2, 122}, {48000, 16000, 1, 122},
      {16000, 48000, 1, 120}, {48000, 44100, 1, 122}, {16000, 32000, 2, 120},
  };
  for (auto &c : cases) {
    acm_encoder_t *enc = acm_encoder_create(AUDIO_CODEC_TYPE_OPUS, c.enc_rate, c.ch);
    ASSERT_NE(nullptr, enc);
    acm_decoder_t *dec = acm_decoder_create(c.inner, c.dec_rate, c.ch);
    ASSERT_NE(nullptr, dec) << c.dec_rate;
    const auto pcm = tone(c.enc_rate, c.ch, 400, 500, 10000);
    const int frame = c.enc_rate / 50;
    double energy = 0;
    // off counts interleaved values, not sample frames, hence the step of frame * ch.
    for (size_t off = 0; off + (size_t)frame * c.ch <= pcm.size(); off += (size_t)frame * c.ch) {
      uint8_t pkt[1500];
      int n = (int)sizeof(pkt);
      ASSERT_GT(acm_encode(enc, pcm.data() + off, (uint32_t)(frame * c.ch * 2), pkt, &n), 0);
      std::vector<int16_t> out((size_t)(c.dec_rate / 10 * c.ch));
      int cap = (int)out.size() * 2;
      const int got = acm_decode(dec, pkt, (int16_t)n, out.data(), &cap, false);
      ASSERT_EQ(c.dec_rate / 50 * c.ch * 2, got) << c.enc_rate << "->" << c.dec_rate;
      // Only the second half counts, to leave out codec start-up. A sine of amplitude 10000 has a
      // mean square of 5e7, so even 16 kHz mono adds up to roughly 1.4e11 over nine frames. The
      // bound of 1e9 therefore detects silence or near-silence, not a loss of quality.
      if (off > pcm.size() / 2)
        for (int i = 0; i < got / 2; i++) energy += (double)out[(size_t)i] * out[(size_t)i];
    }
    EXPECT_GT(energy, 1e9) << c.enc_rate << "->" << c.dec_rate;  // the tone came through
    acm_encoder_destroy(enc);
    acm_decoder_destroy(dec);
  }
}

TEST(OpusWrapper, EncodeLimitsDtxAndConcealment) {
  ZeltuRtcOpusEncInst *enc = nullptr;
  ASSERT_EQ(-1, ZeltuRtcOpus_EncoderCreate(&enc, 48000, 1, 3));
  ASSERT_EQ(0, ZeltuRtcOpus_EncoderCreate(&enc, 48000, 1, 0));
  // One sample more than 60 ms at 48 kHz (2880), to show that an over-long frame gives -1. The
  // same zeros serve as the silent input further down.
  std::vector<int16_t> pcm(2881, 0);
  uint8_t out[1500];
  EXPECT_EQ(-1, ZeltuRtcOpus_Encode(enc, pcm.data(), 2881, sizeof(out), out));
  // With DTX on, silence yields 1-byte frames: the first is sent, the next ones are not.
  ASSERT_EQ(0, ZeltuRtcOpus_EnableDtx(enc));
  // 40 frames make 800 ms of silence. libopus enters DTX only after a run of silent frames, so the
  // test searches for the first 1-byte result and does not expect it at a fixed index.
  std::vector<int> sizes;
  for (int i = 0; i < 40; i++)
    sizes.push_back(ZeltuRtcOpus_Encode(enc, pcm.data(), 960, sizeof(out), out));
  size_t first_one = 0;
  while (first_one < sizes.size() && sizes[first_one] != 1) first_one++;
  // Needs a frame after the first 1-byte one, since the next line reads it. The 0 there tells the
  // caller that there is nothing to send.
  ASSERT_LT(first_one + 1, sizes.size());
  EXPECT_EQ(0, sizes[first_one + 1]);
  ZeltuRtcOpus_EncoderFree(enc);
  EXPECT_EQ(-1, ZeltuRtcOpus_EncoderFree(nullptr));

  ZeltuRtcOpusDecInst *dec = nullptr;
  ASSERT_EQ(0, ZeltuRtcOpus_DecoderCreate(&dec, 48000, 1));
  // A new decoder acts as if it had just decoded 20 ms (960 samples at 48 kHz). That gives
  // concealment a length before any packet has arrived, as the null-data call below shows.
  EXPECT_EQ(960, dec->prev_decoded_samples);
  std::vector<int16_t> buf(5760);
  // The start value -1 is not the expected result, so the later check for 0 proves that the call
  // wrote the type.
  int16_t type = -1;
  EXPECT_EQ(960, ZeltuRtcOpus_Decode(dec, nullptr, 0, buf.data(), 5760, &type));
  EXPECT_EQ(0, type);
  EXPECT_EQ(1, ZeltuRtcOpus_DecoderChannels(dec));
  ZeltuRtcOpus_DecoderFree(dec);

  // An encoder asked for 32 kHz runs at 16 kHz and reports the super-wideband type.
  acm_encoder_t *a = acm_encoder_create(AUDIO_CODEC_TYPE_OPUS, 32000, 1);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(121, a->codec_param.packet_type);
  // The input must be at 16 kHz even though the encoder was created for 32000: 640 bytes are 320
  // samples, or 20 ms at the rate it runs at.
  const auto t = tone(16000, 1, 20);
  int n = (int)sizeof(out);
  EXPECT_GT(acm_encode(a, t.data(), 640, out, &n), 0);
  acm_encoder_destroy(a);
}

// PacketHasFec and the duration estimates against packets libopus made and its own parsers.
TEST(OpusWrapper, PacketQueriesAgainstLibopus) {
  struct Case {
    int rate, ch, ms;
    bool fec;
  } cases[] = {
      {16000, 1, 20, true}, {16000, 1, 20, false}, {48000, 2, 20, true},  {48000, 1, 40, true},
      {16000, 1, 60, true}, {48000, 1, 10, true},  {16000, 2, 60, false},
  };
  for (auto &c : cases) {
    int err = 0;
    OpusEncoder *e = opus_encoder_create(c.rate, c.ch, OPUS_APPLICATION_VOIP, &err);
    ASSERT_EQ(OPUS_OK, err);
    opus_encoder_ctl(e, OPUS_SET_BITRATE(32000));
    opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(c.fec ? 1 : 0));
    // libopus adds redundancy only when it expects loss, so the FEC switch alone would yield none.
    // The voice signal setting below matters too: it favours the SILK layer, and CELT-only packets
    // carry no such data.
    opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(c.fec ? 20 : 0));
    opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    const int frame = c.rate * c.ms / 1000;
    const auto pcm = tone(c.rate, c.ch, c.ms * 30, 220, 9000);
    int with_fec = 0, packets = 0;
    for (size_t off = 0; off + (size_t)frame * c.ch <= pcm.size(); off += (size_t)frame * c.ch) {
      uint8_t pkt[1500];
      const int n = opus_encode(e, pcm.data() + off, frame, pkt, sizeof(pkt));
      ASSERT_GT(n, 0);
      packets++;
      // The result is also used as a number: it is 0 or 1 and is summed to count the packets with
      // FEC.
      const int has = ZeltuRtcOpus_PacketHasFec(pkt, (size_t)n);
      with_fec += has;
      // The duration can be read from the packet alone, so the decoder argument may be null.
      EXPECT_EQ(opus_packet_get_nb_samples(pkt, n, 48000),
                ZeltuRtcOpus_DurationEst(nullptr, pkt, (size_t)n));
      // FEC data rebuilds one frame, so the estimate is the length of a single frame and not of
      // the whole packet. It is counted at 48 kHz, with 480 samples (10 ms) as the shortest that
      // qualifies.
      EXPECT_EQ(has ? opus_packet_get_samples_per_frame(pkt, 48000) >= 480
                          ? opus_packet_get_samples_per_frame(pkt, 48000)
                          : 0
                    : 0,
                ZeltuRtcOpus_FecDurationEst(pkt, (size_t)n));
    }
    opus_encoder_destroy(e);
    if (c.fec)
      EXPECT_GT(with_fec, 0) << c.rate << " " << c.ms;  // libopus adds LBRR when it sees fit
    else
      EXPECT_EQ(0, with_fec) << c.rate << " " << c.ms;
  }
  // The first byte of an Opus packet holds the mode in its top bits, and a set top bit means CELT
  // only, which cannot carry FEC.
  const uint8_t celt_only = 0x80;
  EXPECT_EQ(0, ZeltuRtcOpus_PacketHasFec(&celt_only, 1));
  EXPECT_EQ(0, ZeltuRtcOpus_PacketHasFec(nullptr, 0));
  EXPECT_EQ(0, ZeltuRtcOpus_DurationEst(nullptr, nullptr, 0));
}

// Each encoder setting reaches libopus: read back through libopus's own queries.
TEST(OpusWrapper, EncoderSettingsReachLibopus) {
  ZeltuRtcOpusEncInst *enc = nullptr;
  ASSERT_EQ(0, ZeltuRtcOpus_EncoderCreate(&enc, 48000, 1, 0));
  // Reads a setting straight from the wrapped libopus encoder. The odd start value makes a query
  // that wrote nothing fail the comparison. v must be an opus_int32, because opus_encoder_ctl is
  // variadic and cannot check the pointer type.
  auto get = [&](int request) {
    opus_int32 v = -12345;
    EXPECT_EQ(OPUS_OK, opus_encoder_ctl(enc->encoder, request, &v));
    return (int)v;
  };
  // The setters share one signature, so a row can name the function to call. The playback rate
  // rows check that each bandwidth's limit is inclusive: 16000 still gives wideband, and 16001
  // moves up to super-wideband.
  struct Case {
    const char *what;
    int16_t (*set)(ZeltuRtcOpusEncInst *, int32_t);
    int32_t value;
    int get_request;
    int want;
  } cases[] = {
      {"music", ZeltuRtcOpus_SetSignalType, OPUS_SIGNAL_MUSIC, OPUS_GET_SIGNAL_REQUEST,
       OPUS_SIGNAL_MUSIC},
      {"voice", ZeltuRtcOpus_SetSignalType, OPUS_SIGNAL_VOICE, OPUS_GET_SIGNAL_REQUEST,
       OPUS_SIGNAL_VOICE},
      {"10 ms", ZeltuRtcOpus_SetFrameLength, OPUS_FRAMESIZE_10_MS,
       OPUS_GET_EXPERT_FRAME_DURATION_REQUEST, OPUS_FRAMESIZE_10_MS},
      {"15 % loss", ZeltuRtcOpus_SetPacketLossRate, 15, OPUS_GET_PACKET_LOSS_PERC_REQUEST, 15},
      {"8 kHz", ZeltuRtcOpus_SetMaxPlaybackRate, 8000, OPUS_GET_MAX_BANDWIDTH_REQUEST,
       OPUS_BANDWIDTH_NARROWBAND},
      {"12 kHz", ZeltuRtcOpus_SetMaxPlaybackRate, 12000, OPUS_GET_MAX_BANDWIDTH_REQUEST,
       OPUS_BANDWIDTH_MEDIUMBAND},
      {"16 kHz", ZeltuRtcOpus_SetMaxPlaybackRate, 16000, OPUS_GET_MAX_BANDWIDTH_REQUEST,
       OPUS_BANDWIDTH_WIDEBAND},
      {"16001 Hz", ZeltuRtcOpus_SetMaxPlaybackRate, 16001, OPUS_GET_MAX_BANDWIDTH_REQUEST,
       OPUS_BANDWIDTH_SUPERWIDEBAND},
      {"24 kHz", ZeltuRtcOpus_SetMaxPlaybackRate, 24000, OPUS_GET_MAX_BANDWIDTH_REQUEST,
       OPUS_BANDWIDTH_SUPERWIDEBAND},
      {"48 kHz", ZeltuRtcOpus_SetMaxPlaybackRate, 48000, OPUS_GET_MAX_BANDWIDTH_REQUEST,
       OPUS_BANDWIDTH_FULLBAND},
  };
  // All rows act on the same encoder and settings persist from row to row. The 10 ms frame length
  // set here is still in force at the end of the test, which relies on it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, c.set(enc, c.value));
    EXPECT_EQ(c.want, get(c.get_request));
    EXPECT_EQ(-1, c.set(nullptr, c.value));
  }
  EXPECT_EQ(0, ZeltuRtcOpus_EnableFec(enc));
  EXPECT_EQ(1, get(OPUS_GET_INBAND_FEC_REQUEST));
  EXPECT_EQ(0, ZeltuRtcOpus_DisableFec(enc));
  EXPECT_EQ(0, get(OPUS_GET_INBAND_FEC_REQUEST));
  EXPECT_EQ(-1, ZeltuRtcOpus_EnableFec(nullptr));
  EXPECT_EQ(-1, ZeltuRtcOpus_DisableFec(nullptr));
  // A value libopus refuses comes back as its error.
  EXPECT_LT(ZeltuRtcOpus_SetPacketLossRate(enc, 101), 0);
  // The frame length set above (10 ms) is what a 20 ms input is cut to.
  const auto pcm = tone(48000, 1, 20);
  uint8_t pkt[1500];
  const int n = ZeltuRtcOpus_Encode(enc, pcm.data(), 960, sizeof(pkt), pkt);
  ASSERT_GT(n, 0);
  // 960 samples went in, but the packet holds 480, or 10 ms at 48 kHz.
  EXPECT_EQ(480, opus_packet_get_nb_samples(pkt, n, 48000));
  ZeltuRtcOpus_EncoderFree(enc);
}

// Packets of a voice encoder with in-band FEC at 16 kHz, 20 ms each.
std::vector<std::vector<uint8_t>> fec_packets(int count) {
  int err = 0;
  OpusEncoder *e = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns one.
  EXPECT_EQ(OPUS_OK, err);
  opus_encoder_ctl(e, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(20));
  opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  const auto pcm = tone(16000, 1, 20 * count, 220, 9000);
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < count; i++) {
    uint8_t pkt[1500];
    const int n = opus_encode(e, pcm.data() + 320 * i, 320, pkt, sizeof(pkt));
    EXPECT_GT(n, 0);
    // EXPECT does not stop on an encoder error, so a negative n is turned into an empty packet;
    // otherwise the end pointer would lie before the start.
    out.emplace_back(pkt, pkt + (n > 0 ? n : 0));
  }
  opus_encoder_destroy(e);
  return out;
}

// A lost frame rebuilt from the next packet's FEC data: the same samples a libopus decoder
// gives for it, one frame at the decoder's own rate (320 at 16 kHz, not the 48 kHz count).
TEST(OpusWrapper, FecDecodeRebuildsTheLostFrameAsLibopusDoes) {
  const auto pkts = fec_packets(30);
  ZeltuRtcOpusDecInst *dec = nullptr;
  ASSERT_EQ(0, ZeltuRtcOpus_DecoderCreate(&dec, 16000, 1));
  int err = 0;
  // The reference decoder must receive the same sequence of calls as dec. Opus decoding depends on
  // what came before, so a single differing call would make later sample comparisons fail.
  OpusDecoder *oracle = opus_decoder_create(16000, 1, &err);
  ASSERT_EQ(OPUS_OK, err);
  std::vector<int16_t> a(5760), b(5760);
  int16_t type = -1;
  int rebuilt = 0;
  for (size_t i = 0; i + 1 < pkts.size(); i++) {
    const std::vector<uint8_t> &p = pkts[i], &next = pkts[i + 1];
    // The first six packets are decoded normally to give both decoders some history. After that,
    // any packet whose successor carries FEC counts as lost.
    if (i > 5 && ZeltuRtcOpus_PacketHasFec(next.data(), next.size()) == 1) {
      // Packet i is lost; the next one carries it.
      const int got = ZeltuRtcOpus_DecodeFec(dec, next.data(), next.size(), a.data(), 5760, &type);
      // libopus needs the exact length of the missing audio for FEC, 320 samples here. The wrapper
      // is given a capacity of 5760 and has to work out the 320 itself.
      const int want = opus_decode(oracle, next.data(), (opus_int32)next.size(), b.data(), 320, 1);
      ASSERT_EQ(320, want);
      ASSERT_EQ(want, got) << i;
      EXPECT_EQ(0, memcmp(a.data(), b.data(), 320 * sizeof(int16_t))) << i;
      EXPECT_EQ(0, type);
      rebuilt++;
      // Packet i is given to neither decoder, which keeps their states equal for the next round.
      continue;
    }
    const int got = ZeltuRtcOpus_Decode(dec, p.data(), p.size(), a.data(), 5760, &type);
    const int want = opus_decode(oracle, p.data(), (opus_int32)p.size(), b.data(), 5760, 0);
    ASSERT_EQ(want, got) << i;
    EXPECT_EQ(0, memcmp(a.data(), b.data(), (size_t)got * sizeof(int16_t))) << i;
  }
  EXPECT_GT(rebuilt, 0) << "libopus added FEC data to some packets";
  // No FEC data: nothing decoded; no room for the frame, no instance, no output: refused.
  int16_t no_fec[400];
  int err2 = 0;
  // In-band FEC is off by default in libopus, so this packet has none. The wrapper answers 0 for
  // it, which differs from the -1 for a refused call.
  OpusEncoder *plain = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err2);
  const auto pcm = tone(16000, 1, 20);
  uint8_t pkt[1500];
  const int n = opus_encode(plain, pcm.data(), 320, pkt, sizeof(pkt));
  opus_encoder_destroy(plain);
  ASSERT_GT(n, 0);
  ASSERT_EQ(0, ZeltuRtcOpus_PacketHasFec(pkt, (size_t)n));
  EXPECT_EQ(0, ZeltuRtcOpus_DecodeFec(dec, pkt, (size_t)n, no_fec, 400, &type));
  size_t with = 0;
  // Looks for a packet with FEC, since libopus does not add it to each one. With it, 319 samples
  // of room are one too few for the 320-sample frame, so the refusals below stem from the
  // arguments and not from the packet.
  while (with < pkts.size() && ZeltuRtcOpus_PacketHasFec(pkts[with].data(), pkts[with].size()) != 1)
    with++;
  ASSERT_LT(with, pkts.size());
  const std::vector<uint8_t> &f = pkts[with];
  EXPECT_EQ(-1, ZeltuRtcOpus_DecodeFec(dec, f.data(), f.size(), no_fec, 319, &type));
  EXPECT_EQ(-1, ZeltuRtcOpus_DecodeFec(nullptr, f.data(), f.size(), no_fec, 400, &type));
  EXPECT_EQ(-1, ZeltuRtcOpus_DecodeFec(dec, f.data(), f.size(), nullptr, 400, &type));
  EXPECT_EQ(0, ZeltuRtcOpus_DecodeFec(dec, nullptr, 0, no_fec, 400, &type));
  opus_decoder_destroy(oracle);
  ZeltuRtcOpus_DecoderFree(dec);
}

// After DecoderInit the decoder is a new one: the same packets give what a fresh libopus
// decoder gives, and the DTX mode a 1-byte packet set is cleared.
TEST(OpusWrapper, DecoderInitStartsAfresh) {
  const auto pkts = fec_packets(12);
  ZeltuRtcOpusDecInst *dec = nullptr;
  ASSERT_EQ(0, ZeltuRtcOpus_DecoderCreate(&dec, 16000, 1));
  std::vector<int16_t> a(5760), b(5760);
  int16_t type = -1;
  // Decoding all twelve packets moves the decoder well away from its initial state, so the
  // comparison after DecoderInit would fail if any of it were left.
  for (const auto &p : pkts)
    ASSERT_GT(ZeltuRtcOpus_Decode(dec, p.data(), p.size(), a.data(), 5760, &type), 0);
  const uint8_t dtx = 0x08;  // a 1-byte packet: comfort noise
  ASSERT_GT(ZeltuRtcOpus_Decode(dec, &dtx, 1, a.data(), 5760, &type), 0);
  EXPECT_EQ(1, dec->in_dtx_mode);
  ASSERT_EQ(0, ZeltuRtcOpus_DecoderInit(dec));
  EXPECT_EQ(0, dec->in_dtx_mode);
  int err = 0;
  OpusDecoder *fresh = opus_decoder_create(16000, 1, &err);
  ASSERT_EQ(OPUS_OK, err);
  // Replays the stream from its first packet and compares exact samples. Prediction state kept
  // from the earlier run would show up as differing values.
  for (size_t i = 0; i < 6; i++) {
    const auto &p = pkts[i];
    const int got = ZeltuRtcOpus_Decode(dec, p.data(), p.size(), a.data(), 5760, &type);
    const int want = opus_decode(fresh, p.data(), (opus_int32)p.size(), b.data(), 5760, 0);
    ASSERT_EQ(want, got) << i;
    EXPECT_EQ(0, memcmp(a.data(), b.data(), (size_t)got * sizeof(int16_t))) << i;
  }
  opus_decoder_destroy(fresh);
  EXPECT_EQ(-1, ZeltuRtcOpus_DecoderInit(nullptr));
  ZeltuRtcOpus_DecoderFree(dec);
}

TEST(G722, ConcealmentDecayAndLengths) {
  // With no history the factor is the base value 0.9.
  EXPECT_FLOAT_EQ(0.9f, g722_plc_decay_factor(nullptr, 0));
  int16_t full[64], zero[64] = {}, quiet[64], noisy[64];
  for (int i = 0; i < 64; i++) {
    full[i] = (i % 16 < 8) ? 32767 : -32768;
    quiet[i] = (int16_t)(i < 32 ? 3277 : 1000);
    noisy[i] = (int16_t)((i % 2) ? 1000 : -1000);
  }
  // A loud signal keeps 0.9, and a quieter one fades more slowly: 0.9 + 0.05 * (1 - level /
  // 32768). For quiet the level is 3277, a tenth of full scale, giving 0.945; its mean of about
  // 2138 would give 0.9467, outside the tolerance. The noisy signal flips its sign at each sample
  // and is multiplied by a further 0.95, about 0.901 in all. All zeros give 0.9, not the 0.95 the
  // formula would yield.
  EXPECT_NEAR(0.9f, g722_plc_decay_factor(full, 64), 1e-4);
  EXPECT_FLOAT_EQ(0.9f, g722_plc_decay_factor(zero, 64));
  EXPECT_NEAR(0.945f, g722_plc_decay_factor(quiet, 64), 1e-3);
  EXPECT_NEAR(0.95f * (0.9f + 0.05f * (1 - 1000.0f / 32768)), g722_plc_decay_factor(noisy, 64),
              1e-5);

  g722_encode_state_t es;
  g722_decode_state_t ds;
  ASSERT_EQ(-1, g722_encode_init(nullptr, 64000, 0));
  ASSERT_EQ(0, g722_encode_init(&es, 64000, 0));
  ASSERT_EQ(0, g722_decode_init(&ds, 64000, 0));
  // 32 and 8 are the starting quantizer step sizes of the lower and upper band.
  EXPECT_EQ(32, ds.band[0].det);
  EXPECT_EQ(8, ds.band[1].det);
  const auto pcm = tone(16000, 1, 20, 1000, 3277);
  uint8_t code[160];
  ASSERT_EQ(160, g722_encode(&es, code, pcm.data(), 320));
  int16_t out[320];
  ASSERT_EQ(320, g722_decode(&ds, out, code, 160, false));
  // The decoder keeps the last 64 of the 320 samples, index 256 onward, as the history from which
  // the fade factor is computed.
  EXPECT_EQ(64, ds.audio_buffer_size);
  EXPECT_EQ(0, memcmp(ds.audio_buffer, out + 256, 64 * sizeof(int16_t)));
  // A lost-frame call with no bytes only fades the state.
  const int nb = ds.band[0].nb, s0 = ds.band[0].s;
  // The factor is taken before the lost-frame call, because that call empties the buffer it is
  // computed from.
  const float f = g722_plc_decay_factor(ds.audio_buffer, 64);
  EXPECT_EQ(0, g722_decode(&ds, out, code, 0, true));
  // The scaled values are cut toward zero by the cast, so the test repeats the same float
  // arithmetic to match exactly. The step size goes back to its starting value of 32 and is not
  // scaled.
  EXPECT_EQ((int)((float)nb * f), ds.band[0].nb);
  EXPECT_EQ((int)((float)s0 * f), ds.band[0].s);
  EXPECT_EQ(32, ds.band[0].det);
  EXPECT_EQ(0, ds.audio_buffer_size);
}

}  // namespace

namespace {

// Every Opus option the join accepts can be encoded; of the durations allowed for every codec
// (20 .. 100 ms), the ones refused for Opus could not be.
TEST(AcmCodec, EveryAcceptedOpusDurationEncodes) {
  for (int rate : {16000, 48000})
    for (int ch : {1, 2})
      for (int ms = 10; ms <= 120; ms += 10) {
        // A new encoder is made for each of the 48 combinations, so no setting or state from one
        // duration affects the next.
        audio_codec_option_t o{AUDIO_CODEC_TYPE_OPUS, rate, ch, ms};
        const bool accepted = audio_codec_option_check(&o);
        acm_encoder_t *enc = acm_encoder_create(AUDIO_CODEC_TYPE_OPUS, rate, ch);
        ASSERT_NE(nullptr, enc);
        const auto pcm = tone(rate, ch, ms);
        std::vector<uint8_t> out(pcm.size());
        int n = (int)out.size();
        const int r = acm_encode(enc, pcm.data(), (uint32_t)(pcm.size() * 2), out.data(), &n);
        // Accepted durations must encode. Between 20 and 100 ms the reverse is checked too, so a
        // refused one such as 30 ms, which is not an Opus frame length, must give no packet.
        // Outside that range a refused duration may still encode, 10 ms for instance, so nothing
        // is claimed about it.
        if (accepted || (ms >= 20 && ms <= 100)) {
          EXPECT_EQ(accepted, r > 0) << rate << " Hz " << ch << " ch " << ms << " ms";
        }
        acm_encoder_destroy(enc);
      }
}

}  // namespace
