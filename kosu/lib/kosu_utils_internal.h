/* kosu_utils_internal.h: bit counts, hex decoding and the processor count as the runtime
 * uses them (kosu's files and tests). */
#ifndef KOSU_UTILS_INTERNAL_H
#define KOSU_UTILS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "kosu_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(uint64_t w);

/* 2 * count digits -> count bytes; -1 at the first bad digit. */
int k_hex2bin(uint8_t *dst, const char *src, size_t count);

/* Processors online, -1 when unknown. */
long k_processors_count(void);

#ifdef __cplusplus
}
#endif

#endif /* KOSU_UTILS_INTERNAL_H */
