#ifndef KOSU_KERNEL_MODULE_H
#define KOSU_KERNEL_MODULE_H

/* Start-up of the module registry. */

#ifdef __cplusplus
extern "C" {
#endif

void k_module_init(void);

#ifdef __cplusplus
}
#endif

#endif
