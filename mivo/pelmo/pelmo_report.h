/*
 * pelmo_report.h: session events, periodic counters and the report look-up answer that
 * channels, users and the service raise into quality reporting. Each event builder packs one
 * protobuf message, wraps it in the envelope (io.zeltu.pb.Message, whose id names the schema)
 * and hands it to the report sender. None of them has a result the caller acts on.
 */
#ifndef PELMO_REPORT_H
#define PELMO_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "rtc_packet.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PGetReportAPAddrsRes PGetReportAPAddrsRes;
typedef struct Io__Zeltu__Pb__Event Io__Zeltu__Pb__Event;

/* Envelope ids: the schema of the envelope's msg bytes. */
enum pelmo_envelope_id {
  PELMO_ID_COUNTER_COMPACT = 1,
  PELMO_ID_JUSP_INFO = 2,
  PELMO_ID_SESSION = 3,
  PELMO_ID_QUIT = 4,
  PELMO_ID_MABE = 5,
  PELMO_ID_DEK = 6,
  PELMO_ID_FIRST_AUDIO_PACKET_SENT = 7,
  PELMO_ID_FIRST_AUDIO_PACKET_RECEIVED = 8,
  PELMO_ID_AUDIO_SENDING_STOPPED = 9,
  PELMO_ID_FIRST_VIDEO_PACKET_SENT = 12,
  PELMO_ID_FIRST_VIDEO_PACKET_RECEIVED = 13,
  PELMO_ID_VIDEO_SENDING_STOPPED = 14,
  PELMO_ID_PEER_ONLINE_STATUS = 17,
  PELMO_ID_PEER_OFFLINE_STATUS = 18,
  PELMO_ID_AUDIO_MUTE_PEER_STATUS = 19,
  PELMO_ID_VIDEO_MUTE_PEER_STATUS = 20,
  PELMO_ID_AUDIO_MUTE_ALL_STATUS = 21,
  PELMO_ID_VIDEO_MUTE_ALL_STATUS = 22,
  PELMO_ID_RENEW_TOKEN = 23,
  PELMO_ID_RENEW_TOKEN_RES = 24,
  PELMO_ID_P2P_STUN_LOGIN_SUCCESS = 94,
  PELMO_ID_P2P_STUN_LOGIN_FAILED = 95,
  PELMO_ID_P2P_PEER_TRY_TOUCH = 96,
  PELMO_ID_P2P_PEER_CONNECTED = 97,
  PELMO_ID_P2P_PEER_DISCONNECTED = 98,
  PELMO_ID_P2P_START = 99,
  PELMO_ID_P2P_STOP = 100,
  PELMO_ID_EVENT = 114,
  PELMO_ID_FIRST_VIDEO_FRAME_DECODED = 136,
  PELMO_ID_FIRST_VIDEO_FRAME_DRAWED = 137,
};

/* The data records of the events below that take void *data. */
typedef struct pelmo_conn_event_data { /* mabe and dek events */
  int32_t sc;                          /* reply code, 0 for success */
  const char *server_addr;             /* server address text */
  const char *wan_addr;                /* WAN address text or NULL */
} pelmo_conn_event_data_t;
typedef struct pelmo_reason_data {
  const char *reason; /* "Mute-Self;" from a local mute */
} pelmo_reason_data_t;
typedef struct pelmo_mute_peer_data {
  int64_t peer_id;
  int32_t muted;
} pelmo_mute_peer_data_t;
typedef struct pelmo_mute_all_data {
  int32_t muted;
} pelmo_mute_all_data_t;
typedef struct pelmo_peer_online_data {
  uint32_t uid;
} pelmo_peer_online_data_t;
typedef struct pelmo_peer_offline_data {
  uint32_t uid;
  int32_t reason; /* USER_OFFLINE_QUIT, USER_OFFLINE_DROPPED, USER_OFFLINE_BECOME_AUDIENCE */
} pelmo_peer_offline_data_t;
typedef struct pelmo_renew_token_data {
  const char *token; /* never logged, never reported */
} pelmo_renew_token_data_t;

/* The envelope's bytes in front of msg_len bytes of message: id (field 1) and the msg
 * field's tag and length, as protobuf packs them. Returns the count written to out. */
#define PELMO_ENVELOPE_HEAD_MAX 17
size_t pelmo_envelope_head(int32_t id, size_t msg_len, uint8_t *out);
/* Wraps msg_bytes of schema id in the envelope and hands it to the service's report sender. */
void pelmo_report_message(rtc_channel_t *ch, int32_t id, const void *msg_buf, size_t msg_bytes);
void pelmo_report_first_audio_packet_received_event(rtc_channel_t *ch, int codec, int64_t peer,
                                                    const kosu_ts_t *now_p);
void pelmo_report_first_video_packet_received_event(rtc_channel_t *ch, int codec, int64_t peer,
                                                    const kosu_ts_t *now_p);

void pelmo_report_first_video_frame_decoded_event(rtc_channel_t *ch, int32_t width, int32_t height,
                                                  int64_t peer, const kosu_ts_t *now);
void pelmo_report_first_video_frame_drawed_event(rtc_channel_t *ch, int32_t width, int32_t height,
                                                 int64_t peer, const kosu_ts_t *now);
void pelmo_report_first_audio_packet_sent_event(rtc_channel_t *ch, int codec, const kosu_ts_t *now);
void pelmo_report_first_video_packet_sent_event(rtc_channel_t *ch, int codec, const kosu_ts_t *now);
void pelmo_report_audio_sending_stopped_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now);
void pelmo_report_video_sending_stopped_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now);
void pelmo_report_audio_mute_peer_status_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now);
void pelmo_report_video_mute_peer_status_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now);
void pelmo_report_audio_mute_all_status_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now);
void pelmo_report_video_mute_all_status_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now);

void pelmo_report_event_rdt_try_connect_peer(rtc_channel_t *ch, uint32_t peer_uid,
                                             const char *reason, const kosu_ts_t *now_p);
void pelmo_report_event_rdt_peer_connected(rtc_channel_t *ch, uint32_t peer_uid, const char *reason,
                                           const kosu_ts_t *now_p);
void pelmo_report_event_rdt_peer_disconnected(rtc_channel_t *ch, uint32_t peer_uid,
                                              const char *reason, const kosu_ts_t *now_p);

void pelmo_report_P2pStunLoginSuccess(rtc_channel_t *ch, const kosu_ts_t *now_p, const char *sdkip,
                                      const kosu_sk_addr_t *stun_addr);
void pelmo_report_P2pStunLoginFailed(rtc_channel_t *ch, const kosu_ts_t *now_p, const char *sdkip,
                                     const kosu_sk_addr_t *stun_addr);
void pelmo_report_P2pPeerTryTouch(rtc_channel_t *ch, const kosu_ts_t *now_p, uint32_t peer_uid,
                                  const kosu_sk_addr_t *lan, const kosu_sk_addr_t *wan);
void pelmo_report_P2pPeerConnected(rtc_channel_t *ch, const kosu_ts_t *now_p, uint32_t peer_uid,
                                   const kosu_sk_addr_t *addr);
void pelmo_report_P2pPeerDisconnected(rtc_channel_t *ch, const kosu_ts_t *now_p, uint32_t peer_uid,
                                      const char *reason);
void pelmo_report_P2pStart(rtc_channel_t *ch, const kosu_ts_t *now_p, uint32_t threshold,
                           wev_string_t *label);
void pelmo_report_P2pStop(rtc_channel_t *ch, const kosu_ts_t *now_p, const char *reason);

/* The report client's handler of the report-server address reply. */
void pelmo_lbs_on_PGetReportAPAddrsRes(rtc_service_t *service, const char *ip_str,
                                       PGetReportAPAddrsRes *res, const kosu_ts_t *now_p);

void pelmo_report_session_event(rtc_channel_t *ch, const kosu_ts_t *now_p);
void pelmo_report_mabe_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now_p);
void pelmo_report_dek_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now_p);
void pelmo_report_quit_event(rtc_channel_t *ch, const kosu_ts_t *now_p);
void pelmo_report_peer_online_status_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now_p);
void pelmo_report_peer_offline_status_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now_p);
void pelmo_report_renew_token_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now_p);
void pelmo_report_renew_token_res_event(rtc_channel_t *ch, int32_t *res_code,
                                        const kosu_ts_t *now_p);
void pelmo_report_jusp(rtc_channel_t *ch, const kosu_ts_t *now_p);
struct Io__Zeltu__Pb__JuspInfo;
struct net_rcv_quality_matrix;
/* Fills one voice-quality report (its stat already attached) about peer from matrix. */
void pelmo_setup_jusp_info(rtc_channel_t *ch, struct Io__Zeltu__Pb__JuspInfo *jusp,
                           struct rtc_user *peer, const struct net_rcv_quality_matrix *matrix);
void pelmo_report_counters_per_6s(rtc_channel_t *ch, const kosu_ts_t *now_p);
void pelmo_report_counters_per_2s(rtc_channel_t *ch, const kosu_ts_t *now_p);

#ifdef __cplusplus
}
#endif

#endif /* PELMO_REPORT_H */
