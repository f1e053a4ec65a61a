/* The descriptor table: install, look-up with a life id, and removal. */
#include "kernel/fileobj.h"

#include <errno.h>
#include <string.h>

#include "kosu_lock.h"
#include "kosu_mm.h"
#include "kernel/kosu_lock_internal.h"

namespace {

// Maps descriptor numbers to reference-counted objects in one growing array guarded by a
// read-write lock. install_fd takes over the reference the object was created with, and remove_fd
// only unlinks the entry, leaving its caller to drop that reference with fput. fget hands out
// further references, so an object can outlive its entry.
constexpr int kGrowStep = 16;

struct fd_table {
  struct file_obj **arr;
  int max_fd_alloc; /* highest index allocated */
  int max_fd_curr;  /* highest index in use */
  int count;
  uint32_t life_counter;
  k_rwlock_t lock;
};

fd_table g_fdt = {nullptr, -1, -1, 0, 0, {}};

struct rd_guard {
  rd_guard() { k_rwlock_rdlock(&g_fdt.lock); }
  ~rd_guard() { k_rwlock_rdunlock(&g_fdt.lock); }
};
struct wr_guard {
  wr_guard() { k_rwlock_wrlock(&g_fdt.lock); }
  ~wr_guard() { k_rwlock_wrunlock(&g_fdt.lock); }
};

/* Under the write lock: capacity becomes the next multiple of 16 covering fd. */
void grow_locked(int fd) {
  int old_cap = g_fdt.max_fd_alloc + 1;
  // For fd 20 this gives (20 / 16 + 1) * 16 = 32 slots; the new ones are zeroed, which marks them
  // free.
  int new_cap = (fd / kGrowStep + 1) * kGrowStep;
  auto **arr = static_cast<struct file_obj **>(kosu_calloc(new_cap, sizeof(struct file_obj *)));
  if (old_cap > 0) memcpy(arr, g_fdt.arr, old_cap * sizeof(struct file_obj *));
  kosu_free(g_fdt.arr);
  g_fdt.arr = arr;
  g_fdt.max_fd_alloc = new_cap - 1;
}

}  // namespace

extern "C" {

void fileobj_init(void) { k_rwlock_init(&g_fdt.lock); }

int install_fd(kosu_fd_t fd, struct file_obj *f) {
  if (fd < 0) return -EBADF;
  wr_guard g;
  if (fd > g_fdt.max_fd_alloc) grow_locked(fd);
  if (g_fdt.arr[fd]) return -EBUSY;
  g_fdt.arr[fd] = f;
  f->life_id = g_fdt.life_counter++;
  g_fdt.count++;
  if (fd > g_fdt.max_fd_curr) g_fdt.max_fd_curr = fd;
  return 0;
}

int remove_fd(struct file_obj *f) {
  kosu_fd_t fd = f->fd;
  wr_guard g;
  if (fd < 0 || fd > g_fdt.max_fd_alloc || g_fdt.arr[fd] != f) return -ENOENT;
  g_fdt.arr[fd] = nullptr;
  g_fdt.count--;
  if (fd == g_fdt.max_fd_curr) {
    // Walks down to the next used slot, or to -1 when the table is empty, so that fget's bound
    // stays exact.
    int i = fd;
    while (i >= 0 && !g_fdt.arr[i]) i--;
    g_fdt.max_fd_curr = i;
  }
  return 0;
}

struct file_obj *fget(kosu_fd_t fd) {
  if (fd < 0) return nullptr;
  rd_guard g;
  if (fd > g_fdt.max_fd_curr) return nullptr;
  struct file_obj *f = g_fdt.arr[fd];
  // Taken under the read lock, so the entry cannot be removed and its last reference dropped in
  // between.
  if (f) fhold(f);
  return f;
}

void fput(struct file_obj *f) {
  if (!kosu_atomic_dec_and_test(&f->usage)) return;
  if (f->dtor) f->dtor(f);
  kosu_free(f);
}

}  // extern "C"
