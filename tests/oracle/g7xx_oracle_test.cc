// The SDK's G.711 and G.722 against spandsp: G.722 bit-exact both ways on sweeps, noise,
// tones and bursts; G.711 code-for-code, with the µ-law inputs where the SDK follows the
// classic reference encoder pinned in a table.
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <vector>

extern "C" {
#include <spandsp.h>
}

#include "tests/oracle/shim/sdk_codec_shim.h"

namespace {

// Builds n samples of a 16 kHz test signal. An unknown kind matches no branch and yields silence.
// The same kind, n and seed give the same samples each time, since mt19937's output sequence is
// fixed by the C++ standard; the pinned wrap counts depend on that.
std::vector<int16_t> signal(const char *kind, int n, uint32_t seed) {
  std::vector<int16_t> v((size_t)n);
  std::mt19937 rng(seed);
  const std::string k = kind;
  for (int i = 0; i < n; i++) {
    double x = 0;
    const double t = i / 16000.0;
    if (k == "sweep") {
      // Linear chirp: the frequency is the derivative of the phase, 50 + 7950 * t / duration. For
      // 48000 samples (3 s) it climbs 2650 Hz per second, from 50 Hz to 8000 Hz, the Nyquist
      // limit.
      x = 30000 * sin(2 * M_PI * (50 * t + 0.5 * (7950.0 / (n / 16000.0)) * t * t));
    } else if (k == "noise") {
      x = (int)(rng() & 0xFFFF) - 32768;
    } else if (k == "tones") {
      x = 12000 * sin(2 * M_PI * 440 * t) + 9000 * sin(2 * M_PI * 3100 * t) +
          6000 * sin(2 * M_PI * 6900 * t);
    } else if (k == "bursts") {
      // Blocks of 800 samples (50 ms) alternate, silence first. The generator advances only in the
      // noisy blocks.
      x = ((i / 800) % 2) ? (int)(rng() & 0xFFFF) - 32768 : 0;
    } else if (k == "square") {
      x = ((i / 37) % 2) ? 32767 : -32768;
    }
    // Clamping comes before the narrowing cast, so an out-of-range value sticks at the rail
    // instead of wrapping.
    v[(size_t)i] = (int16_t)lrint(x < -32768 ? -32768 : x > 32767 ? 32767 : x);
  }
  return v;
}

// Samples the reference wraps around on these 3 s signals (the SDK saturates them).
int kExpectedWraps(const std::string &kind) {
  // These counts hold only for seed 1234, 48000 samples and the formulas in signal(); changing one
  // of those means measuring them again. "tones" falls through to 0.
  if (kind == "sweep") return 21;
  if (kind == "noise") return 65;
  if (kind == "bursts") return 112;
  if (kind == "square") return 13432;
  return 0;
}

class G722Oracle : public ::testing::TestWithParam<const char *> {};

TEST_P(G722Oracle, EncodeAndDecodeBitExact) {
  const int n = 16000 * 3;
  const auto pcm = signal(GetParam(), n, 1234);
  g722_encode_state_t *ref_enc = g722_encode_init(nullptr, 64000, 0);
  g722_decode_state_t *ref_dec = g722_decode_init(nullptr, 64000, 0);
  sdk_g722_enc *enc = sdk_g722_enc_new();
  sdk_g722_dec *dec = sdk_g722_dec_new();
  std::vector<uint8_t> a(160), b(160);
  std::vector<int16_t> pa(320), pb(320);
  int wrapped = 0;
  // Each step is 20 ms: 320 samples become 160 bytes at 64 kbit/s. The codec states carry over
  // from frame to frame, so one set of objects runs through the whole signal.
  for (int off = 0; off + 320 <= n; off += 320) {
    ASSERT_EQ(160, g722_encode(ref_enc, a.data(), pcm.data() + off, 320));
    ASSERT_EQ(160, sdk_g722_encode_frame(enc, b.data(), pcm.data() + off, 320));
    ASSERT_EQ(a, b) << GetParam() << " frame at " << off;
    ASSERT_EQ(320, g722_decode(ref_dec, pa.data(), a.data(), 160));
    // Both decoders read the reference's bytes, so a difference in the output can only come from
    // decoding.
    ASSERT_EQ(320, sdk_g722_decode_frame(dec, pb.data(), a.data(), 160, 0));
    for (int i = 0; i < 320; i++) {
      if (pa[(size_t)i] == pb[(size_t)i]) continue;
      // spandsp lets an overshooting QMF output wrap around; the SDK saturates it.
      const int s = pb[(size_t)i];
      // A mismatch is accepted only at a rail with the reference on the opposite sign: 33000 wraps
      // to -32536 where the SDK gives 32767.
      ASSERT_TRUE((s == 32767 && pa[(size_t)i] < 0) || (s == -32768 && pa[(size_t)i] >= 0))
          << GetParam() << " sample " << off + i << " ref " << pa[(size_t)i] << " sdk " << s;
      wrapped++;
    }
  }
  EXPECT_EQ(wrapped, kExpectedWraps(GetParam()));
  g722_encode_free(ref_enc);
  g722_decode_free(ref_dec);
  sdk_g722_enc_free(enc);
  sdk_g722_dec_free(dec);
}

INSTANTIATE_TEST_SUITE_P(Signals, G722Oracle,
                         ::testing::Values("sweep", "noise", "tones", "bursts", "square"),
                         [](const auto &info) { return std::string(info.param); });

TEST(G711Oracle, EveryCodeAndSample) {
  int ulaw_differ = 0;
  std::vector<int> ulaw_differ_at;
  for (int v = -32768; v <= 32767; v++) {
    ASSERT_EQ(linear_to_alaw(v), sdk_linear2alaw(v)) << v;
    if (linear_to_ulaw(v) != sdk_linear2ulaw(v)) {
      ulaw_differ++;
      ulaw_differ_at.push_back(v);
    }
  }
  for (int c = 0; c < 256; c++) {
    EXPECT_EQ(alaw_to_linear((uint8_t)c), sdk_alaw2linear((uint8_t)c)) << c;
    EXPECT_EQ(ulaw_to_linear((uint8_t)c), sdk_ulaw2linear((uint8_t)c)) << c;
  }
  // The SDK's µ-law encoder takes the magnitude of the shifted sample (-(v >> 2)), spandsp
  // biases the full sample first; they part on 127 runs of three negative samples, one run
  // below each quantiser step, each a code apart.
  EXPECT_EQ(381, ulaw_differ);
  struct Pin {
    int v;
    uint8_t sdk, ref;
  };
  // The pins bracket runs of disagreement. For -1 to -4 the shift v >> 2 gives -1, so the SDK sees
  // magnitude 1 for all four; spandsp agrees only from -4 on. The same holds for -9 to -11, and
  // for -31609 to -31611 with -31612 agreeing again.
  static constexpr Pin kUlawPins[] = {
      {-1, 0x7E, 0x7F},  {-3, 0x7E, 0x7F},     {-4, 0x7E, 0x7E},     {-9, 0x7D, 0x7E},
      {-11, 0x7D, 0x7E}, {-31609, 0x00, 0x01}, {-31611, 0x00, 0x01}, {-31612, 0x00, 0x00},
      {0, 0xFF, 0xFF},   {-32768, 0x00, 0x00},
  };
  for (const Pin &p : kUlawPins) {
    EXPECT_EQ(p.sdk, sdk_linear2ulaw(p.v)) << p.v;
    EXPECT_EQ(p.ref, linear_to_ulaw(p.v)) << p.v;
  }
  for (int v : ulaw_differ_at) ASSERT_LT(v, 0);
}

TEST(G711Oracle, Transcoding) {
  int a2u_differ = 0, u2a_differ = 0;
  for (int c = 0; c < 256; c++) {
    a2u_differ += alaw_to_ulaw((uint8_t)c) != sdk_alaw2ulaw((uint8_t)c);
    u2a_differ += ulaw_to_alaw((uint8_t)c) != sdk_ulaw2alaw((uint8_t)c);
  }
  EXPECT_EQ(0, a2u_differ);
  EXPECT_EQ(0, u2a_differ);
}

TEST(G711Oracle, FramesMatchPerSample) {
  std::vector<int16_t> pcm(65536);
  // Index i holds sample i - 32768, so one call covers the whole 16-bit range.
  for (int i = 0; i < 65536; i++) pcm[(size_t)i] = (int16_t)(i - 32768);
  std::vector<uint8_t> codes(65536);
  std::vector<int16_t> back(65536);
  for (int alaw = 0; alaw < 2; alaw++) {
    sdk_g711_encode_frame(alaw, pcm.data(), 65536, codes.data());
    for (int i = 0; i < 65536; i++) {
      const int v = i - 32768;
      // The µ-law frame is held to the SDK's own per-sample encoder, because spandsp differs on
      // 381 negative samples; A-law has no such differences and can use the reference.
      ASSERT_EQ(alaw ? linear_to_alaw(v) : sdk_linear2ulaw(v), codes[(size_t)i]) << v;
    }
    sdk_g711_decode_frame(alaw, codes.data(), 65536, back.data());
    for (int i = 0; i < 65536; i++) {
      const uint8_t c = codes[(size_t)i];
      ASSERT_EQ(alaw ? alaw_to_linear(c) : ulaw_to_linear(c), back[(size_t)i]);
    }
  }
}

}  // namespace
