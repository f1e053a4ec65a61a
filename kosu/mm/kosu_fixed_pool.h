// Fixed-block pool over one slab: a tagged lock-free stack of free blocks, shared by the packet
// pool and the record pools.
// Protocol: head packs (tag << 32 | index + 1) and is the only word written by both take
// (pop, acquire) and put (push, release), so a block's bytes written before its return are
// seen by its next owner; the tag turns a stale head, and any link read behind it, into a failed
// exchange. word[i] is a free block's link, or kOut | its length while it is out (written by its
// owner only, on the line the chain's walk just read): a second return of a block aborts, as
// the heap's would. A slab made lazily hands out its never-used blocks from fresh, in index
// order, once the stack is empty: only the pages of blocks ever taken are touched.
#ifndef KOSU_FIXED_POOL_H
#define KOSU_FIXED_POOL_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kosu_log.h"

#if defined(__SANITIZE_ADDRESS__)
#define KOSU_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOSU_POOL_ASAN 1
#endif
#endif
#ifdef KOSU_POOL_ASAN
#include <sanitizer/asan_interface.h>
#define KOSU_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KOSU_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KOSU_POOL_POISON(p, n) ((void)(p), (void)(n))
#define KOSU_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kosu {

template <size_t kBlock, uint32_t kBlocks>
class FixedPool {
 public:
  static constexpr size_t kSlab = kBlock * kBlocks;
  static constexpr uint32_t kOut = 1u << 31;
  static_assert(kBlock % 64 == 0, "blocks keep the slab's alignment");
  static_assert(kBlock < kOut && kBlocks < kOut);

  // name prefixes the misuse lines. With all_free every block is on the stack from the start
  // (the caller has faulted the slab in); else blocks come fresh from the slab's start.
  void init(uint8_t *slab, bool all_free, const char *name) {
    name_ = name;
    KOSU_POOL_POISON(slab, kSlab);
    if (all_free) {
      for (uint32_t i = kBlocks; i-- > 0;) push(i);
      fresh_.store(kBlocks, std::memory_order_relaxed);
    }
    slab_.store(slab, std::memory_order_release);
  }

  uint8_t *slab() const { return slab_.load(std::memory_order_acquire); }
  bool owns(const void *p) const {
    const uint8_t *s = slab();
    return s && (uintptr_t)p - (uintptr_t)s < kSlab;
  }

  // A block of size bytes (at most kBlock), or NULL when every block is out.
  void *take(size_t size) {
    uint8_t *s = slab_.load(std::memory_order_relaxed);
    const int64_t i = pop();
    if (i < 0) return nullptr;
    word_[i].store(kOut | (uint32_t)size, std::memory_order_relaxed);
    uint8_t *b = s + (size_t)i * kBlock;
    KOSU_POOL_UNPOISON(b, size);
    return b;
  }

  size_t take_n(size_t size, void **out, size_t n) {
    uint8_t *s = slab_.load(std::memory_order_relaxed);
    size_t done = 0;
    uint32_t idx[64];
    while (done < n) {
      const size_t want = n - done < 64 ? n - done : 64;
      size_t got = pop_chain(idx, want);
      while (got < want) {
        const int64_t f = pop_fresh();
        if (f < 0) break;
        idx[got++] = (uint32_t)f;
      }
      for (size_t j = 0; j < got; j++) {
        const uint32_t i = idx[j];
        word_[i].store(kOut | (uint32_t)size, std::memory_order_relaxed);
        uint8_t *b = s + (size_t)i * kBlock;
        KOSU_POOL_UNPOISON(b, size);
        out[done++] = b;
      }
      if (got < want) break;
    }
    return done;
  }

  void put(void *p) {
    const uint32_t i = index_of(p, (uintptr_t)slab());
    if (!(word_[i].load(std::memory_order_relaxed) & kOut)) misuse("returned twice", p, i);
    KOSU_POOL_POISON(p, kBlock);
    push(i);
  }

  // Linked among themselves first (they are this thread's), then pushed with one exchange. Each
  // block's predecessor is linked before the block is checked, so one given twice here is no
  // longer out the second time.
  void put_n(void *const *blocks, size_t n) {
    if (!n) return;
    const auto s = (uintptr_t)slab();
    const uint32_t first = index_of(blocks[0], s);
    uint32_t last = first;
    for (size_t j = 0;;) {
      if (!(word_[last].load(std::memory_order_relaxed) & kOut))
        misuse("returned twice", blocks[j], last);
      KOSU_POOL_POISON(blocks[j], kBlock);
      if (++j == n) break;
      const uint32_t i = index_of(blocks[j], s);
      word_[last].store(i + 1, std::memory_order_relaxed);
      last = i;
    }
    uint64_t h = head_.load(std::memory_order_relaxed);
    uint64_t nh;
    do {
      word_[last].store((uint32_t)h, std::memory_order_relaxed);
      nh = ((h >> 32) + 1) << 32 | (first + 1);
    } while (
        !head_.compare_exchange_weak(h, nh, std::memory_order_release, std::memory_order_relaxed));
  }

  // p resized in place when size fits the block, else moved to the heap (NULL when size is 0).
  void *resize(void *p, size_t size) {
    const uint32_t i = index_of(p, (uintptr_t)slab());
    if (size == 0) {
      put(p);
      return nullptr;
    }
    const size_t old = word_[i].load(std::memory_order_relaxed) & ~kOut;
    if (size <= kBlock) {
      KOSU_POOL_POISON(p, kBlock);
      KOSU_POOL_UNPOISON(p, size);
      word_[i].store(kOut | (uint32_t)size, std::memory_order_relaxed);
      return p;
    }
    void *d = malloc(size);
    if (!d) {
      kosu_log(0, "%s: resize to %zu byte failed\n", name_, size);
      abort();
    }
    memcpy(d, p, old);
    put(p);
    return d;
  }

  size_t in_use() const {
    if (!slab()) return 0;
    size_t n = 0;
    for (const auto &w : word_) n += w.load(std::memory_order_relaxed) >> 31;
    return n;
  }

 private:
  void push(uint32_t i) {
    uint64_t h = head_.load(std::memory_order_relaxed);
    uint64_t n;
    do {
      word_[i].store((uint32_t)h, std::memory_order_relaxed);
      n = ((h >> 32) + 1) << 32 | (i + 1);
    } while (
        !head_.compare_exchange_weak(h, n, std::memory_order_release, std::memory_order_relaxed));
  }

  // A block never taken yet, or -1 when the slab is used up.
  int64_t pop_fresh() {
    uint32_t f = fresh_.load(std::memory_order_relaxed);
    while (f < kBlocks)
      if (fresh_.compare_exchange_weak(f, f + 1, std::memory_order_relaxed)) return f;
    return -1;
  }

  // Index of a free block, or -1.
  int64_t pop() {
    uint64_t h = head_.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t top = (uint32_t)h;
      if (top == 0) return pop_fresh();
      const uint32_t nx = word_[top - 1].load(std::memory_order_relaxed);
      const uint64_t n = ((h >> 32) + 1) << 32 | nx;
      if (head_.compare_exchange_weak(h, n, std::memory_order_acquire, std::memory_order_acquire))
        return top - 1;
    }
  }

  uint32_t load_next(uint32_t i) const { return word_[i].load(std::memory_order_relaxed); }

  // Up to k free blocks in one exchange: the chain from the head, whose links only a successful
  // exchange makes this thread's. Their indices go to out; the count taken.
  size_t pop_chain(uint32_t *out, size_t k) {
    uint64_t h = head_.load(std::memory_order_acquire);
    for (;;) {
      uint32_t top = (uint32_t)h;
      size_t got = 0;
      while (top && top <= kBlocks && got < k) {
        uint32_t i = top - 1;
        out[got++] = i;
        // Blocks given back in the order taken, or one by one in it, lie in runs of consecutive
        // indices, up or down: a run's links are checked side by side, no load waiting on
        // another.
        const uint32_t nx = load_next(i);
        if (nx == i + 2)
          while (got < k && i + 1 < kBlocks && load_next(i) == i + 2) out[got++] = ++i;
        else if (nx == i)
          while (got < k && i && load_next(i) == i) out[got++] = --i;
        top = load_next(i);
      }
      if (top > kBlocks) {  // a block taken meanwhile: its word is no link
        h = head_.load(std::memory_order_acquire);
        continue;
      }
      if (!got) return 0;
      const uint64_t n = ((h >> 32) + 1) << 32 | top;
      if (head_.compare_exchange_weak(h, n, std::memory_order_acquire, std::memory_order_acquire))
        return got;
    }
  }

  // The log may be buffered or a file: the line goes to stderr too, where the abort's reader
  // (a sanitizer stage, a death test) finds it.
  [[noreturn]] void misuse(const char *what, const void *p, uint32_t i) const {
    kosu_log(0, "%s: block %u (%p) %s\n", name_, i, p, what);
    fprintf(stderr, "%s: block %u (%p) %s\n", name_, i, p, what);
    abort();
  }

  uint32_t index_of(const void *p, uintptr_t s) const {
    const uintptr_t off = (uintptr_t)p - s;
    const auto i = (uint32_t)(off / kBlock);
    if (off != (uintptr_t)i * kBlock) misuse("is returned by a pointer inside it", p, i);
    return i;
  }

  std::atomic<uint64_t> head_{0};
  std::atomic<uint32_t> fresh_{0};
  std::atomic<uint8_t *> slab_{nullptr};
  const char *name_ = "";
  std::atomic<uint32_t> word_[kBlocks] = {};
};

}  // namespace kosu

#endif
