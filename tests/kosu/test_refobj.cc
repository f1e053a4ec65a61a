/* Tests of the reference objects: guarded calls, destruction and nesting. */
#include <errno.h>
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kosu/kernel/mpq_internal.h"
#include "kosu/kernel/refobj.h"
#include "kosu_log.h"
#include "kosu_mpq.h"
#include "kosu_refobj.h"
#include "tests/kosu/test_mpq_util.h"
#include "kernel/kosu_lock_internal.h"

using namespace mpqtest;

namespace {

struct Obj {
  std::atomic<int> dtors{0};
  std::atomic<int> calls{0};
};
void obj_dtor(void *arg) { static_cast<Obj *>(arg)->dtors++; }
void bump(void *arg, uintptr_t, uintptr_t *) { static_cast<Obj *>(arg)->calls++; }

struct GuardSeen {
  kosu_refobj_t guard = nullptr;
  void *arg = nullptr;
  kosu_ref_t id = -1;
  int write_locked_out = -1; /* 1 when a writer could not get in during the call */
  int running = -1;
  Gate in_call, release;
  bool block = false;
};

void guarded_f(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto *g = reinterpret_cast<GuardSeen *>(argv[0]);
  g->guard = robj;
  if (robj && robj != KOSU_REFOBJ_GONE) {
    g->arg = kosu_refobj_arg(robj);
    g->id = kosu_refobj_id(robj);
    int got = k_raw_rwlock_trywrlock(&robj->stop_lock.rw);
    if (got) k_raw_rwlock_wrunlock(&robj->stop_lock.rw);
    g->write_locked_out = !got;
    g->running = kosu_mpq_running_refobj(robj);
  }
  if (g->block) {
    g->in_call.open();
    g->release.wait();
  }
}

}  // namespace

/* A live object is handed to the call with its stop lock read-held; once it
 * is destroyed the call gets KOSU_REFOBJ_GONE. */
TEST(Refobj, GuardLiveThenGone) {
  Queue q;
  Obj o;
  kosu_ref_t ref = kosu_ref_create(&o, obj_dtor, 0, 0, 0);
  ASSERT_TRUE(KOSU_ID_VALID(ref));
  GuardSeen g;
  ASSERT_EQ(kosu_mpq_call(q, ref, "g", guarded_f, 1, (uintptr_t)&g), 0);
  EXPECT_NE(g.guard, nullptr);
  EXPECT_NE(g.guard, KOSU_REFOBJ_GONE);
  EXPECT_EQ(g.arg, &o);
  EXPECT_EQ(g.id, ref);
  EXPECT_EQ(g.write_locked_out, 1);
  EXPECT_EQ(g.running, 1);

  ASSERT_EQ(kosu_ref_destroy(ref, 1), 0);
  EXPECT_EQ(o.dtors.load(), 1);
  GuardSeen g2;
  ASSERT_EQ(kosu_mpq_call(q, ref, "g", guarded_f, 1, (uintptr_t)&g2), 0);
  EXPECT_EQ(g2.guard, KOSU_REFOBJ_GONE);
  errno = 0;
  EXPECT_EQ(kosu_ref_read(ref, bump, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kosu_ref_destroy(ref, 1), -1);
  EXPECT_EQ(errno, ENOENT);
  GuardSeen g3; /* no object named */
  ASSERT_EQ(kosu_mpq_call(q, -1, "g", guarded_f, 1, (uintptr_t)&g3), 0);
  EXPECT_EQ(g3.guard, nullptr);
}

/* Destroy waits for a running guarded call; the destructor runs once, when
 * the last reference (the call's) goes. */
TEST(Refobj, DestroyWaitsForGuardedCall) {
  Queue q;
  Obj o;
  kosu_ref_t ref = kosu_ref_create(&o, obj_dtor, 0, 0, 0);
  GuardSeen g;
  g.block = true;
  ASSERT_EQ(kosu_mpq_queue(q, -1, ref, "g", guarded_f, 1, (uintptr_t)&g), 0);
  ASSERT_TRUE(g.in_call.wait());
  struct refobj *robj = refobj_get(ref);
  ASSERT_NE(robj, nullptr);
  std::atomic<int> done{0};
  std::thread destroyer([&] {
    EXPECT_EQ(kosu_ref_destroy(ref, 1), 0);
    done = 1;
  });
  /* The destroyer is inside the write lock's wait (it holds the writer mutex). */
  ASSERT_TRUE(eventually([&] {
    int got = k_lock_trylock(&robj->stop_lock.lk);
    if (got) k_lock_unlock(&robj->stop_lock.lk);
    return !got;
  }));
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(refobj_flags(robj) & REFOBJ_F_DESTROYED, 0u);
  g.release.open();
  destroyer.join();
  EXPECT_NE(refobj_flags(robj) & REFOBJ_F_DESTROYED, 0u);
  EXPECT_EQ(o.dtors.load(), 0); /* our reference keeps it */
  refobj_put(robj);
  settle(q);
  EXPECT_EQ(o.dtors.load(), 1);
}

/* Marking without delete: the second mark is EPERM, reads fail with EPERM,
 * calls get the marker, and a later delete succeeds. */
TEST(Refobj, MarkThenDelete) {
  Queue q;
  Obj o;
  kosu_ref_t ref = kosu_ref_create(&o, obj_dtor, 0, 0, 0);
  EXPECT_EQ(kosu_ref_read(ref, bump, 0), 0);
  EXPECT_EQ(kosu_ref_write(ref, bump, 0), 0);
  EXPECT_EQ(kosu_ref_hold(ref, bump, 0), 0);
  EXPECT_EQ(o.calls.load(), 3);
  ASSERT_EQ(kosu_ref_destroy(ref, 0), 0);
  errno = 0;
  EXPECT_EQ(kosu_ref_destroy(ref, 0), -1);
  EXPECT_EQ(errno, EPERM);
  errno = 0;
  EXPECT_EQ(kosu_ref_read(ref, bump, 0), -1);
  EXPECT_EQ(errno, EPERM);
  errno = 0;
  EXPECT_EQ(kosu_ref_write(ref, bump, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(kosu_ref_hold(ref, bump, 0), 0); /* no lock: still found */
  GuardSeen g;
  ASSERT_EQ(kosu_mpq_call(q, ref, "g", guarded_f, 1, (uintptr_t)&g), 0);
  EXPECT_EQ(g.guard, KOSU_REFOBJ_GONE);
  EXPECT_EQ(o.dtors.load(), 0);
  EXPECT_EQ(kosu_ref_destroy(ref, 1), 0);
  EXPECT_EQ(o.dtors.load(), 1);
}

namespace {
struct Nested {
  kosu_ref_t ref;
  int inner = 0;
};
void inner_read(void *arg, uintptr_t, uintptr_t *) { static_cast<Nested *>(arg)->inner++; }
void outer_read(void *arg, uintptr_t, uintptr_t *) {
  auto *n = static_cast<Nested *>(arg);
  kosu_ref_read(n->ref, inner_read, 0);
}
void write_inside(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto *o = reinterpret_cast<Obj *>(argv[0]);
  EXPECT_EQ(kosu_ref_write(kosu_refobj_id(robj), bump, 0), 0);
  EXPECT_EQ(kosu_refobj_read(robj, bump, 0), 0); /* the guard's lock serves */
  (void)o;
}
}  // namespace

TEST(Refobj, RecursiveReadAndWriteInsideGuard) {
  Nested n;
  n.ref = kosu_ref_create(&n, nullptr, 0, 1, 0);
  ASSERT_EQ(kosu_ref_read(n.ref, outer_read, 0), 0);
  EXPECT_EQ(n.inner, 1);
  EXPECT_EQ(kosu_ref_destroy(n.ref, 1), 0);

  /* Write from inside a call guarded by the same object upgrades the guard. */
  Queue q;
  Obj o;
  kosu_ref_t ref = kosu_ref_create(&o, nullptr, 0, 0, 0);
  ASSERT_EQ(kosu_mpq_call(q, ref, "w", write_inside, 1, (uintptr_t)&o), 0);
  EXPECT_EQ(o.calls.load(), 2);
  errno = 0;
  EXPECT_EQ(kosu_refobj_read(KOSU_REFOBJ_GONE, bump, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kosu_ref_destroy(ref, 1), 0);
}

TEST(RefobjDeathTest, NestedReadOfNonRecursiveAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kosu_set_vlog_func([](int, const char *fmt, va_list ap) { vfprintf(stderr, fmt, ap); });
        Nested n;
        n.ref = kosu_ref_create(&n, nullptr, 0, 0, 0);
        kosu_ref_read(n.ref, outer_read, 0);
      },
      "cut here");
}

/* 20488 live objects; the next fails with EOVERFLOW; a freed slot comes back
 * under a new generation. Then the generation is driven past 0x7FFF, where a
 * valid id is negative and must still work everywhere. */
TEST(Refobj, TableCapacityAndNegativeIds) {
  std::vector<kosu_ref_t> ids;
  for (;;) {
    kosu_ref_t id = kosu_ref_create(nullptr, nullptr, 0, 0, 0);
    if (!KOSU_ID_VALID(id)) {
      EXPECT_EQ(errno, EOVERFLOW);
      break;
    }
    ids.push_back(id);
    ASSERT_LE(ids.size(), 20488u);
  }
  EXPECT_EQ(ids.size(), 20488u);
  kosu_ref_t old = ids[5];
  ASSERT_EQ(kosu_ref_destroy(old, 1), 0);
  kosu_ref_t again = kosu_ref_create(nullptr, nullptr, 0, 0, 0);
  ASSERT_TRUE(KOSU_ID_VALID(again));
  EXPECT_EQ(again & 0xFFFF, old & 0xFFFF);
  EXPECT_NE(again, old);
  errno = 0;
  EXPECT_EQ(kosu_ref_hold(old, bump, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  ids[5] = again;
  for (auto id : ids) ASSERT_EQ(kosu_ref_destroy(id, 1), 0);

  Queue q;
  Obj o;
  kosu_ref_t neg = -1;
  for (int i = 0; i < 0x10000; i++) {
    kosu_ref_t id = kosu_ref_create(&o, nullptr, 0, 0, 0);
    ASSERT_TRUE(KOSU_ID_VALID(id));
    if (id < 0) {
      neg = id;
      break;
    }
    kosu_ref_destroy(id, 1);
  }
  ASSERT_LT(neg, 0);
  EXPECT_EQ(kosu_ref_read(neg, bump, 0), 0);
  GuardSeen g;
  ASSERT_EQ(kosu_mpq_call(q, neg, "g", guarded_f, 1, (uintptr_t)&g), 0);
  EXPECT_EQ(g.arg, &o);
  EXPECT_EQ(kosu_ref_destroy(neg, 1), 0);
}

/* A caller-free object: destroy returns only when no other thread holds it,
 * so its creator may free the state at once. */
TEST(Refobj, CallerFreeDestroyWaitsForOtherHolders) {
  Obj o;
  kosu_ref_t ref = kosu_ref_create(&o, nullptr, 0, 0, 1);
  Gate held, drop;
  std::thread holder([&] {
    struct refobj *r = refobj_get(ref);
    held.open();
    drop.wait();
    refobj_put(r);
  });
  ASSERT_TRUE(held.wait());
  std::atomic<int> done{0};
  std::thread destroyer([&] {
    EXPECT_EQ(kosu_ref_destroy(ref, 1), 0);
    done = 1;
  });
  /* Removed from the table, yet destroy still waits for the holder. */
  ASSERT_TRUE(eventually([&] { return kosu_ref_hold(ref, bump, 0) == -1; }));
  EXPECT_EQ(done.load(), 0);
  drop.open();
  holder.join();
  destroyer.join();
  EXPECT_EQ(done.load(), 1);
}

namespace {
struct Words {
  void *arg = nullptr;
  std::vector<uintptr_t> got;
};
void take_words(void *arg, uintptr_t argc, uintptr_t *argv) {
  // The words' first one names the record, so every form is checked by what it handed over.
  auto *w = reinterpret_cast<Words *>(argv[0]);
  w->arg = arg;
  w->got.assign(argv, argv + argc);
}
template <typename H>
int with_va(int (*form)(H, kosu_ref_func_t, uintptr_t, va_list), H h, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = form(h, take_words, argc, args);
  va_end(args);
  return r;
}
struct RobjCase {
  Words *w;
  int r = -2;
};
void read_through_guard(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto *c = reinterpret_cast<RobjCase *>(argv[0]);
  c->r = with_va(kosu_refobj_read_args, robj, 3, (uintptr_t)c->w, (uintptr_t)5, (uintptr_t)6);
}
}  // namespace

/* The va_list and array forms of hold, read and write hand the object and the same words as
 * the variadic form; a destroyed object refuses them all. */
TEST(Refobj, ArgsAndArgvFormsHandOverTheWords) {
  Obj o;
  kosu_ref_t ref = kosu_ref_create(&o, nullptr, 0, 0, 0);
  using ArgsForm = int (*)(kosu_ref_t, kosu_ref_func_t, uintptr_t, va_list);
  using ArgvForm = int (*)(kosu_ref_t, kosu_ref_func_t, uintptr_t, uintptr_t *);
  const struct {
    const char *name;
    ArgsForm args;
    ArgvForm argv;
  } forms[] = {{"hold", kosu_ref_hold_args, kosu_ref_hold_argv},
               {"read", kosu_ref_read_args, kosu_ref_read_argv},
               {"write", kosu_ref_write_args, kosu_ref_write_argv}};
  for (const auto &f : forms) {
    Words a, v;
    EXPECT_EQ(with_va(f.args, ref, 3, (uintptr_t)&a, (uintptr_t)7, (uintptr_t)8), 0) << f.name;
    EXPECT_EQ(a.arg, &o) << f.name;
    EXPECT_EQ(a.got, (std::vector<uintptr_t>{(uintptr_t)&a, 7, 8})) << f.name;
    uintptr_t words[] = {(uintptr_t)&v, 9};
    EXPECT_EQ(f.argv(ref, take_words, 2, words), 0) << f.name;
    EXPECT_EQ(v.arg, &o) << f.name;
    EXPECT_EQ(v.got, (std::vector<uintptr_t>{(uintptr_t)&v, 9})) << f.name;
  }
  Queue q;
  Words g;
  RobjCase c{&g};
  ASSERT_EQ(kosu_mpq_call(q, ref, "r", read_through_guard, 1, (uintptr_t)&c), 0);
  EXPECT_EQ(c.r, 0);
  EXPECT_EQ(g.arg, &o);
  EXPECT_EQ(g.got, (std::vector<uintptr_t>{(uintptr_t)&g, 5, 6}));
  ASSERT_EQ(kosu_ref_destroy(ref, 1), 0);
  for (const auto &f : forms) {
    Words a;
    uintptr_t words[] = {(uintptr_t)&a};
    EXPECT_EQ(with_va(f.args, ref, 1, (uintptr_t)&a), -1) << f.name;
    EXPECT_EQ(f.argv(ref, take_words, 1, words), -1) << f.name;
    EXPECT_TRUE(a.got.empty()) << f.name;
  }
}
