/* Runtime start-up before main and the exit check. Start-up only builds
 * tables: no thread, descriptor, socket or timer exists until first use. */

#include <stdlib.h>

#include "kernel/iofd.h"
#include "kernel/mpq_internal.h"
#include "kernel/module.h"
#include "kernel/mpq_pool.h"
#include "kernel/so.h"
#include "kernel/task.h"
#include "kosu_file.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kosu_netchg.h"
#include "kosu_os.h"
#include "kosu_thread.h"
#include "kosu_time.h"
#include "kernel/kosu_init_internal.h"
#include "kernel/kosu_thread_internal.h"
#include "kernel/kosu_time_internal.h"

namespace {
int g_kosu_ctor_done;
}

extern "C" {

/* Priority 101: before any other constructor of the program that may use
 * the runtime. */
__attribute__((constructor(101))) void kosu_ctor(void) {
  if (__atomic_exchange_n(&g_kosu_ctor_done, 1, __ATOMIC_SEQ_CST)) return;
  os_thread_init();
  k_kosu_mm_init();
  k_refobj_init();
  k_time_init();
  k_timer_init();
  k_signal_init();
  k_mpq_init();

  /* ---- Set-up of the later runtime modules, in this order: ----
   * fd table lock and fd layer; the four queue pools (built without any
   * queue); routes and interface table; module registry, file layer and
   * the program's text range. Each module adds its init call here; none may
   * create a thread, descriptor, socket or timer. */
  k_iofd_init();
  k_mpqp_init();
  k_task_init();
  k_route_init();
  k_module_init();
  k_file_init();
  so_module_init();
}

/* The process must end from a thread that is not a queue thread: a queue
 * thread's exit would pull the runtime from under its own loop. */
__attribute__((destructor)) void kosu_dtor(void) {
  if (mpq_this_q()) {
    kosu_log(0, "kosu_dtor: process exit from queue thread %d\n", kosu_mpq_this());
    abort();
  }
}

}  // extern "C"
