// Tests of thread creation: names and priorities.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "kosu_lock.h"
#include "kosu_thread.h"
#include "kernel/kosu_lock_internal.h"
#include "kernel/kosu_thread_internal.h"

namespace {

// Starts threads through the runtime and compares what each sees of itself with what was asked
// for. A probe is the record shared by both sides: the new thread fills it in, blocks on the
// release event while the creator inspects it from outside, then posts done. The creator must set
// release before it calls probe_fini, and reads the results only after that call returns.
struct probe {
  k_event_t release;  // keeps the thread alive while the creator looks at it
  k_sync_t done;
  char name[32];
  int policy;
  uint32_t tid;
  uint32_t self_id;
  uint32_t kosu_self_id;
  size_t stack_size;
};

void probe_init(probe *p) {
  memset(p, 0, sizeof(*p));
  k_event_init(&p->release);
  k_sync_init(&p->done, 0);
}

// Waits for done before destroying anything, so it blocks forever if release was not set. The
// plain fields stay intact, which lets tests read them afterwards.
void probe_fini(probe *p) {
  k_sync_wait_eq(&p->done, 1);
  k_sync_destroy(&p->done);
  k_event_destroy(&p->release);
}

void *probe_entry(void *arg) {
  probe *p = (probe *)arg;
  prctl(PR_GET_NAME, p->name, 0, 0, 0);
  struct sched_param sp;
  pthread_getschedparam(pthread_self(), &p->policy, &sp);
  // Asked of the kernel directly, as an independent value to hold the two self-id calls against.
  p->tid = (uint32_t)syscall(SYS_gettid);
  p->self_id = k_thread_self_id();
  p->kosu_self_id = kosu_thread_self_id();
  pthread_attr_t attr;
  // Reads the attributes of the running thread; on failure stack_size keeps the zero from
  // probe_init and the size check fails.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &p->stack_size);
    pthread_attr_destroy(&attr);
  }
  k_event_wait(&p->release);
  k_sync_post(&p->done, 1);
  return nullptr;
}

// Linux keeps 16 bytes for a thread name, including the terminator, so "sixteen_chars_16" loses
// its final 6.
TEST(KosuThread, NameIsCutTo15AndInForceWhenCreateReturns) {
  struct {
    const char *name;
    const char *want;
  } cases[] = {
      {"short", "short"},
      {"exactly15chars_", "exactly15chars_"},
      {"sixteen_chars_16", "sixteen_chars_1"},
      {"a_much_longer_thread_name", "a_much_longer_t"},
  };
  for (auto &c : cases) {
    probe p;
    probe_init(&p);
    k_thread_t t;
    ASSERT_EQ(k_thread_create(&t, c.name, 0, probe_entry, &p), 0);
    // The hand-shake: the name is set before k_thread_create returns.
    char outside[32] = {0};
    ASSERT_EQ(pthread_getname_np(t, outside, sizeof(outside)), 0);
    EXPECT_STREQ(outside, c.want);
    k_event_set(&p.release);
    probe_fini(&p);
    EXPECT_STREQ(p.name, c.want);
    EXPECT_EQ(p.tid, p.self_id);
    EXPECT_EQ(p.tid, p.kosu_self_id);
  }
}

std::atomic<int> g_bad_entries{0};
void *count_entry(void *) {
  g_bad_entries++;
  return nullptr;
}

// Each runtime thread reserves its own stack and the static TLS, not the process
// default (8 MiB, which a few hundred queues exhaust on a 32-bit device).
TEST(KosuThread, StackIsTheRuntimesSizeAndHoldsTheStaticTls) {
  probe p;
  probe_init(&p);
  k_thread_t t;
  ASSERT_EQ(k_thread_create(&t, "stack", 0, probe_entry, &p), 0);
  k_event_set(&p.release);
  probe_fini(&p);
  EXPECT_GE(k_thread_stack_reserve(), static_cast<size_t>(K_THREAD_STACK_SIZE));
  EXPECT_LT(k_thread_stack_reserve(), static_cast<size_t>(2 * 1024 * 1024));
  // The real stack may exceed the reserve by less than 64 KiB, which leaves room for rounding but
  // not for an 8 MiB default.
  EXPECT_GE(p.stack_size, k_thread_stack_reserve());
  EXPECT_LT(p.stack_size, k_thread_stack_reserve() + 64 * 1024);
}

TEST(KosuThread, PriorityOutsideRangeIsRefused) {
  k_thread_t t;
  // -1 and 6 lie just outside the accepted range of 0 to 5.
  for (int pri : {-1, 6, 100})
    EXPECT_EQ(k_thread_create(&t, "bad", pri, count_entry, nullptr), -EINVAL);
  EXPECT_EQ(g_bad_entries.load(), 0);
}

TEST(KosuThread, PriorityZeroKeepsDefaultPolicyAndRealTimeLevelsStillStart) {
  for (int pri = 0; pri <= 5; pri++) {
    probe p;
    probe_init(&p);
    // No handle is taken here, so the done sync is the only sign that the thread has finished with
    // the probe.
    ASSERT_EQ(k_thread_create(nullptr, "pri", pri, probe_entry, &p), 0);
    k_event_set(&p.release);
    probe_fini(&p);
    if (pri == 0)
      EXPECT_EQ(p.policy, SCHED_OTHER);
    else  // without privilege the request is ignored
      EXPECT_TRUE(p.policy == SCHED_RR || p.policy == SCHED_OTHER);
  }
}

// In the wide ranges level 1 maps to min + 1, levels 3, 4 and 5 to max - 3, max - 2 and max - 1,
// and level 2 halfway between levels 1 and 3: for 0..10 that is (1 + 7) / 2 = 4. In 0..3, level 3
// would fall to 0 and is held at min + 1. Levels 0 and 6 give -1, as does a range such as 1..3.
TEST(KosuThread, RoundRobinPriorityMapping) {
  struct {
    int min, max;
    int want[7];  // for pri 0..6
  } cases[] = {
      {1, 99, {-1, 2, 49, 96, 97, 98, -1}},
      {0, 3, {-1, 1, 1, 1, 1, 2, -1}},
      {0, 10, {-1, 1, 4, 7, 8, 9, -1}},
      {1, 3, {-1, -1, -1, -1, -1, -1, -1}},    // range too narrow
      {-1, 99, {-1, -1, -1, -1, -1, -1, -1}},  // query failed
      {1, -1, {-1, -1, -1, -1, -1, -1, -1}},
  };
  for (auto &c : cases)
    for (int pri = 0; pri <= 6; pri++)
      EXPECT_EQ(k_os_rr_priority(pri, c.min, c.max), c.want[pri])
          << c.min << ".." << c.max << " pri " << pri;
}

struct tls_probe {
  kosu_tls_key_t key;
  void *seen;
  k_sync_t done;
};

void *tls_entry(void *arg) {
  tls_probe *p = (tls_probe *)arg;
  // Read before the set below, so it shows what a new thread finds under a key the creator has
  // already filled.
  void *before = kosu_tls_key_get(p->key);
  kosu_tls_key_set(p->key, (void *)0x2);
  p->seen = before;
  k_sync_post(&p->done, 1);
  return nullptr;
}

TEST(KosuThread, TlsKeysArePerThread) {
  tls_probe p;
  ASSERT_EQ(kosu_tls_key_create(&p.key), 0);
  ASSERT_EQ(kosu_tls_key_set(p.key, (void *)0x1), 0);
  k_sync_init(&p.done, 0);
  // A marker that is neither null nor a stored value: finding null later proves the thread wrote
  // the field.
  p.seen = (void *)0x99;
  ASSERT_EQ(k_thread_create(nullptr, "tls", 0, tls_entry, &p), 0);
  // Takes the place of a join; p is on this stack and must outlive the thread's use of it.
  k_sync_wait_eq(&p.done, 1);
  k_sync_destroy(&p.done);
  EXPECT_EQ(p.seen, nullptr);
  // Still 0x1 although the other thread stored 0x2 under the same key.
  EXPECT_EQ(kosu_tls_key_get(p.key), (void *)0x1);
  EXPECT_EQ(kosu_tls_key_delete(p.key), 0);

  k_tls_key_t k;
  ASSERT_EQ(k_tls_key_create(&k), 0);
  EXPECT_EQ(k_tls_key_get(k), nullptr);
  EXPECT_EQ(k_tls_key_set(k, &k), 0);
  EXPECT_EQ(k_tls_key_get(k), &k);
  EXPECT_EQ(k_tls_key_delete(k), 0);
  EXPECT_EQ(kosu_thread_self(), (kosu_thread_t)pthread_self());
}

}  // namespace
