/*
 * dek_session.h: the edge-server session of a channel: login, keep-alive, token renewal,
 * quit, result codes and the handlers of the session messages. Service thread only.
 */
#ifndef DEK_SESSION_H
#define DEK_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "kosu_socket.h"
#include "rtc_channel.h"
#include "wev_dek_session.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  DETAIL_KEY_SDK_VERSION = 1,
  DETAIL_KEY_NETWORK = 2,
  DETAIL_KEY_DEVICE_ID = 3,
  DETAIL_KEY_LOCAL_IP = 4,
  DETAIL_KEY_SESSION_ID = 5,
  DETAIL_KEY_DETAIL = 10,
  DETAIL_KEY_STREAM_TYPE = 11,
  DETAIL_KEY_CHANNEL_PROFILE = 12,
  DETAIL_KEY_PLATFORM_TYPE = 13,
  DETAIL_KEY_CHANNEL_NAME = 14,
  DETAIL_KEY_CHANNEL_INFO = 15,
  DETAIL_KEY_APP_CERTIFICATE = 16,
  DETAIL_KEY_DATASET_VERSION = 18,
  DETAIL_KEY_DATASET = 19,
  DETAIL_KEY_USER_ACCOUNT = 20,
  DETAIL_KEY_TOKEN = 21,
  DETAIL_KEY_SERVICE_TYPE = 24,
  DETAIL_KEY_ECHO_TEST_INTERVAL = 28,
  DETAIL_KEY_JOIN_CAPABILITY = 29,
  DETAIL_KEY_CAPABILITY = 30,
};

#define DEK_PROTOCOL_VERSION 11
#define DEK_SDK_VERSION_TEXT "101.9.7"

typedef uint32_t dek_res_code_t;

/* The SDK error code (positive) for an edge server's result code. */
int dek_res_code_to_zeltu_code(dek_res_code_t code);

/* KOSU_TYPE_DYNAMIC_ARRAY: details vector in, scrambled block out (out owns new storage).
 * KOSU_TYPE_DYNAMIC_BYTES / _STRING: in is scrambled in place, out untouched. 0 or -1. */
int dek_encrypt_msg(kosu_type_id type, wev_bytes_t *in, wev_bytes_t *out);
/* The reverse; for the array form out is an initialised details vector. */
int dek_decrypt_msg(kosu_type_id type, wev_bytes_t *in, wev_bytes_t *out);

void dek_get_login_req(rtc_channel_t *ch, const kosu_ts_t *now_p, PLoginEncryptionDek_v8 *req);
void channel_login_dek(rtc_channel_t *ch, const kosu_ts_t *now_p);
void channel_ping_dek(rtc_channel_t *ch, const kosu_ts_t *now_p);
void channel_send_renew_token(rtc_channel_t *ch, const kosu_ts_t *now_p);
/* The channel keeps a copy of its own. */
void channel_renew_token(rtc_channel_t *ch, const char *token, size_t len);
void channel_quit_dek(rtc_channel_t *ch);

void handle_PQuitDekRes_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb,
                               const kosu_ts_t *now_p);
void handle_PLoginEncryptionDekRes_v4_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                                             kosu_psb_t *psb, const kosu_ts_t *now_p);
void handle_PStreamSubscriptionRes_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                                          kosu_psb_t *psb, const kosu_ts_t *now_p);
void handle_PUserNotificationRes_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                                        kosu_psb_t *psb, const kosu_ts_t *now_p);
void handle_PPong1_v7_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb,
                             const kosu_ts_t *now_p);
void handle_PPrivilegeWillExpireRes_v2_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                                              kosu_psb_t *psb, const kosu_ts_t *now_p);
void handle_PRenewTokenRes_v2_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb,
                                     const kosu_ts_t *now_p);
void handle_PConnectionReset_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb,
                                    const kosu_ts_t *now_p);

#ifdef __cplusplus
}
#endif

#endif /* DEK_SESSION_H */
