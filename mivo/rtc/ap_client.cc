// The access-point client: in-call address requests, the access-point reply handlers and the
// result-code mapping shared with the dispatch and report clients.
#include "ap_client.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "rtc_service.h"
#include "user_account_cli.h"
#include "wev_ap.h"
#include "kosu_marshalling.h"
#include "netc.h"
#include "p2p.h"
#include "pelmo_selector.h"
#include "predefine_ip_list.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtc_service_sock.h"
#include "rtm_manager.h"
#include "rtc_user.h"
#include "rtm_manager.h"
#include "user_account_mgr.h"

namespace {

// One address request still waiting for its answer.
struct sent_request {
  // Slots start zeroed, so one that never held a request is skipped in matching just like one
  // already answered.
  bool live;
  uint32_t flag;
  char cname[AP_CLIENT_CNAME_MAX];
  kosu_sk_addr_t ap;  // the access point it went to
  // Start of the AP_CLIENT_ANSWER_WAIT_MS wait, and the order in which equal requests are matched
  // to answers.
  kosu_ts_t sent_at;
};

// Service thread only: one service per process.
std::array<sent_request, AP_CLIENT_RECENT_REQUESTS> s_sent{};
// Slot the next request overwrites. It wraps at the array size, so a seventeenth request replaces
// the first one even if that one is still waiting.
size_t s_sent_next = 0;

// Copies the address and name into the ring, so the caller's pointers need not outlive the call. A
// null name is stored as an empty string, which matches only an empty name or a null one in
// ap_client_take_answer.
void remember(const kosu_sk_addr_t *ap, uint32_t flag, const char *cname, kosu_ts_t now) {
  sent_request &r = s_sent[s_sent_next];
  s_sent_next = (s_sent_next + 1) % s_sent.size();
  r.live = true;
  r.flag = flag;
  snprintf(r.cname, sizeof(r.cname), "%s", cname ? cname : "");
  r.ap = *ap;
  r.sent_at = now;
}

// Owns the decoded message for one handler call.
template <typename T>
using decoded = kosu_typed_obj<T>;

// A null value still adds the key, with empty text.
int add_detail(i32_str_pair_vector_t *d, uint32_t key, const char *value) {
  return i32_str_pair_vector_add(d, key, value ? value : "");
}

void set_string(wev_string_t *s, const char *text) {
  kosu_dynamic_string_strcpy(s, text ? text : "");
}

void cstr_of(const wev_string_t *s, char *buf, size_t size) {
  kosu_dynamic_string_strcpy_out(buf, size, s);
}

// Only logs; the caller has to return by itself to drop the reply.
void drop_unasked(const PGetAPAddrsRes8 *m) {
  RTC_LOG_SHORT(RTC_LOG_WARNING, "drop PGetAPAddrsRes8 with unknown opid=%llu\n",
                static_cast<unsigned long long>(m->opid));
}

}  // namespace

// Codes above 9999 count by their last four digits: 10005 becomes 5 and gives ERR_INVALID_APP_ID.
// Zero has no case and ends in the default rejection, so test for success before calling this.
int ap_res_code_2_zeltu_code(ap_res_code_t code) {
  if (code > 9999) code %= 10000;
  switch (code) {
    case 5:
    case 11:
      return ERR_INVALID_APP_ID;
    case 7:
      return ERR_INVALID_CHANNEL_NAME;
    case 9:
    case 12:
      return ERR_INVALID_TOKEN;
    case 10:
    case 13:
      return ERR_TOKEN_EXPIRED;
    case 15:
      return ERR_DYNAMIC_TOKEN_BUT_USE_STATIC_KEY;
    case 19:
      return ERR_NO_SERVER_RESOURCES;
    default:
      return ERR_LOOKUP_CHANNEL_REJECTED;
  }
}

// The last digit of the port is kept and the link kind picks the base: port 4017 gives 9127 over
// reliable UDP, 9143 over encrypted TCP and 9137 over plain TCP. With both flags set, reliable UDP
// wins.
uint16_t ap_rtm_server_port(uint16_t port, bool reliable_udp, bool tcp_encrypted) {
  const uint16_t base = reliable_udp ? 9120 : (tcp_encrypted ? 9136 : 9130);
  return static_cast<uint16_t>(base + port % 10);
}

bool ap_client_take_answer(const kosu_sk_addr_t *ap, uint32_t flag, const char *cname,
                           kosu_ts_t now) {
  if (!ap) return false;
  sent_request *oldest = nullptr;
  for (sent_request &r : s_sent) {
    // A request aged exactly 30000 ms still matches and one of 30001 ms does not. A clock reading
    // at or before sent_at counts as not expired, because the age is only computed when now is
    // larger.
    if (!r.live || r.flag != flag || (cname && strcmp(r.cname, cname) != 0) ||
        !netc_is_same_address(&r.ap, ap) ||
        (now > r.sent_at && now - r.sent_at > AP_CLIENT_ANSWER_WAIT_MS))
      continue;
    if (!oldest || r.sent_at < oldest->sent_at) oldest = &r;
  }
  if (!oldest) return false;
  // Each answer uses up one request, so a repeated reply is refused unless another equal request
  // is waiting.
  oldest->live = false;
  return true;
}

void ap_client_forget_requests(void) {
  s_sent.fill(sent_request{});
  s_sent_next = 0;
}

// Service, area code and access point are checked first; if one is missing, nothing is remembered
// or sent. The request goes to the access point selected at this moment, and that same address is
// what its answer is checked against.
void ap_require_in_call_address_request(rtc_service_t *service, const char *cname,
                                        const char *uname, uint32_t uid, const char *token,
                                        uint32_t flag, const kosu_ts_t *now_p) {
  if (!service) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Check service null\n");
    return;
  }
  const predefine_ip_list_t *predef = service->predef_ips;
  if (!predef || !predef->area_code_name_) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Check prdef_ips code name failed\n");
    return;
  }
  const kosu_sk_addr_t *ap = service_get_cur_ap_addr(service);
  if (!ap) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "No avaliable ap\n");
    return;
  }
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "PGetAPAddrs cname=%s uid=%u flag=%d\n", cname ? cname : "", uid,
                static_cast<int>(flag));
  const kosu_ts_t now = now_p ? *now_p : kosu_tick_now();
  decoded<PGetAPAddrsReq8> req(&PGetAPAddrsReq8_struct_type);
  set_string(&req.m.sid, service->service_uuid);
  req.m.flag = flag;
  // The opid is the same for each request sent here, so it can't tell answers apart; matching
  // relies on address, flag and channel name.
  req.m.opid = 0;
  // A uid of 0 is replaced by the low 32 bits of the time: a tick of 4294967301 gives 5.
  req.m.uid = uid ? uid : static_cast<uint32_t>(now);
  // Only a null token falls back to the app id; an empty token is sent as it is.
  set_string(&req.m.key, token ? token : service->app_id);
  set_string(&req.m.channel, cname);
  if (uname) add_detail(&req.m.detail, AP_DETAIL_KEY_USER_ACCOUNT, uname);
  add_detail(&req.m.detail, AP_DETAIL_KEY_AREA_CODE, predef->area_code_name_);
  // Remembered before the send, whose outcome isn't looked at here, so a failed send still
  // occupies a slot until it expires or is overwritten.
  remember(ap, flag, cname, now);
  __service_send_typed_req(service, service->ap_common_trans, ap, WEV_SERVER_TYPE_AP,
                           URI_PGetAPAddrsReq8, &PGetAPAddrsReq8_struct_type, "PGetAPAddrsReq8",
                           &req.m);
}

// Decodes, logs, then acts only on the messaging and peer-to-peer flags. A matched request is
// taken before the result code is examined, so a refusal uses it up just as a success does.
void handle_PGetAPAddrsRes8_packet(rtc_service_t *service, const char *, const kosu_sk_addr_t *from,
                                   kosu_psb_t *psb, const kosu_ts_t *now) {
  decoded<PGetAPAddrsRes8> res(&PGetAPAddrsRes8_struct_type);
  const ssize_t rc = res.unmarshal(psb);
  if (rc < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Unmarshalling PGetAPAddrsRes8 err: %d\n", static_cast<int>(rc));
    return;
  }
  char cname[256];
  cstr_of(&res.m.cname, cname, sizeof(cname));
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "code=%u flag=%u cid=%u uid=%u server_ts=%llu cname=%s\n",
                res.m.code, res.m.flag, res.m.cid, res.m.uid,
                static_cast<unsigned long long>(res.m.server_ts), cname);
  if (!service) return;
  if (res.m.flag != AP_ADDRESS_TYPE_RTM && res.m.flag != AP_ADDRESS_TYPE_P2P) return;
  const kosu_ts_t ts = now ? *now : kosu_tick_now();
  const auto *addrs = static_cast<const ap_addr_info_v2 *>(res.m.addresses.values);
  // A missing array counts as zero entries, so the loops below never index a null pointer.
  const uint16_t n_addrs = addrs ? res.m.addresses.count : 0;

  // Servers fill cname and uid as they like: an answer counts for a request still waiting at
  // the access point it comes from, with its flag, and for the peer-to-peer servers one that
  // asked for the channel the answer leads to.
  if (res.m.flag == AP_ADDRESS_TYPE_RTM) {
    // Checked before the answer is matched, so without a manager the request stays waiting.
    rtm_manager_t *mgr = service->rtm_manager_handle;
    if (!mgr) {
      RTC_LOG_SHORT(RTC_LOG_ERROR, "RTM handle is NULL\n");
      return;
    }
    // The null name leaves the reply's channel name out of the match; access point, flag and age
    // decide.
    if (!ap_client_take_answer(from, res.m.flag, nullptr, ts)) {
      drop_unasked(&res.m);
      return;
    }
    if (res.m.code != 0) {
      RTC_LOG_SHORT(RTC_LOG_ERROR, "GetAddrErr\n");
      rtm_manager_on_get_addr_err(service, mgr, res.m.code);
      return;
    }
    // Reset on any accepted success, even one whose address list is empty.
    mgr->try2connect_ap_cnt = 0;
    bool bex = false, tls = false;
    rtm_manager_get_link_kind(mgr, &bex, &tls);
    for (uint16_t i = 0; i < n_addrs; i++) {
      kosu_sk_addr_t addr;
      memset(&addr, 0, sizeof(addr));
      // The port in the reply only supplies its last digit; the manager's current link kind
      // chooses the rest.
      const uint16_t port = ap_rtm_server_port(addrs[i].port, bex, tls);
      // An entry that can't be turned into an address is skipped and the remaining ones are still
      // tried.
      if (netc_get_addr_by_ip_port(static_cast<const uint8_t *>(addrs[i].ip.values),
                                   addrs[i].ip.count, port, &addr) < 0)
        continue;
      wev_ticket_t ticket;
      memset(&ticket, 0, sizeof(ticket));
      // The ticket is built from the local and the server time of this reply, and lives for one
      // round of the loop: it is released as soon as the manager's call returns.
      wev_ticket_set(&ticket, &addrs[i].ticket, ts, res.m.server_ts);
      rtm_manager_on_get_addr(service, mgr, &addr, &ticket);
      wev_ticket_release(&ticket);
    }
    return;
  }

  // The reply's uid is tried as the channel's user id together with the name, then alone as a
  // connection id.
  rtc_channel_t *ch = service_find_channel_by_name_uid(service, cname, res.m.uid);
  if (!ch) ch = service_find_channel_by_conn_id(service, res.m.uid);
  // Compares the channel's own join name, not the one in the reply. When no channel is found
  // nothing is taken, and the request keeps waiting.
  if (ch && !ap_client_take_answer(from, res.m.flag, ch->join.name ? ch->join.name : "", ts)) {
    drop_unasked(&res.m);
    return;
  }
  if (res.m.code != 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "GetStunErr\n");
    return;
  }
  if (!ch) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "can't find ch by cname=%s uid=%u\n", cname, res.m.uid);
    return;
  }
  for (uint16_t i = 0; i < n_addrs; i++) {
    kosu_sk_addr_t addr;
    memset(&addr, 0, sizeof(addr));
    // Unlike the messaging servers, these keep the port exactly as the reply gives it.
    if (netc_get_addr_by_ip_port(static_cast<const uint8_t *>(addrs[i].ip.values),
                                 addrs[i].ip.count, addrs[i].port, &addr) < 0)
      continue;
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "add stun server %s\n", netc_get_addr_info(&addr));
    p2p_controller_add_stun_addr(ch->join.p2p_controller, &addr, &addrs[i].ticket, ts);
  }
}

// A null service still leads to the call, with a null selector.
void handle_PGetReportAPAddrsRes_packet(rtc_service_t *service, const char *ip_str,
                                        const kosu_sk_addr_t *from, kosu_psb_t *psb,
                                        const kosu_ts_t *now) {
  decoded<PGetReportAPAddrsRes> res(&PGetReportAPAddrsRes_struct_type);
  const ssize_t rc = res.unmarshal(psb);
  if (rc < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Unmarshalling PGetReportAPAddrsRes err: %d\n",
                  static_cast<int>(rc));
    return;
  }
  pelmo_lbs_on_PGetReportAPAddrsRes(service ? service->pelmo_selector : nullptr, ip_str, from,
                                    &res.m, now);
}

void handle_PRegisterUserNameRes_packet(rtc_service_t *service, const char *,
                                        const kosu_sk_addr_t *, kosu_psb_t *psb,
                                        const kosu_ts_t *) {
  decoded<PRegisterUserNameRes> res(&PRegisterUserNameRes_struct_type);
  const ssize_t rc = res.unmarshal(psb);
  if (rc < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Unmarshalling PRegisterUserNameRes err: %d\n",
                  static_cast<int>(rc));
    return;
  }
  // The reply is decoded before this test, so a malformed one is logged even without a service.
  if (service) user_account_cli_on_response(service->ua_cli, &res.m);
}

// Decoding is the whole handling: a well-formed reply has no further effect, a malformed one is
// logged.
void handle_PApGenericResponse_packet(rtc_service_t *, const char *, const kosu_sk_addr_t *,
                                      kosu_psb_t *psb, const kosu_ts_t *) {
  decoded<PApGenericResponse> res(&PApGenericResponse_struct_type);
  const ssize_t rc = res.unmarshal(psb);
  if (rc < 0)
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Unmarshalling PApGenericResponse err: %d\n",
                  static_cast<int>(rc));
}

void ap_client_register_handlers(void) {
  // The table is indexed by uri minus SERVICE_AP_URI_MIN. Registering again stores the same
  // pointers, so repeated calls change nothing.
  ap_packet_service_handlers[URI_PGetReportAPAddrsRes - SERVICE_AP_URI_MIN] =
      handle_PGetReportAPAddrsRes_packet;
  ap_packet_service_handlers[URI_PGetAPAddrsRes8 - SERVICE_AP_URI_MIN] =
      handle_PGetAPAddrsRes8_packet;
  ap_packet_service_handlers[URI_PRegisterUserNameRes - SERVICE_AP_URI_MIN] =
      handle_PRegisterUserNameRes_packet;
  ap_packet_service_handlers[URI_PApGenericResponse - SERVICE_AP_URI_MIN] =
      handle_PApGenericResponse_packet;
}
