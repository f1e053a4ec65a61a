/*
 * rtc_log.h: the SDK's log entry point, module levels, line prefixes and check macros.
 * Any thread; the writer serialises the lines under the log's locks.
 *
 * A log site writes only when g_log_enable is on and its module's level is at least the
 * line's level; the macros below test both before formatting anything. Adding
 * RTC_LOG_STDOUT to a level also prints the line on standard output.
 */
#ifndef RTC_LOG_H
#define RTC_LOG_H

#include <stdbool.h>
#include <stdint.h>

#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTC_LOG_STDOUT 0x80
#define RTC_LOG_LINE_MAX 512

struct log_module {
  uint8_t m_id;
  uint8_t m_level; /* highest level the module prints */
  const char *m_name;
};

extern struct log_module g_log_mod_arr[LM_MAX];
extern const char *const g_log_level_arr[9];
extern bool g_log_enable;
extern bool g_log_desensitize;

/* Formats and writes one line; does not filter (the macros do). */
void zeltu_rtc_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* One per rate-limited log site. interval in ms (0: no limit), burst lines per interval. */
struct rtc_ratelimit_state {
  int interval;
  int burst;
  int printed;
  int missed;
  uint64_t begin; /* kosu_ts_t: monotonic ms, 0 = not started */
};

/* 1 when the site may log now, 0 when it must not. */
int rtc_log_ratelimit(struct rtc_ratelimit_state *rs, int mod, int level, const char *func,
                      unsigned line);

static inline const char *rtc_log_level_name(int level) {
  level &= 0x7f;
  return (level >= 0 && level <= RTC_LOG_DEBUG) ? g_log_level_arr[level] : "";
}

/* The switches are written on the service thread and read everywhere. */
static inline bool rtc_log_enabled(int mod, int level) {
  return __atomic_load_n(&g_log_enable, __ATOMIC_RELAXED) &&
         __atomic_load_n(&g_log_mod_arr[mod].m_level, __ATOMIC_RELAXED) >= (level & 0x7f);
}

/* "[level][module][function:line] message" */
#define RTC_LOG(mod, level, fmt, ...)                                                          \
  do {                                                                                         \
    if (rtc_log_enabled((mod), (level)))                                                       \
      zeltu_rtc_log((level), "[%s][%s][%s:%u] " fmt, rtc_log_level_name(level),                \
                    g_log_mod_arr[(mod)].m_name, __func__, (unsigned)__LINE__, ##__VA_ARGS__); \
  } while (0)

/* "[level][function:line] message", filtered by module 0. */
#define RTC_LOG_SHORT(level, fmt, ...)                                                \
  do {                                                                                \
    if (rtc_log_enabled(LM_MIN, (level)))                                             \
      zeltu_rtc_log((level), "[%s][%s:%u] " fmt, rtc_log_level_name(level), __func__, \
                    (unsigned)__LINE__, ##__VA_ARGS__);                               \
  } while (0)

#define RTC_LOGC(mod, fmt, ...) RTC_LOG((mod), RTC_LOG_CRIT, fmt, ##__VA_ARGS__)
#define RTC_LOGE(mod, fmt, ...) RTC_LOG((mod), RTC_LOG_ERROR, fmt, ##__VA_ARGS__)
#define RTC_LOGW(mod, fmt, ...) RTC_LOG((mod), RTC_LOG_WARNING, fmt, ##__VA_ARGS__)
#define RTC_LOGN(mod, fmt, ...) RTC_LOG((mod), RTC_LOG_NOTICE, fmt, ##__VA_ARGS__)
#define RTC_LOGI(mod, fmt, ...) RTC_LOG((mod), RTC_LOG_INFO, fmt, ##__VA_ARGS__)
#define RTC_LOGD(mod, fmt, ...) RTC_LOG((mod), RTC_LOG_DEBUG, fmt, ##__VA_ARGS__)

/* A module line limited to `burst` lines per `interval_ms` at this site. */
#define RTC_LOG_RATELIMITED(mod, level, interval_ms, burst, fmt, ...)               \
  do {                                                                              \
    static struct rtc_ratelimit_state rtc_rs__ = {(interval_ms), (burst), 0, 0, 0}; \
    if (rtc_log_enabled((mod), (level)) &&                                          \
        rtc_log_ratelimit(&rtc_rs__, (mod), (level), __func__, (unsigned)__LINE__)) \
      RTC_LOG((mod), (level), fmt, ##__VA_ARGS__);                                  \
  } while (0)

/* A failed argument check: "[err][function:line] Check (cond) error", then return. */
#define RTC_CHECK_LOG(cond) RTC_LOG_SHORT(RTC_LOG_ERROR, "Check (%s) error\n", cond)

#define RTC_CHECK(cond, ret) \
  do {                       \
    if (!(cond)) {           \
      RTC_CHECK_LOG(#cond);  \
      return ret;            \
    }                        \
  } while (0)

#define RTC_CHECK_VOID(cond) \
  do {                       \
    if (!(cond)) {           \
      RTC_CHECK_LOG(#cond);  \
      return;                \
    }                        \
  } while (0)

#define RTC_CHECK_GOTO(cond, label) \
  do {                              \
    if (!(cond)) {                  \
      RTC_CHECK_LOG(#cond);         \
      goto label;                   \
    }                               \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif /* RTC_LOG_H */
