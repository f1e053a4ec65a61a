// Thread creation with a name and a round-robin priority.
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/prctl.h>

#include "kosu_lock.h"
#include "kosu_thread.h"
#include "kernel/kosu_lock_internal.h"
#include "kernel/kosu_thread_internal.h"

namespace {

// Lives on the creator's stack until done is signalled.
struct thread_start {
  const char *name;
  k_thread_entry_t entry;
  void *arg;
  int pri;
  int done;
  k_lock_t mutex;
  k_cond_t cond;
};

// Runs on the new thread: it applies the name and priority to itself, then signals done and calls
// the entry. The order matters because st is on the creator's stack and may be gone once done is
// seen, so st is not touched after the unlock.
void *k_os_thread_entry(void *p) {
  thread_start *st = (thread_start *)p;
  if (st->name != NULL) {
    char name[K_THREAD_NAME_MAX + 1];
    strncpy(name, st->name, K_THREAD_NAME_MAX);
    // strncpy adds no terminator when the source fills the limit, so a longer name is cut and
    // closed here.
    name[K_THREAD_NAME_MAX] = '\0';
    prctl(PR_SET_NAME, name, 0, 0, 0);
  }
  // Priority 0 passes the creator's check but is skipped here, so such a thread keeps its default
  // scheduling.
  if (st->pri >= 1 && st->pri <= K_THREAD_PRI_MAX) k_os_set_current_thread_priority(st->pri);
  // Copied to locals while the creator still waits; reading them from st after the signal could
  // hit a dead stack frame.
  k_thread_entry_t entry = st->entry;
  void *arg = st->arg;
  k_lock_lock(&st->mutex);
  st->done = 1;
  k_cond_signal(&st->cond);
  k_lock_unlock(&st->mutex);
  return entry(arg);
}

// Static TLS of every module loaded now (the program and its libraries): glibc places it in
// each thread's stack mapping, so it comes on top of the stack proper.
size_t static_tls_size() {
  size_t total = 0;
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *p) {
        for (int i = 0; i < info->dlpi_phnum; i++) {
          const auto &ph = info->dlpi_phdr[i];
          // Adding the alignment to each segment's size leaves room for the padding in front of
          // it.
          if (ph.p_type == PT_TLS) *static_cast<size_t *>(p) += ph.p_memsz + ph.p_align;
        }
        return 0;
      },
      &total);
  return total;
}

}  // namespace

extern "C" {

size_t k_thread_stack_reserve(void) {
  // Computed once, on the first call; TLS of modules loaded afterwards is not counted.
  static const size_t reserve = [] {
    size_t page = 4096;
    size_t n = K_THREAD_STACK_SIZE + static_tls_size();
    // Rounds up to whole pages: 10000 bytes become 12288.
    return (n + page - 1) / page * page;
  }();
  return reserve;
}

int k_os_rr_priority(int pri, int min, int max) {
  // -1 is how the sched_get_priority calls report failure. With a span of at least 3, every result
  // below lies strictly between min and max.
  if (min == -1 || max == -1 || max - min < 3) return -1;
  // For a range of 1 to 99, levels 1 to 5 give 2, 49, 96, 97 and 98. For 1 to 4 they give 2, 2, 2,
  // 2 and 3.
  switch (pri) {
    case 1:
      return min + 1;
    case 2:
      return (min + max - 1) / 2;
    case 3:
      return max - 3 > min + 1 ? max - 3 : min + 1;
    case 4:
      return max - 2 > min + 1 ? max - 2 : min + 1;
    case 5:
      return max - 1;
    default:
      return -1;
  }
}

void k_os_set_current_thread_priority(int pri) {
  int prio =
      k_os_rr_priority(pri, sched_get_priority_min(SCHED_RR), sched_get_priority_max(SCHED_RR));
  if (prio < 0) return;
  struct sched_param sp;
  memset(&sp, 0, sizeof(sp));
  sp.sched_priority = prio;
  // Without the privilege the thread keeps its default scheduling.
  (void)pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
}

int k_thread_create(k_thread_t *thread, const char *name, int pri, k_thread_entry_t entry,
                    void *arg) {
  if (pri < 0 || pri > K_THREAD_PRI_MAX || entry == NULL) return -EINVAL;
  thread_start st;
  st.name = name;
  st.entry = entry;
  st.arg = arg;
  st.pri = pri;
  st.done = 0;
  k_lock_init(&st.mutex);
  k_cond_init(&st.cond);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, k_thread_stack_reserve());
  pthread_t tid;
  int err = pthread_create(&tid, &attr, k_os_thread_entry, &st);
  pthread_attr_destroy(&attr);
  if (err == 0) {
    if (thread != NULL) *thread = tid;
    // Waits until the thread has copied what it needs, since returning earlier would end st's life
    // under it. The loop on done covers spurious wakeups and a signal sent before the wait began.
    k_lock_lock(&st.mutex);
    while (!st.done) k_cond_wait(&st.cond, &st.mutex);
    k_lock_unlock(&st.mutex);
  }
  k_cond_destroy(&st.cond);
  k_lock_destroy(&st.mutex);
  // pthread_create returns a positive error number, so negating it matches the -EINVAL above, and
  // success stays 0.
  return -err;
}

void os_thread_init(void) {}

}  // extern "C"
