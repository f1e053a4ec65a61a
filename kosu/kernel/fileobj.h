/* The process-wide descriptor table and the object each entry points to. */
#ifndef KOSU_KERNEL_FILEOBJ_H
#define KOSU_KERNEL_FILEOBJ_H

/* The process-wide descriptor table: descriptor number -> object, each entry
 * stamped with a life id so a late event for a reused number is ignored. */

#include <stdint.h>

#include "kosu_atomic.h"
#include "kosu_iofd.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file_obj;
typedef void (*k_obj_dtor_t)(struct file_obj *obj);

/* First member of every attached descriptor record and file object. */
struct file_obj {
  kosu_fd_t fd;        /* -1 once closed */
  kosu_atomic_t usage; /* the table's reference is 1, every fget adds one */
  int mpq_fd;          /* 1: attached to a queue (struct iofd) */
  uint32_t life_id;
  k_obj_dtor_t dtor; /* runs before the object is freed */
};

void fileobj_init(void);
/* 0; -EBADF for a negative descriptor, -EBUSY when the slot is taken. */
int install_fd(kosu_fd_t fd, struct file_obj *f);
/* 0, or -ENOENT when f is not the entry of its descriptor. */
int remove_fd(struct file_obj *f);
/* The entry with one more reference, or NULL. */
struct file_obj *fget(kosu_fd_t fd);
static inline void fhold(struct file_obj *f) { kosu_atomic_inc(&f->usage); }
/* The last reference runs dtor and frees the object (kosu_free). */
void fput(struct file_obj *f);
/* Entries in the table (for tests and diagnostics). */

#ifdef __cplusplus
}
#endif

#endif
