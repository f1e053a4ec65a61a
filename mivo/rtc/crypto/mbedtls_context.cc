// The entropy source of the crypto library: the kernel's random bytes.
#include "mbedtls_context.h"

#include <errno.h>
#include <sys/random.h>

#include <mbedtls/entropy.h>

#include "rtc_log.h"

int mbedtls_entropy_func_mivo(void *data, unsigned char *output, size_t len) {
  (void)data;
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(output + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      RTC_LOGE(LM_CRYPT, "getrandom failed, errno=%d\n", errno);
      // A failed seed must stop the caller's generator, not seed it with zeros.
      return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
    }
    done += (size_t)n;
  }
  return 0;
}
