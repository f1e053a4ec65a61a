/* kosu_time_internal.h: the system clocks behind kosu_time.h and the start-up of the time
 * module (kosu's files and tests). */
#ifndef KOSU_TIME_INTERNAL_H
#define KOSU_TIME_INTERNAL_H

#include <stdint.h>

#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

uint64_t os_get_tick_now_ns(void); /* CLOCK_MONOTONIC */
uint64_t os_get_time_now_us(void);

void k_time_init(void); /* records the program start stamps */

#ifdef __cplusplus
}
#endif

#endif /* KOSU_TIME_INTERNAL_H */
