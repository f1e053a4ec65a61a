/* Utilities: bit counts, hex digits and dumps, bounded printing, processor count. */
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

unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(uint64_t w);

/* 0..15 for a hex digit, -1 otherwise. */
int hex_to_bin(char ch);
/* 2 * count digits -> count bytes; -1 at the first bad digit. */
int k_hex2bin(uint8_t *dst, const char *src, size_t count);
void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                        size_t linebuflen, int ascii);

/* Characters stored (without the NUL): never more than size - 1, 0 when size is 0. */
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));

/* Processors online, -1 when unknown. */
long k_processors_count(void);
long kosu_processors_count(void);

#ifdef __cplusplus
}
#endif

#endif
