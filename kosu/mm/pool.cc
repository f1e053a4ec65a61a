// Record and transport block pools: one reservation holding a lazily faulted slab per size class.
#include "kosu_pool.h"

#include <stdint.h>
#include <sys/mman.h>

#include <mutex>

#include "kosu_fixed_pool.h"
#include "kosu_mm.h"

namespace {

using P0 = kosu::FixedPool<64, 16384>;
using P1 = kosu::FixedPool<128, 8192>;
using P2 = kosu::FixedPool<256, 4096>;
using P3 = kosu::FixedPool<512, 2048>;
using P4 = kosu::FixedPool<KOSU_POOL_BLOCK_MAX, 2048>;
static_assert(KOSU_POOL_BLOCK_MAX >= 1400, "a transport packet fits a block");

// Each slab starts where the one before ends. The first four are 1 MiB each (64 * 16384, 128 *
// 8192 and so on), so the offsets fall at 1, 2, 3 and 4 MiB.
constexpr size_t kOff1 = P0::kSlab;
constexpr size_t kOff2 = kOff1 + P1::kSlab;
constexpr size_t kOff3 = kOff2 + P2::kSlab;
constexpr size_t kOff4 = kOff3 + P3::kSlab;
constexpr size_t kTotal = kOff4 + P4::kSlab;

P0 g_p0;
P1 g_p1;
P2 g_p2;
P3 g_p3;
P4 g_p4;
std::atomic<uint8_t *> g_base{nullptr};
std::once_flag g_once;

void make_pools() {
  // Never unmapped: blocks may come back from any thread up to the process's end. Untouched
  // pages of the reservation cost no memory.
  void *m = mmap(nullptr, kTotal, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // The once flag is spent even so: there is no second try, made() stays false, and
  // kosu_pool_alloc serves from the heap.
  if (m == MAP_FAILED) return;
  auto *b = static_cast<uint8_t *>(m);
  g_p0.init(b, false, "kosu_pool");
  g_p1.init(b + kOff1, false, "kosu_pool");
  g_p2.init(b + kOff2, false, "kosu_pool");
  g_p3.init(b + kOff3, false, "kosu_pool");
  g_p4.init(b + kOff4, false, "kosu_pool");
  // Stored last: a thread that reads a non-null base with acquire also sees all five pools set up.
  g_base.store(b, std::memory_order_release);
}

bool made() {
  if (g_base.load(std::memory_order_acquire)) return true;
  std::call_once(g_once, make_pools);
  return g_base.load(std::memory_order_acquire) != nullptr;
}

// By 64-byte steps up to 512, the transport class above.
constexpr int8_t kClassOf64[8] = {0, 1, 2, 2, 3, 3, 3, 3};

int class_of_size(size_t size) {
  if (size - 1 >= KOSU_POOL_BLOCK_MAX) return -1;  // 0 wraps
  // 64 gives index 0 and class 0, 65 gives index 1 and class 1; 192 gives index 2, the 256-byte
  // class; 513 goes to class 4.
  return size <= 512 ? kClassOf64[(size - 1) >> 6] : 4;
}

// The class of a block the caller knows lies in the reservation.
int class_of_block(const void *p) {
  // An offset of 2.5 MiB lies between kOff2 and kOff3, so class 2. A pointer outside the
  // reservation would still get some class, hence the need for kosu_pool_owns first.
  const uintptr_t off = (uintptr_t)p - (uintptr_t)g_base.load(std::memory_order_relaxed);
  return off < kOff2 ? (off < kOff1 ? 0 : 1) : off < kOff3 ? 2 : off < kOff4 ? 3 : 4;
}

// The pools are distinct types, so f is a generic lambda compiled once for each, with one return
// type for all. A negative class would land in the default case; callers taking a size reject it
// first.
template <typename F>
auto with_class(int c, F &&f) {
  switch (c) {
    case 0:
      return f(g_p0);
    case 1:
      return f(g_p1);
    case 2:
      return f(g_p2);
    case 3:
      return f(g_p3);
    default:
      return f(g_p4);
  }
}

}  // namespace

extern "C" {

void *kosu_pool_try_alloc(size_t size) {
  const int c = class_of_size(size);
  // The size is tested first, so a request no class can hold does not create the reservation.
  if (c < 0 || !made()) return nullptr;
  return with_class(c, [size](auto &p) { return p.take(size); });
}

void *kosu_pool_alloc(size_t size) {
  void *b = kosu_pool_try_alloc(size);
  // A class with no block left falls back to the heap, not to the next larger class.
  return b ? b : kosu_malloc(size);
}

int kosu_pool_owns(const void *p) {
  const uint8_t *b = g_base.load(std::memory_order_acquire);
  // Unsigned subtraction makes a pointer below the base wrap to a huge value, so one comparison
  // checks both ends.
  return b && (uintptr_t)p - (uintptr_t)b < kTotal;
}

void kosu_pool_put(void *p) {
  with_class(class_of_block(p), [p](auto &pool) { pool.put(p); });
}

void *kosu_pool_resize(void *p, size_t size) {
  // Growth past the block's own class moves to the heap even when a larger class would fit: a
  // 64-byte block resized to 100 becomes a heap block.
  return with_class(class_of_block(p), [p, size](auto &pool) { return pool.resize(p, size); });
}

size_t kosu_pool_block_size(size_t size) {
  // Indexed by class, so the order and values must match P0 to P4; kCounts below follows the same
  // rule.
  static constexpr size_t kSizes[] = {64, 128, 256, 512, KOSU_POOL_BLOCK_MAX};
  const int c = class_of_size(size);
  return c < 0 ? 0 : kSizes[c];
}

size_t kosu_pool_blocks(size_t size) {
  static constexpr size_t kCounts[] = {16384, 8192, 4096, 2048, 2048};
  const int c = class_of_size(size);
  return c < 0 ? 0 : kCounts[c];
}

size_t kosu_pool_in_use(size_t size) {
  const int c = class_of_size(size);
  if (c < 0) return 0;
  // Walks every block's word without stopping other threads, so under load the count is
  // approximate.
  return with_class(c, [](auto &p) { return p.in_use(); });
}

}  // extern "C"
