/* Attached descriptors: the record, the attach and the handlers of the queue loop. */
#ifndef KOSU_KERNEL_IOFD_H
#define KOSU_KERNEL_IOFD_H

/* Attached descriptors: the record, the common attach and the handlers that
 * the queue loop's dispatch runs, for the socket and file layers. Everything
 * taking a queue pointer runs on that queue's thread. */

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kernel/fileobj.h"
#include "kosu_iofd.h"
#include "kosu_list.h"
#include "kosu_mpq_timer.h"
#include "kosu_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mp_queue;
struct iofd;

#define IOFD_F_NOT_READY 0x1u /* a connect is in progress */
#define IOFD_F_LISTEN 0x2u
#define IOFD_F_EOF 0x4u /* a read returned 0 bytes */
/* Waiting for write readiness: only while a connect is pending or the write queue holds
 * data, so that an idle or plainly sending descriptor is not woken by every sent packet. */
#define IOFD_F_WANT_WRITE 0x8u

#define IOFD_EXTRA_MAX 4095

/* One queued write: the data follows the node; the extra area starts at the
 * end of the data rounded up to 8 bytes. */
struct w_buffer_node {
  struct w_buffer_node *next;
  uint8_t *w_data; /* first byte not yet written */
  uint8_t *w_tail; /* end of the data */
  size_t w_extra_size;
};

typedef struct w_queue {
  struct w_buffer_node *head;
  struct w_buffer_node *tail;
  size_t count;
  size_t total_len;
} w_queue_t;

typedef ssize_t (*iofd_post_process_t)(void *data, size_t len, uintptr_t argc, uintptr_t *argv);
typedef int (*iofd_put_fd_t)(kosu_fd_t fd, struct iofd *f);
/* Data callback with the start of the extra area, the sender (NULL when there is none): the
 * datagram form's own type, so the slot is called through the type it was given as. */
typedef kosu_dgram_sk_data_t iofd_data_t;
/* Creator path (fd -1): makes the descriptor; negative result is an error. */
typedef int (*iofd_creator_t)(kosu_fd_t *fd, struct iofd *f);

struct iofd {
  struct file_obj fobj;
  struct list_head node; /* in the owner queue's iofds */
  uint32_t flags;
  kosu_mpq_t q;
  kosu_timer_t timer;  /* not-ready timer, bit 15 set when none */
  size_t max_pkt_size; /* rounded up to 8 */
  uint8_t *r_head;
  uint8_t *r_data;
  uint8_t *r_tail;
  size_t r_extra_size;
  w_queue_t w_q;
  kosu_fd_read_t read_f;
  kosu_fd_write_t write_f;
  kosu_check_packet_t chk_pkt_f;
  iofd_post_process_t post_f;
  iofd_put_fd_t put_fd_f;
  iofd_data_t data_f;
  kosu_fd_data_t data4_f; /* used instead of data_f by callers without an extra area */
  kosu_fd_event_t event_f;
  uintptr_t argc;
  uintptr_t *argv;
  /* State a socket form keeps beside the descriptor (the datagram read-ahead), freed with it. */
  void *sk_state;
  void (*sk_state_free)(void *state);
  void (*sk_state_flush)(struct iofd *f); /* before the descriptor leaves its queue */
};

static inline int iofd_closed(const struct iofd *f) { return f->fobj.fd < 0; }

/* Plain read()/write() forms, -errno on failure. */
ssize_t iofd_plain_read(kosu_fd_t fd, void *buf, size_t len, size_t extra, uintptr_t argc,
                        uintptr_t *argv);
ssize_t iofd_plain_write(kosu_fd_t fd, const void *buf, size_t len, size_t extra, uintptr_t argc,
                         uintptr_t *argv);

/* The common attach, on q's thread; 0 or a negative errno (-EPERM
 * on a queue that sleeps on an event). read_f / write_f 1 select the plain
 * forms. When fd is -1, argv[argc] is an iofd_creator_t and argv[argc + 1]
 * its iofd_put_fd_t. */
int __mpq_add_fd_argv(struct mp_queue *q, kosu_fd_t fd, int not_ready_timeo, size_t max_pkt_size,
                      size_t extra_bytes, uint32_t flags, kosu_fd_read_t read_f,
                      kosu_fd_write_t write_f, kosu_check_packet_t chk_pkt_f,
                      iofd_post_process_t post_f, iofd_data_t data_f, kosu_fd_event_t event_f,
                      uintptr_t argc, uintptr_t *argv);
/* The same for a data callback that takes no extra-area argument. */
int iofd_add_fd4_argv(struct mp_queue *q, kosu_fd_t fd, int not_ready_timeo, size_t max_pkt_size,
                      size_t extra_bytes, uint32_t flags, kosu_fd_read_t read_f,
                      kosu_fd_write_t write_f, kosu_check_packet_t chk_pkt_f,
                      iofd_post_process_t post_f, kosu_fd_data_t data_f, kosu_fd_event_t event_f,
                      uintptr_t argc, uintptr_t *argv);

/* The attached record of fd with a reference (fput), or NULL. */
struct iofd *iofd_get(kosu_fd_t fd);
static inline void iofd_put(struct iofd *f) { fput(&f->fobj); }

/* Handlers: 0, or the negative error that was reported and closed the
 * descriptor. */
int __iofd_write_data(struct mp_queue *q, struct iofd *f);
int __iofd_read_data(struct mp_queue *q, struct iofd *f);
/* Reports err to the event callback and closes, unless already closed. */
void f_event_and_close(struct mp_queue *q, struct iofd *f, int err);

/* Immediate write used by the queued-write rule when nothing is queued:
 * bytes written or -errno. */
typedef ssize_t (*iofd_direct_write_t)(struct iofd *f, const void *buf, size_t len,
                                       const void *extra, size_t extra_size);
/* The queued-write rule: len, or -EMSGSIZE / -EAGAIN / the immediate write's
 * error. The rest of a partial write is queued with a copy of the extra
 * area. direct NULL writes with the descriptor's write function (plain
 * write() when it has none), which then must not need an extra area. */
ssize_t iofd_write_queued(struct mp_queue *q, struct iofd *f, const void *buf, size_t len,
                          const void *extra, size_t extra_size, iofd_direct_write_t direct);

/* Detach without closing: 0, -EPERM when q is not the owner (or it is
 * detached already), or remove_fd's -errno. */
int __q_del_f(struct mp_queue *q, struct iofd *f);
/* Detach and close (put_fd_f or close()); the close result, 0 or -errno. */
int __this_q_close_f(struct mp_queue *q, struct iofd *f);
/* close(), 0 or -errno. */
int __close_fd(kosu_fd_t fd);
/* FIONBIO and FIOCLEX: 0 or -errno. */
int make_fd_nb_clex(kosu_fd_t fd);

/* Closes every descriptor of a queue being destroyed, without events. */
void mpq_fini_iofds(struct mp_queue *q);
/* Dispatch of one epoll event (MPQ_FD_EV_* bits); 1 when served. */
int mpq_iofd_event(struct mp_queue *q, kosu_fd_t fd, uint32_t life_id, int events);

/* Start-up: the table lock and the queue loop's hooks. */
void k_iofd_init(void);

#ifdef __cplusplus
}
#endif

#endif
