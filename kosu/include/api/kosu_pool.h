/* Record and transport block pools: fixed blocks of a few sizes, so that the per-packet records
 * of the reliable UDP transport and its packet-sized byte blocks cost no heap call. Each size
 * class is a bounded slab, all of them reserved together on first use and never prefaulted:
 * a page becomes resident only once a block on it is taken, so an idle process keeps only the
 * pages its peak of blocks out touched. A class out of blocks falls back to the heap.
 *   class  block  blocks  slab
 *     0      64   16384   1 MB
 *     1     128    8192   1 MB
 *     2     256    4096   1 MB
 *     3     512    2048   1 MB
 *     4    1408    2048   2.75 MB   (a transport packet of up to 1400 bytes)
 * A block goes back through kosu_free (or kosu_realloc), from any thread, exactly once; a
 * second return aborts with "returned twice". Under ASan a block is poisoned from its return to
 * its next take, and beyond the size asked for while out. Any thread; lock-free. */
#ifndef KOSU_POOL_H
#define KOSU_POOL_H

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOSU_POOL_CLASSES 5
#define KOSU_POOL_BLOCK_MAX 1408

/* A block of at least size bytes, content undefined: from the smallest class that fits while it
 * has a free block, else from the heap. Never NULL (size 0 is a heap block). */
void *kosu_pool_alloc(size_t size);
/* The same with its first size bytes zeroed: inline, so a record's size known to the compiler
 * makes the zeroing a few stores. */
static inline void *kosu_pool_zalloc(size_t size) {
  void *b = kosu_pool_alloc(size);
  memset(b, 0, size);
  return b;
}
/* A pool block, or NULL when size is 0, above KOSU_POOL_BLOCK_MAX or its class has none free. */
void *kosu_pool_try_alloc(size_t size);

/* Whether p lies in a class's slab; kosu_free and kosu_realloc route such blocks here. */
int kosu_pool_owns(const void *p);
void kosu_pool_put(void *p);
/* p resized in place when size fits its block, else moved to the heap (NULL when size is 0). */
void *kosu_pool_resize(void *p, size_t size);

/* The block size and block count of the class that serves size (0 when none does), and its
 * blocks handed out and not yet returned. */
size_t kosu_pool_block_size(size_t size);
size_t kosu_pool_blocks(size_t size);
size_t kosu_pool_in_use(size_t size);

#ifdef __cplusplus
}
#endif

#endif
