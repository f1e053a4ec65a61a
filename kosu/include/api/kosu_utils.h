/* Utilities: hex digits and dumps, bounded printing, processor count.
 * Pure functions: any thread. */
#ifndef KOSU_UTILS_H
#define KOSU_UTILS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KOSU_ARRAY_SIZE
#define KOSU_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#endif

/* 0..15 for a hex digit, -1 otherwise. */
int hex_to_bin(char ch);
void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                        size_t linebuflen, int ascii);

/* Characters stored (without the NUL): never more than size - 1, 0 when size is 0. */
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));

/* Processors online, -1 when unknown. */
long kosu_processors_count(void);

#ifdef __cplusplus
}
#endif

#endif
