/*
 * rtc_crypt_comm.h: what the cipher contexts and the packet layer share: the context
 * tag, the key derivations, the object configuration and the mode names.
 * Any thread; a configuration is used by one thread at a time.
 */
#ifndef RTC_CRYPT_COMM_H
#define RTC_CRYPT_COMM_H

#include <stdint.h>

#include "rtc_crypt_api_types.h"
#include "rtc_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum crypto_type_e {
  CRYPTO_TYPE_NONE = 0,
  CRYPTO_TYPE_AES = 1,
  CRYPTO_TYPE_AES_GCM = 2,
  CRYPTO_TYPE_SM4 = 3,
} crypto_type_e;

typedef enum crypto_kdf_e {
  CRYPTO_KDF_V1 = 0, /* bytes-to-key */
  CRYPTO_KDF_V2 = 1, /* PBKDF2-HMAC-SHA256 */
} crypto_kdf_e;

/* Every context record starts with its tag. */
typedef struct crypto_context {
  crypto_type_e type;
} crypto_context_t;

struct rtc_channel;

typedef struct crypt_obj_config {
  uint8_t enable;
  crypto_mode_e mode_e;
  const char *mode_s;
  const char *salt;      /* hex text */
  const char *salt_type; /* "HEX" */
  const char *master_keys;
  const char *app_id;
  const char *channel_name;
  wev_string_t regen_master_key; /* the password, filled while configuring */
  struct rtc_channel *call_context;
} crypt_obj_config_t;

/* NULL with a log line for 0 or an unknown mode. */
const char *crypto_mode_enum_to_string(crypto_mode_e mode);
/* 0 with a log line for NULL or an unknown name. */
crypto_mode_e crypto_mode_string_to_enum(const char *mode);

#ifdef __cplusplus
}
#endif

#endif /* RTC_CRYPT_COMM_H */
