// Transfer counters and the random-byte source.
#include "rtc_common.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "rtc_log.h"

void xfer_stat_reset(xfer_stat_t *x) {
  RTC_CHECK_VOID(x);
  memset(x, 0, sizeof(*x));
}

void xfer_stat_sum(xfer_stat_t *sum, xfer_stat_t *x) {
  RTC_CHECK_VOID(sum && x);
  sum->n_xfer_bytes += x->n_xfer_bytes;
  sum->n_xfer_retran_bytes += x->n_xfer_retran_bytes;
  sum->n_xfer_origin_bytes += x->n_xfer_origin_bytes;
  sum->n_xfer_origin_med_bytes += x->n_xfer_origin_med_bytes;
  sum->n_xfer_origin_fec_bytes += x->n_xfer_origin_fec_bytes;
}

namespace {

bool read_urandom(uint8_t *p, size_t len) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (len > 0) {
    ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    len -= (size_t)n;
  }
  close(fd);
  return len == 0;
}

}  // namespace

// The kernel's source, never the C library's rand(): these bytes seed nonces, ids and keys,
// and reseeding rand() from the clock repeated values within one millisecond.
void utils_rand_bytes(void *data, uint32_t len) {
  RTC_CHECK_VOID(data || len == 0);
  uint8_t *p = static_cast<uint8_t *>(data);
  size_t left = len;
  while (left > 0) {
    ssize_t n = getrandom(p, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (read_urandom(p, left)) return;
      // Predictable bytes must never be handed out in their place.
      RTC_LOG_SHORT(RTC_LOG_EMERG, "no random source, errno %d\n", errno);
      abort();
    }
    p += n;
    left -= (size_t)n;
  }
}
