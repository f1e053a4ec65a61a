/*
 * rtc_log_service.h: set-up and settings of the SDK log writer (service side).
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

/* Set-up from the service's log configuration; 0 or -1. Called once by the service init. */
int service_init_log(const log_config_t *log_cfg);
/* Every module gets `level` (0 means RTC_LOG_NOTICE); -1 with EINVAL outside 0..8. */
int service_set_log_level(int level);
/* Rotation size and number of files kept; -1 with EINVAL when out of range. A 0 turns logging off. */
int service_config_log(int per_logfile_size, int logfile_roll_count);
void service_set_log_enable(bool enable);
void service_fini_log(void);

/* The writer's va_list form; also the platform runtime's sink. */
void zeltu_rtc_vlog(int level, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));

#ifdef __cplusplus
}
#endif

#endif /* RTC_LOG_SERVICE_H */
