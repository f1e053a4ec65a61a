/* Packet buffers: fixed blocks from one slab made on first use, so that a packetized frame
 * costs no heap call and no page fault per packet. A block goes back through kosu_free (or
 * kosu_realloc), from any thread, exactly once. Any thread; lock-free. */
#ifndef KOSU_PKT_POOL_H
#define KOSU_PKT_POOL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest block and number of blocks: a send window of packets held for retransmission. */
#define KOSU_PKT_POOL_BLOCK 1536
#define KOSU_PKT_POOL_BLOCKS 1024

/* A block of at least size bytes (content undefined), or NULL when size is above the block or
 * every block is out: the caller then takes kosu_malloc. */
void *kosu_pkt_alloc(size_t size);

/* A pool block when one fits and is free, else a heap block: never NULL. */
void *kosu_pkt_block(size_t size);

/* Whether p lies in the slab; kosu_free and kosu_realloc route such blocks here. */
int kosu_pkt_pool_owns(const void *p);
void kosu_pkt_pool_put(void *p);
/* p resized in place when size fits the block, else moved to the heap (NULL when size is 0). */
void *kosu_pkt_pool_resize(void *p, size_t size);

/* Blocks handed out and not yet returned. */
size_t kosu_pkt_pool_in_use(void);

#ifdef __cplusplus
}
#endif

#endif
