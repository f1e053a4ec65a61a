// Frame assembly insert rate: frames of 2 KB to 800 KB cut into 1200-byte packets (the last one
// shorter) into a receiving stream's queue (in order, and with 5% of the packets swapped with a
// neighbour), each frame removed once whole, against copying the same packets into a
// preallocated frame buffer in the same loop. A frame of up to 32 packets takes the slot path
// (its packet table carries a slot per packet), a larger one the pool-block path (each payload
// copied into a pool block at the insert); the counter slot_path says which. Rows: borrowed (the
// receive path: each payload points into its datagram and the queue copies it) and take (each
// payload first copied into a pool block, as for a retransmission, and the queue takes the
// block). Either way each payload's copy is inside the timing on both sides. Counters: packets
// per second for both and our rate over the baseline's; for the take rows also the pool floor
// (each payload copied into a pool block and returned, no assembly) over the baseline, and ours
// over that floor.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "kosu_mm.h"
#include "kosu_pkt_pool.h"
#include "video_stream.h"
#include "wev_dek_video.h"

namespace {

constexpr size_t kLen = 1200;
using Clock = std::chrono::steady_clock;

// A frame of `bytes` as its packets: how many, and how many frames make one timed run (about
// 1.5 MB of payload, at least 4 frames).
struct Shape {
  size_t bytes;
  uint16_t per_frame;
  uint32_t frames;
  explicit Shape(size_t b)
      : bytes(b),
        per_frame((uint16_t)((b + kLen - 1) / kLen)),
        frames((uint32_t)std::clamp<size_t>((1536u << 10) / b, 4, 256)) {}
  size_t len(uint16_t i) const { return i + 1 < per_frame ? kLen : bytes - (size_t)i * kLen; }
};

struct Pkt {
  PVideoData4 v;
  std::vector<uint8_t> bytes;
};

std::vector<Pkt> make_packets(const Shape &sh, bool reorder) {
  std::vector<Pkt> out;
  std::mt19937 rng(3);
  uint16_t seq = 0;
  for (uint32_t f = 0; f < sh.frames; f++)
    for (uint16_t i = 0; i < sh.per_frame; i++) {
      Pkt p;
      memset(&p.v, 0, sizeof(p.v));
      p.v.common.seq = seq++;
      p.v.header.frame_seq = f;
      p.v.header.n_pkts = sh.per_frame;
      p.v.header.subseq = i;
      p.v.header.protocol_version = 10;
      p.bytes.assign(sh.len(i), (uint8_t)rng());
      p.bytes[0] = 0x80;
      p.bytes[1] = 107;
      out.push_back(std::move(p));
    }
  if (reorder)
    for (size_t i = 0; i + 1 < out.size(); i++)
      if (rng() % 100 < 5) std::swap(out[i], out[i + 1]);
  for (Pkt &p : out)
    kosu_dynamic_array_init_with(&p.v.payload, p.bytes.data(), (uint16_t)p.bytes.size());
  return out;
}

// take: each payload is copied into a pool block and the queue takes the block; else the
// payload borrows the packet's bytes, as the receive path's unmarshaller leaves it pointing into
// the datagram, and the queue copies it into the frame's slot. Either way one copy per packet is
// inside the timing, as in the baseline.
double run_ours(user_video_stream *s, std::vector<Pkt> &pkts, bool take) {
  std::vector<PVideoData4> in(pkts.size());
  for (size_t i = 0; i < pkts.size(); i++) {
    in[i] = pkts[i].v;
    in[i].payload.allocated = 0;  // borrowed
  }
  const auto a = Clock::now();
  kosu_ts_t now = 1000;
  for (size_t i = 0; i < in.size(); i++) {
    PVideoData4 &v = in[i];
    if (take) {
      const size_t n = pkts[i].bytes.size();
      void *b = kosu_pkt_block(n);
      memcpy(b, pkts[i].bytes.data(), n);
      kosu_dynamic_array_init_with(&v.payload, b, (uint16_t)n);
    }
    video_frame *f = video_stream_insert_video_packet(s, &v, 0, &now);
    if (f && f->n_pkts_received == f->n_pkts_total) {
      video_stream_remove_frame(s, f);
      video_stream_delete_frame(s, f);
    }
  }
  const auto b = Clock::now();
  video_stream_reset(s, true);
  if (take)
    for (PVideoData4 &v : in)
      if (v.payload.allocated) kosu_free(v.payload.values);  // any not stored
  return std::chrono::duration<double>(b - a).count();
}

// Same work as the take rows' copy, with no assembly (their floor): each payload copied into a pool
// block, a frame's blocks returned once it is whole, as the queue returns them.
double run_pool_floor(const std::vector<Pkt> &pkts, std::vector<void *> &held) {
  const auto a = Clock::now();
  size_t k = 0;
  for (const Pkt &p : pkts) {
    const size_t n = p.bytes.size();
    void *b = kosu_pkt_block(n);
    memcpy(b, p.bytes.data(), n);
    held[k++] = b;
    if (k == held.size()) {
      for (void *h : held) kosu_free(h);
      k = 0;
    }
  }
  const auto b = Clock::now();
  for (size_t i = 0; i < k; i++) kosu_free(held[i]);
  return std::chrono::duration<double>(b - a).count();
}

// Same work as ours: the same bytes, each copied once, into two preallocated frame buffers taken
// in turn (the queue reuses a frame's storage once the frame is removed).
double run_baseline(std::vector<uint8_t> &buf, const std::vector<Pkt> &pkts, const Shape &sh) {
  const auto a = Clock::now();
  for (const Pkt &p : pkts) {
    const size_t at =
        (size_t)(p.v.header.frame_seq % 2) * sh.per_frame * kLen + (size_t)p.v.header.subseq * kLen;
    memcpy(buf.data() + at, p.bytes.data(), p.bytes.size());
  }
  benchmark::DoNotOptimize(buf.data());
  const auto b = Clock::now();
  return std::chrono::duration<double>(b - a).count();
}

void BM_Insert(benchmark::State &st) {
  const Shape sh((size_t)st.range(0) << 10);
  std::vector<Pkt> pkts = make_packets(sh, st.range(1) != 0);
  const bool take = st.range(2) != 0;
  auto *s = static_cast<user_video_stream *>(kosu_malloc(sizeof(user_video_stream)));
  video_stream_owner_t remote{};
  remote.remote = true;
  video_stream_init(s, 0, &remote);
  std::vector<uint8_t> buf(2 * sh.per_frame * kLen);
  std::vector<void *> held(sh.per_frame);
  double ours = 0, base = 0, floor = 0;
  uint64_t round = 0;
  for (auto _ : st) {
    // Alternate who runs first so neither always meets a warm cache.
    if (round++ & 1) {
      base += run_baseline(buf, pkts, sh);
      ours += run_ours(s, pkts, take);
    } else {
      ours += run_ours(s, pkts, take);
      base += run_baseline(buf, pkts, sh);
    }
    if (take) floor += run_pool_floor(pkts, held);
  }
  const double n = (double)pkts.size() * (double)st.iterations();
  st.counters["ours_pps"] = n / ours;
  st.counters["baseline_pps"] = n / base;
  st.counters["x_baseline"] = base / ours;
  st.counters["slot_path"] = !take && sh.per_frame <= VIDEO_SLOT_PKTS;
  if (take) {
    st.counters["pool_floor_x_baseline"] = base / floor;
    st.counters["x_pool_floor"] = floor / ours;
  }
  user_video_stream *streams[2] = {s, nullptr};
  video_streams_cleanup(streams, true);
}

}  // namespace

// Frame sizes in KB: 2-38 KB fill up to 32 packets (the slot path), 39 KB and up the pool's.
BENCHMARK(BM_Insert)
    ->ArgsProduct({{2, 8, 21, 37, 64, 200, 800}, {0, 1}, {0, 1}})
    ->ArgNames({"kb", "reordered", "take"});
