/* Reference objects: the id table, per-thread holds, guarded calls and destruction. */
#include "kernel/refobj.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "kernel/id_table.h"
#include "kernel/mpq_internal.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kernel/kosu_lock_internal.h"
#include "kernel/kosu_thread_internal.h"

namespace {

// Objects are reached by id through a shared table: a lookup takes a reference, the callback runs
// with no lock, under the read lock or under the write lock, and the reference is dropped again.
// The thread that drops the last reference runs the destructors and frees the object. Beside the
// shared count and lock, each object keeps a tree of per-thread nodes recording what a thread
// holds, so that self-deadlock is caught and destroy can tell its caller's references from those
// of others. Destroy marks the object under the write lock, and later locked calls then fail with
// EPERM.
kosu::IdTable<struct refobj, REFOBJ_TABLE_GROW_LIMIT> g_refobjs;

// Bounds the stack arrays that variadic arguments are copied into, so argc has to be checked
// against it before any copy.
constexpr uintptr_t kMaxWords = KOSU_MPQ_MAX_ARGS;
constexpr uintptr_t kPruneAbove = 64;
constexpr kosu_ts_t kPruneIdleMs = 60000;

robj_thread_node *node_of(kosu_rb_node *rb) { return kosu_rb_entry(rb, robj_thread_node, rb_node); }

// Orders nodes by thread id. An insert passes a second node to compare with; a lookup passes null
// and puts the thread id in the variadic arguments, so the key must be passed as a k_thread_t.
int thread_node_cmp(kosu_rb_node *rb, kosu_rb_node *node, va_list args) {
  k_thread_t a = node_of(rb)->thread_id;
  k_thread_t key = node ? node_of(node)->thread_id : va_arg(args, k_thread_t);
  return a > key ? 1 : (a < key ? -1 : 0);
}

// Relaxed order is enough for the node counters: their own thread does the updating, so a separate
// load and store loses no update, and the atomic access merely keeps another thread's read whole.
template <typename V>
V load(const V *p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename V>
void store(V *p, V v) {
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

/* This thread's node with a temporary hold, created when asked. */
robj_thread_node *this_thread_node_get(struct refobj *robj, bool create) {
  k_thread_t self = k_thread_self();
  robj_thread_node *n = nullptr;
  k_rwlock_rdlock(&robj->thread_nodes_lock);
  kosu_rb_node *rb = kosu_find_rb_node(&robj->thread_nodes, nullptr, self);
  if (rb) {
    n = node_of(rb);
    // Taken while the read lock is still held: pruning needs the write lock and skips nodes whose
    // usage is above 1, so the node can't be freed after the unlock.
    __atomic_add_fetch(&n->usage, 1, __ATOMIC_SEQ_CST);
  }
  k_rwlock_rdunlock(&robj->thread_nodes_lock);
  if (!n && create) {
    n = static_cast<robj_thread_node *>(kosu_calloc(1, sizeof(*n)));
    n->thread_id = self;
    // One hold belongs to the tree and one to the caller, whose thread_node_put brings it back to
    // 1. No second lookup is needed before the insert, since a thread creates a node for itself
    // alone.
    n->usage = 2;
    k_rwlock_wrlock(&robj->thread_nodes_lock);
    kosu_rb_insert_node(&robj->thread_nodes, &n->rb_node);
    k_rwlock_wrunlock(&robj->thread_nodes_lock);
  }
  if (n) store(&n->active_ts, kosu_tick_now());
  return n;
}

void thread_node_put(robj_thread_node *n) {
  if (__atomic_sub_fetch(&n->usage, 1, __ATOMIC_SEQ_CST) == 0) kosu_free(n);
}

/* Drops idle nodes of threads that no longer use the object, so a
 * long-lived object used by many short threads stays small. */
void lock_threads_cleanup(struct refobj *robj) {
  k_rwlock_rdlock(&robj->thread_nodes_lock);
  uintptr_t count = robj->thread_nodes.count;
  k_rwlock_rdunlock(&robj->thread_nodes_lock);
  // A cheap first look under the read lock: with 64 nodes or fewer nothing is pruned, with 65 the
  // full scan runs.
  if (count <= kPruneAbove) return;

  kosu_ts_t now = kosu_tick_now();
  k_rwlock_wrlock(&robj->thread_nodes_lock);
  // Read again under the write lock, because threads may have joined since the first look and the
  // array must have room for each node.
  uintptr_t n = robj->thread_nodes.count;
  auto **victims = static_cast<robj_thread_node **>(kosu_calloc(n ? n : 1, sizeof(void *)));
  uintptr_t nv = 0;
  for (kosu_rb_node *rb = kosu_rb_first(&robj->thread_nodes); rb; rb = kosu_rb_next(rb)) {
    robj_thread_node *t = node_of(rb);
    // A usage of 1 means that just the tree holds the node. Nonzero counts must survive even when
    // idle, or a later put or unlock would find no node and trip its check.
    if (__atomic_load_n(&t->usage, __ATOMIC_SEQ_CST) == 1 && load(&t->get_count) == 0 &&
        load(&t->lock_count) == 0 && now - load(&t->active_ts) >= kPruneIdleMs)
      victims[nv++] = t;
  }
  // Erasing waits until the walk is over, since removing a node rebalances the tree that
  // kosu_rb_next is stepping through.
  for (uintptr_t i = 0; i < nv; i++) {
    kosu_rb_erase(&robj->thread_nodes, &victims[i]->rb_node);
    kosu_free(victims[i]);
  }
  k_rwlock_wrunlock(&robj->thread_nodes_lock);
  kosu_free(victims);
}

// Takes a reference that isn't entered in the thread's get_count, so it is paired with
// refobj_put_ref(robj, false), not with refobj_put. Returns null for an unknown id.
struct refobj *refobj_find(kosu_ref_t id) {
  return g_refobjs.find(
      id, [](struct refobj *r) { return r->obj_id; },
      [](struct refobj *r) { __atomic_add_fetch(&r->usage, 1, __ATOMIC_SEQ_CST); });
}

void refobj_put_ref(struct refobj *robj, bool dec_get_count) {
  if (dec_get_count && (refobj_flags(robj) & REFOBJ_F_CALLER_FREE)) {
    // With caller-free objects the put must come from the thread that did the get, as the count
    // lives in that thread's node.
    robj_thread_node *n = this_thread_node_get(robj, false);
    KOSU_BUG_ON(n == nullptr);
    store(&n->get_count, load(&n->get_count) - 1);
    thread_node_put(n);
  }
  // Past this line a thread that didn't drop the last reference must not touch robj, which another
  // thread may already be freeing. The node work above therefore comes first.
  if (__atomic_sub_fetch(&robj->usage, 1, __ATOMIC_SEQ_CST) != 0) return;
  if (robj->dtor) robj->dtor(robj->arg);
  // The user's destructor runs before the type's, while the record is still intact. The id is
  // saved before the type tears the record down, and the slot is released after both have run.
  kosu_ref_t id = robj->obj_id;
  robj->type->dtor(robj);
  g_refobjs.release_slot(id);
  kosu_free(robj);
}

// True when this thread runs inside a guard that already holds the object's read lock. Objects
// with REFOBJ_F_MODIFY_ASYNC are excluded, so their callers take the lock themselves.
bool guarded_here(struct refobj *robj) {
  return !(refobj_flags(robj) & REFOBJ_F_MODIFY_ASYNC) && refobj_on_this_q(robj);
}

int write_op(struct refobj *robj, kosu_ref_func_t f, uintptr_t argc, uintptr_t *argv) {
  bool inside = guarded_here(robj);
  robj_thread_node *n = this_thread_node_get(robj, true);
  /* Any lock this thread already holds would make it wait for itself. */
  KOSU_BUG_ON(load(&n->lock_count) != 0);
  // The mark is negative, so a refobj_rdlock that reaches the count check from inside f trips it
  // instead of waiting on this thread's own write lock.
  store(&n->lock_count, ROBJ_WRITE_MARK);
  // A guarded caller already has the read lock, so asking for the write lock outright would wait
  // for itself. It upgrades, then downgrades afterwards to leave the guard's lock as it was.
  if (inside)
    k_rwlock_rd2wrlock(&robj->stop_lock);
  else
    k_rwlock_wrlock(&robj->stop_lock);
  int err = 0;
  if (refobj_flags(robj) & REFOBJ_F_DESTROYED) {
    /* A live guard keeps destroy out, so this cannot happen after an upgrade. */
    KOSU_BUG_ON(inside);
    err = -EPERM;
  } else {
    f(robj->arg, argc, argv);
  }
  store(&n->lock_count, 0);
  if (inside)
    k_rwlock_wr2rdlock(&robj->stop_lock);
  else
    k_rwlock_wrunlock(&robj->stop_lock);
  thread_node_put(n);
  // Runs after the node's hold is dropped. The caller's own node still survives, as its active_ts
  // was just refreshed.
  lock_threads_cleanup(robj);
  return err;
}

int ref_op_argv(kosu_ref_t ref, refobj_op_type op, kosu_ref_func_t f, uintptr_t argc,
                uintptr_t *argv) {
  if (!f || argc > kMaxWords || (argc && !argv)) {
    errno = argc > kMaxWords ? E2BIG : EINVAL;
    return -1;
  }
  // This reference keeps the object alive while f runs, even if another thread removes the id
  // meanwhile.
  struct refobj *robj = refobj_get(ref);
  if (!robj) {
    errno = EINVAL;
    return -1;
  }
  int err = __refobj_op_argv(robj, op, f, argc, argv);
  refobj_put(robj);
  if (err) {
    // Set after the put, because dropping the last reference runs destructors that could change
    // errno.
    errno = -err;
    return -1;
  }
  return 0;
}

int ref_op_args(kosu_ref_t ref, refobj_op_type op, kosu_ref_func_t f, uintptr_t argc,
                va_list args) {
  if (argc > kMaxWords) {
    errno = E2BIG;
    return -1;
  }
  uintptr_t words[kMaxWords];
  // Each argument is read as a full uintptr_t, so callers must pass values of that width; a plain
  // int literal doesn't qualify where the two differ in size.
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
  return ref_op_argv(ref, op, f, argc, words);
}

// Works on a handle instead of an id and takes no reference, so the caller must keep the object
// alive for the whole call.
int robj_read_argv(kosu_refobj_t robj, kosu_ref_func_t f, uintptr_t argc, uintptr_t *argv) {
  if (!robj || robj == KOSU_REFOBJ_GONE || !f || argc > kMaxWords || (argc && !argv)) {
    errno = argc > kMaxWords ? E2BIG : EINVAL;
    return -1;
  }
  int err = __refobj_op_argv(robj, REFOBJ_RDLOCK_OP, f, argc, argv);
  if (err) {
    errno = -err;
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

const struct refobj_type refobj_type_obj = {sizeof(struct refobj), refobj_ctor, refobj_dtor};

void k_refobj_init(void) { g_refobjs.init(); }

int refobj_ctor(struct refobj *robj, void *arg, kosu_ref_dtor_t dtor, int modify_async,
                int rdlock_recursive, int caller_free, va_list args) {
  (void)args;
  robj->arg = arg;
  robj->dtor = dtor;
  // The first reference belongs to the id table; kosu_ref_destroy drops it once the slot is
  // cleared.
  robj->usage = 1;
  k_rwlock_init(&robj->stop_lock);
  robj->flags = (modify_async ? REFOBJ_F_MODIFY_ASYNC : 0) |
                (rdlock_recursive ? REFOBJ_F_RDLOCK_RECURSIVE : 0) |
                (caller_free ? REFOBJ_F_CALLER_FREE : 0);
  k_rwlock_init(&robj->thread_nodes_lock);
  kosu_rb_root_init(&robj->thread_nodes, thread_node_cmp);
  return 0;
}

void refobj_dtor(struct refobj *robj) {
  k_rwlock_destroy(&robj->stop_lock);
  k_rwlock_destroy(&robj->thread_nodes_lock);
  // Postorder visits children before their parent, and the next node is fetched before the current
  // one is freed, so the tree can be freed without rebalancing or touching freed memory.
  kosu_rb_node *rb = rb_first_postorder(&robj->thread_nodes);
  while (rb) {
    kosu_rb_node *next = rb_next_postorder(rb);
    robj_thread_node *n = node_of(rb);
    if (__atomic_sub_fetch(&n->usage, 1, __ATOMIC_SEQ_CST) == 0) kosu_free(n);
    rb = next;
  }
  robj->thread_nodes.rb_node = nullptr;
  robj->thread_nodes.count = 0;
}

// The returned pointer carries no reference of its own, as the single count is the table's. A
// type's obj_size must cover struct refobj, which sits first in the allocation.
struct refobj *refobj_create(const struct refobj_type *type, void *arg, kosu_ref_dtor_t dtor,
                             int modify_async, int rdlock_recursive, int caller_free, ...) {
  if (!type || type->obj_size < sizeof(struct refobj)) {
    errno = EINVAL;
    return nullptr;
  }
  auto *robj = static_cast<struct refobj *>(kosu_calloc(1, type->obj_size));
  robj->type = type;
  va_list args;
  va_start(args, caller_free);
  int r = type->ctor(robj, arg, dtor, modify_async, rdlock_recursive, caller_free, args);
  va_end(args);
  if (r < 0) {
    kosu_free(robj);
    errno = -r;
    return nullptr;
  }
  // Inserted after the constructor has succeeded, so a lookup by id can't meet a half-built
  // object. If the insert fails, the type's destructor undoes the constructor, but the user's dtor
  // isn't run and arg stays with the caller.
  int err = g_refobjs.insert(robj, [](struct refobj *o, int id) { o->obj_id = id; });
  if (err) {
    type->dtor(robj);
    kosu_free(robj);
    errno = -err;
    return nullptr;
  }
  return robj;
}

struct refobj *refobj_get(kosu_ref_t id) {
  struct refobj *robj = refobj_find(id);
  if (robj && (refobj_flags(robj) & REFOBJ_F_CALLER_FREE)) {
    robj_thread_node *n = this_thread_node_get(robj, true);
    // Lets kosu_ref_destroy tell the calling thread's own references from those it has to wait
    // for.
    store(&n->get_count, load(&n->get_count) + 1);
    thread_node_put(n);
  }
  return robj;
}

void refobj_put(struct refobj *robj) { refobj_put_ref(robj, true); }

int refobj_rdlock(struct refobj *robj) {
  if (guarded_here(robj)) return 0; /* the guard already holds the read lock */
  robj_thread_node *n = this_thread_node_get(robj, true);
  int32_t lc = load(&n->lock_count);
  /* This thread would wait for itself. */
  KOSU_BUG_ON(lc < 0 || (lc > 0 && !(refobj_flags(robj) & REFOBJ_F_RDLOCK_RECURSIVE)));
  store(&n->lock_count, lc + 1);
  // Just the outermost level takes the real lock. On a recursive object two nested calls move the
  // count 0, 1, 2 with one lock taken, and the unlocks go 2, 1, 0 with the release at 0.
  if (lc == 0) k_rwlock_rdlock(&robj->stop_lock);
  int r = 0;
  // Tested after locking, because destroy sets the flag under the write lock. On refusal the count
  // returns to its former value, and an outer read lock of this thread stays held.
  if (refobj_flags(robj) & REFOBJ_F_DESTROYED) {
    store(&n->lock_count, lc);
    if (lc == 0) k_rwlock_rdunlock(&robj->stop_lock);
    r = -EPERM;
  }
  thread_node_put(n);
  return r;
}

void refobj_rdunlock(struct refobj *robj) {
  // Must give the same answer as it did in the matching refobj_rdlock, so a lock and its unlock
  // belong on the same side of a guard's start and end.
  if (guarded_here(robj)) return;
  robj_thread_node *n = this_thread_node_get(robj, false);
  KOSU_BUG_ON(n == nullptr);
  int32_t lc = load(&n->lock_count) - 1;
  KOSU_BUG_ON(lc < 0);
  store(&n->lock_count, lc);
  if (lc == 0) k_rwlock_rdunlock(&robj->stop_lock);
  thread_node_put(n);
  lock_threads_cleanup(robj);
}

int __refobj_op_argv(struct refobj *robj, enum refobj_op_type op, kosu_ref_func_t f, uintptr_t argc,
                     uintptr_t *argv) {
  switch (op) {
    // Doesn't look at the destroyed flag: f runs on a marked object too, as long as the caller
    // holds a reference.
    case REFOBJ_NOLOCK_OP:
      f(robj->arg, argc, argv);
      return 0;
    case REFOBJ_RDLOCK_OP:
      if (refobj_rdlock(robj) < 0) return -EPERM;
      f(robj->arg, argc, argv);
      refobj_rdunlock(robj);
      return 0;
    case REFOBJ_WRLOCK_OP:
      return write_op(robj, f, argc, argv);
  }
  return -EINVAL;
}

kosu_ref_t kosu_ref_create(void *arg, kosu_ref_dtor_t dtor, int modify_async, int recursive,
                           int caller_free) {
  struct refobj *robj =
      refobj_create(&refobj_type_obj, arg, dtor, modify_async, recursive, caller_free);
  return robj ? robj->obj_id : -1;
}

// With do_delete 0 the object is marked but keeps its id, and a second such call fails with EPERM.
// With do_delete set the id goes as well, also for an object that was marked earlier.
int kosu_ref_destroy(kosu_ref_t ref, int do_delete) {
  struct refobj *robj = refobj_find(ref);
  if (!robj) {
    errno = ENOENT;
    return -1;
  }
  /* Destroy waits for every guard's read lock, this thread's own included. */
  KOSU_BUG_ON(guarded_here(robj));
  uint32_t own = 1;
  robj_thread_node *n = this_thread_node_get(robj, false);
  if (n) {
    KOSU_BUG_ON((load(&n->lock_count) & 0x7fffffff) != 0);
    // One for the lookup above plus this thread's recorded gets. After two refobj_get calls on a
    // caller-free object own is 3, and the wait below ends once usage has fallen to 3.
    own = load(&n->get_count) + 1;
    thread_node_put(n);
  }

  int err = 0;
  bool removed = false;
  if (do_delete) {
    // Settles races between deleting callers: the one that clears the slot goes on to drop the
    // table's reference, and the others get EINVAL.
    removed = g_refobjs.clear_slot(ref, robj);
    if (!removed) err = EINVAL;
  }
  if (!err) {
    if (!(refobj_flags(robj) & REFOBJ_F_DESTROYED)) {
      // The write lock waits for current readers to leave, so once the flag is set no locked
      // callback is still running.
      k_rwlock_wrlock(&robj->stop_lock);
      __atomic_fetch_or(&robj->flags, REFOBJ_F_DESTROYED, __ATOMIC_SEQ_CST);
      k_rwlock_wrunlock(&robj->stop_lock);
    } else if (!do_delete) {
      err = EPERM;
    }
  }
  if (removed) {
    // Can't reach zero here, since the lookup's reference is still held; the final put below does
    // any freeing.
    __atomic_sub_fetch(&robj->usage, 1, __ATOMIC_SEQ_CST); /* the table's reference */
    uint32_t fl = refobj_flags(robj);
    if ((fl & REFOBJ_F_CALLER_FREE) && !(fl & REFOBJ_F_MODIFY_ASYNC)) {
      /* The creator frees the state right after this returns. */
      while (static_cast<uint32_t>(__atomic_load_n(&robj->usage, __ATOMIC_SEQ_CST)) > own)
        kosu_msleep(1);
    }
  }
  refobj_put_ref(robj, false);
  if (err) {
    errno = err;
    return -1;
  }
  return 0;
}

// The hold calls take a reference but no lock, so f may run alongside readers and writers and must
// do its own synchronising.
int kosu_ref_hold(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = ref_op_args(ref, REFOBJ_NOLOCK_OP, f, argc, args);
  va_end(args);
  return r;
}
int kosu_ref_hold_args(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, va_list args) {
  return ref_op_args(ref, REFOBJ_NOLOCK_OP, f, argc, args);
}
int kosu_ref_hold_argv(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, uintptr_t *argv) {
  return ref_op_argv(ref, REFOBJ_NOLOCK_OP, f, argc, argv);
}

int kosu_ref_read(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = ref_op_args(ref, REFOBJ_RDLOCK_OP, f, argc, args);
  va_end(args);
  return r;
}
int kosu_ref_read_args(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, va_list args) {
  return ref_op_args(ref, REFOBJ_RDLOCK_OP, f, argc, args);
}
int kosu_ref_read_argv(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, uintptr_t *argv) {
  return ref_op_argv(ref, REFOBJ_RDLOCK_OP, f, argc, argv);
}

// The write calls run f alone against readers and other writers. They may be made from inside a
// guard on the same object, but not while the thread holds a lock from refobj_rdlock.
int kosu_ref_write(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = ref_op_args(ref, REFOBJ_WRLOCK_OP, f, argc, args);
  va_end(args);
  return r;
}
int kosu_ref_write_args(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, va_list args) {
  return ref_op_args(ref, REFOBJ_WRLOCK_OP, f, argc, args);
}
int kosu_ref_write_argv(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, uintptr_t *argv) {
  return ref_op_argv(ref, REFOBJ_WRLOCK_OP, f, argc, argv);
}

int kosu_refobj_read(kosu_refobj_t robj, kosu_ref_func_t f, uintptr_t argc, ...) {
  if (argc > kMaxWords) {
    errno = E2BIG;
    return -1;
  }
  uintptr_t words[kMaxWords];
  va_list args;
  va_start(args, argc);
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
  va_end(args);
  return robj_read_argv(robj, f, argc, words);
}
int kosu_refobj_read_args(kosu_refobj_t robj, kosu_ref_func_t f, uintptr_t argc, va_list args) {
  if (argc > kMaxWords) {
    errno = E2BIG;
    return -1;
  }
  uintptr_t words[kMaxWords];
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
  return robj_read_argv(robj, f, argc, words);
}
int kosu_refobj_read_argv(kosu_refobj_t robj, kosu_ref_func_t f, uintptr_t argc, uintptr_t *argv) {
  return robj_read_argv(robj, f, argc, argv);
}

// KOSU_REFOBJ_GONE is a marker and not a real object, so it is ruled out before the pointer is
// followed, just like null.
void *kosu_refobj_arg(kosu_refobj_t robj) {
  return (robj && robj != KOSU_REFOBJ_GONE) ? robj->arg : nullptr;
}

kosu_ref_t kosu_refobj_id(kosu_refobj_t robj) {
  return (robj && robj != KOSU_REFOBJ_GONE) ? robj->obj_id : -1;
}

int refobj_destroy_or_defer(kosu_ref_t ref) {
  struct refobj *robj = refobj_find(ref);
  if (!robj) {
    errno = ENOENT;
    return -1;
  }
  // Asks about the guard directly instead of through guarded_here, so guards on
  // REFOBJ_F_MODIFY_ASYNC objects also count as held.
  bool held = refobj_on_this_q(robj) != 0;
  robj_thread_node *n = this_thread_node_get(robj, false);
  if (n) {
    if ((load(&n->lock_count) & 0x7fffffff) != 0) held = true;
    thread_node_put(n);
  }
  mp_queue *q = mpq_this_q();
  if (!held || !q) {
    // Dropped before the destroy, which counts just its own lookup and the recorded gets. Left in
    // place, this extra reference would keep usage above own and the wait for a caller-free object
    // would never end.
    refobj_put_ref(robj, false);
    return kosu_ref_destroy(ref, 1);
  }
  /* Destroying waits for this very thread's hold: mark it gone now, so no
   * new guard or read lock is granted, and remove it once the holder has
   * returned. */
  __atomic_fetch_or(&robj->flags, REFOBJ_F_DESTROYED, __ATOMIC_SEQ_CST);
  refobj_put_ref(robj, false);
  // Going through uint32_t keeps the id's bits without sign extension, and the queued call
  // reverses the same casts.
  uintptr_t word = static_cast<uintptr_t>(static_cast<uint32_t>(ref));
  // The queued call carries the id and no reference. If the object has been removed by then, its
  // lookup fails and nothing more happens.
  int r = mpq_queue_no_fail_argv(
      q->qid, -1, -1, "__refobj_destroy",
      [](const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
        kosu_ref_destroy(static_cast<kosu_ref_t>(static_cast<uint32_t>(argv[0])), 1);
      },
      1, &word);
  KOSU_BUG_ON(r < 0);
  return 0;
}

}  // extern "C"
