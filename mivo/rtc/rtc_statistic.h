/*
 * rtc_statistic.h: the channel's statistics snapshots (every 6 s and every 2 s) that the
 * counter reports read, and the per-remote-user entries in them. Service thread only.
 * Stream counters run on; a 6-second snapshot takes the bytes since the previous one
 * (the running count minus the stream's base, then the base moves up) and zeroes the
 * per-period counters.
 */
#ifndef RTC_STATISTIC_H
#define RTC_STATISTIC_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_time.h"
#include "pacer.h"
#include "pelmo_stat.h"
#include "rdt_stream_stat.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtc_channel rtc_channel_t;
typedef struct rtc_user rtc_user_t;
struct user_audio_stream;
struct user_video_stream;
struct PPing1_v7;

typedef struct rtc_user_stat {
  uint32_t uid;
  rtc_user_stream_stat_t audio;
  rtc_user_video_stat_t video[2]; /* filled in order of existence */
  rdt_stream_stat_t rdt[RDT_STREAM_COUNT];
  uint8_t n_video_streams;
  uint32_t n_trivial_err;
  uint16_t n_rcv_pkt_bytes_max;
} rtc_user_stat_t;

/* At most this many remote users get an entry in one snapshot. */
#define CHANNEL_STAT_USERS_MAX 64

typedef struct channel_stat {
  rtc_user_stat_t *users; /* n_users entries, owned by the snapshot */
  uint32_t n_users;
  local_stream_stat_t local_audio;
  local_video_stat_t local_video[2];
  uint8_t n_video_streams;
  paced_sender_stats_t ps_stat;
  uint32_t video_uplink_cost_ms, audio_uplink_cost_ms;
  int8_t video_uplink_lost, audio_uplink_lost;
  uint16_t ms_dek_rtt;
  uint16_t send_rtt;
  uint8_t percent_send_loss;
  uint16_t n_sent_pkt_bytes_max;
  uint32_t n_trivial_err;
} channel_stat_t;

void channel_statistic_init(channel_stat_t *stat);
void channel_statistic_fini(channel_stat_t *stat);
/* The 6-second snapshot; restarts the 6-second counters. */
void channel_statistic(rtc_channel_t *ch, channel_stat_t *stat, const kosu_ts_t *now);
void channel_statistic_2s(rtc_channel_t *ch, channel_stat_t *stat, const kosu_ts_t *now);
void channel_statistic_on_input_video(rtc_channel_t *ch, uint8_t stream_id,
                                      const kosu_dynamic_bytes_t *pkts, uint32_t n_media);
/* The statistics items of an edge-server ping (the vectors must be empty). */
void channel_set_dek_stat(rtc_channel_t *ch, struct PPing1_v7 *req);
/* Uplink loss in percent from the edge server's 6-second counts; prev when nothing was sent. */
int8_t channel_uplink_lost(uint32_t sent, uint32_t received, int8_t prev);

/* The one-second rates of a stream from its byte counts since the last update. */
void audio_stream_statistic_update(struct user_audio_stream *stream);
void video_stream_statistic_update(struct user_video_stream *stream);
/* The one-second update of a remote user's streams. */
void user_statistic_update_audio(rtc_user_t *user);
void user_statistic_update_video(rtc_user_t *user, const kosu_ts_t *now);

/* Remote users' entries. */
void rtc_user_statistic(rtc_user_t *user, rtc_user_stat_t *stat, const kosu_ts_t *now);
void rtc_audio_freeze_statistic(rtc_user_t *user, struct user_audio_stream *stream,
                                rtc_user_stat_t *stat, const kosu_ts_t *now);
void rtc_audio_downlink_process_time_statistic(rtc_user_t *user, rtc_user_stat_t *stat);
void rtc_video_downlink_process_time_statistic(rtc_user_t *user, rtc_user_stat_t *stat);
void rtc_end2end_statistic(rtc_user_t *user, rtc_user_stat_t *stat);

#ifdef __cplusplus
}
#endif

#endif /* RTC_STATISTIC_H */
