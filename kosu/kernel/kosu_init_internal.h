/* kosu_init_internal.h: the start-up steps of the runtime's modules, run by its constructor
 * (kosu's files and tests). */
#ifndef KOSU_INIT_INTERNAL_H
#define KOSU_INIT_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

void k_file_init(void);
void k_kosu_mm_init(void);
/* Safe to call more than once. */
void k_route_init(void);
void k_signal_init(void); /* SIGPIPE ignored */

#ifdef __cplusplus
}
#endif

#endif /* KOSU_INIT_INTERNAL_H */
