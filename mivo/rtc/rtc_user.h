/*
 * rtc_user.h: a channel's remote users (online and offline records, the per-user timer,
 * mute and peer state) and the channel's user-account hooks. The account hooks
 * (channel_is_string_uid_synced, channel_get_peer_uname, channel_on_user_info_got) are
 * declared here, not in rtc_channel.h. Service thread only; nothing is locked.
 */
#ifndef RTC_USER_H
#define RTC_USER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "audio_stream.h"
#include "kosu_list.h"
#include "kosu_mpq_timer.h"
#include "kosu_time.h"
#include "rtc_channel.h"
#include "rtc_data_stream.h"
#include "video_stream.h"
#include "wev_dek_presence.h"
#include "zeltu_rtc_api.h" /* user_offline_reason_e */

#ifdef __cplusplus
extern "C" {
#endif

struct rdt_session;

/* user_flags bits. */
#define RTC_USER_F_OFFLINE 0x1u
#define RTC_USER_F_AUDIO_MUTED 0x2u
#define RTC_USER_F_VIDEO_MUTED 0x4u
#define RTC_USER_F_VIDEO_ENABLED 0x8u
#define RTC_USER_F_AUDIENCE 0x10u

/* PPeerState_B.state bits. */
#define PEER_STATE_AUDIO_MUTED 0x1u
#define PEER_STATE_VIDEO_MUTED 0x2u
#define PEER_STATE_VIDEO_ENABLED 0x110u /* both bits together */
#define PEER_STATE_AUDIENCE 0x80u

/* Records kept per channel, online and offline together; the data streams keep as many.
 * Sized above the largest channel the servers allow: a record without media takes about
 * 200 bytes (the record and its timer entry), 1024 of them about 200 KB. Offline records, then
 * idle ones, give way to a newcomer. */
#define RTC_USER_MAX_PER_CHANNEL DATA_STREAM_MAX_PEERS

#define RTC_USER_TIMER_ONLINE_MS 20
#define RTC_USER_TIMER_OFFLINE_MS 30000
#define RTC_USER_ACTIVITY_CHECK_MS 1000
#define RTC_USER_SILENT_OFFLINE_MS 19999
#define RTC_USER_OFFLINE_FREE_MS 900000
#define RTC_USER_LATE_GAP_MS 2000
#define RTC_USER_LATE_GAP_LOCAL_MS 5000
/* An online user silent this long is idle: its record may give way when the table is full. */
#define RTC_USER_IDLE_MS 10000
/* At most one "too many users" error event per channel in this period. */
#define RTC_USER_FULL_EVENT_MS 5000

typedef enum mute_op_type_e {
  MUTE_OP_LOCAL_SUBSCRIBE_CHANGE = 0,
  MUTE_OP_REMOTE_PUBLISH_CHANGE = 1,
} mute_op_type_e;

struct rtc_user {
  struct list_head node; /* in ch->users.rtc_users or ch->users.rtc_users_offline */
  rtc_channel_t *ch;
  user_id_t uid; /* never 0 */
  char *uname;   /* owned; NULL without account */
  bool is_local;
  uint16_t dek_delay;
  uint32_t peer_state;
  uint32_t user_flags;         /* RTC_USER_F_* */
  uint32_t subscribed_streams; /* MEDIA_STREAM_TYPE bits received from the user */
  kosu_timer_t timer;          /* on ch->join.timer_mgr; -1: none */
  kosu_ts_t last_active_at;
  kosu_ts_t next_activity_check_shoud_at;
  user_audio_stream *audio_stream; /* made with the user's first audio frame; NULL before */
  user_video_stream *video_streams[2];
  struct rdt_session *rdt_session;
  kosu_ts_t rexfer_window_at; /* video retransmissions answered to this user this window */
  uint32_t rexfer_answered;
};
typedef struct rtc_user rtc_user_t;
typedef struct rtc_user rtc_user;

rtc_user_t *rtc_user_create(rtc_channel_t *ch, const char *uname, uint32_t uid);
/* The caller unlinks the user first. */
void rtc_user_destroy(rtc_user_t *user);

rtc_user_t *channel_find_rtc_user(rtc_channel_t *ch, uint32_t uid);
rtc_user_t *channel_find_online_rtc_user(rtc_channel_t *ch, uint32_t uid);
/* The user a received packet belongs to, brought online when needed; NULL to drop it. */
rtc_user_t *channel_get_rtc_user(rtc_channel_t *ch, uint32_t uid);
void channel_online_rtc_user(rtc_channel_t *ch, rtc_user_t *user, const kosu_ts_t *now_p);
void channel_offline_rtc_user(rtc_channel_t *ch, rtc_user_t *user, int reason,
                              const kosu_ts_t *now_p);
/* Unlinks and destroys every record (channel cleanup). */
void channel_destroy_all_rtc_users(rtc_channel_t *ch);

void rtc_user_set_audio_mute_state(rtc_user_t *user, bool muted, mute_op_type_e type);
void rtc_user_set_video_mute_state(rtc_user_t *user, bool muted, mute_op_type_e type);
void rtc_user_set_video_enable(rtc_user_t *user, bool enable);
void rtc_user_set_role(rtc_user_t *user, bool audience);
void rtc_user_update_peer_state(rtc_user_t *user, const PPeerState_B *state);
void rtc_user_update_peer_publish_stat(rtc_user_t *user, const PMediaPublishStat *stat);
bool rtc_user_is_subscribe_audio(const rtc_user_t *user);
bool rtc_user_is_subscribe_video(const rtc_user_t *user);

/* The user timer's body, also driven by tests. */
void rtc_user_on_timer(rtc_user_t *user, const kosu_ts_t *now_p);

/* Pulls both video streams of the user (video_stream_pull). */
void rtc_user_check_video_streams_queued_packets(rtc_channel_t *ch, rtc_user_t *user,
                                                 const kosu_ts_t *now_p);
/* The coding delay (ms) an audio codec adds to the end-to-end figure; 0 when not listed. */
int rtc_audio_codec_delay_ms(uint8_t inner);

/* User accounts. */
/* True unless string uids are used and no account of uid is known. */
bool channel_is_string_uid_synced(rtc_channel_t *ch, uint32_t uid);
/* The account of uid, or NULL. */
const char *channel_get_peer_uname(rtc_channel_t *ch, uint32_t uid);
/* An account and uid pair became known (string uids only). */
void channel_on_user_info_got(rtc_channel_t *ch, const char *uname, uint32_t uid, bool updated);

#ifdef __cplusplus
}
#endif

#endif /* RTC_USER_H */
