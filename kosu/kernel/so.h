/* Start-up of the shared-object registry: records the program's own range. */
#ifndef KOSU_KERNEL_SO_H
#define KOSU_KERNEL_SO_H

#ifdef __cplusplus
extern "C" {
#endif

void so_module_init(void);

#ifdef __cplusplus
}
#endif

#endif
