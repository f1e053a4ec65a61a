/* Threads: the calling thread's identity, and thread-local keys.
 * Any thread. */
#ifndef KOSU_THREAD_H
#define KOSU_THREAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t kosu_thread_t;
typedef uintptr_t kosu_tls_key_t;

kosu_thread_t kosu_thread_self(void);
uint32_t kosu_thread_self_id(void);

/* No destructors run for key values. -1 and errno on failure. */
int kosu_tls_key_create(kosu_tls_key_t *key);
void *kosu_tls_key_get(kosu_tls_key_t key);
int kosu_tls_key_set(kosu_tls_key_t key, const void *value);
int kosu_tls_key_delete(kosu_tls_key_t key);

#ifdef __cplusplus
}
#endif

#endif
