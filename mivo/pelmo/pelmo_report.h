/*
 * pelmo_report.h: the report builders of quality reporting: session events, periodic counters
 * and voice-quality reports. Each packs one protobuf message about a channel, wraps it in the
 * envelope (io.zeltu.pb.Message, whose id names the schema) and hands it to the report sender.
 * A builder reads no clock and no channel: the owner hands it the channel's report head
 * (pelmo_channel_info_t), the figures of the report and the time. None of them has a result
 * the caller acts on. Service thread only.
 */
#ifndef PELMO_REPORT_H
#define PELMO_REPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_socket.h"
#include "kosu_time.h"
#include "pelmo_stat.h"
#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pelmo_service pelmo_service_t;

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

/* What every report says about its channel and where it goes, filled by the channel's owner
 * for the report it is about to make. Text fields may be NULL (reported as ""). */
typedef struct pelmo_channel_info {
  pelmo_service_t *sender; /* NULL: the report is dropped */
  kosu_ts_t wall_ms;       /* wall-clock ms of the report */
  int64_t elapse;          /* ms since the join started (-1 without a time) */
  const char *sid;         /* session id text */
  const char *cname;
  const char *local_ip; /* the report transport's source address text */
  const char *isp_name; /* the ISP the dispatch server named, or NULL */
  uint32_t cid;
  uint32_t uid;
  uint32_t ccga_success_count;  /* successful dispatches so far */
  uint32_t login_success_count; /* successful logins so far */
  uint32_t channel_count;       /* channels of the service */
  /* The session event's: */
  const char *app_id, *device_id, *install_id;
  const char *string_uid; /* the local account in string-uid mode, else NULL */
  const char *sdk_version, *git_commit;
  int32_t net_type, area, profile, role;
} pelmo_channel_info_t;

/* The envelope's bytes in front of msg_len bytes of message: id (field 1) and the msg
 * field's tag and length, as protobuf packs them. Returns the count written to out. */
#define PELMO_ENVELOPE_HEAD_MAX 17
size_t pelmo_envelope_head(int32_t id, size_t msg_len, uint8_t *out);
/* Wraps msg_bytes of schema id in the envelope and hands it to the channel's report sender. */
void pelmo_report_message(const pelmo_channel_info_t *ch, kosu_ts_t now, int32_t id,
                          const void *msg_buf, size_t msg_bytes);

/* Session events (report type 4). The mabe and dek events take their SDK error code (ec, for
 * a non-zero sc) from the caller, who knows the reply's code table. */
void pelmo_event_session(const pelmo_channel_info_t *ch, kosu_ts_t now);
void pelmo_event_mabe(const pelmo_channel_info_t *ch, kosu_ts_t now,
                      const pelmo_conn_event_data_t *d, int32_t ec);
void pelmo_event_dek(const pelmo_channel_info_t *ch, kosu_ts_t now,
                     const pelmo_conn_event_data_t *d, int32_t ec);
void pelmo_event_quit(const pelmo_channel_info_t *ch, kosu_ts_t now);
void pelmo_event_first_audio_packet_sent(const pelmo_channel_info_t *ch, kosu_ts_t now, int codec);
void pelmo_event_first_video_packet_sent(const pelmo_channel_info_t *ch, kosu_ts_t now, int codec);
void pelmo_event_first_audio_packet_received(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                             int codec, int64_t peer);
void pelmo_event_first_video_packet_received(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                             int codec, int64_t peer);
void pelmo_event_first_video_frame_decoded(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                           int32_t width, int32_t height, int64_t peer);
void pelmo_event_first_video_frame_drawed(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                          int32_t width, int32_t height, int64_t peer);
void pelmo_event_audio_sending_stopped(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                       const pelmo_reason_data_t *d);
void pelmo_event_video_sending_stopped(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                       const pelmo_reason_data_t *d);
void pelmo_event_audio_mute_peer_status(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                        const pelmo_mute_peer_data_t *d);
void pelmo_event_video_mute_peer_status(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                        const pelmo_mute_peer_data_t *d);
void pelmo_event_audio_mute_all_status(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                       const pelmo_mute_all_data_t *d);
void pelmo_event_video_mute_all_status(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                       const pelmo_mute_all_data_t *d);
void pelmo_event_peer_online_status(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                    const pelmo_peer_online_data_t *d);
void pelmo_event_peer_offline_status(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                     const pelmo_peer_offline_data_t *d);
void pelmo_event_renew_token(const pelmo_channel_info_t *ch, kosu_ts_t now);
void pelmo_event_renew_token_res(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                 const int32_t *res_code);
/* Generic events (id 114) of the reliable-data sessions: eid 26, 27, 28. */
void pelmo_event_rdt_try_connect_peer(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                      uint32_t peer_uid, const char *reason);
void pelmo_event_rdt_peer_connected(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                    uint32_t peer_uid, const char *reason);
void pelmo_event_rdt_peer_disconnected(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                       uint32_t peer_uid, const char *reason);
/* The direct path's events. */
void pelmo_event_P2pStunLoginSuccess(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                     const char *sdkip, const kosu_sk_addr_t *stun_addr);
void pelmo_event_P2pStunLoginFailed(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                    const char *sdkip, const kosu_sk_addr_t *stun_addr);
void pelmo_event_P2pPeerTryTouch(const pelmo_channel_info_t *ch, kosu_ts_t now, uint32_t peer_uid,
                                 const kosu_sk_addr_t *lan, const kosu_sk_addr_t *wan);
void pelmo_event_P2pPeerConnected(const pelmo_channel_info_t *ch, kosu_ts_t now, uint32_t peer_uid,
                                  const kosu_sk_addr_t *addr);
void pelmo_event_P2pPeerDisconnected(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                     uint32_t peer_uid, const char *reason);
void pelmo_event_P2pStart(const pelmo_channel_info_t *ch, kosu_ts_t now, uint32_t threshold,
                          const wev_string_t *label);
void pelmo_event_P2pStop(const pelmo_channel_info_t *ch, kosu_ts_t now, const char *reason);

/* Voice-quality reports: every PELMO_JUSP_PERIOD_MS one per remote user's audio window. */
#define PELMO_JUSP_PERIOD_MS 2000
struct Io__Zeltu__Pb__JuspInfo;
/* Fills one voice-quality report (its stat already attached) from the figures. */
void pelmo_setup_jusp_info(const pelmo_channel_info_t *ch, struct Io__Zeltu__Pb__JuspInfo *jusp,
                           const pelmo_jusp_figures_t *f);
/* Packs and sends one; false when packing failed (the owner's pass ends there). */
bool pelmo_report_jusp_one(const pelmo_channel_info_t *ch, kosu_ts_t now,
                           const pelmo_jusp_figures_t *f);

/* Counter reports: every 6 s the service, channel, local-video, remote-user and reliable-data
 * groups, every 2 s the delay and cost groups, each group one CounterCompact. */
#define PELMO_COUNTER_6S_PERIOD_MS 6000
#define PELMO_COUNTER_2S_PERIOD_MS 2000
void pelmo_report_counters_6s(const pelmo_channel_info_t *ch, kosu_ts_t now,
                              const pelmo_counters_t *c);
void pelmo_report_counters_2s(const pelmo_channel_info_t *ch, kosu_ts_t now,
                              const pelmo_counters_t *c);

#ifdef __cplusplus
}
#endif

#endif /* PELMO_REPORT_H */
