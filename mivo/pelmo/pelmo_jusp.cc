// Voice-quality reports: one receive-quality report per remote user's audio or video window.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "compiled/jusp.pb-c.h"
#include "pelmo_report.h"
#include "rtc_log.h"

namespace {

// Turns the figures of one remote user's window into a packed voice-quality message.
// pelmo_report_jusp_one keeps the message and its stat on the stack, has pelmo_setup_jusp_info
// fill them, adds what depends on audio or video, then measures, packs and hands over the bytes.
// The message only borrows its strings and arrays, so they must stay valid until packing is done.
constexpr int32_t kJuspType = 4;

}  // namespace

extern "C" {

void pelmo_setup_jusp_info(const pelmo_channel_info_t *ch, Io__Zeltu__Pb__JuspInfo *jusp,
                           const pelmo_jusp_figures_t *f) {
  // The caller must have attached stat already; it is written through without a check.
  Io__Zeltu__Pb__Stat *st = jusp->stat;
  // Optional numbers are packed only when their has_ flag is set, so each value is paired with
  // one.
  st->has_delay = 1;
  st->delay = f->delay;
  st->has_jitter100 = st->has_jitter95 = st->has_jitter90 = 1;
  st->jitter100 = f->jitter_100;
  st->jitter95 = f->jitter_95;
  st->jitter90 = f->jitter_90;
  st->has_lostratio = st->has_lostratio2 = st->has_lostratio3 = 1;
  st->lostratio = f->lost_400;
  st->lostratio2 = f->lost_800;
  st->lostratio3 = f->lost_2000;
  jusp->has_lts = 1;
  jusp->lts = (int64_t)ch->wall_ms;
  jusp->has_cid = 1;
  jusp->cid = ch->cid;
  jusp->has_uid = 1;
  jusp->uid = ch->uid;
  jusp->has_spkuid = 1;
  jusp->spkuid = f->peer;
  // The cast is needed because the generated field is not const; packing only reads it.
  jusp->sid = const_cast<char *>(ch->sid ? ch->sid : "");
  jusp->has_type = 1;
  jusp->type = kJuspType;
  if (f->has_source) {
    jusp->has_sourceip = 1;
    jusp->sourceip = f->source_ip;
    jusp->has_sourceport = 1;
    jusp->sourceport = f->source_port;
  }
  if (f->has_dest) {
    jusp->has_destip = 1;
    jusp->destip = f->dest_ip;
  }
}

bool pelmo_report_jusp_one(const pelmo_channel_info_t *ch, kosu_ts_t now,
                           const pelmo_jusp_figures_t *f) {
  if (!ch || !f) return false;
  Io__Zeltu__Pb__JuspInfo jusp = IO__ZELTU__PB__JUSP_INFO__INIT;
  Io__Zeltu__Pb__Stat stat = IO__ZELTU__PB__STAT__INIT;
  jusp.stat = &stat;
  pelmo_setup_jusp_info(ch, &jusp, f);
  // Declared outside the block because the message points at them until it is packed.
  int32_t ip4 = 0, port = 0;
  if (jusp.has_sourceip) {
    ip4 = jusp.sourceip;
    port = jusp.sourceport;
    jusp.n_sourceips = jusp.n_sourceports = 1;
    jusp.sourceips = &ip4;
    jusp.sourceports = &port;
  }
  jusp.has_name = 1;
  jusp.name = f->video ? IO__ZELTU__PB__JUSP_TYPES__S2LV : IO__ZELTU__PB__JUSP_TYPES__S2L;
  if (f->video) {
    jusp.has_streamid = 1;
    jusp.streamid = f->stream_id;
  }
  size_t n = io__zeltu__pb__jusp_info__get_packed_size(&jusp);
  if (n == 0) {
    RTC_LOGW(LM_PELMO, "get_packed_size\n");
    return false;
  }
  // Sized by the measuring pass, so a different packed count means failure and nothing is sent.
  std::vector<uint8_t> buf(n);
  if (io__zeltu__pb__jusp_info__pack(&jusp, buf.data()) != n) {
    RTC_LOGW(LM_PELMO, "pack\n");
    return false;
  }
  pelmo_report_message(ch, now, PELMO_ID_JUSP_INFO, buf.data(), n);
  return true;
}

}  // extern "C"
