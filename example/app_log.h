/*
 * app_log.h: the demo's own output lines, each behind the prefix
 * "[local date time.ms][TAG] ".
 */
#ifndef APP_LOG_H
#define APP_LOG_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define APP_TAG_INF "[INF]"
#define APP_TAG_WRN "[WRN]"
#define APP_TAG_ERR "[ERR]"

/* Writes one prefixed line to out with a single stdio call, so lines from the
 * callback thread and the main thread never interleave. */
void app_log(FILE *out, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif /* APP_LOG_H */
