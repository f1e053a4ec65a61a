// Reed-Solomon FEC of one frame: encoding (10+2) and (20+4) groups of 1200-byte rows and
// decoding the worst loss each group allows plus the largest group (127+127, every media row
// lost), against ISA-L and libfec in the same loop. Counters: MB/s of media bytes and our
// throughput over each baseline's.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <stdio.h>
#include <string.h>

extern "C" {
#include <fec.h>
}

#include <chrono>
#include <random>
#include <vector>

#include "rsfec_codec.h"

namespace {

constexpr size_t kLen = 1200;
using Clock = std::chrono::steady_clock;

struct Group {
  uint32_t k, m;
  std::vector<std::vector<uint8_t>> rows;  // k media then m FEC, kLen each
  std::vector<const uint8_t *> data;
  std::vector<uint8_t *> parity;
  RsfecCodec *codec = new RsfecCodec;
  std::vector<uint8_t> isal_matrix, isal_tbls;
  void *rs = nullptr;
  std::vector<uint8_t> sym, par;

  Group(uint32_t k_, uint32_t m_) : k(k_), m(m_), rows(k_ + m_, std::vector<uint8_t>(kLen)) {
    std::mt19937 rng(k * 31 + m);
    for (uint32_t j = 0; j < k; j++)
      for (uint8_t &b : rows[j]) b = (uint8_t)rng();
    for (uint32_t j = 0; j < k; j++) data.push_back(rows[j].data());
    for (uint32_t i = 0; i < m; i++) parity.push_back(rows[k + i].data());
    InitRsfecCodec(codec);
    isal_matrix.resize((k + m) * k);
    gf_gen_cauchy1_matrix(isal_matrix.data(), (int)(k + m), (int)k);
    isal_tbls.resize(32 * k * m);
    ec_init_tables((int)k, (int)m, isal_matrix.data() + k * k, isal_tbls.data());
    rs = init_rs_char(8, 0x11D, 1, 1, (int)m, (int)(255 - k - m));
    sym.resize(k);
    par.resize(m);
  }
  ~Group() {
    delete codec;
    free_rs_char(rs);
  }
  void ours_encode() { rsfec_encode(codec, k, m, data.data(), parity.data(), kLen); }
  void isal_encode() {
    ec_encode_data((int)kLen, (int)k, (int)m, isal_tbls.data(), const_cast<uint8_t **>(data.data()),
                   parity.data());
  }
  void libfec_encode() {
    for (size_t b = 0; b < kLen; b++) {
      for (uint32_t j = 0; j < k; j++) sym[j] = data[j][b];
      encode_rs_char(rs, sym.data(), par.data());
      for (uint32_t i = 0; i < m; i++) parity[i][b] = par[i];
    }
  }
};

double ns(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

void report(benchmark::State &st, uint32_t k, double ours, double isal, double fec) {
  double bytes = (double)k * kLen * (double)st.iterations();
  st.counters["ours_MBps"] = bytes / ours * 1e3;
  st.counters["isal_MBps"] = bytes / isal * 1e3;
  st.counters["libfec_MBps"] = bytes / fec * 1e3;
  st.counters["x_isal"] = isal / ours;
  st.counters["x_libfec"] = fec / ours;
}

void BM_Encode(benchmark::State &st) {
  Group g((uint32_t)st.range(0), (uint32_t)st.range(1));
  double ours = 0, isal = 0, fec = 0;
  // Ours and ISA-L swap places every iteration: whichever runs right after libfec's pass
  // meets a colder cache.
  bool ours_first = true;
  for (auto _ : st) {
    auto t0 = Clock::now();
    ours_first ? g.ours_encode() : g.isal_encode();
    auto t1 = Clock::now();
    ours_first ? g.isal_encode() : g.ours_encode();
    auto t2 = Clock::now();
    g.libfec_encode();
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(g.parity[0][0]);
    (ours_first ? ours : isal) += ns(t0, t1);
    (ours_first ? isal : ours) += ns(t1, t2);
    fec += ns(t2, t3);
    ours_first = !ours_first;
  }
  report(st, g.k, ours, isal, fec);
}

// The first `lost` media rows are gone; rebuilt from the rows behind them.
void BM_Decode(benchmark::State &st) {
  const uint32_t k = (uint32_t)st.range(0), m = (uint32_t)st.range(1), lost = m < k ? m : k;
  Group g(k, m);
  g.ours_encode();
  std::vector<RsfecDecoderPacket> in;
  for (uint32_t pos = lost; pos < k + m && in.size() < k; pos++)
    in.push_back({g.rows[pos].data(), (uint32_t)kLen, pos});
  auto *rows = new uint8_t[RSFEC_MAX_PACKETS][RSFEC_ROW_LEN];
  std::vector<RsfecDecoderPacket> out(k);
  // ISA-L: its own Cauchy code, survivor matrix inverted every frame as ours is.
  g.isal_encode();
  std::vector<uint8_t> sub(k * k), inv(k * k), dec_tbls(32 * k * lost), dec_rows(lost * k);
  std::vector<uint8_t *> src;
  for (uint32_t pos = lost; pos < k + lost; pos++) src.push_back(g.rows[pos].data());
  std::vector<std::vector<uint8_t>> rebuilt(lost, std::vector<uint8_t>(kLen));
  std::vector<uint8_t *> dst;
  for (auto &r : rebuilt) dst.push_back(r.data());
  // libfec: per byte column with erasure positions (its data index runs high power first).
  std::vector<int> eras;
  for (uint32_t j = 0; j < lost; j++) eras.push_back((int)(k - 1 - j));
  std::vector<uint8_t> cw(k + m);
  std::vector<int> e(lost);
  double ours = 0, isal = 0, fec = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    int r = rsfec_decode(g.codec, rows, in.data(), (uint32_t)in.size(), k + m, m, true, kLen,
                         out.data());
    benchmark::DoNotOptimize(r);
    auto t1 = Clock::now();
    for (uint32_t i = 0; i < k; i++) memcpy(&sub[i * k], &g.isal_matrix[(lost + i) * k], k);
    gf_invert_matrix(sub.data(), inv.data(), (int)k);
    for (uint32_t i = 0; i < lost; i++) memcpy(&dec_rows[i * k], &inv[i * k], k);
    ec_init_tables((int)k, (int)lost, dec_rows.data(), dec_tbls.data());
    ec_encode_data((int)kLen, (int)k, (int)lost, dec_tbls.data(), src.data(), dst.data());
    auto t2 = Clock::now();
    for (size_t b = 0; b < kLen; b++) {
      for (uint32_t j = 0; j < k; j++) cw[j] = j < k - lost ? g.rows[k - 1 - j][b] : 0;
      for (uint32_t i = 0; i < m; i++) cw[k + i] = g.rows[k + m - 1 - i][b];
      memcpy(e.data(), eras.data(), lost * sizeof(int));
      decode_rs_char(g.rs, cw.data(), e.data(), (int)lost);
    }
    auto t3 = Clock::now();
    ours += ns(t0, t1), isal += ns(t1, t2), fec += ns(t2, t3);
  }
  report(st, k, ours, isal, fec);
  delete[] rows;
}

}  // namespace

BENCHMARK(BM_Encode)->Args({10, 2})->Args({20, 4})->Args({127, 127});
BENCHMARK(BM_Decode)->Args({10, 2})->Args({20, 4})->Args({127, 127});
