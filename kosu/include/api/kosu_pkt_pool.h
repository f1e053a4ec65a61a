/* Packet buffers: fixed blocks from one slab made on first use, so that a packetized frame
 * costs no heap call and no page fault per packet. A block goes back through kosu_free (or
 * kosu_realloc), from any thread, exactly once; a second return aborts with "returned twice".
 * Under ASan a block is poisoned from its return to its next take, and beyond the size asked
 * for while out, so a use after its return is reported. Any thread; lock-free. */
#ifndef KOSU_PKT_POOL_H
#define KOSU_PKT_POOL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sized by the video limits above this layer, which check both at compile time. A block holds
 * the largest packet the video packetizers make (a 20-byte RTP header with the rotation
 * extension and the payload at the MTU cap make 1198 bytes, the generic padding byte 1199),
 * rounded up to whole cache lines; a received payload is no larger. There are as many blocks
 * as packets one frame may have (VIDEO_FRAME_PKTS_MAX), so the largest frame a receiver takes
 * is packetized without the heap; past that, callers fall back to it. */
#define KOSU_PKT_POOL_BLOCK 1216
#define KOSU_PKT_POOL_BLOCKS 2048

/* A block of at least size bytes (content undefined), or NULL when size is above the block or
 * every block is out: the caller then takes kosu_malloc. */
void *kosu_pkt_alloc(size_t size);

/* Up to n blocks of at least size bytes into out, taken from the free list a chain at a time
 * (one exchange for many packets of a frame); the count given, fewer when the pool runs short
 * and 0 when size is 0 or above the block. */
size_t kosu_pkt_alloc_n(size_t size, void **out, size_t n);

/* A pool block when one fits and is free, else a heap block: never NULL. */
void *kosu_pkt_block(size_t size);

/* Whether p lies in the slab; kosu_free and kosu_realloc route such blocks here. */
int kosu_pkt_pool_owns(const void *p);
/* The slab's first byte once made (NULL before): p is a block of it when p - slab is below
 * KOSU_PKT_POOL_BLOCK * KOSU_PKT_POOL_BLOCKS, a test a caller can make for many blocks at once. */
const void *kosu_pkt_pool_slab(void);
void kosu_pkt_pool_put(void *p);
/* n blocks of the pool back at once (one exchange of the free list), each exactly once. */
void kosu_pkt_pool_put_n(void *const *blocks, size_t n);
/* p resized in place when size fits the block, else moved to the heap (NULL when size is 0). */
void *kosu_pkt_pool_resize(void *p, size_t size);

/* Blocks handed out and not yet returned. */
size_t kosu_pkt_pool_in_use(void);

#ifdef __cplusplus
}
#endif

#endif
