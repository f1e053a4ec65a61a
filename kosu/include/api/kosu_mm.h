/* Memory: allocation calls that abort on failure, and usage counts.
 * Any thread. */
#ifndef KOSU_MM_H
#define KOSU_MM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Never NULL: allocation failure (and a calloc size product that overflows)
 * logs and aborts. */
void *kosu_malloc_impl(size_t size);
void *kosu_calloc_impl(size_t nmemb, size_t size);
void *kosu_realloc_impl(void *ptr, size_t size);
void kosu_free_impl(void *ptr);
char *kosu_strdup_impl(const char *s);

size_t kosu_memused(void);
void kosu_memdump(void);
int kosu_memdump_r(int *cnts, char *buf, int len);

#define kosu_malloc(size) kosu_malloc_impl(size)
#define kosu_calloc(nmemb, size) kosu_calloc_impl((nmemb), (size))
#define kosu_realloc(ptr, size) kosu_realloc_impl((ptr), (size))
#define kosu_free(ptr) kosu_free_impl(ptr)
#define kosu_strdup(s) kosu_strdup_impl(s)

#ifdef __cplusplus
}
#endif

#endif
