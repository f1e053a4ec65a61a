// Packet buffer pool: one prefaulted slab of fixed blocks behind a tagged lock-free stack.
// Protocol: head packs (tag << 32 | index + 1) and is the only word written by both alloc
// (pop, acquire) and put (push, release), so a block's bytes written before its return are
// seen by its next owner; the tag turns a stale head, and any link read behind it, into a failed
// exchange. word[i] is a free block's link, or kOut | its length while it is out (written by its
// owner only, on the line the chain's walk just read): a second return of a block aborts, as
// the heap's would.
#include "kosu_pkt_pool.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <mutex>

#include "kosu_log.h"
#include "kosu_mm.h"

#if defined(__SANITIZE_ADDRESS__)
#define KOSU_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOSU_POOL_ASAN 1
#endif
#endif
#ifdef KOSU_POOL_ASAN
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kBlock = KOSU_PKT_POOL_BLOCK;
constexpr uint32_t kBlocks = KOSU_PKT_POOL_BLOCKS;
constexpr size_t kSlab = kBlock * kBlocks;
static_assert(kBlock % 64 == 0, "blocks keep the slab's alignment");

struct Pool {
  std::atomic<uint64_t> head{0};
  std::atomic<uint32_t> word[kBlocks];
};
constexpr uint32_t kOut = 1u << 31;
static_assert(kBlock < kOut && kBlocks < kOut);

std::atomic<uint8_t *> g_slab{nullptr};
Pool *g_pool = nullptr;
std::once_flag g_once;

void push(uint32_t i) {
  uint64_t h = g_pool->head.load(std::memory_order_relaxed);
  uint64_t n;
  do {
    g_pool->word[i].store((uint32_t)h, std::memory_order_relaxed);
    n = ((h >> 32) + 1) << 32 | (i + 1);
  } while (!g_pool->head.compare_exchange_weak(h, n, std::memory_order_release,
                                               std::memory_order_relaxed));
}

// Index of a free block, or -1.
int64_t pop() {
  uint64_t h = g_pool->head.load(std::memory_order_acquire);
  for (;;) {
    const uint32_t top = (uint32_t)h;
    if (top == 0) return -1;
    const uint32_t nx = g_pool->word[top - 1].load(std::memory_order_relaxed);
    const uint64_t n = ((h >> 32) + 1) << 32 | nx;
    if (g_pool->head.compare_exchange_weak(h, n, std::memory_order_acquire,
                                           std::memory_order_acquire))
      return top - 1;
  }
}

uint32_t load_next(uint32_t i) { return g_pool->word[i].load(std::memory_order_relaxed); }

// Up to k free blocks in one exchange: the chain from the head, whose links only a successful
// exchange makes this thread's. Their indices go to out; the count taken.
size_t pop_chain(uint32_t *out, size_t k) {
  uint64_t h = g_pool->head.load(std::memory_order_acquire);
  for (;;) {
    uint32_t top = (uint32_t)h;
    size_t got = 0;
    while (top && top <= kBlocks && got < k) {
      uint32_t i = top - 1;
      out[got++] = i;
      // Blocks given back in the order taken, or one by one in it, lie in runs of consecutive
      // indices, up or down: a run's links are checked side by side, no load waiting on another.
      const uint32_t nx = load_next(i);
      if (nx == i + 2)
        while (got < k && i + 1 < kBlocks && load_next(i) == i + 2) out[got++] = ++i;
      else if (nx == i)
        while (got < k && i && load_next(i) == i) out[got++] = --i;
      top = load_next(i);
    }
    if (top > kBlocks) {  // a block taken meanwhile: its word is no link
      h = g_pool->head.load(std::memory_order_acquire);
      continue;
    }
    if (!got) return 0;
    const uint64_t n = ((h >> 32) + 1) << 32 | top;
    if (g_pool->head.compare_exchange_weak(h, n, std::memory_order_acquire,
                                           std::memory_order_acquire))
      return got;
  }
}

void make_pool() {
  // Never freed: blocks may come back from any thread up to the process's end.
  // Its first 2 MB (the blocks the stack hands out first) on one huge page where the kernel
  // allows it, one TLB entry rather than 512; the rest on small pages, so nothing is resident
  // past the slab.
  constexpr size_t kHuge = size_t{2} << 20;
  void *mem = nullptr;
  if (posix_memalign(&mem, kHuge, kSlab) != 0) mem = nullptr;
  auto *slab = static_cast<uint8_t *>(mem);
#ifdef MADV_HUGEPAGE
  static_assert(kSlab >= kHuge);
  if (slab) madvise(slab, kHuge, MADV_HUGEPAGE);
#endif
  auto *pool = new (std::nothrow) Pool;
  if (!slab || !pool) {
    free(slab);
    delete pool;
    return;
  }
  memset(slab, 0, kSlab);  // fault the pages in now, not per packet
  POOL_POISON(slab, kSlab);
  g_pool = pool;
  for (uint32_t i = kBlocks; i-- > 0;) push(i);
  g_slab.store(slab, std::memory_order_release);
}

// The log may be buffered or a file: the line goes to stderr too, where the abort's reader
// (a sanitizer stage, a death test) finds it.
[[noreturn]] void misuse(const char *what, const void *p, uint32_t i) {
  kosu_log(0, "kosu_pkt_pool: block %u (%p) %s\n", i, p, what);
  fprintf(stderr, "kosu_pkt_pool: block %u (%p) %s\n", i, p, what);
  abort();
}

uint32_t index_of(const void *p, uintptr_t slab) {
  const uintptr_t off = (uintptr_t)p - slab;
  const auto i = (uint32_t)(off / kBlock);
  if (off != (uintptr_t)i * kBlock) misuse("is returned by a pointer inside it", p, i);
  return i;
}

uint32_t index_of(const void *p) {
  return index_of(p, (uintptr_t)g_slab.load(std::memory_order_acquire));
}

}  // namespace

extern "C" {

void *kosu_pkt_alloc(size_t size) {
  if (size == 0 || size > kBlock) return nullptr;
  uint8_t *slab = g_slab.load(std::memory_order_acquire);
  if (!slab) {
    std::call_once(g_once, make_pool);
    slab = g_slab.load(std::memory_order_acquire);
    if (!slab) return nullptr;
  }
  const int64_t i = pop();
  if (i < 0) return nullptr;
  g_pool->word[i].store(kOut | (uint32_t)size, std::memory_order_relaxed);
  uint8_t *b = slab + (size_t)i * kBlock;
  POOL_UNPOISON(b, size);
  return b;
}

size_t kosu_pkt_alloc_n(size_t size, void **out, size_t n) {
  if (size == 0 || size > kBlock || !out) return 0;
  uint8_t *slab = g_slab.load(std::memory_order_acquire);
  if (!slab) {
    std::call_once(g_once, make_pool);
    slab = g_slab.load(std::memory_order_acquire);
    if (!slab) return 0;
  }
  size_t done = 0;
  uint32_t idx[64];
  while (done < n) {
    const size_t want = n - done < 64 ? n - done : 64;
    const size_t got = pop_chain(idx, want);
    for (size_t j = 0; j < got; j++) {
      const uint32_t i = idx[j];
      g_pool->word[i].store(kOut | (uint32_t)size, std::memory_order_relaxed);
      uint8_t *b = slab + (size_t)i * kBlock;
      POOL_UNPOISON(b, size);
      out[done++] = b;
    }
    if (got < want) break;
  }
  return done;
}

void *kosu_pkt_block(size_t size) {
  void *b = kosu_pkt_alloc(size);
  return b ? b : kosu_malloc(size);
}

int kosu_pkt_pool_owns(const void *p) {
  const uint8_t *s = g_slab.load(std::memory_order_acquire);
  return s && (uintptr_t)p - (uintptr_t)s < kSlab;
}

const void *kosu_pkt_pool_slab(void) { return g_slab.load(std::memory_order_acquire); }

void kosu_pkt_pool_put(void *p) {
  const uint32_t i = index_of(p);
  if (!(g_pool->word[i].load(std::memory_order_relaxed) & kOut)) misuse("returned twice", p, i);
  POOL_POISON(p, kBlock);
  push(i);
}

void kosu_pkt_pool_put_n(void *const *blocks, size_t n) {
  // Linked among themselves first (they are this thread's), then pushed with one exchange. Each
  // block's predecessor is linked before the block is checked, so one given twice here is no
  // longer out the second time.
  if (!n) return;
  const auto slab = (uintptr_t)g_slab.load(std::memory_order_acquire);
  Pool *const pool = g_pool;  // read once: the compiler reloads it around each atomic
  const uint32_t first = index_of(blocks[0], slab);
  uint32_t last = first;
  for (size_t j = 0;;) {
    if (!(pool->word[last].load(std::memory_order_relaxed) & kOut))
      misuse("returned twice", blocks[j], last);
    POOL_POISON(blocks[j], kBlock);
    if (++j == n) break;
    const uint32_t i = index_of(blocks[j], slab);
    pool->word[last].store(i + 1, std::memory_order_relaxed);
    last = i;
  }
  uint64_t h = pool->head.load(std::memory_order_relaxed);
  uint64_t nh;
  do {
    pool->word[last].store((uint32_t)h, std::memory_order_relaxed);
    nh = ((h >> 32) + 1) << 32 | (first + 1);
  } while (!pool->head.compare_exchange_weak(h, nh, std::memory_order_release,
                                             std::memory_order_relaxed));
}

void *kosu_pkt_pool_resize(void *p, size_t size) {
  const uint32_t i = index_of(p);
  if (size == 0) {
    kosu_pkt_pool_put(p);
    return nullptr;
  }
  const size_t old = g_pool->word[i].load(std::memory_order_relaxed) & ~kOut;
  if (size <= kBlock) {
    POOL_POISON(p, kBlock);
    POOL_UNPOISON(p, size);
    g_pool->word[i].store(kOut | (uint32_t)size, std::memory_order_relaxed);
    return p;
  }
  void *d = kosu_malloc(size);
  memcpy(d, p, old);
  kosu_pkt_pool_put(p);
  return d;
}

size_t kosu_pkt_pool_in_use(void) {
  if (!g_slab.load(std::memory_order_acquire)) return 0;
  size_t n = 0;
  for (const auto &w : g_pool->word) n += w.load(std::memory_order_relaxed) >> 31;
  return n;
}

}  // extern "C"
