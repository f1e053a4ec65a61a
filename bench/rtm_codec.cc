// A peer message's compression and inflation (deflate at the fastest level, then inflate): the
// manager's reused stream pair against the one-shot calls (the baseline, zlib's set-up and
// release every time), in turns on the same bytes. Prints microseconds per message of each and
// their ratio; the ratio compares the fastest batch of each, which other load cannot inflate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "minizip/zip.h"

namespace {

constexpr int k_batch = 8;
constexpr int32_t k_cap = 32768;
using clock_type = std::chrono::steady_clock;

void compress_inflate(benchmark::State &st) {
  const size_t size = (size_t)st.range(0);
  std::vector<unsigned char> body(size), z(k_cap), out(k_cap);
  // The round-trip benchmark's bodies: compressible, as most application messages are.
  for (size_t i = 0; i < size; i++) body[i] = (unsigned char)(i * 7 / 16);
  zip_streams_t *zs = zip_streams_create();
  double streams = 0, oneshot = 0, best_streams = 1e18, best_oneshot = 1e18;
  bool ok = zs != nullptr;
  for (auto _ : st) {
    auto t0 = clock_type::now();
    for (int i = 0; i < k_batch; i++) {
      const int32_t n = zip_streams_compress(zs, body.data(), (int32_t)size, z.data(), k_cap);
      ok = ok && zip_streams_uncompress(zs, z.data(), n, out.data(), k_cap) == (int32_t)size;
    }
    auto t1 = clock_type::now();
    for (int i = 0; i < k_batch; i++) {
      const int32_t n = compress_to_buffer(body.data(), (int32_t)size, z.data(), k_cap);
      ok = ok && uncompress_to_buffer(z.data(), n, out.data(), k_cap) == (int32_t)size;
    }
    auto t2 = clock_type::now();
    benchmark::DoNotOptimize(out.data());
    const double a = std::chrono::duration<double, std::micro>(t1 - t0).count();
    const double b = std::chrono::duration<double, std::micro>(t2 - t1).count();
    streams += a;
    oneshot += b;
    best_streams = std::min(best_streams, a);
    best_oneshot = std::min(best_oneshot, b);
  }
  if (!ok) st.SkipWithError("a message did not come back whole");
  const double n = (double)st.iterations() * k_batch;
  st.counters["streams_us"] = streams / n;
  st.counters["oneshot_us"] = oneshot / n;
  st.counters["ratio"] = best_streams / best_oneshot;
  zip_streams_destroy(zs);
}

BENCHMARK(compress_inflate)->Arg(129)->Arg(1024)->Arg(8192)->Arg(31744);

}  // namespace
