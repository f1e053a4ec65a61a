// Failing stand-ins for quality reporting until the reporting layer exists: each logs that
// nothing was created, sent or reported; none pretends to have worked. The reporting layer
// replaces this file.
#include "pelmo/pelmo_report.h"
#include "pelmo/pelmo_selector.h"
#include "pelmo/pelmo_service.h"
#include "rtc_log.h"

#define PELMO_NOT_BUILT() RTC_LOG(LM_PELMO, RTC_LOG_ERROR, "quality reporting not built\n")

pelmo_selector_t *pelmo_selector_create(rtc_service_t *) {
  PELMO_NOT_BUILT();
  return nullptr;
}
void pelmo_selector_destroy(pelmo_selector_t *) {}
void pelmo_selector_request_lbs(pelmo_selector_t *) { PELMO_NOT_BUILT(); }
void pelmo_selector_on_network_changed(pelmo_selector_t *, const netchg_info_t *) {
  PELMO_NOT_BUILT();
}
kosu_sk_addr_t *pelmo_selector_get_used(pelmo_selector_t *) { return nullptr; }
pelmo_server_t *pelmo_selector_select_next(pelmo_selector_t *) {
  PELMO_NOT_BUILT();
  return nullptr;
}
void pelmo_selector_reinit(pelmo_selector_t *) { PELMO_NOT_BUILT(); }

pelmo_service_t *pelmo_service_create(rtc_service_t *) {
  PELMO_NOT_BUILT();
  return nullptr;
}
void pelmo_service_destroy(pelmo_service_t *) {}
void pelmo_service_resend_reports(pelmo_service_t *, size_t, const kosu_ts_t *) {
  PELMO_NOT_BUILT();
}
void pelmo_service_handle_report_response(pelmo_service_t *, const char *, PReportHeader *,
                                          const kosu_ts_t *) {
  PELMO_NOT_BUILT();
}
int marshal_pelmo_marshal(kosu_psb_t *, const struct pelmo_report *) {
  PELMO_NOT_BUILT();
  return -1;
}

#define PELMO_EVENT_NOT_BUILT(name, ...) \
  void name(__VA_ARGS__) { PELMO_NOT_BUILT(); }

PELMO_EVENT_NOT_BUILT(pelmo_report_first_video_frame_decoded_event, rtc_channel_t *, int32_t,
                      int32_t, int64_t, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_first_video_frame_drawed_event, rtc_channel_t *, int32_t,
                      int32_t, int64_t, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_first_audio_packet_sent_event, rtc_channel_t *, int,
                      const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_first_video_packet_sent_event, rtc_channel_t *, int,
                      const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_audio_sending_stopped_event, rtc_channel_t *, void *,
                      const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_video_sending_stopped_event, rtc_channel_t *, void *,
                      const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_audio_mute_peer_status_event, rtc_channel_t *, void *,
                      const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_video_mute_peer_status_event, rtc_channel_t *, void *,
                      const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_audio_mute_all_status_event, rtc_channel_t *, void *,
                      const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_video_mute_all_status_event, rtc_channel_t *, void *,
                      const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_event_rdt_try_connect_peer, rtc_channel_t *, uint32_t,
                      const char *, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_event_rdt_peer_connected, rtc_channel_t *, uint32_t,
                      const char *, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_event_rdt_peer_disconnected, rtc_channel_t *, uint32_t,
                      const char *, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_P2pStunLoginSuccess, rtc_channel_t *, const kosu_ts_t *,
                      const char *, const kosu_sk_addr_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_P2pStunLoginFailed, rtc_channel_t *, const kosu_ts_t *,
                      const char *, const kosu_sk_addr_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_P2pPeerTryTouch, rtc_channel_t *, const kosu_ts_t *, uint32_t,
                      const kosu_sk_addr_t *, const kosu_sk_addr_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_P2pPeerConnected, rtc_channel_t *, const kosu_ts_t *,
                      uint32_t, const kosu_sk_addr_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_P2pPeerDisconnected, rtc_channel_t *, const kosu_ts_t *,
                      uint32_t, const char *)
PELMO_EVENT_NOT_BUILT(pelmo_report_P2pStart, rtc_channel_t *, const kosu_ts_t *, uint32_t,
                      wev_string_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_P2pStop, rtc_channel_t *, const kosu_ts_t *, const char *)
PELMO_EVENT_NOT_BUILT(pelmo_lbs_on_PGetReportAPAddrsRes, rtc_service_t *, const char *,
                      PGetReportAPAddrsRes *, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_session_event, rtc_channel_t *, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_mabe_event, rtc_channel_t *, void *, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_dek_event, rtc_channel_t *, void *, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_quit_event, rtc_channel_t *, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_peer_online_status_event, rtc_channel_t *, void *,
                      const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_peer_offline_status_event, rtc_channel_t *, void *,
                      const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_renew_token_event, rtc_channel_t *, void *, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_renew_token_res_event, rtc_channel_t *, int32_t *,
                      const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_jusp, rtc_channel_t *, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_counters_per_6s, rtc_channel_t *, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_counters_per_2s, rtc_channel_t *, const kosu_ts_t *)
