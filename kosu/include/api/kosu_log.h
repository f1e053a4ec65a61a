/* Logging: levels, the replaceable sink, and the bug and warning reports.
 * Any thread; the level and the sink are atomic. */
#ifndef KOSU_LOG_H
#define KOSU_LOG_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A line passes when its level is not above the current level (initially 3). */
#define KOSU_LOG_EMERG 0
#define KOSU_LOG_ALERT 1
#define KOSU_LOG_CRIT 2
#define KOSU_LOG_ERR 3
#define KOSU_LOG_WARNING 4
#define KOSU_LOG_NOTICE 5
#define KOSU_LOG_INFO 6
#define KOSU_LOG_DEBUG 7
#define KOSU_LOG_LEVEL_DEFAULT KOSU_LOG_ERR

typedef void (*kosu_vlog_t)(int level, const char *fmt, va_list args);

/* NULL reinstalls the default sink (vprintf to standard output). The sink is
 * read without a lock and must stay callable while installed. */
void kosu_set_vlog_func(kosu_vlog_t vlog);
void kosu_set_log_level(int level);
int kosu_get_log_level(void);
void kosu_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kosu_vlog(int level, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
void kosu_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kosu_vprintf(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));

/* Reports: the BUG form aborts, the WARN forms return. */
void bug_slowpath(const char *file, int line, void *caller, const char *fmt, ...)
    __attribute__((noreturn, format(printf, 4, 5)));
void warn_slowpath_null(const char *file, int line, void *caller);
void warn_slowpath_fmt(const char *file, int line, void *caller, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void kosu_panic(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));

#define KOSU_BUG() bug_slowpath(__FILE__, __LINE__, __builtin_return_address(0), NULL)
#define KOSU_BUG_ON(cond)                                                           \
  do {                                                                              \
    if (__builtin_expect(!!(cond), 0))                                              \
      bug_slowpath(__FILE__, __LINE__, __builtin_return_address(0), "%s\n", #cond); \
  } while (0)
/* Evaluates to the condition so callers can branch on it. */
#define KOSU_WARN_ON(cond)                                                 \
  __extension__({                                                          \
    int __kosu_warn_c = !!(cond);                                          \
    if (__builtin_expect(__kosu_warn_c, 0))                                \
      warn_slowpath_null(__FILE__, __LINE__, __builtin_return_address(0)); \
    __kosu_warn_c;                                                         \
  })
#define KOSU_WARN(cond, ...)                                                           \
  __extension__({                                                                      \
    int __kosu_warn_c = !!(cond);                                                      \
    if (__builtin_expect(__kosu_warn_c, 0))                                            \
      warn_slowpath_fmt(__FILE__, __LINE__, __builtin_return_address(0), __VA_ARGS__); \
    __kosu_warn_c;                                                                     \
  })

#ifdef __cplusplus
}
#endif

#endif
