// Voice-quality reports: every 2 s one receive-quality report per remote user's audio.
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "compiled/jusp.pb-c.h"
#include "pelmo_report.h"
#include "recv_analyzer.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtc_user.h"
#include "dek_server.h"

namespace {

constexpr kosu_ts_t kJuspPeriodMs = 2000;
constexpr int32_t kJuspType = 4;

// Packs and sends one report; false when packing failed (the pass ends there).
bool send_jusp(rtc_channel_t *ch, Io__Zeltu__Pb__JuspInfo *jusp) {
  size_t n = io__zeltu__pb__jusp_info__get_packed_size(jusp);
  if (n == 0) {
    RTC_LOGW(LM_PELMO, "get_packed_size\n");
    return false;
  }
  std::vector<uint8_t> buf(n);
  if (io__zeltu__pb__jusp_info__pack(jusp, buf.data()) != n) {
    RTC_LOGW(LM_PELMO, "pack\n");
    return false;
  }
  pelmo_report_message(ch, PELMO_ID_JUSP_INFO, buf.data(), n);
  return true;
}

}  // namespace

extern "C" {

void pelmo_setup_jusp_info(rtc_channel_t *ch, Io__Zeltu__Pb__JuspInfo *jusp, rtc_user_t *peer,
                           const net_rcv_quality_matrix_t *matrix) {
  Io__Zeltu__Pb__Stat *st = jusp->stat;
  st->has_delay = 1;
  st->delay = ch->ms_dek_rtt / 2 + peer->dek_delay;
  st->has_jitter100 = st->has_jitter95 = st->has_jitter90 = 1;
  st->jitter100 = matrix->jitter_100;
  st->jitter95 = matrix->jitter_95;
  st->jitter90 = matrix->jitter_90;
  st->has_lostratio = st->has_lostratio2 = st->has_lostratio3 = 1;
  st->lostratio = matrix->lost_400;
  st->lostratio2 = matrix->lost_800;
  st->lostratio3 = matrix->lost_2000;
  jusp->has_lts = 1;
  jusp->lts = (int64_t)kosu_time_ms();
  jusp->has_cid = 1;
  jusp->cid = ch->cid;
  jusp->has_uid = 1;
  jusp->uid = ch->uid;
  jusp->has_spkuid = 1;
  jusp->spkuid = peer->uid;
  jusp->sid = ch->session_uuid;
  jusp->has_type = 1;
  jusp->type = kJuspType;
  if (ch->used_dek && ch->used_dek->sk_addr.sa.sa_family == AF_INET) {
    // As the address lies in the socket address: network byte order read as host integers.
    int32_t ip;
    memcpy(&ip, &ch->used_dek->sk_addr.in.sin_addr, sizeof(ip));
    jusp->has_sourceip = 1;
    jusp->sourceip = ip;
    jusp->has_sourceport = 1;
    jusp->sourceport = ch->used_dek->sk_addr.in.sin_port;
  }
}

void pelmo_report_jusp(rtc_channel_t *ch, const kosu_ts_t *now_p) {
  if (!ch) {
    RTC_CHECK_LOG("ch");
    return;
  }
  kosu_ts_t now = now_p ? *now_p : kosu_tick_now();
  ch->next_pelmo_jusp_at = now + kJuspPeriodMs;
  rtc_user_t *u;
  list_for_each_entry(u, &ch->rtc_users.head, node) {
    if (u->is_local) continue;
    user_audio_stream *s = &u->audio_stream;
    if (!s->old_net_rcv_quality) {
      s->old_net_rcv_quality = net_rcv_analyzer_new();
      continue;
    }
    const net_rcv_quality_matrix_t *m =
        net_rcv_analyzer_analyze(s->old_net_rcv_quality, (uint16_t)(4 * ch->ms_dek_rtt));
    net_rcv_analyzer_t *analyzed = s->old_net_rcv_quality;
    s->old_net_rcv_quality = s->current_net_rcv_quality;
    s->current_net_rcv_quality = analyzed;
    if (!m) continue;
    Io__Zeltu__Pb__JuspInfo jusp = IO__ZELTU__PB__JUSP_INFO__INIT;
    Io__Zeltu__Pb__Stat stat = IO__ZELTU__PB__STAT__INIT;
    jusp.stat = &stat;
    pelmo_setup_jusp_info(ch, &jusp, u, m);
    int32_t ip4 = 0, port = 0;
    if (jusp.has_sourceip) {
      ip4 = jusp.sourceip;
      port = jusp.sourceport;
      jusp.n_sourceips = jusp.n_sourceports = 1;
      jusp.sourceips = &ip4;
      jusp.sourceports = &port;
    }
    jusp.has_name = 1;
    jusp.name = IO__ZELTU__PB__JUSP_TYPES__S2L;
    if (!send_jusp(ch, &jusp)) return;
  }
}

}  // extern "C"
