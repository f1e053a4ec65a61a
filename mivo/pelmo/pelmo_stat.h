/*
 * pelmo_stat.h: the statistics snapshots that quality reports read, plain records the
 * channel's owner fills: the local streams' and remote users' figures of a pass, the
 * service's and channel's counters, and one voice-quality window. Service thread only.
 */
#ifndef PELMO_STAT_H
#define PELMO_STAT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct local_stream_stat {
  uint16_t kbps, kbps_origin, kbps_origin_med, kbps_origin_fec, kbps_retran;
  uint16_t n_retrans_sent, n_retrans_req_received, n_overlapped_frames;
  uint16_t n_send_frames_rate;
  uint8_t fec_ratio, media_pkg_num, fec_pkg_num;
  uint16_t width, height;
  uint8_t codec, id;
} local_stream_stat_t;

typedef struct local_video_stat {
  uint16_t n_key_sent, n_key_req_sent, n_key_req_recv;
  local_stream_stat_t base;
} local_video_stat_t;

typedef struct rtc_user_stream_stat {
  uint16_t kbps, kbps_origin, kbps_origin_med, kbps_origin_fec, kbps_retran;
  uint16_t n_buf_frames, ms_buf_queued;
  int pkt_seq_offset;
  uint16_t n_frames_tu, kbps_tu;
  int jitter_tu;
  uint32_t local_remote_ts_ratio_tu;
  uint8_t percent_lost_tu, percent_loss_raw, percent_lost_after_arq, percent_lost_after_fec;
  uint8_t stream_id, codec;
  uint16_t n_retrans_received, n_retrans_req_sent, n_overlapped_frames, n_fec_recovered_frames;
  uint16_t n_recv_frames_rate;
  uint32_t freeze_time_80ms, freeze_time_200ms, freeze_count_80ms, freeze_count_200ms;
  uint32_t downlink_process_cost_ms, end2end_delay_ms;
} rtc_user_stream_stat_t;

typedef struct rtc_user_video_stat {
  rtc_user_stream_stat_t base;
  uint16_t n_k_received, n_k_req_sent, n_k_req_recv;
  uint32_t n_k_to_user;
  int16_t ms_ahead_audio;
  uint16_t height, width;
  uint32_t freeze_time_600ms, freeze_time_500ms, freeze_time_200ms;
  uint32_t freeze_count_600ms, freeze_count_500ms, freeze_count_200ms;
} rtc_user_video_stat_t;

/* One reliable-data stream's interval figures (is_set: the interval has been measured). */
typedef struct pelmo_rdt_figures {
  bool is_set;
  uint32_t send_pkts, send_kbps, send_srtt, send_retx_pkts, send_cwnd;
  uint32_t recv_pkts, recv_kbps, recv_retx_pkts;
  uint32_t deli_pkts, deli_kbps;
} pelmo_rdt_figures_t;

/* A remote user's entry of a pass. */
typedef struct pelmo_user_stat {
  uint32_t uid;
  rtc_user_stream_stat_t audio;
  rtc_user_video_stat_t video[2]; /* n_video_streams of them, in order of existence */
  pelmo_rdt_figures_t rdt[2];     /* the reliable and the ordered stream */
  uint8_t n_video_streams;
  uint16_t n_rcv_pkt_bytes_max;
} pelmo_user_stat_t;

/* What one counter pass reports: the 6 s pass reads all of it, the 2 s pass the costs, the
 * pacer's delay and the users' entries. */
typedef struct pelmo_counters {
  /* The service: its queues, the drops and errors since the last pass, the send failures
   * so far and the number of channels. */
  int32_t task_queue_num;
  int32_t cb_queued;
  uint32_t audio_dropped_recent, video_dropped_recent, trivial_err_recent;
  uint32_t audio_send_failed, video_send_failed;
  uint32_t channel_count;
  /* The channel. */
  uint32_t peers; /* remote users */
  uint32_t mute_status;
  bool has_p2p; /* the direct path is ready: its figures follow */
  uint16_t p2p_tx_kbps, p2p_rx_kbps, p2p_tx_lost, p2p_rx_lost, p2p_rtt;
  bool has_cc_version; /* the SDK's own congestion controller runs this version */
  uint8_t cc_version;
  uint32_t video_target_bps, video_target_media_bps;
  local_stream_stat_t local_audio;
  local_video_stat_t local_video[2];
  uint8_t n_video_streams;
  uint16_t ms_dek_rtt;
  uint16_t n_sent_pkt_bytes_max;
  int8_t audio_uplink_lost, video_uplink_lost;
  uint16_t send_rtt;
  uint8_t percent_send_loss;
  uint32_t video_uplink_cost_ms, audio_uplink_cost_ms;
  int64_t pacer_avg_delay;
  /* The remote users. */
  const pelmo_user_stat_t *users;
  uint32_t n_users;
} pelmo_counters_t;

/* One remote user's audio or video receive window, as the receive analyzer measured it. */
typedef struct pelmo_jusp_figures {
  uint32_t peer;
  bool video; /* a video stream's window (S2LV, with its stream id), else audio (S2L) */
  uint32_t stream_id;
  int32_t delay; /* half the edge server's round trip plus the user's delay there, ms */
  uint16_t jitter_90, jitter_95, jitter_100;
  uint8_t lost_400, lost_800, lost_2000;
  bool has_source; /* the edge server's IPv4 address and port, as they lie in the address */
  int32_t source_ip;
  int32_t source_port;
  bool has_dest; /* the local WAN address is known: its IPv4 address likewise, 0 for IPv6 */
  int32_t dest_ip;
} pelmo_jusp_figures_t;

#ifdef __cplusplus
}
#endif

#endif /* PELMO_STAT_H */
