/* Packet buffers: allocation, caller-owned buffers, window moves and chains. */
#include <errno.h>
#include <string.h>

#include "kosu_mm.h"
#include "kosu_psb.h"
#include "lib/psb_internal.h"

// Packet buffers are records that pair a block of memory with a data window, given by a start and
// a length, and can be linked into chains. Inner calls return a failure as a small negative errno
// cast to a pointer or int, and thin public wrappers turn that into errno plus NULL or -1. The
// window calls then move the start and length within the block, checking headroom, length or
// tailroom first. One flag on the record decides whether its memory is freed along with it.
static kosu_psb_t *err_ptr(int err) { return (kosu_psb_t *)(intptr_t)err; }

static ps_buff *new_record(void) {
  ps_buff *pb = (ps_buff *)kosu_malloc_impl(sizeof(*pb));
  memset(pb, 0, sizeof(*pb));
  return pb;
}

static bool owns_buf(const ps_buff *pb) { return !(pb->flags & KOSU_PSB_F_USER); }

kosu_psb_t *alloc_psb(size_t size) {
  if (size > KOSU_PSB_MAX_SIZE) return err_ptr(-E2BIG);
  ps_buff *pb = new_record();
  if (size) {
    pb->head = kosu_malloc_impl(size);
    pb->size = size;
    pb->psb.data = pb->head;
  }
  return &pb->psb;
}

kosu_psb_t *alloc_user_psb(void *buf, size_t bufsz) {
  ps_buff *pb = new_record();
  pb->flags = KOSU_PSB_F_USER;
  if (bufsz) {
    pb->head = buf;
    pb->size = bufsz;
    pb->psb.data = buf;
  }
  return &pb->psb;
}

void free_psb(kosu_psb_t *psb) {
  if (!psb) return;
  ps_buff *pb = to_ps_buff(psb);
  // A record without a buffer has size 0, so only a block that the record owns is released here.
  if (owns_buf(pb) && pb->size) kosu_free_impl(pb->head);
  kosu_free_impl(pb);
}

// The ownership flag stays as it was: on an owning record the new buffer is later freed with
// kosu_free_impl, while on a user record neither the old nor the new one is.
int psb_attach_buf(kosu_psb_t *psb, void *buf, size_t bufsz) {
  if (!psb) return -EINVAL;
  ps_buff *pb = to_ps_buff(psb);
  // Attaching the block already held must not free it; the call then just sets the size again and
  // empties the window.
  if (owns_buf(pb) && pb->size && pb->head != buf) kosu_free_impl(pb->head);
  pb->head = buf;
  pb->size = buf ? bufsz : 0;
  pb->psb.data = buf;
  pb->psb.len = 0;
  return 0;
}

int psb_detach_buf(kosu_psb_t *psb) {
  if (!psb) return -EINVAL;
  ps_buff *pb = to_ps_buff(psb);
  if (!pb->head) return 0;
  if (owns_buf(pb) && pb->size) kosu_free_impl(pb->head);
  pb->head = nullptr;
  pb->size = 0;
  pb->psb.data = nullptr;
  pb->psb.len = 0;
  return 0;
}

kosu_psb_t *kosu_alloc_psb(size_t size) {
  kosu_psb_t *p = alloc_psb(size);
  if (psb_is_err(p)) {
    errno = -psb_err(p);
    return nullptr;
  }
  return p;
}

kosu_psb_t *kosu_alloc_user_psb(void *buf, size_t bufsz) { return alloc_user_psb(buf, bufsz); }

void kosu_free_psb_list(kosu_psb_t *psb) {
  while (psb) {
    // The link lives inside the record, so it is read before the record is freed.
    kosu_psb_t *next = psb->next;
    free_psb(psb);
    psb = next;
  }
}

static int set_errno_result(int r) {
  if (r < 0) {
    errno = -r;
    return -1;
  }
  return r;
}

int kosu_psb_attach_buf(kosu_psb_t *psb, void *buf, size_t bufsz) {
  return set_errno_result(psb_attach_buf(psb, buf, bufsz));
}

int kosu_psb_detach_buf(kosu_psb_t *psb) { return set_errno_result(psb_detach_buf(psb)); }

size_t kosu_psb_headroom(const kosu_psb_t *psb) {
  const ps_buff *pb = to_ps_buff_c(psb);
  return pb->head ? (size_t)((char *)psb->data - (char *)pb->head) : 0;
}

// Free bytes after the data: with a 100-byte block, 20 reserved and 30 put, headroom is 20 and
// tailroom is 100 - 20 - 30 = 50.
size_t kosu_psb_tailroom(const kosu_psb_t *psb) {
  const ps_buff *pb = to_ps_buff_c(psb);
  return pb->head ? pb->size - kosu_psb_headroom(psb) - psb->len : 0;
}

void *kosu_psb_data(const kosu_psb_t *psb) { return psb->data; }

size_t kosu_psb_len(const kosu_psb_t *psb) { return psb->len; }

size_t kosu_psb_total_len(const kosu_psb_t *psb) {
  size_t n = 0;
  for (; psb; psb = psb->next) n += psb->len;
  return n;
}

// Headroom can only be set aside while the window is empty, since moving the start would otherwise
// shift the window off its data.
int kosu_psb_reserve(kosu_psb_t *psb, size_t len) {
  if (psb->len) {
    errno = EPERM;
    return -1;
  }
  if (len > kosu_psb_tailroom(psb)) {
    errno = ENOSPC;
    return -1;
  }
  if (len) psb->data = (char *)psb->data + len;
  return 0;
}

/* Shared guard of the five window calls: no buffer is NULL with errno 0. */
static bool no_buffer(const kosu_psb_t *psb) {
  if (to_ps_buff_c(psb)->head) return false;
  errno = 0;
  return true;
}

static void *no_space(void) {
  errno = ENOSPC;
  return nullptr;
}

void *kosu_psb_put(kosu_psb_t *psb, size_t len) {
  if (no_buffer(psb)) return nullptr;
  if (len > kosu_psb_tailroom(psb)) return no_space();
  void *p = (char *)psb->data + psb->len;
  psb->len += len;
  return p;
}

// Consumes from the front like kosu_psb_pull, but returns the old start, where the consumed bytes
// lie; pull returns the new start.
void *kosu_psb_get(kosu_psb_t *psb, size_t len) {
  if (no_buffer(psb)) return nullptr;
  if (len > psb->len) return no_space();
  void *p = psb->data;
  psb->data = (char *)psb->data + len;
  psb->len -= len;
  return p;
}

void *kosu_psb_peek(const kosu_psb_t *psb, size_t len) {
  if (no_buffer(psb)) return nullptr;
  if (len > psb->len) return no_space();
  return psb->data;
}

// Grows the window backwards into the headroom, so the caller can write a header in front of data
// already there.
void *kosu_psb_push(kosu_psb_t *psb, size_t len) {
  if (no_buffer(psb)) return nullptr;
  if (len > kosu_psb_headroom(psb)) return no_space();
  psb->data = (char *)psb->data - len;
  psb->len += len;
  return psb->data;
}

void *kosu_psb_pull(kosu_psb_t *psb, size_t len) {
  if (no_buffer(psb)) return nullptr;
  if (len > psb->len) return no_space();
  psb->data = (char *)psb->data + len;
  psb->len -= len;
  return psb->data;
}

int kosu_psb_single(const kosu_psb_t *psb) { return psb->next == nullptr; }

// Empties the whole chain and drops reserved headroom too; links and buffers stay in place.
void kosu_psb_reset(kosu_psb_t *psb) {
  for (; psb; psb = psb->next) {
    psb->data = to_ps_buff(psb)->head;
    psb->len = 0;
  }
}
