/*
 * rtc_service_sock.h: the service's own sockets and the helpers around them.
 *
 * The service talks to the network through three UDP transports: "ap_comm" to the selected
 * access point, "pelmo_lbs" to its report look-up port and "pelmo" to the selected report
 * server. This module creates them, checks and dispatches their datagrams (replies are taken
 * only from the address the request went to), sends typed requests and report packets on
 * them, reacts after a server selector has picked a new server, and offers the channel and
 * address look-ups, the local user-account answer and the text forms of the options. Service
 * thread only, except the option texts.
 */
#ifndef RTC_SERVICE_SOCK_H
#define RTC_SERVICE_SOCK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "kosu_socket.h"
#include "audio_codec.h"
#include "rtc_crypt_api_types.h"
#include "kosu_time.h"
#include "rtc_service.h"
#include "transport.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

struct pelmo_report;

#define SERVICE_AP_URI_MIN 26
#define SERVICE_AP_URI_MAX 75
#define SERVICE_AP_HANDLER_NUM 50 /* URI - 26 */
#define SERVICE_OPTION_TEXT_LEN 512

/* One row of the access-point reply table, indexed by URI - 26. from is the server the datagram
 * came from (the transport's destination; NULL when not known); psb is positioned after the
 * envelope header and holds the rest of the datagram. */
typedef void (*service_net_packet_handler_t)(rtc_service_t *service, const char *ip_str,
                                             const kosu_sk_addr_t *from, kosu_psb_t *psb,
                                             const kosu_ts_t *now);

/* The access-point reply handlers; slots left NULL are logged and dropped. The access-point
 * client fills its rows. */
extern service_net_packet_handler_t ap_packet_service_handlers[SERVICE_AP_HANDLER_NUM];

/* Sockets and sending. */
void __service_create_sockets_according_to_def_rts(rtc_service_t *service);
/* Destroys the three service transports (each set to NULL). */
void service_sock_destroy_sockets(rtc_service_t *service);
/* Bytes sent, or -1 (no transport or address, or the send failed). */
ssize_t __service_send_typed_req(rtc_service_t *service, rtc_transport_t *trans,
                                 const kosu_sk_addr_t *addr, uint16_t server_type, uint16_t uri,
                                 const kosu_type_info_t *type, const char *type_name,
                                 const void *req);
ssize_t service_send_pelmo_report(rtc_service_t *service, const struct pelmo_report *report);

/* Datagram dispatch. */
void service_handle_wev_packet(rtc_service_t *service, const char *ip_str,
                               const kosu_sk_addr_t *from, kosu_psb_t *psb, const kosu_ts_t *now);
void service_handle_pelmo_packet(rtc_service_t *service, const char *ip_str, kosu_psb_t *psb,
                                 const kosu_ts_t *now);
/* The transport slots of the service transports (context: the service). */
void __service_on_data(rtc_transport_t *trans, void *data, size_t len, const kosu_sk_addr_t *from);
void __service_on_error(rtc_transport_t *trans, TransportErrorType error);
void __service_on_connect(rtc_transport_t *trans, int connected);

/* Look-ups. */
/* True when a service runs and uuid's first 33 characters are its service_uuid. */
bool service_is_uuid_valid(const char *uuid);
rtc_channel_t *service_find_channel_by_conn_id(rtc_service_t *service, connection_id_t conn_id);
rtc_channel_t *service_find_channel_by_name_uid(rtc_service_t *service, const char *name,
                                                user_id_t uid);
rtc_channel_t *service_find_channel_by_name(rtc_service_t *service, const char *name);
rtc_channel_t *service_find_channel_by_cid(rtc_service_t *service, uint32_t cid);
bool service_check_is_local_user(rtc_service_t *service, user_id_t uid);
const kosu_sk_addr_t *service_get_cur_ap_addr(rtc_service_t *service);
const kosu_sk_addr_t *service_get_cur_mabe_addr(rtc_service_t *service);
const kosu_sk_addr_t *service_get_cur_pelmo_lbs_addr(rtc_service_t *service);
const kosu_sk_addr_t *service_get_cur_pelmo_addr(rtc_service_t *service);
bool service_can_join_ap(rtc_service_t *service);

/* Selection hooks. service_try_next_ap returns the access-point selector's new server
 * (ap_server_t *), service_try_next_pelmo the report selector's (pelmo_server_t *). */
void *service_try_next_ap(rtc_service_t *service);
void *service_try_next_pelmo(rtc_service_t *service);
void service_on_select_ap(rtc_service_t *service);
void service_on_select_pelmo(rtc_service_t *service);
void service_on_start_join_channel(rtc_service_t *service);
void service_set_local_ap_config(rtc_service_t *service);

/* Channels and users. */
void service_on_local_user_info_reponse(rtc_service_t *service, const char *uname, uint32_t uid);

/* Option texts for log lines (any thread); cut at len, always terminated. Nothing is written
 * when an argument is missing. */
void rtc_service_options_to_string(const rtc_service_option_t *opt, char *buf, int len);
/* The encryption key is never part of the text. */
void rtc_channel_options_to_string(const rtc_channel_options_t *opt, char *buf, int len);

#ifdef __cplusplus
}
#endif

#endif /* RTC_SERVICE_SOCK_H */
