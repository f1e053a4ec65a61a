// rtc_channel_p2p_ops.cc: the channel's table for its peer-to-peer controller.
#include <string>

#include "ap_client.h"
#include "p2p.h"
#include "rtc_pelmo_report.h"
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_channel_p2p.h"
#include "rtc_service.h"

namespace {

// Answers the peer-to-peer controller's questions and passes its events on to one channel. Each
// callback gets the channel as an untyped context, which ch_of casts back without a check, so the
// controller must hold a live channel for as long as it uses the table. The getters read the join
// data and private configuration at the moment of the call. Packets of the direct path enter the
// channel's own packet handler, and a status event becomes one report call.
rtc_channel_t *ch_of(void *ctx) { return static_cast<rtc_channel_t *>(ctx); }

uint32_t local_cid(void *ctx) { return ch_of(ctx)->join.cid; }
uint32_t local_uid(void *ctx) { return ch_of(ctx)->join.uid; }
uint32_t loss_floor(void *ctx) { return ch_of(ctx)->priv_cfg.p2p_loss_threshold; }

bool more_than_one_peer(void *ctx, uint32_t uid) {
  return channel_can_see_more_than_one_peer(ch_of(ctx), uid);
}

uint32_t peer_sub_status(void *ctx, uint32_t peer_uid) {
  return channel_get_peer_sub_status(ch_of(ctx), peer_uid);
}

void request_servers(void *ctx, kosu_ts_t now) {
  rtc_channel_t *ch = ch_of(ctx);
  if (!ch->service || !ch->join.name) return;
  // The token bytes carry their NUL, but the app id standing in for a missing token does not.
  const size_t n = ch->join.token.values ? ch->join.token.count : 0;
  // Copying by count bounds the read, and c_str() then supplies the closing NUL that the bytes may
  // lack. A missing token becomes an empty string.
  const std::string token =
      n ? std::string(static_cast<const char *>(ch->join.token.values), n) : std::string();
  // A join without a uid (0) is identified by its connection id instead.
  ap_require_in_call_address_request(
      ch->service, ch->join.name, ch->join.uname ? ch->join.uname : "",
      ch->join.uid ? ch->join.uid : ch->conn_id, token.c_str(), AP_ADDRESS_TYPE_P2P, &now);
}

void deliver(void *ctx, const kosu_sk_addr_t *from, kosu_psb_t *psb, kosu_ts_t now) {
  channel_handle_wev_packet(ch_of(ctx), from, psb, &now, true);
}

void report(void *ctx, const p2p_report_t *r) {
  rtc_channel_t *ch = ch_of(ctx);
  // A kind without a case is dropped silently, so a new kind needs its own branch here.
  switch (r->kind) {
    case P2P_REPORT_LOGIN_OK:
      pelmo_report_P2pStunLoginSuccess(ch, &r->now, channel_get_wanip(ch), r->addr);
      break;
    case P2P_REPORT_LOGIN_FAILED:
      pelmo_report_P2pStunLoginFailed(ch, &r->now, channel_get_wanip(ch), r->addr);
      break;
    case P2P_REPORT_PEER_TRY_TOUCH:
      pelmo_report_P2pPeerTryTouch(ch, &r->now, r->uid, r->addr, r->wan);
      break;
    case P2P_REPORT_PEER_CONNECTED:
      pelmo_report_P2pPeerConnected(ch, &r->now, r->uid, r->addr);
      break;
    case P2P_REPORT_PEER_DISCONNECTED:
      pelmo_report_P2pPeerDisconnected(ch, &r->now, r->uid, r->reason);
      break;
    case P2P_REPORT_START:
      pelmo_report_P2pStart(ch, &r->now, r->threshold, const_cast<wev_string_t *>(r->label));
      break;
    case P2P_REPORT_STOP:
      pelmo_report_P2pStop(ch, &r->now, r->reason);
      break;
  }
}

}  // namespace

extern "C" {

// Positional initializers: the order must match the fields of p2p_controller_ops_t.
const p2p_controller_ops_t channel_p2p_ops = {
    local_cid,       local_uid,       loss_floor, more_than_one_peer,
    peer_sub_status, request_servers, deliver,    report};

}  // extern "C"
