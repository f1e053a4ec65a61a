/* Time: monotonic ticks, wall clock, start stamps and sleeping.
 * Any thread. */
#ifndef KOSU_TIME_H
#define KOSU_TIME_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Monotonic ms (kosu_tick_now), monotonic us or wall-clock ms, as each use says. */
typedef uint64_t kosu_ts_t;

/* Replaces the monotonic ns source behind kosu_tick_now/ms/us/ns (tests run
 * timers on a fake clock this way); NULL restores the real clock. */
void kosu_tick_set_source(uint64_t (*ns_now)(void));

kosu_ts_t kosu_tick_now(void); /* monotonic ms */
/* As kosu_tick_now for hot paths: may repeat the last value of the calling
 * thread for a few microseconds. */
kosu_ts_t kosu_tick_now_stamp(void);
kosu_ts_t kosu_tick_ms(void);
kosu_ts_t kosu_tick_us(void);
kosu_ts_t kosu_tick_ns(void);

kosu_ts_t kosu_time_us(void); /* wall clock since the epoch */
kosu_ts_t kosu_time_ms(void);
kosu_ts_t kosu_time_sec(void);

kosu_ts_t kosu_start_tick_ns(void);
kosu_ts_t kosu_start_tick_us(void);
kosu_ts_t kosu_start_tick_ms(void);
kosu_ts_t kosu_start_time_us(void);
kosu_ts_t kosu_start_time_ms(void);
kosu_ts_t kosu_start_time_sec(void);

kosu_ts_t kosu_ns_from_tv(const struct timeval *tv);
kosu_ts_t kosu_us_from_tv(const struct timeval *tv);
kosu_ts_t kosu_ms_from_tv(const struct timeval *tv);
kosu_ts_t kosu_ns_from_ts(const struct timespec *ts);
kosu_ts_t kosu_us_from_ts(const struct timespec *ts);
kosu_ts_t kosu_ms_from_ts(const struct timespec *ts);

/* Sleeps the full time, resuming after signals. */
void kosu_usleep(uint64_t us);
void kosu_msleep(uint64_t ms);

#ifdef __cplusplus
}
#endif

#endif
