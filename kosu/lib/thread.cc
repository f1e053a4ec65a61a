/* Threads: self and id, exit, and thread-local keys. */
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kosu_thread.h"
#include "kernel/kosu_thread_internal.h"

extern "C" {

k_thread_t k_thread_self(void) { return pthread_self(); }
// The kernel's id for the thread, a different number from the pthread_self() handle above.
uint32_t k_thread_self_id(void) { return (uint32_t)syscall(SYS_gettid); }
kosu_thread_t kosu_thread_self(void) { return (kosu_thread_t)pthread_self(); }
uint32_t kosu_thread_self_id(void) { return k_thread_self_id(); }

// pthread calls return a positive error number and leave errno alone; negated, EAGAIN becomes
// -EAGAIN and 0 stays success. With no destructor, values still set when a thread exits are not
// released.
int k_tls_key_create(k_tls_key_t *key) { return -pthread_key_create(key, NULL); }
void *k_tls_key_get(k_tls_key_t key) { return pthread_getspecific(key); }
int k_tls_key_set(k_tls_key_t key, const void *value) { return -pthread_setspecific(key, value); }
int k_tls_key_delete(k_tls_key_t key) { return -pthread_key_delete(key); }

namespace {
// Turns the negative codes of the k_ calls into the errno convention: -EINVAL sets errno to EINVAL
// and gives -1. Success leaves errno untouched.
inline int errno_result(int neg) {
  if (neg == 0) return 0;
  errno = -neg;
  return -1;
}
}  // namespace

int kosu_tls_key_create(kosu_tls_key_t *key) {
  k_tls_key_t k;
  int r = k_tls_key_create(&k);
  // On failure the caller's key keeps its old value.
  if (r == 0) *key = (kosu_tls_key_t)k;
  return errno_result(r);
}

void *kosu_tls_key_get(kosu_tls_key_t key) { return k_tls_key_get((k_tls_key_t)key); }
int kosu_tls_key_set(kosu_tls_key_t key, const void *value) {
  return errno_result(k_tls_key_set((k_tls_key_t)key, value));
}
int kosu_tls_key_delete(kosu_tls_key_t key) {
  return errno_result(k_tls_key_delete((k_tls_key_t)key));
}

}  // extern "C"
