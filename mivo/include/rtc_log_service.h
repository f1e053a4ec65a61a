/*
 * rtc_log_service.h: set-up and settings of the SDK log writer (service side).
 * Service thread only, except zeltu_rtc_vlog, which any logging thread calls.
 */
#ifndef RTC_LOG_SERVICE_H
#define RTC_LOG_SERVICE_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "rtc_log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTC_LOG_FILE_SIZE_MAX 10485760 /* also the default size */
#define RTC_LOG_ROLL_COUNT_MAX 100
#define RTC_LOG_ROLL_COUNT_DEFAULT 10
/* The longest log directory the writer holds; a longer one is refused, never cut. */
#define RTC_LOG_PATH_MAX 255

/* Set-up from the service's log configuration; 0 or -1 (-1 also for a path longer than
 * RTC_LOG_PATH_MAX). Called once by the service init. The level is read as an integer: -1
 * turns the log off, other values outside 0..8 give the default level. A log directory that
 * can't be made or written leaves the SDK running without a file and says so once, through
 * the log hook when one is set, else on standard error. */
int service_init_log(const log_config_t *log_cfg);
/* Every module gets `level` (0 means RTC_LOG_NOTICE); -1 with EINVAL outside 0..8. */
int service_set_log_level(int level);
/* Rotation size and number of files kept; -1 with EINVAL when out of range. A 0 turns logging off.
 */
int service_config_log(int per_logfile_size, int logfile_roll_count);
void service_set_log_enable(bool enable);
void service_fini_log(void);

/* The writer's va_list form; also the platform runtime's sink. */
void zeltu_rtc_vlog(int level, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));

#ifdef __cplusplus
}
#endif

#endif /* RTC_LOG_SERVICE_H */
