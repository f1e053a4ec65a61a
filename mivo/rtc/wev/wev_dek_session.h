/*
 * wev_dek_session.h: edge-server session and keep-alive messages (server type
 * 1): quit, ping and pong, login and its result, token renewal, subscription
 * and notification results, connection reset.
 * Pure functions: any thread.
 */
#ifndef MIVO_RTC_WEV_DEK_SESSION_H
#define MIVO_RTC_WEV_DEK_SESSION_H

#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the session bodies for C and C++ callers, with the uri and the descriptor that go with
   them. To send, a caller fills a struct and encodes it with the descriptor of the same name; to
   receive, the uri selects which descriptor and struct to use. A body does not record its own
   kind, so a wrong pairing would read one layout as another. Struct members stand in wire order
   but carry compiler padding, which the descriptors leave out. */
enum wev_dek_session_uri_e {
  URI_PQuitDek = 3,
  URI_PQuitDekRes = 4,
  URI_PPing2_v2 = 20,
  URI_PLoginEncryptionDek_v8 = 74,
  URI_PLoginEncryptionDekRes_v4 = 75,
  URI_PStreamSubscriptionRes = 95,
  URI_PUserNotificationRes = 106,
  URI_PPing1_v7 = 146,
  URI_PPong1_v7 = 147,
  URI_PPrivilegeWillExpireRes_v2 = 156,
  URI_PRenewTokenReq_v2 = 157,
  URI_PRenewTokenRes_v2 = 158,
  URI_PConnectionReset = 0xFFFF,
};

typedef struct PQuitDek {
  uint32_t cid;
  uint32_t uid;
} PQuitDek;

typedef struct PQuitDekRes {
  uint32_t code;
  uint32_t cid;
  uint32_t uid;
} PQuitDekRes;

typedef struct PPing2_v2 {
  uint32_t cid;
  uint32_t uid;
  uint16_t seq;
  uint64_t server_ts;
} PPing2_v2;

/* Login data goes out in details_encrypted; filling details alone sends nothing. The member still
   takes part in the struct's memory, so its entries need the same care as those of other vectors. */
typedef struct PLoginEncryptionDek_v8 {
  uint32_t cid;
  uint32_t uid;
  uint32_t version;
  uint64_t ts;
  i32_str_pair_vector_t details; /* never on the wire */
  wev_bytes_t details_encrypted;
  wev_string_t ticket;
} PLoginEncryptionDek_v8;

typedef struct PLoginEncryptionDekRes_v4 {
  uint32_t res_code;
  uint32_t cid;
  uint32_t uid;
  uint64_t server_ts;
  i32_str_pair_vector_t details; /* never on the wire */
  wev_bytes_t details_encrypted;
} PLoginEncryptionDekRes_v4;

typedef struct PStreamSubscriptionRes {
  uint32_t code;
  uint32_t cid;
  uint32_t uid;
  uint32_t peer_uid;
} PStreamSubscriptionRes;

typedef struct PUserNotificationRes {
  uint32_t code;
  i32_str_pair_vector_t detail;
} PUserNotificationRes;

/* audio_stat and video_stat have the same element type, so swapping them compiles and encodes
   without complaint; only their order tells them apart. */
typedef struct PPing1_v7 {
  uint32_t cid;
  uint32_t uid;
  uint16_t seq;
  uint32_t version;
  wev_vector_t audio_stat; /* u8_u32_pair_t */
  wev_vector_t video_stat; /* u8_u32_pair_t */
  uint64_t ts;
  uint32_t additional_delay;
} PPing1_v7;

typedef struct PPong1_v7 {
  uint32_t cid;
  uint32_t uid;
  uint16_t seq;
  uint32_t version;
  wev_vector_t audio_stat; /* u8_u32_pair_t */
  wev_vector_t video_stat; /* u8_u32_pair_t */
  uint64_t ts;
  uint64_t server_ts;
  wev_vector_t speakers; /* i32_i16_pair_t {uid, delay} */
} PPong1_v7;

/* Read and not used. */
typedef struct PPrivilegeExpireInfo {
  uint16_t kind;
  uint32_t value;
  uint64_t ts;
} PPrivilegeExpireInfo;

/* token and details each have their own count, so either may be empty while the other is filled. */
typedef struct PPrivilegeWillExpireRes_v2 {
  uint32_t code;
  wev_bytes_t token;    /* scrambled */
  wev_vector_t details; /* PPrivilegeExpireInfo */
} PPrivilegeWillExpireRes_v2;

typedef struct PRenewTokenReq_v2 {
  uint32_t cid;
  uint32_t uid;
  wev_bytes_t token; /* scrambled */
  i32_str_pair_vector_t details;
} PRenewTokenReq_v2;

/* Unlike PRenewTokenReq_v2, the result has no details and puts code ahead of cid and uid, so the
   two need separate descriptors. */
typedef struct PRenewTokenRes_v2 {
  uint32_t code;
  uint32_t cid;
  uint32_t uid;
  uint32_t version;
  uint64_t ts;
  wev_bytes_t token; /* scrambled */
} PRenewTokenRes_v2;

/* detail is keyed by number, so look entries up by key 0 or 1 rather than by their place in the
   vector. */
typedef struct PConnectionReset {
  uint32_t cid;
  uint32_t uid;
  uint16_t seq;
  uint32_t reason;
  i32_str_pair_vector_t detail; /* 0: old address text, 1: new address text */
} PConnectionReset;

/* Defined in wev_dek_session.cc with C linkage. A new message needs its struct, uri, table and
   declaration here kept in step. */
extern const kosu_type_info_t PQuitDek_struct_type;
extern const kosu_type_info_t PQuitDekRes_struct_type;
extern const kosu_type_info_t PPing2_v2_struct_type;
extern const kosu_type_info_t PLoginEncryptionDek_v8_struct_type;
extern const kosu_type_info_t PLoginEncryptionDekRes_v4_struct_type;
extern const kosu_type_info_t PStreamSubscriptionRes_struct_type;
extern const kosu_type_info_t PUserNotificationRes_struct_type;
extern const kosu_type_info_t PPing1_v7_struct_type;
extern const kosu_type_info_t PPong1_v7_struct_type;
extern const kosu_type_info_t PPrivilegeExpireInfo_struct_type;
extern const kosu_type_info_t PPrivilegeWillExpireRes_v2_struct_type;
extern const kosu_type_info_t PRenewTokenReq_v2_struct_type;
extern const kosu_type_info_t PRenewTokenRes_v2_struct_type;
extern const kosu_type_info_t PConnectionReset_struct_type;

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_WEV_DEK_SESSION_H */
