/* UDP segmentation offload: a run of datagrams to one peer, equal in length but the last,
 * leaves in one system call and one pass through the stack (UDP_SEGMENT), and a socket may take
 * such a run back as one read (UDP_GRO) that the reader cuts up again. The datagrams on the
 * wire are the same either way. Kernels or emulators without it refuse the call; the caller
 * then sends or reads datagram by datagram. Any thread. */
#ifndef KOSU_UDP_OFFLOAD_H
#define KOSU_UDP_OFFLOAD_H

#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most datagrams in one segmented send (the kernel's limit), and the most bytes one coalesced
 * read can hold: a reader with segmented reads on needs buffers of this size. */
#define KOSU_UDP_GSO_MAX_SEGS 64
#define KOSU_UDP_GRO_READ_MAX 65536
/* Control-data room a coalesced read's segment size needs. */
#define KOSU_UDP_GRO_CONTROL 32

/* How many of the n datagrams from iov[0] one segmented send carries: each as long as iov[0]
 * but the last of the run, which may be shorter, at most KOSU_UDP_GSO_MAX_SEGS and
 * KOSU_UDP_GRO_READ_MAX bytes together. 1 when the run is iov[0] alone (or n is 0). */
size_t kosu_udp_gso_run(const struct iovec *iov, size_t n);

/* Sends iov[0..n) as n datagrams of iov[0].iov_len bytes (the last may be shorter) to `to` (or
 * the connected peer when to is NULL) in one call: the bytes sent, or -errno. A refusal of the
 * offload itself (-EINVAL, -EIO, -ENOPROTOOPT, -EOPNOTSUPP, -ENOTSUP) sent nothing. */
ssize_t kosu_udp_gso_send(int fd, const struct iovec *iov, size_t n, const struct sockaddr *to,
                          socklen_t tolen, int flags);

/* Whether err, from kosu_udp_gso_send, says the offload is not there (send plainly from now). */
int kosu_udp_gso_refused(int err);

/* Asks for coalesced reads on fd: 0 when on, else -errno (reads stay one datagram each). */
int kosu_udp_gro_enable(int fd);

/* The segment size a read's control data carries (the datagrams of a coalesced read, each that
 * long but the last), or 0 for a read of one datagram. */
size_t kosu_udp_gro_segment(const struct msghdr *m);

#ifdef __cplusplus
}
#endif

#endif
