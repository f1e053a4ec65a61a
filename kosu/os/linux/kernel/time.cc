// Clock start-up on Linux.
#include "kosu_time.h"
#include "kernel/kosu_time_internal.h"

extern "C" {

// CLOCK_MONOTONIC needs no set-up on Linux.
void os_time_init(void) {}

}  // extern "C"
