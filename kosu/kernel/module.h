/* Start-up of the module registry. */
#ifndef KOSU_KERNEL_MODULE_H
#define KOSU_KERNEL_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

void k_module_init(void);

#ifdef __cplusplus
}
#endif

#endif
