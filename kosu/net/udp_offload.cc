// UDP segmentation offload: segmented sends and coalesced reads.
#include "kosu_udp_offload.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <stdint.h>
#include <string.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

extern "C" {

// Counts the leading buffers that fit one segmented send: equal lengths, with a shorter one
// allowed at the end. Lengths 1200, 1200, 500, 1200 give 3, since the 500 joins and ends the run.
// An empty list or an empty first buffer still gives 1.
size_t kosu_udp_gso_run(const struct iovec *iov, size_t n) {
  if (n == 0) return 1;
  const size_t seg = iov[0].iov_len;
  if (seg == 0) return 1;
  size_t total = seg, k = 1;
  while (k < n && k < KOSU_UDP_GSO_MAX_SEGS) {
    const size_t len = iov[k].iov_len;
    if (len == 0 || len > seg || total + len > KOSU_UDP_GRO_READ_MAX) break;
    total += len;
    k++;
    if (len < seg) break;  // only the last may be short
  }
  return k;
}

ssize_t kosu_udp_gso_send(int fd, const struct iovec *iov, size_t n, const struct sockaddr *to,
                          socklen_t tolen, int flags) {
  // The count is tested first so that iov[0] is never read from an empty list; the length limit
  // keeps the uint16_t cast below from truncating.
  if (n == 0 || n > KOSU_UDP_GSO_MAX_SEGS || iov[0].iov_len > UINT16_MAX) return -EINVAL;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
  memset(control, 0, sizeof(control));
  struct msghdr m;
  memset(&m, 0, sizeof(m));
  m.msg_name = const_cast<struct sockaddr *>(to);
  m.msg_namelen = to ? tolen : 0;
  m.msg_iov = const_cast<struct iovec *>(iov);
  m.msg_iovlen = n;
  m.msg_control = control;
  // Must be set before CMSG_FIRSTHDR, which yields null when the control length cannot hold a
  // header.
  m.msg_controllen = sizeof(control);
  struct cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t seg = (uint16_t)iov[0].iov_len;
  memcpy(CMSG_DATA(c), &seg, sizeof(seg));
  for (;;) {
    ssize_t r = sendmsg(fd, &m, flags);
    if (r >= 0) return r;
    if (errno != EINTR) return -errno;
  }
}

// Takes either sign, so the negative result of kosu_udp_gso_send can be passed straight in.
int kosu_udp_gso_refused(int err) {
  err = err < 0 ? -err : err;
  return err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP || err == ENOTSUP ||
         err == ENOSYS;
}

int kosu_udp_gro_enable(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0 ? 0 : -errno;
}

size_t kosu_udp_gro_segment(const struct msghdr *m) {
  if (!m->msg_control || m->msg_controllen < sizeof(struct cmsghdr)) return 0;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(const_cast<struct msghdr *>(m), c))
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int seg;
      // The size is read as an int here, whereas the send side passes a uint16_t.
      memcpy(&seg, CMSG_DATA(c), sizeof(seg));
      return seg > 0 ? (size_t)seg : 0;
    }
  return 0;
}

}  // extern "C"
