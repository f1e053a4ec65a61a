/* bex_random.h: bytes from the platform's cryptographically secure random source.
 * Any thread. */
#ifndef BEX_RANDOM_H
#define BEX_RANDOM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* false when the source fails; callers must not use the buffer then. */
bool rand_bytes(void *buffer, size_t len);
uint64_t rand_uint64(void);

#ifdef __cplusplus
}
#endif

#endif /* BEX_RANDOM_H */
