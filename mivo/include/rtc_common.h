/*
 * rtc_common.h: helpers every SDK module shares: transfer counters, random bytes, build texts.
 * Any thread; a transfer-counter record is used by one thread at a time.
 */
#ifndef RTC_COMMON_H
#define RTC_COMMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct xfer_stat {
  uint32_t n_xfer_input_bytes;
  uint32_t n_xfer_bytes;
  uint32_t n_xfer_origin_bytes;
  uint32_t n_xfer_origin_med_bytes;
  uint32_t n_xfer_origin_fec_bytes;
  uint32_t n_xfer_retran_bytes;
} xfer_stat_t;

void xfer_stat_reset(xfer_stat_t *x);
/* Adds x into sum (wrapping); n_xfer_input_bytes is not summed. */
void xfer_stat_sum(xfer_stat_t *sum, xfer_stat_t *x);

/* Fills data with bytes from the kernel's random source; safe for nonces, ids and keys. */
void utils_rand_bytes(void *data, uint32_t len);

const char *rtc_get_git_branch(void);
const char *rtc_get_git_commit(void);
/* "Zeltu-MIVOLite-<features>-<target>-v<version>-<YYYYMMDD_HHMMSS>-<build number>" */
const char *rtc_get_package_info(void);
/* Build date ("Mmm dd yyyy") and time ("hh:mm:ss"). */
const char *rtc_get_build_date(void);
const char *rtc_get_build_time(void);

#ifdef __cplusplus
}
#endif

#endif /* RTC_COMMON_H */
