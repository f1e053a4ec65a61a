/* Modules: named entry points registered at run time, and shared-object ranges.
 * Any thread; the registries are locked. */
#ifndef KOSU_MODULE_H
#define KOSU_MODULE_H

/* Named entry points registered at run time, and the address ranges of
 * registered shared objects (the program's own text among them). */

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*kosu_module_call_t)(uintptr_t argc, uintptr_t *argv);
typedef struct kosu_module *kosu_module_t;

/* The name is kept, not copied. 0, or -1 with EINVAL (NULL or empty name,
 * NULL entry) or EEXIST. */
int kosu_module_register(const char *name, kosu_module_call_t entry);
/* The entry with one more reference, or NULL (EINVAL for a NULL or empty
 * name, ENOENT when not registered). */
kosu_module_t kosu_module_get(const char *name);
/* The entry's result; -1 with E2BIG above 64 arguments, EINVAL for NULL. */
int kosu_module_call(kosu_module_t module, uintptr_t argc, ...);
int kosu_module_call_args(kosu_module_t module, uintptr_t argc, va_list args);
int kosu_module_call_argv(kosu_module_t module, uintptr_t argc, uintptr_t *argv);
void kosu_module_put(kosu_module_t module);
/* Waits until no reference but the registry's remains. 0, or -1 with EINVAL
 * (NULL or empty name) or ENOENT. */
int kosu_module_unregister(const char *name);

struct so_module {
  const char *module_name;
  struct so_module *next;
  uintptr_t start; /* [start, end) */
  uintptr_t end;
};

/* Records the mapping containing mod under name; 0 or -1. */
int kosu_so_register(const char *name, const void *mod);
const struct so_module *find_so_module_by_addr(uintptr_t addr);
/* 1 while no look-up has failed. */
int check_so_modules_loaded(void);

#ifdef __cplusplus
}
#endif

#endif
