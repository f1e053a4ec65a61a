/* Descriptors on queues: read, write and packet-check callbacks, attach and detach. */
#ifndef KOSU_IOFD_H
#define KOSU_IOFD_H

/* Descriptors attached to a message queue: read, written and closed only on
 * the owner queue's thread, readiness turned into data and event callbacks. */

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kosu_mpq.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int kosu_fd_t;

/* Read at most len bytes into buf; an extra area of `extra` bytes starts at
 * buf + len rounded up to 8. Byte count, 0 at end of input, or -errno. */
typedef ssize_t (*kosu_fd_read_t)(kosu_fd_t fd, void *buf, size_t len, size_t extra, uintptr_t argc,
                                  uintptr_t *argv);
/* Write from buf; bytes written or -errno. */
typedef ssize_t (*kosu_fd_write_t)(kosu_fd_t fd, const void *buf, size_t len, size_t extra,
                                   uintptr_t argc, uintptr_t *argv);
/* Length of the complete packet at the front of data, 0 when more bytes are
 * needed, or a negative error (also for a packet longer than the maximum). */
typedef ssize_t (*kosu_check_packet_t)(const void *data, size_t len, uintptr_t argc,
                                       uintptr_t *argv);
/* A packet or a read piece; length 0 means end of stream (or an empty datagram). */
typedef void (*kosu_fd_data_t)(void *data, size_t len, uintptr_t argc, uintptr_t *argv);
typedef void (*kosu_fd_event_t)(kosu_fd_t fd, int event, uintptr_t argc, uintptr_t *argv);

/* Read and write functions that select plain read() and write(). */
#define KOSU_FD_READ_PLAIN ((kosu_fd_read_t)1)
#define KOSU_FD_WRITE_PLAIN ((kosu_fd_write_t)1)

/* Events; a negative errno also closes the descriptor after the callback. */
#define KOSU_FD_EV_ERROR 0    /* epoll error, pending socket error 0 */
#define KOSU_FD_EV_WRITABLE 1 /* writable, write queue empty; first one completes a connect */
#define KOSU_FD_EV_HUP 2      /* hang-up */
#define KOSU_FD_EV_SOERR_UNKNOWN (-20000) /* epoll error, SO_ERROR unreadable */

#define KOSU_FD_MAX_ARGS 64
#define KOSU_FD_MAX_PKT_SIZE 4194304
#define KOSU_FD_MIN_FRAMED_PKT_SIZE 1024
/* Most bytes a descriptor may have queued for writing. */
#define KOSU_FD_WRITE_QUEUE_MAX 131072

/* All return 0 (kosu_write: len) or -1 with errno. */
int kosu_mpq_add_fd(kosu_fd_t fd, size_t max_pkt_size, kosu_fd_read_t read_f,
                    kosu_fd_write_t write_f, kosu_check_packet_t chk_pkt_f, kosu_fd_data_t data_f,
                    kosu_fd_event_t event_f, uintptr_t argc, ...);
int kosu_mpq_add_fd_on_q(kosu_mpq_t qid, kosu_fd_t fd, size_t max_pkt_size, kosu_fd_read_t read_f,
                         kosu_fd_write_t write_f, kosu_check_packet_t chk_pkt_f,
                         kosu_fd_data_t data_f, kosu_fd_event_t event_f, uintptr_t argc, ...);
int kosu_mpq_del_fd(kosu_fd_t fd);
int kosu_close(kosu_fd_t fd);
ssize_t kosu_write(kosu_fd_t fd, const void *buf, size_t len);
int kosu_mpq_fd_arg(kosu_fd_t fd, uintptr_t n, uintptr_t *arg);

#ifdef __cplusplus
}
#endif

#endif
