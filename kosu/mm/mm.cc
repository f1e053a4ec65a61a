// Memory: allocation calls that log and abort on failure, and usage dumps.
#include "kosu_mm.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kosu_log.h"
#include "kosu_pkt_pool.h"
#include "kosu_pool.h"
#include "kernel/kosu_init_internal.h"

extern "C" {

void *kosu_malloc_impl(size_t size) {
  void *p = malloc(size);
  if (p == NULL) {
    kosu_log(0, "kosu_malloc %d byte failed\n", (int)size);
    abort();
  }
  // Callers store pointer-width words at the start of blocks.
  if (((uintptr_t)p & 7) != 0) abort();
  return p;
}

void *kosu_calloc_impl(size_t nmemb, size_t size) {
  size_t total;
  // A wrapped product would hand back a block smaller than the caller indexes.
  if (__builtin_mul_overflow(nmemb, size, &total)) {
    kosu_log(0, "kosu_calloc %zu x %zu byte overflow\n", nmemb, size);
    abort();
  }
  void *p = kosu_malloc_impl(total);
  memset(p, 0, total);
  return p;
}

// Pool blocks come back through the same calls as heap blocks, from whichever path frees them.
void *kosu_realloc_impl(void *ptr, size_t size) {
  if (kosu_pkt_pool_owns(ptr)) return kosu_pkt_pool_resize(ptr, size);
  if (kosu_pool_owns(ptr)) return kosu_pool_resize(ptr, size);
  return realloc(ptr, size);
}

void kosu_free_impl(void *ptr) {
  if (kosu_pkt_pool_owns(ptr))
    kosu_pkt_pool_put(ptr);
  else if (kosu_pool_owns(ptr))
    kosu_pool_put(ptr);
  else
    free(ptr);
}

char *kosu_strdup_impl(const char *s) {
  if (s == NULL) return NULL;
  size_t n = strlen(s) + 1;
  char *d = (char *)kosu_malloc_impl(n);
  memcpy(d, s, n);
  return d;
}

size_t kosu_memused(void) { return 0; }

void kosu_memdump(void) {}

int kosu_memdump_r(int *cnts, char *buf, int len) {
  (void)cnts;
  (void)buf;
  (void)len;
  return -1;
}

void k_kosu_mm_init(void) {}

}  // extern "C"
