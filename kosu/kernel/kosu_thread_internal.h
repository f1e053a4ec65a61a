/* kosu_thread_internal.h: the runtime's own threads (named, detached, with priorities) and
 * thread-local keys (kosu's files and tests). */
#ifndef KOSU_THREAD_INTERNAL_H
#define KOSU_THREAD_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_t k_thread_t;
typedef pthread_key_t k_tls_key_t;

typedef void *(*k_thread_entry_t)(void *arg);

#define K_THREAD_NAME_MAX 15 /* longer names are cut to this many characters */
#define K_THREAD_PRI_MAX 5

/* Stack of each runtime thread (queues and the callback thread, which runs the
 * application's callbacks), beside the static TLS that glibc carves from the same
 * mapping. The default 8 MiB per thread runs a 32-bit device out of address space
 * with a few hundred queues. The sanitizers' frames are larger. */
#ifndef K_THREAD_STACK_SIZE
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define K_THREAD_STACK_SIZE (1024 * 1024)
#else
#define K_THREAD_STACK_SIZE (256 * 1024)
#endif
#endif
/* What a runtime thread reserves: K_THREAD_STACK_SIZE and the process's static TLS. */
size_t k_thread_stack_reserve(void);

/* Starts a detached thread; returns once the thread runs under its name and
 * priority (0: default scheduling, 1..5: SCHED_RR levels). 0 or -errno;
 * -EINVAL for pri outside 0..5. */
int k_thread_create(k_thread_t *thread, const char *name, int pri, k_thread_entry_t entry,
                    void *arg);
k_thread_t k_thread_self(void);
uint32_t k_thread_self_id(void);

/* SCHED_RR priority for level pri (1..5) in the range min..max; -1 when the
 * thread should be left unchanged. */
int k_os_rr_priority(int pri, int min, int max);
void k_os_set_current_thread_priority(int pri);
void os_thread_init(void);

/* No destructors run for key values. 0 or -errno. */
int k_tls_key_create(k_tls_key_t *key);
void *k_tls_key_get(k_tls_key_t key);
int k_tls_key_set(k_tls_key_t key, const void *value);
int k_tls_key_delete(k_tls_key_t key);

#ifdef __cplusplus
}
#endif

#endif /* KOSU_THREAD_INTERNAL_H */
