// Byte ring buffers: create, write, read, peek, pull, push and sizes.
// Any thread; a ring belongs to one thread at a time.
#ifndef MIVO_LIB_RINGBUF_H
#define MIVO_LIB_RINGBUF_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RingBuf *ringbuf_handle_t;

// Bits of the internal read routine.
typedef int RingBufferAttr;
#define RINGBUF_ATTR_COPY 1
#define RINGBUF_ATTR_CONSUME 2

// Writes and reads are all or nothing: a byte count, or -1 and no change.
ringbuf_handle_t ringbuf_create(int size);
// 0 (NULL too).
int ringbuf_destroy(ringbuf_handle_t h);
// 0, or -1 for NULL.
int ringbuf_clear(ringbuf_handle_t h);
int ringbuf_write(ringbuf_handle_t h, const char *src, int len);
int ringbuf_read(char *dst, int len, ringbuf_handle_t h);
int ringbuf_peek(char *dst, int len, ringbuf_handle_t h);
int ringbuf_pull(ringbuf_handle_t h, int len);
int ringbuf_push(ringbuf_handle_t h, int len);
// Byte counts: capacity (0 for NULL), held and free (-1 for NULL).
int ringbuf_getsize(ringbuf_handle_t h);
int ringbuf_getdatasize(ringbuf_handle_t h);
int ringbuf_getfreesize(ringbuf_handle_t h);
// 0 (also when nothing needed to change), or -1 for NULL or a size it can't reach.
int ringbuf_expand(ringbuf_handle_t h, int new_size);
int ringbuf_shrink(ringbuf_handle_t h);

#ifdef __cplusplus
}
#endif

#endif
