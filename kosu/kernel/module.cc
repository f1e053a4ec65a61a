/* The module registry: named entry points in a red-black tree by name under
 * a reader-writer lock; each entry's usage is atomic (1 held by the tree). */

#include <errno.h>
#include <string.h>

#include "kernel/module.h"
#include "kosu_atomic.h"
#include "kosu_lock.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kosu_module.h"
#include "kosu_mpq.h"
#include "kosu_rbtree.h"
#include "kosu_time.h"
#include "kernel/kosu_lock_internal.h"

// One registered entry point. It is freed only by kosu_module_unregister, after the references
// taken by kosu_module_get are back.
struct kosu_module {
  kosu_rb_node rb_node;
  // Borrowed, not copied: the string given at registration must stay valid and unchanged while the
  // entry is in the tree, since each comparison reads it.
  const char *name;
  kosu_atomic_t usage;
  kosu_module_call_t entry;
};

namespace {

kosu_rb_root g_modules;
k_rwlock_t g_modules_lock;

// Serves two uses: with a node, both names come from entries; without one, the key is the variable
// argument that find_locked passes.
int name_cmp(kosu_rb_node *rb, kosu_rb_node *node, va_list args) {
  const char *a = kosu_rb_entry(rb, kosu_module, rb_node)->name;
  const char *key =
      node ? kosu_rb_entry(node, kosu_module, rb_node)->name : va_arg(args, const char *);
  return strcmp(a, key);
}

// The caller holds g_modules_lock, for reading or writing. The result may be used after unlocking
// only if its usage was raised under the lock.
kosu_module *find_locked(const char *name) {
  kosu_rb_node *rb = kosu_find_rb_node(&g_modules, nullptr, name);
  return rb ? kosu_rb_entry(rb, kosu_module, rb_node) : nullptr;
}

int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

extern "C" {

void k_module_init(void) {
  k_rwlock_init(&g_modules_lock);
  kosu_rb_root_init(&g_modules, name_cmp);
}

int kosu_module_register(const char *name, kosu_module_call_t entry) {
  if (!name || !*name || !entry) return fail(EINVAL);
  auto *m = static_cast<kosu_module *>(kosu_calloc(1, sizeof(kosu_module)));
  m->name = name;
  // The tree's own reference; a first kosu_module_get makes it 2.
  m->usage = 1;
  m->entry = entry;
  k_rwlock_wrlock(&g_modules_lock);
  // The look-up and the insertion share one write hold, so of two threads registering the same
  // name one gets EEXIST.
  bool taken = find_locked(name) != nullptr;
  if (!taken) kosu_rb_insert_node(&g_modules, &m->rb_node);
  k_rwlock_wrunlock(&g_modules_lock);
  if (taken) {
    kosu_free(m);
    return fail(EEXIST);
  }
  return 0;
}

kosu_module_t kosu_module_get(const char *name) {
  if (!name || !*name) {
    errno = EINVAL;
    return nullptr;
  }
  k_rwlock_rdlock(&g_modules_lock);
  kosu_module *m = find_locked(name);
  // Raised before the read lock is released: unregister needs the write lock to erase the entry,
  // so it cannot miss this reference and free the entry too early.
  if (m) kosu_atomic_inc(&m->usage);
  k_rwlock_rdunlock(&g_modules_lock);
  if (!m) errno = ENOENT;
  return m;
}

// Runs the entry without the registry lock; the caller's reference keeps the record alive. A
// result of -1 may come from the checks here or from the entry itself.
int kosu_module_call_argv(kosu_module_t module, uintptr_t argc, uintptr_t *argv) {
  if (!module) return fail(EINVAL);
  if (argc > KOSU_MPQ_MAX_ARGS) return fail(E2BIG);
  return module->entry(argc, argv);
}

int kosu_module_call_args(kosu_module_t module, uintptr_t argc, va_list args) {
  // Must come before the copy, since words has room for KOSU_MPQ_MAX_ARGS values only.
  if (argc > KOSU_MPQ_MAX_ARGS) return fail(E2BIG);
  uintptr_t words[KOSU_MPQ_MAX_ARGS];
  // Each argument is read as a uintptr_t, so callers must pass values of that width; a plain int
  // does not qualify on a 64-bit build.
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
  return kosu_module_call_argv(module, argc, words);
}

int kosu_module_call(kosu_module_t module, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_module_call_args(module, argc, ap);
  va_end(ap);
  return r;
}

void kosu_module_put(kosu_module_t module) {
  if (!module) return;
  // The registry's own reference goes only through unregister.
  KOSU_BUG_ON(kosu_atomic_dec_and_test(&module->usage));
}

int kosu_module_unregister(const char *name) {
  if (!name || !*name) return fail(EINVAL);
  k_rwlock_wrlock(&g_modules_lock);
  kosu_module *m = find_locked(name);
  // Erased first, so no new reference can be taken and the count can only fall. The wait then runs
  // without the lock, and it has no time limit: a caller still holding its own reference would
  // wait forever.
  if (m) kosu_rb_erase(&g_modules, &m->rb_node);
  k_rwlock_wrunlock(&g_modules_lock);
  if (!m) return fail(ENOENT);
  while (__atomic_load_n(&m->usage, __ATOMIC_ACQUIRE) > 1) kosu_msleep(1);
  kosu_free(m);
  return 0;
}

}  // extern "C"
