// Random bytes for connection keys and nonces, from the OS's secure source.
#include "bex_random.h"

#include <string.h>

#include "mbedtls_context.h"
#include "rtc_log.h"

bool rand_bytes(void *buffer, size_t len) {
  if (!buffer || !len) {
    RTC_LOGE(LM_BEX, "Invalid params\n");
    return false;
  }
  return mbedtls_entropy_func_mivo(nullptr, (unsigned char *)buffer, len) == 0;
}

uint64_t rand_uint64(void) {
  uint64_t v = 0;
  rand_bytes(&v, sizeof(v));
  return v;
}
