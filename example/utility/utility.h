/* utility.h: wall-clock time, sleeps and whole-file reads for the demo toolbox. */
#ifndef DEMO_UTILITY_UTILITY_H
#define DEMO_UTILITY_UTILITY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* gettimeofday in ms / us; 0 when the clock cannot be read. */
int64_t util_get_time_ms(void);
int64_t util_get_time_us(void);
/* A value <= 0 returns at once. */
void util_sleep_ms(int64_t ms);
void util_sleep_us(int64_t us);
/* The whole file as a new NUL-terminated string (free it), or NULL. */
char *util_get_string_from_file(const char *path);

#ifdef __cplusplus
}
#endif

#endif
