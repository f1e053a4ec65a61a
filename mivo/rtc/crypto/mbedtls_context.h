/*
 * mbedtls_context.h: entropy source for the mbedtls random generator that the reliable
 * UDP transport's key exchange seeds.
 * Any thread.
 */
#ifndef MBEDTLS_CONTEXT_H
#define MBEDTLS_CONTEXT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills output with len bytes from the OS's secure random source; 0, or
 * MBEDTLS_ERR_ENTROPY_SOURCE_FAILED when that source fails. data is unused. */
int mbedtls_entropy_func_mivo(void *data, unsigned char *output, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* MBEDTLS_CONTEXT_H */
