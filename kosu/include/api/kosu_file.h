/* Files: plain open, write and close, and asynchronous reads, writes and seeks completed in
 * order on the using queue. */
#ifndef KOSU_FILE_H
#define KOSU_FILE_H

/* Asynchronous reads, writes and seeks of a descriptor on the LTWP pool,
 * completed in submission order on the queue that first used the
 * descriptor (every later operation on it must come from that queue). */

#include <stdarg.h>
#include <stdint.h>
#include <sys/types.h>

#include "kosu_iofd.h"

#ifdef __cplusplus
extern "C" {
#endif

int kosu_file_open(const char *file, int oflag, ...);
long kosu_file_size(int fd); /* -1 when fstat fails */
ssize_t kosu_file_write(int fd, const void *buf, size_t count);
int kosu_file_close(int fd);
/* Lets the asynchronous-file layer detach its object from fd before close;
 * returns nothing and must not close fd itself. */
typedef void (*kosu_file_close_hook_t)(int fd);
void kosu_file_set_close_hook(kosu_file_close_hook_t hook);

/* result: a byte count or offset, or -errno. free_only set: the operation
 * was dropped (the descriptor was closed first); result is then -ECANCELED.
 * Read data is valid only during the callback. */
typedef void (*kosu_file_aread_t)(int free_only, kosu_fd_t fd, ssize_t result, void *data,
                                  uintptr_t argc, uintptr_t *argv);
typedef void (*kosu_file_awrite_t)(int free_only, kosu_fd_t fd, ssize_t result, uintptr_t argc,
                                   uintptr_t *argv);
typedef void (*kosu_file_alseek_t)(int free_only, kosu_fd_t fd, off_t result, uintptr_t argc,
                                   uintptr_t *argv);

/* 0, or -1 with errno (EINVAL: not on a queue thread, no callback, a queue's
 * descriptor; E2BIG; the task layer's errno). */
int kosu_file_aread(kosu_fd_t fd, size_t count, kosu_file_aread_t f, uintptr_t argc, ...);
int kosu_file_aread_args(kosu_fd_t fd, size_t count, kosu_file_aread_t f, uintptr_t argc,
                         va_list args);
int kosu_file_aread_argv(kosu_fd_t fd, size_t count, kosu_file_aread_t f, uintptr_t argc,
                         uintptr_t *argv);
/* buf must stay valid until the callback. */
int kosu_file_awrite(kosu_fd_t fd, const void *buf, size_t count, kosu_file_awrite_t f,
                     uintptr_t argc, ...);
int kosu_file_awrite_args(kosu_fd_t fd, const void *buf, size_t count, kosu_file_awrite_t f,
                          uintptr_t argc, va_list args);
int kosu_file_awrite_argv(kosu_fd_t fd, const void *buf, size_t count, kosu_file_awrite_t f,
                          uintptr_t argc, uintptr_t *argv);
int kosu_file_alseek(kosu_fd_t fd, off_t offset, int whence, kosu_file_alseek_t f, uintptr_t argc,
                     ...);
int kosu_file_alseek_args(kosu_fd_t fd, off_t offset, int whence, kosu_file_alseek_t f,
                          uintptr_t argc, va_list args);
int kosu_file_alseek_argv(kosu_fd_t fd, off_t offset, int whence, kosu_file_alseek_t f,
                          uintptr_t argc, uintptr_t *argv);

ssize_t kosu_file_read(kosu_fd_t fd, void *buf, size_t count);
off_t kosu_file_lseek(kosu_fd_t fd, off_t offset, int whence);

#ifdef __cplusplus
}
#endif

#endif
