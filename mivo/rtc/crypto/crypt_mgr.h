/*
 * crypt_mgr.h: the channel's crypto manager: mode name, key and salt of a join's
 * crypto option, kept for building the channel's crypto object.
 * Service thread, except crypt_mgr_check_crypto_option, which the API calls.
 */
#ifndef CRYPT_MGR_H
#define CRYPT_MGR_H

#include <stdbool.h>
#include <stdint.h>

#include "rtc_crypt_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPT_MGR_KEY_MAX 128

typedef struct crypt_mgr_config {
  uint8_t enable;
  const char *mode;      /* mode name */
  const char *salt;      /* 64 lower-case hex digits for the GCM2 modes, else "" */
  const char *salt_type; /* "HEX" */
  const char *master_key;
} crypt_mgr_config_t;

typedef struct rtc_crypt_mgr {
  uint8_t m_enable;
  const char *m_mode; /* the caller's constant name */
  char *m_salt;       /* owned copy */
  const char *m_salt_type;
  char *m_keys; /* owned copy; never logged */
} rtc_crypt_mgr_t;

/* The join's check (application thread): false for NULL, a mode outside 1..8, a key
 * that is unterminated or empty, or a GCM2 mode with an all-zero salt. */
bool crypt_mgr_check_crypto_option(const crypto_option_t *option);

rtc_crypt_mgr_t *crypt_mgr_create(const crypt_mgr_config_t *config);
/* 0, or -1 (logged) for NULL or a missing or too long master key. */
int crypt_mgr_set_config(rtc_crypt_mgr_t *mgr, const crypt_mgr_config_t *config);
void crypt_mgr_destroy(rtc_crypt_mgr_t *mgr);

/*
 * The manager of a join's option, as the channel's crypt_mgr_init_with_option keeps it:
 * NULL with *out_failed 0 when encryption is off; NULL with *out_failed 1 when it is on
 * and the manager cannot be built, in which case the join fails. A manager sets the
 * process-wide data_crypto flag. name_id only labels the log lines.
 */
rtc_crypt_mgr_t *crypt_mgr_create_with_option(const crypto_option_t *option, const char *name_id,
                                              int *out_failed);

#ifdef __cplusplus
}
#endif

#endif /* CRYPT_MGR_H */
