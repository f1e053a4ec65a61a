// Logging: the sink, the level gate and the log calls.
#include "kosu_log.h"

#include <atomic>
#include <stdio.h>

namespace {

void default_vlog(int level, const char *fmt, va_list args) {
  (void)level;
  vprintf(fmt, args);
}

// Read on every log call from any thread without a lock.
std::atomic<kosu_vlog_t> vlog_func_p{default_vlog};
std::atomic<int> kosu_log_level{KOSU_LOG_LEVEL_DEFAULT};

}  // namespace

extern "C" {

void kosu_set_vlog_func(kosu_vlog_t vlog) {
  vlog_func_p.store(vlog ? vlog : default_vlog, std::memory_order_release);
}

void kosu_set_log_level(int level) {
  if (level >= 0 && level <= KOSU_LOG_DEBUG) kosu_log_level.store(level, std::memory_order_relaxed);
}

int kosu_get_log_level(void) { return kosu_log_level.load(std::memory_order_relaxed); }

void kosu_vlog(int level, const char *fmt, va_list args) {
  kosu_vlog_t f = vlog_func_p.load(std::memory_order_acquire);
  if (f != NULL && level <= kosu_log_level.load(std::memory_order_relaxed)) f(level, fmt, args);
}

void kosu_log(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kosu_vlog(level, fmt, ap);
  va_end(ap);
}

void kosu_vprintf(const char *fmt, va_list args) { kosu_vlog(0, fmt, args); }

void kosu_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kosu_vlog(0, fmt, ap);
  va_end(ap);
}

}  // extern "C"
