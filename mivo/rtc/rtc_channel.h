/*
 * rtc_channel.h: the channel (one per connection) as the service sees it, and the channel
 * and signalling calls the service makes.
 * Service thread only, except channel_media_gate_find (any thread).
 */
#ifndef RTC_CHANNEL_H
#define RTC_CHANNEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "audio_codec.h"
#include "audio_stream.h"
#include "decrypt_alarm.h"
#include "kosu_list.h"
#include "kosu_marshalling.h"
#include "kosu_mpq_timer.h"
#include "kosu_time.h"
#include "rtc_priv_cfg.h"
#include "rsfec.h"
#include "rtp_packet.h"
#include "tick_phase.h"
#include "rtc_list.h"
#include "rtc_uid_index.h"
#include "rtc_statistic.h"
#include "rtc_service.h"
#include "wev_base.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cst_t {
  cst_init = 0,
  cst_call = 1,
  cst_w_mabe_ccga_res = 2,
  cst_w_dek_login_res = 3,
  cst_joined = 4,
} cst_t;

struct p2p_controller;
struct data_stream_mgr;
struct rtc_video_snd_frm_info;
struct RtpPacket;

/* local_mute bits (the same as the state broadcast's mute bits). */
#define RTC_CHANNEL_F_LOCAL_AUDIO_MUTED 0x1u
#define RTC_CHANNEL_F_LOCAL_VIDEO_MUTED 0x2u

/* A channel's FEC setting from the API: ratio -1 lets congestion control choose, 0..10 fixed. */
typedef struct fec_user_config {
  bool enable;
  int ratio;
} fec_user_config_t;

/* Resends answered per requester in the current second (a requester's flood is capped). */
#define RTC_AUDIO_REXFER_REQUESTERS 8
typedef struct audio_rexfer_budget {
  uint32_t uid;
  kosu_ts_t window_at;
  uint32_t answered;
} audio_rexfer_budget_t;

/* Send and receive rates of the last second, from the streams' running byte counts. */
typedef struct channel_rates {
  uint64_t tx_audio_bytes, tx_video_bytes, rx_audio_bytes, rx_video_bytes; /* at the last update */
  uint16_t tx_audio_kbps, tx_video_kbps, rx_audio_kbps, rx_video_kbps;
} channel_rates_t;

/* Which bandwidth estimations run; off until a congestion controller exists. */
typedef struct bandwidth_est_opt {
  bool enable_bandwidth_est;
  bool enable_bandwidth_est_uplink;
  bool enable_bandwidth_est_downlink; /* receivers send feedback on our video */
} bandwidth_est_opt_t;

/* The channel's usage counters; the channel layer adds the rest. */
typedef struct channel_usage_stat {
  uint32_t dek_n_audio_tx_bytes, dek_n_audio_rx_bytes;
  uint32_t dek_n_audio_tx_orig_bytes, dek_n_audio_rx_orig_bytes;
  uint32_t dek_n_audio_total_tx_pkts, dek_n_audio_total_rx_pkts;
  uint32_t dek_n_audio_last_tx_pkts, dek_n_audio_last_rx_pkts;
  uint32_t dek_n_audio_last_6s_tx_pkts, dek_n_audio_last_6s_rx_pkts;
  uint32_t dek_n_video_tx_bytes, dek_n_video_rx_bytes;
  uint32_t dek_n_video_tx_orig_bytes, dek_n_video_rx_orig_bytes;
  uint32_t dek_n_video_total_tx_pkts, dek_n_video_total_rx_pkts;
  uint32_t dek_n_video_last_tx_pkts, dek_n_video_last_rx_pkts;
  uint32_t dek_n_video_last_6s_tx_pkts, dek_n_video_last_6s_rx_pkts;
  uint32_t dek_n_dstream_tx_bytes, dek_n_dstream_rx_bytes;
  uint32_t dek_n_dstream_tx_orig_bytes, dek_n_dstream_rx_orig_bytes;
} channel_usage_stat_t;

/* The channel record is grouped by writer: each part below names the file that writes it
 * (all on the service thread) and any other file that still does, with why. Every other
 * file only reads. */

/* Written by rtc_channel.cc: the join state machine, its timer and what one join owns.
 * The other files that change state, trying_counter, cid, uid, con_timeout_at, first_join,
 * first_video_frame, flags or p2p_controller do it through its setters (channel_set_state
 * and the ones after it). Also written: token by dek_session.cc, which copies the renewed
 * token into it. */
typedef struct channel_join_part {
  uint32_t dek_timeout;
  uint32_t con_timeout; /* ms from join preparation to "connection lost" */
  kosu_ts_t con_timeout_at;
  char *name;
  int name_len;
  user_id_t uid;
  uint32_t cid; /* cid_t: given by the dispatch reply */
  char *uname;  /* local account in string-uid mode, else NULL */
  cst_t state;
  kosu_timer_t timer;      /* -1: none */
  uint32_t timer_interval; /* period given by the last state switch; 0 none */
  tick_phase_t tick_phase; /* the joined tick against the audio datagrams' arrivals */
  bool timer_moved;        /* timer is a one-shot at the moved tick, periodic again when it fires */
  struct timer_proxy_mgr_s *timer_mgr;
  uint8_t first_video_frame; /* set at join preparation */
  uint8_t trying_counter;    /* sends made in the current state */
  uint8_t mabe_req_max_try_count;
  uint8_t dek_login_max_try_count;
  struct mabe_client *mabe_client;       /* dispatch client with its own transport */
  struct user_account_manager_s *ua_mgr; /* only in string-uid mode */
  struct p2p_controller *p2p_controller;
  struct data_stream_mgr *dsm; /* from the first join preparation */
  struct rtc_transport *trans; /* "dek-" + name_id */
  /* Read by the API calls (media checks on the application's thread, see rtc_channel_flags). */
  uint32_t flags;      /* RTC_CHANNEL_F_RENEWING_TOKEN, REJOIN_QUEUED */
  kosu_ts_t create_ts; /* join preparation; base of channel_elapsed */
  uint8_t first_join;  /* 1 until the first login of this join */
  kosu_ts_t start_join_ts;
  kosu_ts_t end_joined_ts;
  kosu_ts_t join_spend_time;
  kosu_ts_t last_joined_ts;
  char session_uuid[33];
  bool session_uuid_is_seted;
  kosu_ts_t server_ts; /* server time of the dispatch reply */
  kosu_ts_t local_ts;  /* local tick at that reply */
  wev_bytes_t token;   /* with its NUL; the app id without a token; owned */
  struct rtc_crypt_mgr *crypt_mgr;
  struct rtc_crypt_obj *crypt_obj;
  struct average *audio_average;
  decrypt_alarm_t decrypt_alarm; /* the events of packets refused for their encryption */
  char rejoin_reason[64];        /* of the rejoin queued (RTC_CHANNEL_F_REJOIN_QUEUED) */
} channel_join_part_t;

/* Written by rtc_channel.cc: the join's options (channel_join_prepare), and the limits
 * and FEC setting the application changes later (channel_set_bwe_params,
 * channel_set_fec_config). */
typedef struct channel_opt_part {
  audio_codec_option_t audio_codec_opt; /* the join's encoder option */
  uint32_t bwe_min_bps;
  uint32_t bwe_max_bps;
  uint32_t bwe_start_bps;
  fec_user_config_t fec_config;
  zeltu_channel_profile_t ch_profile;
  zeltu_client_role_t ch_role;
  uint32_t audio_bitrate; /* kbps announced to the dispatch server */
  uint32_t video_bitrate;
  bool enable_audio_ai_qos;
  bool subscribe_local_user;
  bool enable_rdt;
  bool enable_audio_jitter_buffer;
  bool enable_audio_mixer;
  bool enable_audio_decode;
  bool enable_audio_downlink_aec;
  bool enable_lan_accelerate;
} channel_opt_part_t;

/* Written by mabe_client.cc: what the dispatch reply gave; rtc_channel.cc resets country
 * through mabe_client_reset_country. Also written: app_cert freed by rtc_channel.cc at
 * clean-up; dek_servers kept by rtc_channel_dek.cc (it adds and frees the servers). */
typedef struct channel_mabe_part {
  wev_bytes_t app_cert;   /* detail key 4 of the dispatch reply; owned */
  wev_country_t country;  /* -1, or COUNTRY_TYPE_CHINA */
  rtc_list_t dek_servers; /* struct dek_server, insertion order */
  uint32_t ccga_success_count;
} channel_mabe_part_t;

/* Written by dek_session.cc (ping_seq, next_ping_should_at, renewing_token,
 * login_success_count) and rtc_channel_dek.cc (the rest): the edge-server session. The
 * others reset or move ms_dek_rtt, dek_timeout_at, next_renew_token_at and sync_version
 * through rtc_channel_dek.cc's setters. Also written: renewing_token freed by rtc_channel.cc
 * at join preparation and clean-up. */
typedef struct channel_dek_part {
  struct dek_server *used_dek; /* member of mabe.dek_servers or NULL */
  uint16_t ms_dek_rtt;         /* smoothed, start 16, never below 2 */
  kosu_ts_t dek_timeout_at;
  wev_bytes_t renewing_token; /* owned */
  uint32_t login_success_count;
  uint16_t ping_seq; /* shared by pings and pong answers */
  kosu_ts_t next_ping_should_at;
  kosu_ts_t next_renew_token_at;
  uint32_t sync_version; /* starts at 1 */
} channel_dek_part_t;

/* Written by rtc_channel.cc (the channel timer, and channel_arm_joined_deadlines at a
 * login): its deadlines. The periodic jobs of rtc_pelmo_report.cc, rtc_channel_broadcast.cc
 * and rtc_channel_media.cc set their next run through its setters when they run. */
typedef struct channel_due_part {
  kosu_ts_t should_report_next_billing_at;
  kosu_ts_t next_broadcast_self_state_at;
  kosu_ts_t next_broadcast_touch_peer_at; /* all ones when over */
  kosu_ts_t next_pelmo_counter_at_per_6s;
  kosu_ts_t next_pelmo_counter_at_per_2s;
  kosu_ts_t next_pelmo_jusp_at;
  kosu_ts_t next_statistic_update_at;
  kosu_ts_t next_channel_timer_should_at;
  kosu_ts_t next_rtc_stats_cb_at;
} channel_due_part_t;

/* Written by rtc_channel_broadcast.cc: the state broadcasts; video_width and video_height
 * by rtc_channel_media.cc, from each key frame of the local high stream. */
typedef struct channel_bcast_part {
  uint16_t broadcast_seq;
  uint16_t video_width; /* of the local video sent, for the usage report */
  uint16_t video_height;
} channel_bcast_part_t;

/* Written by rtc_channel_media.cc: the local media; rtc_channel.cc resets local_mute,
 * subscribed_streams and the video targets for each join through its setters. Also
 * written: audio_rexfer_budget by rtc_channel_audio.cc (the resends it answers);
 * next_intra_req_to_user_at and local_video_streams by rtc_channel_video.cc (the key-frame
 * requests, the streams it creates on the first packet, key frame or key-frame request). */
typedef struct channel_media_part {
  uint32_t local_mute; /* RTC_CHANNEL_F_LOCAL_*, apart from the service's flags */
  uint32_t subscribed_streams;
  user_audio_stream audio_stream;              /* the sending stream: its window answers resends */
  struct audio_downlink_3a *audio_downlink_3a; /* two-channel PCM sends; NULL when off */
  audio_mixer_t *audio_mixer; /* the remote users' frames of this tick; NULL unless mixing */
  struct video_paced_sender *video_paced_sender;
  audio_rexfer_budget_t audio_rexfer_budget[RTC_AUDIO_REXFER_REQUESTERS];
  rtp_sender_status_t video_sender[2];
  fec_ratio_t audio_fec_ratio;
  fec_ratio_t video_fec_ratio[2];
  uint32_t video_pkt_seq_fallback[2]; /* numbers while a local stream has no record */
  uint32_t video_frame_seq_fallback[2];
  bandwidth_est_opt_t bandwidth_est_opt;
  channel_rates_t rates;
  uint32_t video_target_bps;                          /* the congestion controller's target */
  uint32_t video_target_media_bps;                    /* what of it is left for media after FEC */
  struct user_video_stream *local_video_streams[2];   /* sent video kept for retransmission */
  kosu_ts_t next_intra_req_to_user_at;                /* key-frame requests to the app */
  struct SendSideCongestionController *send_side_cc_; /* receives the back-channel reports */
  uint32_t video_send_overused; /* percent the high stream's rate is above the target */
  uint32_t video_send_fec_room; /* percent of the target left for FEC: 0..50 in tens */
} channel_media_part_t;

/* Written by rtc_channel_stat.cc: usage and statistics. Also written: usage by
 * rtc_channel_audio.cc, rtc_channel_media.cc and rtc_service_on.cc (the byte and packet counts
 * where the packets pass, kept inline there); rtc_stats by rtc_channel.cc (cleared for each
 * join, filled for the two-second callback). */
typedef struct channel_stats_part {
  channel_usage_stat_t usage;
  rtc_stats_t rtc_stats;
  channel_stat_t stat;                                 /* the snapshot the counter reports read */
  uint32_t bps_recent_video, bps_recent_video_and_fec; /* over the last 6 seconds */
} channel_stats_part_t;

/* Written by rtc_user.cc: the remote users. rtc_channel.cc makes and frees the uid index
 * with the record. */
typedef struct channel_users_part {
  rtc_list_t rtc_users;
  rtc_list_t rtc_users_offline;
  rtc_uid_index_t *users_by_uid;    /* [2]: of rtc_users, rtc_users_offline; rebuilt when stale */
  kosu_ts_t users_full_reported_at; /* last "too many users" error event; 0: none */
} channel_users_part_t;

/* The top level is set once by service_create_channel (rtc_channel.cc); the service's lists
 * link node and node2. */
struct rtc_channel {
  struct list_head node;  /* in service->channels, or in free_channels while parked */
  struct list_head node2; /* in service->channels_need_to_join; self-linked otherwise */
  connection_id_t conn_id;
  char name_id[50]; /* "ch:%u" */
  rtc_service_t *service;
  rtc_channel_priv_cfg_t priv_cfg;
  channel_join_part_t join;
  channel_opt_part_t opt;
  channel_mabe_part_t mabe;
  channel_dek_part_t dek;
  channel_due_part_t due;
  channel_bcast_part_t bcast;
  channel_media_part_t media;
  channel_stats_part_t stats;
  channel_users_part_t users;
};

#define RTC_CHANNEL_F_RENEWING_TOKEN 0x10u
#define RTC_CHANNEL_F_REJOIN_QUEUED 0x20u
/* Local mutes, all-remote mutes and the renewal mark: bits no service flag may set. */
#define RTC_CHANNEL_F_OWN_MASK 0x1Fu

/* Channel and join state machine. */
void service_delete_channel(rtc_service_t *service, rtc_channel_t *ch);
bool channel_can_join(rtc_channel_t *ch);
/* 0 once the join is under way; -1 for NULL, or with no access point left (the channel
 * then waits among the pending ones). */
int channel_join(rtc_channel_t *ch, const char *reason);
/* Rejoins from a queued call on the calling (service) thread, never inside the caller: a
 * receive or error callback of a transport that the rejoin destroys returns first. Causes
 * coming before the call runs share it. At once only where no queue thread runs (tests
 * that drive a channel record directly). */
void rtc_channel_rejoin(rtc_channel_t *ch, const char *reason_fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* The rejoin itself; the queued call's body. */
void channel_rejoin_now(rtc_channel_t *ch, const char *reason);
/* The channel learnt its server time (the dispatch reply): kept for the packet-encryption
 * header, and handed to the cipher object, now and whenever it is made again. */
void channel_set_server_time(rtc_channel_t *ch, kosu_ts_t server_ts, kosu_ts_t local_ts);
/* 0, or -1 (logged) for NULL or a move the state machine does not allow. */
int channel_switch_to_next_state(rtc_channel_t *ch, cst_t next);
/* The next connection id: 1..0xFFFFFFFE, skipping ids still in use. */
connection_id_t service_next_conn_id(rtc_service_t *service);
/* Timeouts and try limits for "rtc.network_delay" (0: the defaults). */
void channel_apply_network_delay(rtc_channel_t *ch, int network_delay);
/* The edge server took the login at now: the connection timeout is over and the joined
 * channel's deadlines start. */
void channel_arm_joined_deadlines(rtc_channel_t *ch, kosu_ts_t now);
/* The next run of a periodic job, set by the job when it runs. */
void channel_set_billing_due(rtc_channel_t *ch, kosu_ts_t at);
void channel_set_pelmo_jusp_due(rtc_channel_t *ch, kosu_ts_t at);
void channel_set_pelmo_6s_due(rtc_channel_t *ch, kosu_ts_t at);
void channel_set_pelmo_2s_due(rtc_channel_t *ch, kosu_ts_t at);
void channel_set_statistic_due(rtc_channel_t *ch, kosu_ts_t at);
/* Plain setters of the join part for the other files that change it (no log, no timer). */
void channel_set_state(rtc_channel_t *ch, cst_t state);
void channel_reset_tries(rtc_channel_t *ch);
void channel_set_cid(rtc_channel_t *ch, uint32_t cid);
void channel_set_uid(rtc_channel_t *ch, user_id_t uid);
/* The connection timeout runs again from now (reconnecting). */
void channel_rearm_con_timeout(rtc_channel_t *ch, kosu_ts_t now);
void channel_first_login_done(rtc_channel_t *ch);
void channel_first_video_frame_done(rtc_channel_t *ch);
/* Sets (on) or clears bits of join.flags. */
void channel_set_flag_bits(rtc_channel_t *ch, uint32_t bits, bool on);
void channel_set_p2p_controller(rtc_channel_t *ch, struct p2p_controller *c);
/* One run of the channel timer. */
void channel_on_timer(rtc_channel_t *ch, kosu_ts_t now);
/* ms since the join preparation, never negative; -1 for NULL arguments. */
int64_t channel_elapsed(const rtc_channel_t *ch, const kosu_ts_t *now_p);
/* An audio datagram of a remote user arrived (service thread): may move the joined tick onto
 * the datagrams' wake-ups (tick_phase.h). */
void channel_on_audio_arrival(rtc_channel_t *ch, kosu_ts_t now);
bool channel_is_media_crypto(const rtc_channel_t *ch);
/* A packet of uid was refused for its encryption (text: static, why): the application hears
 * ERR_DECRYPTION_FAILED at most once a second per user, with the count refused since. */
void channel_on_decrypt_failed(rtc_channel_t *ch, uint32_t uid, const char *text, kosu_ts_t now);
/* Tests only: every message for the edge server goes to fn instead (NULL: the transport). */
typedef int (*channel_send_hook_t)(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                                   const kosu_type_info_t *type, const void *msg, int stream_type);
void channel_set_send_hook(channel_send_hook_t fn);
void channel_regen_sid(rtc_channel_t *ch);

/* Calls of the public API's bodies (service thread). */
rtc_channel_t *service_create_channel(rtc_service_t *service);
/* Takes over name, account and token (each may be NULL but name), also on failure. */
int channel_join_prepare(rtc_channel_t *ch, char *name, uint32_t uid, char *account, char *token,
                         const rtc_channel_options_t *options);
void channel_cleanup(rtc_channel_t *ch);
/* Only a joined channel quits (and reports it); one still joining is just cleaned up, ready
 * to join again. */
void channel_leave(rtc_channel_t *ch, const kosu_ts_t *now);
void channel_mute_local_audio(rtc_channel_t *ch, bool mute);
void channel_mute_local_video(rtc_channel_t *ch, bool mute);
void channel_mute_remote_audio(rtc_channel_t *ch, uint32_t remote_uid, bool mute);
void channel_mute_remote_video(rtc_channel_t *ch, uint32_t remote_uid, bool mute);
void channel_config_bwe_params(rtc_channel_t *ch);
/* The application's new limits, then channel_config_bwe_params. */
void channel_set_bwe_params(rtc_channel_t *ch, uint32_t min_bps, uint32_t max_bps,
                            uint32_t start_bps);
void channel_reset_fec_ratio(rtc_channel_t *ch);
/* The application's FEC setting, then channel_reset_fec_ratio. */
void channel_set_fec_config(rtc_channel_t *ch, bool enable, int ratio);
/* remote_uid 0: every online remote user. */
void channel_request_video_key_frame(rtc_channel_t *ch, uint32_t remote_uid,
                                     video_stream_type_e stream_type);
/* 0 once sent, or -1 (bad arguments, no such user, or the send failed). */
int channel_send_peer_media_ctrl_msg(rtc_channel_t *ch, uint32_t remote_uid, const void *payload,
                                     size_t length);
/* PCustomMsg as inner packet 100 of a broadcast to everyone: 0 when sent, -1
 * otherwise. */
int channel_broadcast_media_ctrl_msg(rtc_channel_t *ch, const void *payload, size_t length);
/* One audio send buffer (header, alignment, frame) encoded as needed and sent; the buffer's
 * contents are taken. capture_ts: monotonic ms of the application's call. */
int channel_send_audio_frame(rtc_channel_t *ch, audio_data_type_e data_type,
                             kosu_dynamic_bytes_t *buf, int hdr_len, int align_len,
                             kosu_ts_t capture_ts, const kosu_ts_t *now);
/* Stamps, protects and paces the packets of one video frame; the caller frees them after. */
int channel_send_video_frame(rtc_channel_t *ch, kosu_dynamic_bytes_t *pkts, uint32_t n,
                             struct rtc_video_snd_frm_info *info, struct RtpPacket *tmpl,
                             const kosu_ts_t *now);

/* Local media of a channel (service thread), see rtc_channel_media.cc. */
/* The join's starting values: no local mute, the auto-subscriptions, the first targets. */
void channel_media_reset_local_mute(rtc_channel_t *ch);
void channel_media_reset_subscriptions(rtc_channel_t *ch, bool audio, bool video);
void channel_media_reset_targets(rtc_channel_t *ch);
void channel_media_prepare(rtc_channel_t *ch, const rtc_channel_options_t *options);
void channel_media_cleanup(rtc_channel_t *ch);
/* Once per channel tick: the mix of this tick's remote frames, limited, to the application
 * (nothing when no frame was mixed); the mixer starts empty for the next tick. */
void channel_deliver_mixed_audio(rtc_channel_t *ch);
/* Publishes state, mute flags and codec option for the application's threads (service
 * thread); the unpublish forgets a connection that is gone. */
void channel_publish_media_gate(rtc_channel_t *ch);
void channel_unpublish_media_gate(connection_id_t conn_id);
typedef struct channel_media_gate {
  bool joined;
  bool audio_muted;
  bool video_muted;
  audio_codec_option_t codec_opt;
} channel_media_gate_t;
/* Any thread: the last published view of a connection's media state; false for a
 * connection that does not exist. Never touches the channel record. */
bool channel_media_gate_find(connection_id_t conn_id, channel_media_gate_t *out);
/* The one-second update of the rates (the channel timer, when next_statistic_update_at is
 * reached); the local send caches drop what is 2048 ms old. */
void channel_statistic_update(rtc_channel_t *ch, const kosu_ts_t *now);
/* The ISP name the dispatch server reported for this client, or NULL. */
const char *channel_get_isp(rtc_channel_t *ch);
/* The share of target_bps (percent, 0..50 in tens) left for FEC beside media_bps. */
uint32_t channel_fec_room(uint32_t target_bps, uint64_t media_bps);
void channel_expire_send_caches(rtc_channel_t *ch, kosu_ts_t now);
/* A new target from congestion control: the media share goes to the application. */
void channel_update_target_bw(rtc_channel_t *ch, uint32_t target_bps, uint8_t fec_ratio);
/* The flags without the token-renewal mark; never clears anything. */
uint32_t channel_get_mute_status(const rtc_channel_t *ch);
void channel_xfer_audio_packet2(rtc_channel_t *ch, int codec, kosu_dynamic_bytes_t *data,
                                int sample_count, int copy, bool is_media, const kosu_ts_t *now);
/* The pacer's send function: with is_drop the numbers are used up and nothing is sent. */
void channel_xfer_video_packet(rtc_channel_t *ch, uint8_t stream_id, struct PVideoData4 *req,
                               bool is_end_of_frame, bool is_media, bool is_drop,
                               const kosu_ts_t *now);

#ifdef __cplusplus
}
#endif

#endif /* RTC_CHANNEL_H */
