/* The private packet-buffer record and the allocation calls behind the public ones. */
#ifndef KOSU_LIB_PSB_INTERNAL_H
#define KOSU_LIB_PSB_INTERNAL_H

#include <stdint.h>

#include "kosu_psb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The buffer belongs to the caller; packet-buffer code never frees it. */
#define KOSU_PSB_F_USER 0x800000u

typedef struct ps_buff {
  struct _____psb psb;
  void *head;
  size_t size;
  unsigned int flags;
} ps_buff;

static inline ps_buff *to_ps_buff(kosu_psb_t *psb) { return (ps_buff *)psb; }
static inline const ps_buff *to_ps_buff_c(const kosu_psb_t *psb) { return (const ps_buff *)psb; }

/* Internal forms: a failure comes back as a negative errno in place of the
 * pointer (or as the int result). */
/* 1 when p holds an error; then psb_err(p) is that -errno. */
static inline int psb_is_err(const void *p) { return (uintptr_t)p >= (uintptr_t)-4095; }
static inline int psb_err(const void *p) { return (int)(intptr_t)p; }

kosu_psb_t *alloc_psb(size_t size);
kosu_psb_t *alloc_user_psb(void *buf, size_t bufsz);
void free_psb(kosu_psb_t *psb);
/* 0, or -EINVAL for a NULL psb. */
int psb_attach_buf(kosu_psb_t *psb, void *buf, size_t bufsz);
int psb_detach_buf(kosu_psb_t *psb);

#ifdef __cplusplus
}
#endif

#endif
