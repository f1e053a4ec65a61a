// Packetizing H.264 frames of 2 KB to 800 KB into RTP packets (NAL search, STAP-A/FU-A, headers)
// and depacketizing them back, each against a plain memcpy of the frame's bytes in the same
// loop (first as it comes, then again with both buffers in cache, then each frame of a timed
// step to a destination of its own, as the packetizer writes each frame to blocks of its own).
// Counters: MB/s and the memcpy time over ours (1.0 = as fast as memcpy, 0.5 = twice its time).
//
// The floor is what any packetizer of these byte-exact packets must do, with no bookkeeping:
// the start-code search over the frame, a unit at a time, and a memcpy of every piece to the
// offset it takes in its packet block (the pieces and offsets taken from a packetized frame
// beforehand). It runs in the same loop, with our search and with a plain memchr one, with
// memcpy and with the packetizer's own copy loop; the packetizer and the floors take turns.
// A last floor adds what the packet interface asks of any packetizer: a pool block taken for
// each packet and its header bytes written, in the time (the fixed cost a frame carries).
//
// Both sides start warm alike: the frame is read once, untimed, right before the memcpy and
// right before the packetizer or floor. The packets' return (each block freed, and the
// packetizer's packet array) is timed too, on its own and added to the packetizer's and the
// last floor's time; the *_time_over_* counters are time ratios (2.0 = twice the time).
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "h264_parser.h"
#include "kosu_mm.h"
#include "kosu_pkt_pool.h"
#include "rtp_packet.h"
#include "rtp_piece_copy.h"
#include "video_codec.h"
#include "rtc_priv_cfg.h"

namespace {

using Clock = std::chrono::steady_clock;

// A frame as an encoder writes one: a key frame (from 100 KB) is parameter sets, an SEI and
// four slices, a smaller one a single delta slice. Slice bytes hold zeros at about the rate
// of coded data, with emulation prevention as the encoder applies it (an 03 after two zeros
// that a byte of 0-3 would follow), so the start-code search meets the zeros it meets in use.
std::vector<uint8_t> make_frame(size_t size) {
  std::vector<uint8_t> f;
  f.reserve(size + 64);
  std::mt19937 rng((uint32_t)size);
  auto unit = [&](uint8_t hdr, size_t n) {
    for (uint8_t b : {0, 0, 0, 1}) f.push_back(b);
    f.push_back(hdr);
    const size_t end = f.size() + n - 1;
    int zeros = 0;
    while (f.size() < end) {
      uint8_t b = rng() % 16 == 0 ? 0 : (uint8_t)(rng() % 255 + 1);
      if (zeros >= 2 && b <= 3) {
        f.push_back(3);
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      f.push_back(b);
    }
    if (f.back() == 0) f.back() = 0x80;  // a unit ends in its stop bit
  };
  if (size >= 100 * 1024) {
    unit(0x67, 20);
    unit(0x68, 6);
    unit(0x06, 600);
    const size_t slice = (size - f.size()) / 4 - 5;
    for (int s = 0; s < 4; s++) unit(0x65, slice);
  } else {
    unit(0x41, size - 5);
  }
  return f;
}

double ns(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

// A run of frame bytes in a packet: from frame + src, n bytes, to block pkt at dst.
struct Piece {
  size_t src, n;
  uint32_t pkt, dst;
};

// The frame's runs in packets made from it, in frame order.
std::vector<Piece> pieces_of(const std::vector<uint8_t> &f, const kosu_dynamic_bytes_t *p,
                             uint32_t n) {
  std::vector<Piece> out;
  size_t at = 0;
  auto run = [&](uint32_t k, const uint8_t *b, size_t dst, size_t len) {
    const void *hit = memmem(f.data() + at, f.size() - at, b + dst, len);
    if (!hit) abort();
    at = (size_t)(static_cast<const uint8_t *>(hit) - f.data());
    out.push_back({at, len, k, (uint32_t)dst});
    at += len;
  };
  for (uint32_t k = 0; k < n; k++) {
    const auto *b = static_cast<const uint8_t *>(p[k].values);
    const size_t h = (size_t)rtp_header_length(b, p[k].count), end = p[k].count;
    const uint8_t type = b[h] & 0x1f;
    if (type == 28) {
      run(k, b, h + 2, end - h - 2);
    } else if (type == 24) {
      for (size_t q = h + 1; q < end;) {
        const size_t len = (size_t)b[q] << 8 | b[q + 1];
        run(k, b, q + 2, len);
        q += 2 + len;
      }
    } else {
      run(k, b, h, end - h);
    }
  }
  return out;
}

// Start codes with memchr: a 01 behind two zeros.
size_t find_memchr(const uint8_t *b, size_t from, size_t end) {
  for (size_t i = from; i < end;) {
    const void *q = memchr(b + i, 1, end - i);
    if (!q) return end;
    i = (size_t)(static_cast<const uint8_t *>(q) - b);
    if (b[i - 1] == 0 && b[i - 2] == 0) return i;
    i++;
  }
  return end;
}

void copy_lib(uint8_t *d, const uint8_t *s, size_t n) { memcpy(d, s, n); }

#if defined(__x86_64__)
__attribute__((target("avx2"))) void copy_avx2(uint8_t *d, const uint8_t *s, size_t n) {
  rtp_piece_copy_avx2(d, s, n);
}
#else
void copy_avx2(uint8_t *d, const uint8_t *s, size_t n) { memcpy(d, s, n); }
#endif

// Search a unit, then copy its pieces last first (the unit's end is what is still in cache).
template <size_t (*Find)(const uint8_t *, size_t, size_t),
          void (*Copy)(uint8_t *, const uint8_t *, size_t)>
void floor_run(const std::vector<uint8_t> &f, const std::vector<Piece> &pieces,
               uint8_t *const *blocks) {
  const uint8_t *b = f.data();
  const size_t end = f.size() - 1;
  size_t e = 0, q = Find(b, 2, end);
  while (e < pieces.size()) {
    q = q < end ? Find(b, q + 1, end) : end;
    size_t stop = e;
    while (stop < pieces.size() && pieces[stop].src < q) stop++;
    for (size_t k = stop; k-- > e;)
      Copy(blocks[pieces[k].pkt] + pieces[k].dst, b + pieces[k].src, pieces[k].n);
    e = stop;
  }
}

// The packets' bytes other than the pieces: the RTP header and a fragment's two unit header
// bytes (fixed-size copies, as a packetizer writes them), aggregation headers and lengths.
void packet_bytes(const std::vector<Piece> &pieces, const std::vector<std::vector<uint8_t>> &ref,
                  uint8_t *const *blocks) {
  for (size_t k = 0; k < pieces.size(); k++) {
    const Piece &c = pieces[k];
    const size_t from = k && pieces[k - 1].pkt == c.pkt ? c.dst - 2 : 0;
    uint8_t *to = blocks[c.pkt] + from;
    const uint8_t *b = ref[c.pkt].data() + from;
    if (c.dst - from == RTP_HEADER_LEN + 2)
      memcpy(to, b, RTP_HEADER_LEN + 2);
    else if (c.dst - from == 2)
      memcpy(to, b, 2);
    else
      memcpy(to, b, c.dst - from);
  }
}

constexpr int kTurns = 5;

// One untimed read of the frame, so that whichever side runs next finds it in cache.
void warm(const std::vector<uint8_t> &f) {
  uint64_t acc = 0, w;
  for (size_t i = 0; i + 8 <= f.size(); i += 64) {
    memcpy(&w, f.data() + i, 8);
    acc += w;
  }
  benchmark::DoNotOptimize(acc);
}

void BM_H264Frame(benchmark::State &st) {
  rtc_global_priv_cfg_set_default_if_needed();
  std::vector<uint8_t> frame = make_frame((size_t)st.range(0)), back(frame.size() + 64 * 1024);
  std::vector<uint8_t> copy(frame.size() + 4096);
  auto *tmpl = static_cast<RtpPacket_t *>(kosu_calloc(1, 1504));
  SetPayloadOffset(tmpl, 0);
  rtp_sender_status_t s;
  rtp_sender_status_init(&s, RTC_PACKET_TYPE_VIDEO);
  rtc_video_snd_frm_info_t info{};
  info.codec = VIDEO_TYPE_H264;
  info.fps = 30;
  uint32_t np = 0;
  kosu_dynamic_bytes_t *first = payload_h264_packetizer(frame.data(), frame.size(), tmpl, &np);
  rtp_sender_set_header(&s, first, np, tmpl, &info);
  const std::vector<Piece> pieces = pieces_of(frame, first, np);
  std::vector<std::vector<uint8_t>> ref(np);
  for (uint32_t i = 0; i < np; i++) {
    const auto *b = static_cast<const uint8_t *>(first[i].values);
    ref[i].assign(b, b + first[i].count);
    kosu_free(first[i].values);
  }
  kosu_free(first);
  // Small frames run several to a timed step, so that reading the clock stays a small share.
  const size_t reps = std::max<size_t>(1, (64 * 1024) / frame.size());
  // As many bytes as the step's frames, each frame's copy on lines of its own.
  const size_t stride = (frame.size() + 63) & ~(size_t)63;
  std::vector<uint8_t> spread(stride * reps + 64);
  std::vector<uint8_t *> blocks(np * reps);
  std::vector<kosu_dynamic_bytes_t> made(np * reps);
  std::vector<kosu_dynamic_bytes_t *> packets(reps);
  std::vector<uint32_t> counts(reps);
#if defined(__x86_64__)
  const bool avx2 = __builtin_cpu_supports("avx2");
#else
  const bool avx2 = false;
#endif
  double pack = 0, stamp = 0, depack = 0, mem = 0, hot = 0, spr = 0, fl[4] = {};
  double pack_ret = 0, floor_ret = 0;  // the packets' return: the packetizer's, the last floor's
  uint64_t round = 0;
  for (auto _ : st) {
    warm(frame);
    auto t2 = Clock::now();
    for (size_t r = 0; r < reps; r++) {
      memcpy(copy.data(), frame.data(), frame.size());
      benchmark::ClobberMemory();
    }
    // Again with both buffers in cache: the strictest baseline.
    auto th = Clock::now();
    for (size_t r = 0; r < reps; r++) {
      memcpy(copy.data(), frame.data(), frame.size());
      benchmark::ClobberMemory();
    }
    // The same copies, each frame to its own destination: the packetizer's frames of a step
    // land on blocks of their own, not on lines the last frame left in the nearest cache.
    auto tsp = Clock::now();
    for (size_t r = 0; r < reps; r++) {
      memcpy(spread.data() + r * stride, frame.data(), frame.size());
      benchmark::ClobberMemory();
    }
    // The packetizer or one of the floors in turn, each finding the same cache and the same
    // pool blocks (a floor takes them from the pool as the packetizer would, and is given the
    // packets' other bytes afterwards, untimed, so that the rest of the loop is the same).
    const int who = (int)(round++ % kTurns);
    auto t4 = Clock::now();
    warm(frame);
    auto t0 = Clock::now(), ta = t0;
    if (who == 0) {
      for (size_t r = 0; r < reps; r++)
        packets[r] = payload_h264_packetizer(frame.data(), frame.size(), tmpl, &counts[r]);
      ta = Clock::now();
      for (size_t r = 0; r < reps; r++)
        rtp_sender_set_header(&s, packets[r], counts[r], tmpl, &info);
    } else {
      auto **bl = reinterpret_cast<void **>(blocks.data());
      // The last floor takes its blocks inside the time, as the packetizer does.
      if (who != 4 && kosu_pkt_alloc_n(KOSU_PKT_POOL_BLOCK, bl, np * reps) != np * reps) abort();
      if (who != 4) t0 = Clock::now();
      for (size_t r = 0; r < reps; r++) {
        uint8_t **own = blocks.data() + r * np;
        if (who == 4 && kosu_pkt_alloc_n(KOSU_PKT_POOL_BLOCK, bl + r * np, np) != np) abort();
        if (who == 1 || (who == 4 && !avx2))
          floor_run<h26x_find_start_code, copy_lib>(frame, pieces, own);
        else if (who == 2)
          floor_run<find_memchr, copy_lib>(frame, pieces, own);
        else if (avx2)
          floor_run<h26x_find_start_code, copy_avx2>(frame, pieces, own);
        if (who == 4) packet_bytes(pieces, ref, own);
      }
      benchmark::ClobberMemory();
    }
    auto t1 = Clock::now();
    if (who == 0) {
      pack += ns(t0, t1);
      stamp += ns(ta, t1);
    } else {
      fl[who - 1] += ns(t0, t1);
      for (size_t r = 0; r < reps; r++) {
        for (uint32_t i = 0; i < np; i++) {
          made[r * np + i].values = blocks[r * np + i];
          made[r * np + i].count = made[r * np + i].allocated = (uint16_t)ref[i].size();
        }
        if (who != 4) packet_bytes(pieces, ref, blocks.data() + r * np);
        packets[r] = made.data() + r * np;
        counts[r] = np;
      }
    }
    auto t5 = Clock::now();
    size_t off = 0, size = 0;
    for (size_t r = 0; r < reps; r++) {
      off = size = 0;
      const kosu_dynamic_bytes_t *p = packets[r];
      for (uint32_t i = 0; i < counts[r]; i++) {
        const auto *b = static_cast<const uint8_t *>(p[i].values);
        int h = rtp_header_length(b, p[i].count);
        depacketizer_h264_packet(back.data(), back.size(), b + h, b + p[i].count, &off, &size);
      }
    }
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(back[off - 1]);
    if (round <= 4 && (off != frame.size() || memcmp(back.data(), frame.data(), off) != 0)) abort();
    const auto tr = Clock::now();
    for (size_t r = 0; r < reps; r++) {
      for (uint32_t i = 0; i < counts[r]; i++) kosu_free(packets[r][i].values);
      if (who == 0) kosu_free(packets[r]);
    }
    const auto tr1 = Clock::now();
    if (who == 0) pack_ret += ns(tr, tr1);
    if (who == 4) floor_ret += ns(tr, tr1);
    depack += ns(t5, t3), mem += ns(t2, th), hot += ns(th, tsp), spr += ns(tsp, t4);
  }
  // Each of the five ran a fifth of the rounds: times per round of its own.
  const uint64_t it = st.iterations();
  auto own = [&](double t, uint64_t k) {
    return t * (double)it / (double)((it + kTurns - 1 - k) / kTurns);
  };
  const double iters = (double)it;
  pack = own(pack, 0);
  stamp = own(stamp, 0);
  pack_ret = own(pack_ret, 0);
  floor_ret = own(floor_ret, 4);
  for (int k = 0; k < 4; k++) fl[k] = own(fl[k], (uint64_t)k + 1);
  const double best = avx2 && fl[2] < fl[0] ? fl[2] : fl[0];
  double bytes = (double)frame.size() * (double)reps * iters;
  st.counters["packetize_MBps"] = bytes / pack * 1e3;
  st.counters["depacketize_MBps"] = bytes / depack * 1e3;
  st.counters["memcpy_MBps"] = bytes / mem * 1e3;
  st.counters["hot_memcpy_MBps"] = bytes / hot * 1e3;
  st.counters["packetize_x_memcpy"] = mem / pack;
  st.counters["depacketize_x_memcpy"] = mem / depack;
  st.counters["packetize_x_hot_memcpy"] = hot / pack;
  st.counters["depacketize_x_hot_memcpy"] = hot / depack;
  // The floors against memcpy (pieces by memcpy with our search and with memchr's, and by the
  // packetizer's own copy), and the packetizer against the fastest (1.0 = at the floor).
  st.counters["floor_x_memcpy"] = mem / fl[0];
  st.counters["floor_memchr_x_memcpy"] = mem / fl[1];
  if (avx2) st.counters["floor_avx2_copy_x_memcpy"] = mem / fl[2];
  st.counters["packetize_x_floor"] = best / pack;
  // The share of rtp_sender_set_header in the packetizer's time (it runs inside it).
  st.counters["set_header_share"] = stamp / pack;
  st.counters["floor_packets_x_memcpy"] = mem / fl[3];
  st.counters["packetize_x_floor_packets"] = fl[3] / pack;
  st.counters["spread_memcpy_MBps"] = bytes / spr * 1e3;
  st.counters["packetize_x_spread_memcpy"] = spr / pack;
  st.counters["floor_packets_x_spread_memcpy"] = spr / fl[3];
  // With the packets' return in both: time over memcpy, over the floor with blocks and headers
  // (the fixed per-frame cost of the packet interface), and that floor over memcpy.
  const double pk = pack + pack_ret, flr = fl[3] + floor_ret;
  st.counters["pack_ret_time_over_memcpy"] = pk / mem;
  st.counters["pack_ret_time_over_floor_packets"] = pk / flr;
  st.counters["floor_packets_ret_time_over_memcpy"] = flr / mem;
  st.counters["return_share"] = pack_ret / pk;
  kosu_free(tmpl);
}

}  // namespace

// Delta frames of a device camera are mostly a few KB; key frames reach hundreds.
BENCHMARK(BM_H264Frame)
    ->ArgName("bytes")
    ->Arg(2048)
    ->Arg(4700)
    ->Arg(8192)
    ->Arg(21000)
    ->Arg(65536)
    ->Arg(204800)
    ->Arg(819200);

static void BM_MemcpyOnly(benchmark::State &st) {
  std::vector<uint8_t> a(200000, 1), b(200000);
  for (auto _ : st) {
    memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed((int64_t)st.iterations() * 200000);
}
BENCHMARK(BM_MemcpyOnly);
