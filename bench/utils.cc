// Ring buffer and circular deque hot paths against a plain memcpy ring and std::deque.
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <deque>
#include <vector>

#include "circular_deque/circular_deque.h"
#include "ringbuf/ringbuf.h"

namespace {

using clk = std::chrono::steady_clock;

// The baseline: fixed capacity, power-of-two free-running indices, no checks beyond room.
struct PlainRing {
  std::vector<char> buf;
  // head and tail count all bytes ever written and read and are masked only to find a position.
  // Their difference is the number of bytes stored, and stays right when the counters wrap because
  // the arithmetic is unsigned.
  size_t mask, head = 0, tail = 0;
  // cap must be a power of two, since cap - 1 serves as the bit mask.
  explicit PlainRing(size_t cap) : buf(cap), mask(cap - 1) {}
  bool write(const char *src, size_t len) {
    // All or nothing: without room for the whole chunk nothing is copied and head stays put.
    if (buf.size() - (head - tail) < len) return false;
    // Splits the copy where the buffer ends. With 4096 bytes, head at 4000 and 160 to write, first
    // is 96 and the other 64 bytes go to the start.
    size_t at = head & mask, first = buf.size() - at < len ? buf.size() - at : len;
    memcpy(&buf[at], src, first);
    memcpy(&buf[0], src + first, len - first);
    head += len;
    return true;
  }
  bool read(char *dst, size_t len) {
    // Fewer stored bytes than asked for means no read at all, so a partial chunk is never handed
    // out.
    if (head - tail < len) return false;
    size_t at = tail & mask, first = buf.size() - at < len ? buf.size() - at : len;
    memcpy(dst, &buf[at], first);
    memcpy(dst + first, &buf[0], len - first);
    tail += len;
    return true;
  }
};

double ns_since(clk::time_point t0) {
  return std::chrono::duration<double, std::nano>(clk::now() - t0).count();
}

// 160-byte chunks (10 ms of 8 kHz 16-bit audio) through a 4 KiB ring, 8 in flight.
void BM_RingbufVsMemcpyRing(benchmark::State &state) {
  constexpr int kChunk = 160, kOps = 4096, kInFlight = 8;
  char in[kChunk], out[kChunk];
  memset(in, 0x5a, sizeof(in));
  ringbuf_handle_t rb = ringbuf_create(4096);
  PlainRing pr(4096);
  // Prefilling both rings with 8 x 160 = 1280 bytes keeps reads from following directly on the
  // chunk just written, and leaves room for one more write.
  for (int i = 0; i < kInFlight; i++) {
    ringbuf_write(rb, in, kChunk);
    pr.write(in, kChunk);
  }
  double t_rb = 0, t_base = 0;
  for (auto _ : state) {
    auto t0 = clk::now();
    for (int i = 0; i < kOps; i++) {
      ringbuf_write(rb, in, kChunk);
      ringbuf_read(out, kChunk, rb);
      benchmark::DoNotOptimize(out);
    }
    t_rb += ns_since(t0);
    t0 = clk::now();
    for (int i = 0; i < kOps; i++) {
      pr.write(in, kChunk);
      pr.read(out, kChunk);
      benchmark::DoNotOptimize(out);
    }
    t_base += ns_since(t0);
  }
  double ops = (double)state.iterations() * kOps;
  state.counters["ringbuf_ns_per_op"] = t_rb / ops;
  state.counters["baseline_ns_per_op"] = t_base / ops;
  // Both sides do the same number of operations, so the plain quotient of the times is the cost
  // ratio; above 1 means the ring buffer is slower.
  state.counters["ratio"] = t_rb / t_base;
  state.SetBytesProcessed((int64_t)(ops * kChunk * 2));
  ringbuf_destroy(rb);
}
BENCHMARK(BM_RingbufVsMemcpyRing);

struct Pkt {
  uint64_t seq;
  uint32_t len;
  uint32_t flags;
};

// Steady state of a send queue: push at the back, pop at the front, depth 64.
void BM_DequeVsStdDeque(benchmark::State &state) {
  constexpr int kOps = 4096, kDepth = 64;
  element_info_t info = {"pkt", sizeof(Pkt), nullptr};
  circular_deque_t cd;
  circular_deque_init(&cd, &info);
  std::deque<Pkt> sd;
  Pkt p = {0, 1200, 0};
  // Both queues start with 64 elements, and each timed step pushes one and pops one, so the depth
  // is 64 again after every step.
  for (int i = 0; i < kDepth; i++) {
    p.seq++;
    circular_deque_push_back(&cd, &p);
    sd.push_back(p);
  }
  double t_cd = 0, t_base = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    auto t0 = clk::now();
    for (int i = 0; i < kOps; i++) {
      p.seq++;
      circular_deque_push_back(&cd, &p);
      // The front is read before the pop, and its value goes into sum, which is kept alive after
      // the loops so that the reads cannot be optimised away.
      sum += static_cast<Pkt *>(circular_deque_front(&cd))->seq;
      circular_deque_pop_front(&cd);
    }
    t_cd += ns_since(t0);
    t0 = clk::now();
    for (int i = 0; i < kOps; i++) {
      p.seq++;
      sd.push_back(p);
      sum += sd.front().seq;
      sd.pop_front();
    }
    t_base += ns_since(t0);
  }
  benchmark::DoNotOptimize(sum);
  double ops = (double)state.iterations() * kOps;
  state.counters["deque_ns_per_op"] = t_cd / ops;
  state.counters["baseline_ns_per_op"] = t_base / ops;
  state.counters["ratio"] = t_cd / t_base;
  circular_deque_fini(&cd);
}
BENCHMARK(BM_DequeVsStdDeque);

}  // namespace
