/* Bug and warning reports: a marked head, the message, then abort for bugs. */
#include <pthread.h>
#include <stdlib.h>

#include "kosu_log.h"

namespace {

void report_head(int level, const char *file, int line, void *caller) {
  kosu_log(level, "------------[ cut here ]------------\n");
  // The name is the fixed word "thread", so only the pthread_self value tells threads apart.
  kosu_log(level, "BUG(thread-%s/%p): %s:%d, caller=%p\n", "thread", (void *)pthread_self(), file,
           line, caller);
}

}  // namespace

extern "C" {

void bug_slowpath(const char *file, int line, void *caller, const char *fmt, ...) {
  report_head(0, file, line, caller);
  // A null fmt means no message: the head alone is logged before the abort.
  if (fmt != NULL) {
    va_list ap;
    va_start(ap, fmt);
    kosu_vlog(0, fmt, ap);
    va_end(ap);
  }
  abort();
}

// Returns to its caller, unlike bug_slowpath, so the code after a warning still runs.
void warn_slowpath_null(const char *file, int line, void *caller) {
  report_head(KOSU_LOG_WARNING, file, line, caller);
}

void warn_slowpath_fmt(const char *file, int line, void *caller, const char *fmt, ...) {
  report_head(KOSU_LOG_WARNING, file, line, caller);
  va_list ap;
  va_start(ap, fmt);
  kosu_vlog(KOSU_LOG_WARNING, fmt, ap);
  va_end(ap);
}

// Logs no head, so file, line and caller appear only if fmt carries them.
void kosu_panic(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kosu_vlog(0, fmt, ap);
  va_end(ap);
  // Ends the process by SIGABRT; atexit handlers and static destructors do not run.
  abort();
}

}  // extern "C"
