/*
 * rtc_crypt_api_types.h: the application-facing packet-encryption types.
 * They belong to the public API; kept here until zeltu_rtc_api.h carries them.
 */
#ifndef RTC_CRYPT_API_TYPES_H
#define RTC_CRYPT_API_TYPES_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ZELTU_RTC_CRYPTO_TYPES_DEFINED
#define ZELTU_RTC_CRYPTO_TYPES_DEFINED
typedef enum crypto_mode_e {
  AES_128_XTS = 1,
  AES_128_ECB = 2,
  AES_256_XTS = 3,
  SM4_128_ECB = 4,
  AES_128_GCM = 5,
  AES_256_GCM = 6,
  AES_128_GCM2 = 7,
  AES_256_GCM2 = 8,
  CRYPTO_MODE_END = 9,
} crypto_mode_e;

typedef struct crypto_option {
  bool enable;
  crypto_mode_e mode;
  char key[129];    /* NUL-terminated, at most 128 characters */
  uint8_t salt[32]; /* AES_128_GCM2 and AES_256_GCM2 only */
} crypto_option_t;
#endif

#ifndef ZELTU_RTC_PACKET_TYPE_DEFINED
#define ZELTU_RTC_PACKET_TYPE_DEFINED
typedef enum rtc_packet_type_e {
  RTC_PACKET_TYPE_AUDIO = 1,
  RTC_PACKET_TYPE_VIDEO = 2,
  RTC_PACKET_TYPE_STREAM_MESSAGE = 3,
  RTC_PACKET_TYPE_RDT = 4,
} rtc_packet_type_e;
#endif

#ifdef __cplusplus
}
#endif

#endif /* RTC_CRYPT_API_TYPES_H */
