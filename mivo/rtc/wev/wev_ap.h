/*
 * wev_ap.h: access-point and channel-dispatch messages (server type 0):
 * address look-ups, report-server look-up, user-name registration, the
 * generic response, and the dispatch request and reply.
 * Pure functions: any thread.
 */
#ifndef MIVO_RTC_WEV_AP_H
#define MIVO_RTC_WEV_AP_H

#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

enum wev_ap_uri_e {
  URI_PCreateChannelAndGetAddrs_v5 = 42,
  URI_PCreateChannelAndGetAddrs_Res_v5 = 43,
  URI_PGetReportAPAddrsReq = 63,
  URI_PGetReportAPAddrsRes = 64,
  URI_PGetAPAddrsReq8 = 69,
  URI_PGetAPAddrsRes8 = 70,
  URI_PRegisterUserNameReq = 72,
  URI_PRegisterUserNameRes = 73,
  URI_PApGenericResponse = 75,
};

/* The flag of address requests and replies. */
typedef enum AP_ADDRESS_TYPE {
  AP_ADDRESS_TYPE_P2P = 2,
  AP_ADDRESS_TYPE_REPORT = 32,
  AP_ADDRESS_TYPE_RTM = 128,
} AP_ADDRESS_TYPE;

/* Keys of the detail lists. */
typedef enum AP_DETAIL_KEY_TYPE {
  AP_DETAIL_KEY_USER_IP = 1,
  AP_DETAIL_KEY_USER_ISP = 2,
  AP_DETAIL_KEY_USER_COUNTRY = 3,
  AP_DETAIL_KEY_APP_CERT = 4,
  AP_DETAIL_KEY_USER_MULTI_IP = 5,
  AP_DETAIL_KEY_USER_ACCOUNT = 6,
  AP_DETAIL_KEY_TARGET_BITRATE = 7,
  AP_DETAIL_KEY_VID = 8,
  AP_DETAIL_KEY_CLIENT_ROLE = 9,
  AP_DETAIL_KEY_SERVER_TYPE = 10,
  AP_DETAIL_KEY_AREA_CODE = 11,
  AP_DETAIL_KEY_AUDIO_SCENARIO_TYPE = 16,
  AP_DETAIL_KEY_AUDIO_SCENARIO_CLIENT_ROLE = 17,
} AP_DETAIL_KEY_TYPE;

/* One server address of a reply: ip holds 4 (IPv4) or 16 (IPv6) bytes in
 * network order; len is sent but not read. */
typedef struct ap_addr_info_v2 {
  uint16_t len;
  wev_bytes_t ip;
  uint16_t port;
  wev_string_t ticket;
} ap_addr_info_v2;

typedef struct GenericProtocol {
  uint16_t uri;
  wev_bytes_t body;
} GenericProtocol;

typedef struct PGetAPAddrsReq8 {
  wev_string_t sid;
  uint32_t flag;
  uint64_t opid;
  uint32_t uid;
  wev_string_t key;
  wev_string_t channel;
  i32_str_pair_vector_t detail;
} PGetAPAddrsReq8;

typedef struct PGetAPAddrsRes8 {
  uint32_t code;
  uint32_t flag;
  uint64_t opid;
  uint32_t cid;
  uint32_t uid;
  uint64_t server_ts;
  wev_string_t cname;
  wev_vector_t addresses; /* ap_addr_info_v2 */
  i32_str_pair_vector_t detail;
} PGetAPAddrsRes8;

typedef struct PGetReportAPAddrsReq {
  uint32_t flag;
  uint64_t opid;
  uint32_t uid;
  wev_string_t key;
  wev_string_t channel;
  i32_str_pair_vector_t detail;
} PGetReportAPAddrsReq;

typedef struct PGetReportAPAddrsRes {
  uint32_t code;
  uint32_t flag;
  uint64_t opid;
  uint32_t env_id;
  uint32_t cid;
  uint32_t uid;
  uint64_t server_ts;
  wev_string_t cname;
  wev_vector_t addresses; /* ap_addr_info_v2 */
  i32_str_pair_vector_t detail;
} PGetReportAPAddrsRes;

typedef struct PRegisterUserNameReq {
  wev_string_t sid;
  uint64_t opid;
  wev_string_t appid;
  wev_string_t name;
} PRegisterUserNameReq;

typedef struct PRegisterUserNameRes {
  uint32_t code;
  uint64_t opid;
  uint32_t uid;
  wev_string_t name;
  wev_string_t appid;
} PRegisterUserNameRes;

typedef struct PApGenericResponse {
  uint64_t opid;
  uint32_t flag;
  uint64_t enter_ts;
  uint64_t leave_ts;
  uint32_t code;
  wev_string_t wan_ip;
  GenericProtocol response;
} PApGenericResponse;

typedef struct PCreateChannelAndGetAddrs_v5 {
  uint64_t ts;
  wev_string_t key; /* a token goes out with its NUL counted */
  wev_string_t channel;
  wev_string_t info;
  i32_str_pair_vector_t detail;
  uint32_t uid;
} PCreateChannelAndGetAddrs_v5;

typedef struct PCreateChannelAndGetAddrs_Res_v5 {
  uint32_t code;
  uint32_t cid;
  uint32_t uid;
  uint64_t server_ts;
  wev_string_t channel;
  wev_vector_t addresses; /* ap_addr_info_v2 */
  i32_str_pair_vector_t detail;
} PCreateChannelAndGetAddrs_Res_v5;

extern const kosu_type_info_t ap_addr_info_v2_struct_type;
extern const kosu_type_info_t ap_addr_info_v2_vector_t_type;
extern const kosu_type_info_t GenericProtocol_struct_type;
extern const kosu_type_info_t PGetAPAddrsReq8_struct_type;
extern const kosu_type_info_t PGetAPAddrsRes8_struct_type;
extern const kosu_type_info_t PGetReportAPAddrsReq_struct_type;
extern const kosu_type_info_t PGetReportAPAddrsRes_struct_type;
extern const kosu_type_info_t PRegisterUserNameReq_struct_type;
extern const kosu_type_info_t PRegisterUserNameRes_struct_type;
extern const kosu_type_info_t PApGenericResponse_struct_type;
extern const kosu_type_info_t PCreateChannelAndGetAddrs_v5_struct_type;
extern const kosu_type_info_t PCreateChannelAndGetAddrs_Res_v5_struct_type;

/* Appends {ip, port, ticket} to a vector of ap_addr_info_v2; ip_len 4 or 16,
 * port in host order, ticket may be NULL. 0, or -1. */
int ap_addr_info_v2_add(wev_vector_t *addresses, const uint8_t *ip, uint16_t ip_len, uint16_t port,
                        const char *ticket);
/* Appends {key, value} to a detail list. 0, or -1. */
int i32_str_pair_vector_add(i32_str_pair_vector_t *detail, uint32_t key, const char *value);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_WEV_AP_H */
