/* Packet buffers: a payload window with head and tail room, chained into lists.
 * Any thread; a buffer belongs to one thread at a time. */
#ifndef KOSU_PSB_H
#define KOSU_PSB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A packet buffer: a payload window inside a buffer with head and tail room.
 * Records may be chained; a chain's payload is the concatenation of its
 * records' payloads. The record continues privately with the buffer's head,
 * size and flags. */
typedef struct _____psb kosu_psb_t;
struct _____psb {
  void *data;
  size_t len;
  kosu_psb_t *next;
};

/* Largest buffer a record may own. */
#define KOSU_PSB_MAX_SIZE (8u * 1024u * 1024u)

/* Failing calls return NULL or -1 and set errno. A record without a buffer
 * yields NULL with errno 0 from put, get, peek, push and pull. */
kosu_psb_t *kosu_alloc_psb(size_t size);
kosu_psb_t *kosu_alloc_user_psb(void *buf, size_t bufsz);
void kosu_free_psb_list(kosu_psb_t *psb);
int kosu_psb_attach_buf(kosu_psb_t *psb, void *buf, size_t bufsz);
int kosu_psb_detach_buf(kosu_psb_t *psb);

size_t kosu_psb_headroom(const kosu_psb_t *psb);
size_t kosu_psb_tailroom(const kosu_psb_t *psb);
void *kosu_psb_data(const kosu_psb_t *psb);
size_t kosu_psb_len(const kosu_psb_t *psb);
size_t kosu_psb_total_len(const kosu_psb_t *psb);

int kosu_psb_reserve(kosu_psb_t *psb, size_t len);
void *kosu_psb_put(kosu_psb_t *psb, size_t len);
void *kosu_psb_get(kosu_psb_t *psb, size_t len);
void *kosu_psb_peek(const kosu_psb_t *psb, size_t len);
void *kosu_psb_push(kosu_psb_t *psb, size_t len);
void *kosu_psb_pull(kosu_psb_t *psb, size_t len);
int kosu_psb_single(const kosu_psb_t *psb);
void kosu_psb_reset(kosu_psb_t *psb);

#ifdef __cplusplus
}
#endif

#endif
