// Packet buffer pool: one prefaulted slab of fixed blocks behind the tagged lock-free stack of
// kosu_fixed_pool.h.
#include "kosu_pkt_pool.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <mutex>

#include "kosu_fixed_pool.h"
#include "kosu_mm.h"

namespace {

constexpr size_t kBlock = KOSU_PKT_POOL_BLOCK;
constexpr uint32_t kBlocks = KOSU_PKT_POOL_BLOCKS;
using Pool = kosu::FixedPool<kBlock, kBlocks>;
constexpr size_t kSlab = Pool::kSlab;

Pool g_pool;
std::once_flag g_once;

void make_pool() {
  // Never freed: blocks may come back from any thread up to the process's end.
  // Its first 2 MB (the blocks the stack hands out first) on one huge page where the kernel
  // allows it, one TLB entry rather than 512; the rest on small pages, so nothing is resident
  // past the slab.
  constexpr size_t kHuge = size_t{2} << 20;
  void *mem = nullptr;
  if (posix_memalign(&mem, kHuge, kSlab) != 0) return;
  auto *slab = static_cast<uint8_t *>(mem);
#ifdef MADV_HUGEPAGE
  static_assert(kSlab >= kHuge);
  madvise(slab, kHuge, MADV_HUGEPAGE);
#endif
  memset(slab, 0, kSlab);  // fault the pages in now, not per packet
  g_pool.init(slab, true, "kosu_pkt_pool");
}

uint8_t *slab_made() {
  uint8_t *slab = g_pool.slab();
  if (!slab) {
    std::call_once(g_once, make_pool);
    slab = g_pool.slab();
  }
  return slab;
}

}  // namespace

extern "C" {

void *kosu_pkt_alloc(size_t size) {
  if (size == 0 || size > kBlock || !slab_made()) return nullptr;
  return g_pool.take(size);
}

size_t kosu_pkt_alloc_n(size_t size, void **out, size_t n) {
  if (size == 0 || size > kBlock || !out || !slab_made()) return 0;
  return g_pool.take_n(size, out, n);
}

void *kosu_pkt_block(size_t size) {
  void *b = kosu_pkt_alloc(size);
  return b ? b : kosu_malloc(size);
}

int kosu_pkt_pool_owns(const void *p) { return g_pool.owns(p); }

const void *kosu_pkt_pool_slab(void) { return g_pool.slab(); }

void kosu_pkt_pool_put(void *p) { g_pool.put(p); }

void kosu_pkt_pool_put_n(void *const *blocks, size_t n) { g_pool.put_n(blocks, n); }

void *kosu_pkt_pool_resize(void *p, size_t size) { return g_pool.resize(p, size); }

size_t kosu_pkt_pool_in_use(void) { return g_pool.in_use(); }

}  // extern "C"
