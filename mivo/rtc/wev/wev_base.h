/*
 * wev_base.h: the base types and small tuples every network message is built
 * from, the ticket a server hands out with addresses, and the origin of a
 * server candidate.
 * Pure functions: any thread.
 *
 * Wire notation: integers little-endian; bytes, strings and vectors are a u16
 * count followed by the elements; strings carry no terminator unless the
 * message says the NUL is counted.
 */
#ifndef MIVO_RTC_WEV_BASE_H
#define MIVO_RTC_WEV_BASE_H

#include <stdint.h>

#include "kosu_marshalling.h"
#include "netc.h"
#include "rtc_net_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef kosu_dynamic_array_t wev_vector_t;
typedef kosu_dynamic_bytes_t wev_bytes_t;
typedef kosu_dynamic_string_t wev_string_t;
typedef wev_vector_t uint8_vector_t;
typedef wev_vector_t uint16_vector_t;
typedef wev_vector_t uint32_vector_t;
typedef wev_vector_t seq_vector_t;

typedef uint32_t user_id_t;
typedef uint32_t cid_t;
typedef uint32_t vid_t;
typedef uint16_t seq_t;
typedef uint16_t stream_id_t;

/* An opaque ticket: the bytes as the server sent them, the local tick when it
 * arrived and the server time of the reply that carried it. */
typedef struct wev_ticket_s {
  wev_string_t data;
  uint64_t lts;
  uint64_t sts;
} wev_ticket_t;

typedef enum wev_country_t {
  COUNTRY_TYPE_UNKNOWN = -1,
  COUNTRY_TYPE_CHINA = 1,
} wev_country_t;

/* Origin of a server address, also its rank in the selectors. */
typedef enum server_type_t {
  SERVER_TYPE_DEF_IP = 0,
  SERVER_TYPE_DEF_NAME = 1,
  SERVER_TYPE_WEV = 2, /* from an access-point or dispatch reply */
  SERVER_TYPE_CFG_IP = 3,
  SERVER_TYPE_CFG_NAME = 4,
  SERVER_TYPE_CNT = 5,
} server_type_t;

typedef enum zeltu_channel_profile_t {
  CHANNEL_PROFILE_COMMUNICATION = 0,
  CHANNEL_PROFILE_LIVE_BROADCASTING = 1,
  CHANNEL_PROFILE_GAME = 2,
} zeltu_channel_profile_t;

typedef enum zeltu_client_role_t {
  CLIENT_ROLE_BROADCASTER = 1,
  CLIENT_ROLE_AUDIENCE = 2,
} zeltu_client_role_t;

/* Tuples. */
typedef struct i16_i16_pair_s {
  uint16_t i16_1;
  uint16_t i16_2;
} i16_i16_pair_t;

typedef struct i32_i16_pair_s {
  uint32_t i32;
  uint16_t i16;
} i32_i16_pair_t;

typedef struct i32_i32_pair_s {
  uint32_t i32_1;
  uint32_t i32_2;
} i32_i32_pair_t;

typedef struct i32_i32_i32_s {
  uint32_t i32_1;
  uint32_t i32_2;
  uint32_t i32_3;
} i32_i32_i32_t;

typedef struct i32_i32_i32_i32_s {
  uint32_t i32_1;
  uint32_t i32_2;
  uint32_t i32_3;
  uint32_t i32_4;
} i32_i32_i32_i32_t;

typedef struct i32_str_pair_s {
  uint32_t i32;
  wev_string_t str;
} i32_str_pair_t;
typedef wev_vector_t i32_str_pair_vector_t;

typedef struct i32_bytes_pair_s {
  uint32_t i32;
  wev_bytes_t bytes;
} i32_bytes_pair_t;

typedef struct str_str_pair_s {
  wev_string_t str1;
  wev_string_t str2;
} str_str_pair_t;

typedef struct u8_u32_pair_s {
  uint8_t u8;
  uint32_t u32;
} u8_u32_pair_t;

typedef struct i32_i32_bytes_s {
  uint32_t i32_1;
  uint32_t i32_2;
  wev_bytes_t bytes;
} i32_i32_bytes_t;

typedef struct i32_i32_str_s {
  uint32_t i32_1;
  uint32_t i32_2;
  wev_string_t str;
} i32_i32_str_t;

typedef struct i16_i16_bytes_s {
  uint16_t i16_1;
  uint16_t i16_2;
  wev_bytes_t bytes;
} i16_i16_bytes_t;

typedef struct uint8_vector_ref_s {
  wev_bytes_t bytes;
} uint8_vector_ref_t;

typedef struct wev_string_ref_s {
  wev_string_t str;
} wev_string_ref_t;

/* i16_i16_pair_t_type is the envelope header's descriptor (netc.h). */
extern const kosu_type_info_t i16_i16_pair_vector_t_type;
extern const kosu_type_info_t i32_i16_pair_t_type;
extern const kosu_type_info_t i32_i16_pair_vector_t_type;
extern const kosu_type_info_t i32_i32_pair_t_type;
extern const kosu_type_info_t i32_i32_pair_vector_t_type;
extern const kosu_type_info_t i32_i32_i32_t_type;
extern const kosu_type_info_t i32_i32_i32_vector_t_type;
extern const kosu_type_info_t i32_i32_i32_i32_t_type;
extern const kosu_type_info_t i32_i32_i32_i32_vector_t_type;
extern const kosu_type_info_t i32_str_pair_t_type;
extern const kosu_type_info_t i32_str_pair_vector_t_type;
extern const kosu_type_info_t i32_bytes_pair_t_type;
extern const kosu_type_info_t i32_bytes_pair_vector_t_type;
extern const kosu_type_info_t str_str_pair_t_type;
extern const kosu_type_info_t str_str_pair_vector_t_type;
extern const kosu_type_info_t u8_u32_pair_t_type;
extern const kosu_type_info_t u8_u32_pair_vector_t_type;
extern const kosu_type_info_t i32_i32_bytes_t_type;
extern const kosu_type_info_t i32_i32_bytes_vector_t_type;
extern const kosu_type_info_t i32_i32_str_t_type;
extern const kosu_type_info_t i32_i32_str_vector_t_type;
extern const kosu_type_info_t i16_i16_bytes_t_type;
extern const kosu_type_info_t i16_i16_bytes_vector_t_type;
extern const kosu_type_info_t uint8_vector_ref_t_type;
extern const kosu_type_info_t uint8_vector_ref_vector_t_type;
extern const kosu_type_info_t wev_string_ref_t_type;
extern const kosu_type_info_t wev_string_ref_vector_t_type;

/* A presence test that never holds: fields that are declared but never sent. */
int8_t marshal_is_have_def_false(const void *field);

/* Gives bytes a zeroed buffer of size bytes (allocated = size, count = 0);
 * -1 for NULL, size 0 or no memory. */
int wev_bytes_alloc_impl(wev_bytes_t *bytes, uint16_t size);
/* "len=N " and hex digits, in one static buffer (log lines only). */
const char *wev_bytes_to_hex_str_impl(const wev_bytes_t *bytes);

/* A copy of src (NULL src gives an empty ticket); dst is released first.
 * 0, or -1 without memory. */
int wev_ticket_copy(wev_ticket_t *dst, const wev_ticket_t *src);
/* Fills t from the ticket text of a reply. 0 or -1. */
int wev_ticket_set(wev_ticket_t *t, const wev_string_t *data, uint64_t lts, uint64_t sts);
void wev_ticket_release(wev_ticket_t *t);

/* "NETWORK_UNKOWN" for a type without a name. */
const char *wev_network_type_2_str(network_type_t type);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_WEV_BASE_H */
