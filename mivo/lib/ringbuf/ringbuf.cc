// Byte ring buffers: write, read, peek, pull, push and resize.
#include "ringbuf/ringbuf.h"

#include <limits.h>
#include <string.h>

#include "kosu_mm.h"

// Stores bytes in a circular heap block one byte larger than the capacity, so head equal to tail
// can only mean empty. Writing advances head, reading and pulling advance tail, and push steps
// tail back so that the bytes before it count as data again. Read, peek and pull share ring_read,
// which copies or consumes according to its attribute bits; both resizes use its copy mode to
// straighten the data into a new block.
struct RingBuf {
  int size;  // capacity + 1
  char *buf;
  int head;  // write index
  int tail;  // read index
};

namespace {

// Adding size first keeps the sum from going negative once head has wrapped behind tail: size 11,
// head 2, tail 8 gives (11 + 2 - 8) % 11 = 5.
inline int data_held(const RingBuf *r) { return (r->size + r->head - r->tail) % r->size; }

inline int free_space(const RingBuf *r) { return r->size - 1 - data_held(r); }

int ring_read(RingBuf *r, char *dst, int len, RingBufferAttr attr) {
  if (len < 0 || data_held(r) < len) return -1;
  if ((attr & RINGBUF_ATTR_COPY) && len) {
    if (!dst) return -1;
    // Data that crosses the block's end takes two copies: with size 11, tail 8 and len 5, 3 bytes
    // come from index 8 and 2 from index 0.
    int first = r->size - r->tail;
    if (first > len) first = len;
    memcpy(dst, r->buf + r->tail, first);
    if (len > first) memcpy(dst + first, r->buf, len - first);
  }
  if (attr & RINGBUF_ATTR_CONSUME) r->tail = (r->tail + len) % r->size;
  return len;
}

// Moves the data to the start of a block of new_cap + 1 bytes, in read order.
void relocate(RingBuf *r, int new_cap) {
  int n = data_held(r);
  char *nb = static_cast<char *>(kosu_malloc((size_t)new_cap + 1));
  ring_read(r, nb, n, RINGBUF_ATTR_COPY);
  kosu_free(r->buf);
  r->buf = nb;
  r->size = new_cap + 1;
  r->tail = 0;
  r->head = n;
}

}  // namespace

extern "C" {

ringbuf_handle_t ringbuf_create(int size) {
  // INT_MAX is refused because size + 1 would overflow.
  if (size <= 0 || size == INT_MAX) return NULL;
  RingBuf *r = static_cast<RingBuf *>(kosu_malloc(sizeof(RingBuf)));
  r->size = size + 1;
  r->buf = static_cast<char *>(kosu_malloc((size_t)size + 1));
  r->head = r->tail = 0;
  return r;
}

int ringbuf_destroy(ringbuf_handle_t h) {
  if (!h) return 0;
  kosu_free(h->buf);
  kosu_free(h);
  return 0;
}

int ringbuf_clear(ringbuf_handle_t h) {
  if (!h) return -1;
  h->head = h->tail = 0;
  return 0;
}

int ringbuf_write(ringbuf_handle_t h, const char *src, int len) {
  if (!h || len < 0 || (len && !src) || free_space(h) < len) return -1;
  int first = h->size - h->head;
  if (first > len) first = len;
  if (first) memcpy(h->buf + h->head, src, first);
  if (len > first) memcpy(h->buf, src + first, len - first);
  h->head = (h->head + len) % h->size;
  return len;
}

int ringbuf_read(char *dst, int len, ringbuf_handle_t h) {
  if (!h) return -1;
  return ring_read(h, dst, len, RINGBUF_ATTR_COPY | RINGBUF_ATTR_CONSUME);
}

int ringbuf_peek(char *dst, int len, ringbuf_handle_t h) {
  if (!h) return -1;
  return ring_read(h, dst, len, RINGBUF_ATTR_COPY);
}

int ringbuf_pull(ringbuf_handle_t h, int len) {
  if (!h) return -1;
  return ring_read(h, NULL, len, RINGBUF_ATTR_CONSUME);
}

int ringbuf_push(ringbuf_handle_t h, int len) {
  if (!h || len < 0) return -1;
  // With wrapped data, len must stay below the gap, or tail would land on head and a full ring
  // would look empty. Otherwise tail can go back no further than index 0.
  if (h->head < h->tail) {
    if (len >= h->tail - h->head) return -1;
  } else if (h->tail < len) {
    return -1;
  }
  h->tail -= len;
  return len;
}

int ringbuf_getsize(ringbuf_handle_t h) { return h ? h->size - 1 : 0; }

int ringbuf_getdatasize(ringbuf_handle_t h) { return h ? data_held(h) : -1; }

int ringbuf_getfreesize(ringbuf_handle_t h) { return h ? free_space(h) : -1; }

int ringbuf_expand(ringbuf_handle_t h, int new_size) {
  if (!h) return -1;
  if (new_size <= h->size - 1) return 0;
  if (new_size == INT_MAX) return -1;
  relocate(h, new_size);
  return 0;
}

int ringbuf_shrink(ringbuf_handle_t h) {
  if (!h) return -1;
  int capacity = h->size - 1;
  if (capacity <= 3) return 0;
  // Keeps half as much again as the data: 10 held bytes give a capacity of 15.
  int nc = (int)(data_held(h) * 1.5);
  if (nc >= capacity) return 0;
  relocate(h, nc);
  return 0;
}

}  // extern "C"
