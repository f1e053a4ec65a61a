// G.722 and G.711 frame encode/decode: the SDK's codecs (under renamed symbols) against
// spandsp on the same 20 ms frames in the same loop. "throughput_ratio" is spandsp's time
// over the SDK's: above 1 the SDK is faster.
#include <benchmark/benchmark.h>
#include <math.h>

#include <chrono>
#include <vector>

extern "C" {
#include <spandsp.h>
}

#include "tests/oracle/shim/sdk_codec_shim.h"

namespace {

using clk = std::chrono::steady_clock;
double ns_since(clk::time_point t0) {
  return std::chrono::duration<double, std::nano>(clk::now() - t0).count();
}

// Builds n samples from fixed sines, so both libraries and repeated runs get the same input: a
// tone that swells and fades with a much slower sine, plus a weaker, faster one. The peaks add up
// to at most 9000 + 3000 = 12000, so the cast to int16_t cannot overflow.
std::vector<int16_t> speechlike(int n) {
  std::vector<int16_t> v((size_t)n);
  for (int i = 0; i < n; i++)
    v[(size_t)i] = (int16_t)(9000 * sin(i * 0.031) * sin(i * 0.0007) + 3000 * sin(i * 0.29));
  return v;
}

constexpr int kFrames = 50;  // one second per iteration

// Times one second of G.722 per iteration, encoding first and then decoding. A 20 ms frame is 320
// samples at 16 kHz and 64000 bit/s * 0.02 s / 8 = 160 bytes, hence the strides below. The codec
// states are made once and carry over between frames and iterations, so their set-up stays out of
// the timings.
void BM_G722(benchmark::State &state) {
  const auto pcm = speechlike(320 * kFrames);
  std::vector<uint8_t> code(160 * kFrames);
  std::vector<int16_t> out(320);
  g722_encode_state_t *re = g722_encode_init(nullptr, 64000, 0);
  g722_decode_state_t *rd = g722_decode_init(nullptr, 64000, 0);
  sdk_g722_enc *se = sdk_g722_enc_new();
  sdk_g722_dec *sd = sdk_g722_dec_new();
  std::vector<uint8_t> code2(code.size());
  double t_se = 0, t_re = 0, t_sd = 0, t_rd = 0;
  // Which side runs first alternates, so neither always pays for the other's cache traffic.
  bool sdk_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; side++) {
      // With sdk_first true, side 0 is the SDK and side 1 is spandsp; with it false, the
      // comparison swaps them. Either way each library runs once per iteration.
      const bool sdk = (side == 0) == sdk_first;
      auto t0 = clk::now();
      for (int f = 0; f < kFrames; f++) {
        if (sdk)
          sdk_g722_encode_frame(se, code.data() + 160 * f, pcm.data() + 320 * f, 320);
        else
          g722_encode(re, code2.data() + 160 * f, pcm.data() + 320 * f, 320);
      }
      benchmark::DoNotOptimize(code.data());
      benchmark::DoNotOptimize(code2.data());
      (sdk ? t_se : t_re) += ns_since(t0);
    }
    // Both decoders read code, which the SDK's encoder filled above, so they work on identical
    // input; spandsp's own bytes in code2 are not decoded. This loop has to follow the encode
    // loop, which finishes both sides first.
    for (int side = 0; side < 2; side++) {
      const bool sdk = (side == 0) == sdk_first;
      auto t0 = clk::now();
      for (int f = 0; f < kFrames; f++) {
        if (sdk)
          sdk_g722_decode_frame(sd, out.data(), code.data() + 160 * f, 160, 0);
        else
          g722_decode(rd, out.data(), code.data() + 160 * f, 160);
      }
      benchmark::DoNotOptimize(out.data());
      (sdk ? t_sd : t_rd) += ns_since(t0);
    }
    sdk_first = !sdk_first;
  }
  const double frames = (double)state.iterations() * kFrames;
  state.counters["enc_sdk_ns_per_frame"] = t_se / frames;
  state.counters["enc_spandsp_ns_per_frame"] = t_re / frames;
  state.counters["enc_throughput_ratio"] = t_re / t_se;
  state.counters["dec_sdk_ns_per_frame"] = t_sd / frames;
  state.counters["dec_spandsp_ns_per_frame"] = t_rd / frames;
  state.counters["dec_throughput_ratio"] = t_rd / t_sd;
  g722_encode_free(re);
  g722_decode_free(rd);
  sdk_g722_enc_free(se);
  sdk_g722_dec_free(sd);
}
BENCHMARK(BM_G722);

// G.711 frames are 160 samples at 8 kHz, one byte per sample. A nonzero range(0) selects A-law and
// 0 selects mu-law. The order is fixed here: the SDK goes before spandsp for encoding and again
// for decoding.
void BM_G711(benchmark::State &state) {
  const int alaw = (int)state.range(0);
  const auto pcm = speechlike(160 * kFrames);
  std::vector<uint8_t> code(160 * kFrames);
  std::vector<int16_t> out(160);
  g711_state_t *ref = g711_init(nullptr, alaw ? G711_ALAW : G711_ULAW);
  double t_se = 0, t_re = 0, t_sd = 0, t_rd = 0;
  for (auto _ : state) {
    auto t0 = clk::now();
    for (int f = 0; f < kFrames; f++)
      sdk_g711_encode_frame(alaw, pcm.data() + 160 * f, 160, code.data() + 160 * f);
    benchmark::DoNotOptimize(code.data());
    t_se += ns_since(t0);
    t0 = clk::now();
    // This writes over the SDK's bytes in the same buffer, so both decoders below read what
    // spandsp encoded.
    for (int f = 0; f < kFrames; f++)
      g711_encode(ref, code.data() + 160 * f, pcm.data() + 160 * f, 160);
    benchmark::DoNotOptimize(code.data());
    t_re += ns_since(t0);
    t0 = clk::now();
    for (int f = 0; f < kFrames; f++)
      sdk_g711_decode_frame(alaw, code.data() + 160 * f, 160, out.data());
    benchmark::DoNotOptimize(out.data());
    t_sd += ns_since(t0);
    t0 = clk::now();
    for (int f = 0; f < kFrames; f++) g711_decode(ref, out.data(), code.data() + 160 * f, 160);
    benchmark::DoNotOptimize(out.data());
    t_rd += ns_since(t0);
  }
  const double frames = (double)state.iterations() * kFrames;
  state.counters["enc_sdk_ns_per_frame"] = t_se / frames;
  state.counters["enc_spandsp_ns_per_frame"] = t_re / frames;
  state.counters["enc_throughput_ratio"] = t_re / t_se;
  state.counters["dec_sdk_ns_per_frame"] = t_sd / frames;
  state.counters["dec_spandsp_ns_per_frame"] = t_rd / frames;
  state.counters["dec_throughput_ratio"] = t_rd / t_sd;
  g711_free(ref);
}
BENCHMARK(BM_G711)->Arg(1)->Arg(0)->ArgName("alaw");

}  // namespace
