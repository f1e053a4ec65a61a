// The channel-dispatch client: the dispatch request and its reply for one channel.
#include "mabe_client.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ap_client.h"
#include "domain_manager.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_psb.h"
#include "rtc_channel_dek.h"
#include "netc.h"
#include "rtc_pelmo_report.h"
#include "predefine_ip_list.h"
#include "rtc_channel.h"
#include "rtc_service_on.h"
#include "rtc_log.h"
#include "rtc_service_sock.h"
#include "wev_ap.h"

namespace {

// Asks the dispatch server for a channel's edge servers and feeds the reply into the channel.
// mabe_client_get_dek_addr builds and sends the request and records its destination in req_dst;
// __mabe_client_on_data accepts a datagram only from that address and passes the matching message
// to handle_ccga_res. The reply sets the channel's identity, details and tickets, and its
// addresses go either straight to the channel or through the domain manager, which reports back in
// _mabe_on_dm_callback. Both routes end in try_login, which starts the edge login once a server is
// available.
constexpr uint16_t kUriMin = 26;
constexpr uint16_t kUriMax = 76;

// The configuration's context must be an rtc_channel_t, as it is cast without a check. A null
// client gives a null channel.
rtc_channel_t *channel_of(const mabe_client_t *self) {
  return self ? static_cast<rtc_channel_t *>(self->cfg_.context) : nullptr;
}

// The texts are compared by length and bytes, not as C strings. Two empty texts match without
// calling memcmp, so their pointers may be null.
bool same_text(const wev_string_t *a, const wev_string_t *b) {
  return a->count == b->count && (a->count == 0 || memcmp(a->values, b->values, a->count) == 0);
}

// A wanip_node_t can sit in two lists at once, through node and node2. The flag must match the
// list: client_wanips is linked by node2, the per-source lists by node. The wrong choice would
// make list_entry compute a bad address.
bool list_has(const rtc_list_t *list, const wev_string_t *text, bool via_node2) {
  const struct list_head *pos;
  for (pos = list->head.next; pos != &list->head; pos = pos->next) {
    const wanip_node_t *n =
        via_node2 ? list_entry(pos, wanip_node_t, node2) : list_entry(pos, wanip_node_t, node);
    if (same_text(&n->str_wanip, text)) return true;
  }
  return false;
}

// Owns the decoded message for one call.
template <typename T>
using decoded = kosu_typed_obj<T>;

// Sixteen bytes are enough for the plain number formats used here: a 32-bit value needs at most
// ten digits, a sign and the NUL.
void add_detail_fmt(i32_str_pair_vector_t *d, uint32_t key, const char *fmt, unsigned v) {
  char buf[16];
  snprintf(buf, sizeof(buf), fmt, v);
  i32_str_pair_vector_add(d, key, buf);
}

// Picks a server only when none is in use, and joins only if the state switch succeeds. With an
// empty server list nothing happens; in domain-limit mode this is normal right after the reply,
// and the DNS callback tries again later.
void try_login(rtc_channel_t *ch, const char *reason) {
  if (!ch->dek.used_dek && ch->mabe.dek_servers.head.next &&
      !list_empty(&ch->mabe.dek_servers.head))
    channel_try_next_dek(ch);
  if (ch->dek.used_dek && channel_switch_to_next_state(ch, cst_w_dek_login_res) == 0)
    channel_join(ch, reason);
}

// Applies one dispatch reply. Decoded texts may point into the datagram and are released with res
// on return, so whatever outlives this call has to be copied.
void handle_ccga_res(mabe_client_t *self, rtc_channel_t *ch, kosu_psb_t *psb, kosu_ts_t now) {
  rtc_service_t *service = ch->service;
  decoded<PCreateChannelAndGetAddrs_Res_v5> res(&PCreateChannelAndGetAddrs_Res_v5_struct_type);
  const ssize_t rc = kosu_unmarshal(res.type, &res.m, psb);
  if (rc < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[mabe] Unmarshalling PCreateChannelAndGetAddrs_Res_v5 err: %d\n",
                  static_cast<int>(rc));
    return;
  }
  char server[NETC_IP_STR_LEN + 8];
  snprintf(server, sizeof(server), "%s", netc_get_addr_info(&self->req_dst));
  char cname[256];
  kosu_dynamic_string_strcpy_out(cname, sizeof(cname), &res.m.channel);
  RTC_LOG_SHORT(RTC_LOG_CRIT, "[mabe] CCGA res from %s: channel=\"%s\" code=%u\n",
                netc_desensitize_ip_str(server), cname, res.m.code);

  // A refusal stops here, before the identity, detail and address steps. The owner receives the
  // mapped error code, while the report event carries the server's raw one.
  if (res.m.code != 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "CCGA res failed, code %d, cid 0x%x.\n",
                  static_cast<int>(res.m.code), res.m.cid);
    service_on_error(service, ch, ap_res_code_2_zeltu_code(res.m.code), "Got CCGA res with error");
    pelmo_report_quit_event(ch, &now);
    pelmo_conn_event_data_t ev = {static_cast<int32_t>(res.m.code), server, nullptr};
    pelmo_report_mabe_event(ch, &ev, &now);
    return;
  }

  ch->mabe.ccga_success_count++;
  channel_set_server_time(ch, res.m.server_ts, now);
  channel_set_cid(ch, res.m.cid);
  // A uid of 0 asks the server to choose: 0 with a reply of 1234 becomes 1234. A uid the user set
  // wins, so 7 with a reply of 9 stays 7.
  if (ch->join.uid == 0) {
    channel_set_uid(ch, res.m.uid);
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "Got system allocated uid %u\n", res.m.uid);
  } else if (ch->join.uid != res.m.uid) {
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "User set uid %u != ccga uid %u, use user set uid\n",
                  ch->join.uid, res.m.uid);
  }

  // Stays null when the reply has no user IP, and the report event then carries no address.
  const char *wan = nullptr;
  char wan_buf[NETC_IP_STR_LEN];
  auto *details = static_cast<i32_str_pair_t *>(res.m.detail.values);
  for (uint16_t i = 0; details && i < res.m.detail.count; i++) {
    i32_str_pair_t *d = &details[i];
    switch (d->i32) {
      case AP_DETAIL_KEY_USER_IP:
        mabe_client_update_local_wanip(self, &self->to_ap_wanips, &d->str);
        wan = kosu_dynamic_string_strcpy_out(wan_buf, sizeof(wan_buf), &d->str);
        break;
      case AP_DETAIL_KEY_USER_ISP: {
        // A copy: the decoded text may point into the datagram, and it is read as a C string.
        char isp[MABE_CLIENT_ISP_MAX];
        kosu_dynamic_string_strcpy_out(isp, sizeof(isp), &d->str);
        kosu_dynamic_string_strcpy(&self->isp, isp);
        break;
      }
      case AP_DETAIL_KEY_USER_COUNTRY:
        // The length is checked first because the text is counted, not NUL-terminated. Another
        // country leaves the stored value as it was; mabe_client_reset_country is what puts it
        // back to unknown.
        if (d->str.count == 2 && memcmp(d->str.values, "CN", 2) == 0)
          ch->mabe.country = COUNTRY_TYPE_CHINA;
        break;
      case AP_DETAIL_KEY_APP_CERT:
        // Only storage the array owns is freed. The init then clears the stale pointer and sizes,
        // so the copy starts from an empty array.
        if (ch->mabe.app_cert.allocated) kosu_free(ch->mabe.app_cert.values);
        kosu_dynamic_array_init(&ch->mabe.app_cert);
        kosu_dynamic_bytes_copy(&ch->mabe.app_cert, &d->str);
        break;
      case AP_DETAIL_KEY_USER_MULTI_IP:
        // The presence of this key sets the flag; its text is not read.
        self->multi_wanip = 1;
        break;
      case AP_DETAIL_KEY_VID: {
        char buf[16];
        kosu_dynamic_string_strcpy_out(buf, sizeof(buf), &d->str);
        unsigned vid;
        char tail;
        // The extra %c catches trailing characters: "123" converts one item and is accepted,
        // "123x" converts two and is rejected, and an empty text converts none. The vid is stored
        // on the service, not on this channel.
        if (service && sscanf(buf, "%u%c", &vid, &tail) == 1) service->vid = vid;
        break;
      }
      default:
        break;
    }
  }
  pelmo_conn_event_data_t ev = {0, server, wan};
  pelmo_report_mabe_event(ch, &ev, &now);
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "CCGA done, got vid=%u cid=%u uid=%u\n", service ? service->vid : 0,
                ch->join.cid, ch->join.uid);

  const auto *addrs = static_cast<const ap_addr_info_v2 *>(res.m.addresses.values);
  const wev_string_t *last_ticket = nullptr;
  for (uint16_t i = 0; addrs && i < res.m.addresses.count; i++) {
    const ap_addr_info_v2 &a = addrs[i];
    kosu_sk_addr_t addr;
    memset(&addr, 0, sizeof(addr));
    // The IP is raw bytes, 4 for IPv4 or 16 for IPv6. A bad entry is skipped and the remaining
    // addresses are still used.
    if ((a.ip.count != 4 && a.ip.count != 16) || !a.ip.values ||
        netc_get_addr_by_ip_port(static_cast<const uint8_t *>(a.ip.values), a.ip.count, a.port,
                                 &addr) < 0) {
      RTC_LOG_SHORT(RTC_LOG_ERROR, "got error dek ip\n");
      continue;
    }
    wev_ticket_t ticket;
    memset(&ticket, 0, sizeof(ticket));
    wev_ticket_set(&ticket, &a.ticket, now, res.m.server_ts);
    // In domain-limit mode the address is not given to the channel yet; that happens in
    // _mabe_on_dm_callback once its name resolves. The domain manager copies the ticket, so the
    // local one can be released below.
    if (self->domain_manager_)
      domain_manager_resolve(self->domain_manager_, &addr, &ticket);
    else
      channel_find_or_add_dek_server(ch, &addr, &ticket, SERVER_TYPE_WEV);
    wev_ticket_release(&ticket);
    // Follows the last usable address: if the third of three is malformed, the second one's ticket
    // is kept. The pointer refers to the decoded message and is valid only while res lives.
    last_ticket = &a.ticket;
  }
  // Servers known from earlier replies may be missing from this one, so the latest ticket is
  // passed to them as well. Outside domain-limit mode domain_manager_ is null, which the renew
  // call accepts.
  if (last_ticket && last_ticket->count > 0) {
    wev_ticket_t ticket;
    memset(&ticket, 0, sizeof(ticket));
    wev_ticket_set(&ticket, last_ticket, now, res.m.server_ts);
    channel_renew_dek_ticket(ch, &ticket);
    domain_manager_renew_ticket(self->domain_manager_, &ticket);
    wev_ticket_release(&ticket);
  }
  // Only a channel still waiting for this reply starts a login. A late or repeated reply refreshes
  // servers and tickets without restarting the session.
  if (ch->join.state == cst_w_mabe_ccga_res) try_login(ch, "get_ccga_res");
}

}  // namespace

// A null configuration aborts the process, whereas a failed allocation, transport or domain
// manager returns null.
mabe_client_t *mabe_client_create(mabe_client_cfg_t *cfg) {
  if (!cfg) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Check (%s) error\n", "cfg");
    abort();
  }
  auto *self = static_cast<mabe_client_t *>(kosu_calloc(1, sizeof(mabe_client_t)));
  if (!self) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[mabe] Create mabe_client failed\n");
    return nullptr;
  }
  // This is a shallow copy, so the channel behind context must outlive the client.
  self->cfg_ = *cfg;
  // The lists must be initialised before the first step that can fail, because the failure path
  // calls mabe_client_destroy, which walks them.
  rtc_list_init(&self->to_ap_wanips);
  rtc_list_init(&self->to_dek_wanips);
  rtc_list_init(&self->client_wanips);
  kosu_dynamic_array_init(&self->isp);
  rtc_channel_t *ch = channel_of(self);

  char name[64];
  snprintf(name, sizeof(name), "mabe-%s", ch ? ch->name_id : "");
  transport_config_t tc;
  memset(&tc, 0, sizeof(tc));
  tc.name = name;
  tc.sock_type = kSockUdp;
  // The transport callbacks get the client back from this context pointer.
  tc.context = self;
  tc.callback.on_data = __mabe_client_on_data;
  tc.callback.on_error = __mabe_client_on_error;
  tc.callback.on_connect = __mabe_client_on_connect;
  self->trans_ = transport_create(&tc);
  bool ok = self->trans_ != nullptr;
  if (!ok) RTC_LOG_SHORT(RTC_LOG_ERROR, "[mabe] Create mabe transport failed\n");
  // The manager exists only in domain-limit mode, and later code uses a non-null domain_manager_
  // as the test for that mode.
  if (ok && ch && ch->service && ch->service->domain_limit) {
    self->domain_manager_ =
        domain_manager_create(ch->service, "dek-wev", self, _mabe_on_dm_callback);
    if (!self->domain_manager_) {
      RTC_LOG_SHORT(RTC_LOG_ERROR, "[mabe] Domain manager init failed\n");
      ok = false;
    }
  }
  if (!ok) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[mabe] Create mabe_client failed\n");
    mabe_client_destroy(self);
    return nullptr;
  }
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[mabe] Create mabe_client success\n");
  return self;
}

// Needed to forget a country, since a reply can only set it to China.
void mabe_client_reset_country(rtc_channel_t *ch) { ch->mabe.country = COUNTRY_TYPE_UNKNOWN; }

// Also cleans up a half-built client from mabe_client_create. The domain manager and transport go
// first, because their callbacks use the client. client_wanips is not walked: its nodes belong to
// the two per-source lists and are freed with them.
void mabe_client_destroy(mabe_client_t *self) {
  if (!self) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Check (%s) error\n", "self");
    return;
  }
  domain_manager_destroy(self->domain_manager_);
  if (self->trans_) transport_destroy(self->trans_);
  wanip_node_t *n, *t;
  list_for_each_entry_safe(n, t, &self->to_ap_wanips.head, node) {
    list_del(&n->node);
    // node2 points to itself when the text was already in client_wanips, so only nodes really
    // linked there are unlinked.
    if (!list_empty(&n->node2)) list_del(&n->node2);
    if (n->str_wanip.allocated) kosu_free(n->str_wanip.values);
    kosu_free(n);
  }
  list_for_each_entry_safe(n, t, &self->to_dek_wanips.head, node) {
    list_del(&n->node);
    if (!list_empty(&n->node2)) list_del(&n->node2);
    if (n->str_wanip.allocated) kosu_free(n->str_wanip.values);
    kosu_free(n);
  }
  if (self->isp.allocated) kosu_free(self->isp.values);
  kosu_free(self);
}

// Returns -1 when the channel, service, server address or area name is missing. A result of 0
// means the request was built, not that it was sent or answered; the answer arrives in
// __mabe_client_on_data.
int mabe_client_get_dek_addr(mabe_client_t *self) {
  if (!self) return -1;
  rtc_channel_t *ch = channel_of(self);
  rtc_service_t *service = ch ? ch->service : nullptr;
  if (!ch || !service) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[mabe] Check ch(%p) or service null\n", static_cast<void *>(ch));
    return -1;
  }
  const kosu_sk_addr_t *dst = service_get_cur_mabe_addr(service);
  if (!dst) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[mabe] No available mabe\n");
    return -1;
  }
  const predefine_ip_list_t *predef = service->predef_ips;
  if (!predef || !predef->area_code_name_) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Check predef_ips(%p) or area_name null\n",
                  static_cast<const void *>(predef));
    return -1;
  }
  // An existing session id is kept, so asking again does not start a new session.
  if (!ch->join.session_uuid_is_seted) channel_regen_sid(ch);

  decoded<PCreateChannelAndGetAddrs_v5> req(&PCreateChannelAndGetAddrs_v5_struct_type);
  req.m.uid = ch->join.uid;
  req.m.ts = kosu_tick_now();
  if (ch->join.token.count)
    kosu_dynamic_bytes_copy_data(&req.m.key, ch->join.token.values, ch->join.token.count);
  kosu_dynamic_string_strcpy(&req.m.channel, ch->join.name ? ch->join.name : "");
  add_detail_fmt(&req.m.detail, AP_DETAIL_KEY_CLIENT_ROLE, "%d",
                 static_cast<unsigned>(ch->opt.ch_role));
  if (ch->opt.enable_audio_ai_qos) {
    i32_str_pair_vector_add(&req.m.detail, AP_DETAIL_KEY_AUDIO_SCENARIO_TYPE, "1");
    add_detail_fmt(&req.m.detail, AP_DETAIL_KEY_AUDIO_SCENARIO_CLIENT_ROLE, "%d",
                   static_cast<unsigned>(ch->opt.ch_role));
  }
  if (ch->join.uname)
    i32_str_pair_vector_add(&req.m.detail, AP_DETAIL_KEY_USER_ACCOUNT, ch->join.uname);
  // An audience member of a live broadcast announces a bitrate of 0. Others send the sum, so video
  // 800 and audio 48 give "848". The audience role alone, under another profile, does not count.
  const bool audience = ch->opt.ch_profile == CHANNEL_PROFILE_LIVE_BROADCASTING &&
                        ch->opt.ch_role == CLIENT_ROLE_AUDIENCE;
  add_detail_fmt(&req.m.detail, AP_DETAIL_KEY_TARGET_BITRATE, "%u",
                 audience ? 0u : ch->opt.video_bitrate + ch->opt.audio_bitrate);
  i32_str_pair_vector_add(&req.m.detail, AP_DETAIL_KEY_AREA_CODE, predef->area_code_name_);

  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[mabe] CCGA req uid=%u channel=%s to %s\n", ch->join.uid,
                ch->join.name ? ch->join.name : "", netc_get_addr_info(dst));
  // Recorded before sending, so the reply can be matched against it. After a move to another
  // dispatch server, a late answer from the previous one no longer matches and is dropped.
  self->req_dst = *dst;
  if (!transport_is_connected(self->trans_)) transport_connect_addr(self->trans_, dst);
  // Checked again because the connect just above may not have finished. In that case this call
  // sends nothing, and __mabe_client_on_connect does not send it later.
  if (transport_is_connected(self->trans_))
    transport_send_typed_data(self->trans_, dst, WEV_SERVER_TYPE_AP,
                              URI_PCreateChannelAndGetAddrs_v5,
                              &PCreateChannelAndGetAddrs_v5_struct_type, &req.m, 2);
  return 0;
}

// Gives the first distinct address text learned, or null if there is none. The text belongs to its
// node and lives until the client is destroyed, so callers must not free it.
const char *mabe_client_get_wanip(mabe_client_t *self) {
  if (!self || list_empty(&self->client_wanips.head)) return nullptr;
  wanip_node_t *n = list_first_entry(&self->client_wanips.head, wanip_node_t, node2);
  return static_cast<const char *>(n->str_wanip.values);
}

// The pointer leads into the client's own storage, which a later reply can replace; callers should
// not hold on to it.
const char *mabe_client_get_isp(mabe_client_t *self) {
  if (!self || self->isp.count == 0 || !self->isp.values) return nullptr;
  return static_cast<const char *>(self->isp.values);
}

void mabe_client_update_local_wanip(mabe_client_t *self, rtc_list_t *list,
                                    const wev_string_t *wanip) {
  if (!self || !list || !wanip) return;
  if (list_has(list, wanip, false)) return;
  auto *n = static_cast<wanip_node_t *>(kosu_calloc(1, sizeof(wanip_node_t)));
  if (!n) return;
  // Self-linking lets destroy tell whether node2 ever joined client_wanips.
  INIT_LIST_HEAD(&n->node2);
  // Keep a NUL behind the text so the getter can hand it out as a C string.
  auto *text = static_cast<char *>(kosu_malloc(static_cast<size_t>(wanip->count) + 1));
  if (!text) {
    kosu_free(n);
    return;
  }
  if (wanip->count) memcpy(text, wanip->values, wanip->count);
  text[wanip->count] = '\0';
  n->str_wanip.values = text;
  n->str_wanip.count = wanip->count;
  n->str_wanip.allocated = static_cast<uint16_t>(wanip->count + 1);
  rtc_list_add_tail(list, &n->node);
  if (!list_has(&self->client_wanips, wanip, true))
    rtc_list_add_tail(&self->client_wanips, &n->node2);
}

// Checks the sender, then the envelope, the server type and the URI before decoding. A req_dst
// family of 0 means no request has gone out yet, so nothing is accepted.
void __mabe_client_on_data(rtc_transport_t *transport, void *data, size_t len,
                           const kosu_sk_addr_t *from) {
  if (!transport || !data) return;
  auto *self = static_cast<mabe_client_t *>(transport->m_context);
  rtc_channel_t *ch = channel_of(self);
  if (!self || !ch) return;
  // Only the server the request went to may answer: a forged reply would hand the channel
  // someone else's edge servers and tickets.
  if (!from || self->req_dst.sa.sa_family == 0 || !netc_is_same_address(from, &self->req_dst)) {
    // Rate limited because stray datagrams can arrive at any pace.
    RTC_LOG_RATELIMITED(LM_WEV, RTC_LOG_WARNING, 1000, 5,
                        "[mabe] drop %zu bytes not from the dispatch server\n", len);
    return;
  }
  const kosu_ts_t now = kosu_tick_now();
  wev_header_t hdr;
  if (!NETC_ACCEPT_ENVELOPE(data, len, -1, "[mabe] ", "Data_len", &hdr)) return;
  kosu_psb_t *psb = transport->m_data_psb;
  if (!psb) return;
  // The buffer borrows the datagram without copying. The put marks its bytes as filled and the
  // pull skips the header, so decoding starts at the message body.
  kosu_psb_attach_buf(psb, data, len);
  kosu_psb_put(psb, len);
  kosu_psb_pull(psb, WEV_HEADER_SIZE);
  // The rejections are branches rather than early returns, so each path reaches the detach at the
  // end.
  if (hdr.server_type != WEV_SERVER_TYPE_AP) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[mabe] Unsupported ServerType/URI %d/%d, len=%u\n",
                  hdr.server_type, hdr.uri, static_cast<unsigned>(len));
  } else if (hdr.uri < kUriMin || hdr.uri > kUriMax) {
    // Both ends of the range are valid. It separates a URI outside the accepted span from one
    // inside it that has no handler here.
    RTC_LOG_SHORT(RTC_LOG_WARNING, "[mabe] invalid uri=%u\n", hdr.uri);
  } else if (hdr.uri != URI_PCreateChannelAndGetAddrs_Res_v5) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "[mabe] No handler for AP URI %d(len=%u)\n", hdr.uri,
                  static_cast<unsigned>(len));
  } else {
    handle_ccga_res(self, ch, psb, now);
  }
  // The bytes belong to the socket client; leave no pointer to them behind.
  kosu_psb_attach_buf(psb, nullptr, 0);
}

// Reconnects only while the network is up and the error is not kProxyInterrupted. The pending
// request is not sent again from here.
void __mabe_client_on_error(rtc_transport_t *transport, TransportErrorType error) {
  RTC_LOG_SHORT(RTC_LOG_ERROR, "[mabe] on_error: %d\n", error);
  if (!service_is_network_available()) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "[mabe] network is down\n");
    return;
  }
  if (transport && error != kProxyInterrupted) transport_connect(transport);
}

void __mabe_client_on_connect(rtc_transport_t *, int connected) {
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[mabe] on_connect: %d\n", connected);
}

// Receives the address the dispatch server gave, not one taken from DNS. It runs again on each
// successful refresh, so the server is looked up before being added and its ticket is passed along
// every time.
void _mabe_on_dm_callback(void *context, const kosu_sk_addr_t *resolved, wev_ticket_t *ticket) {
  auto *self = static_cast<mabe_client_t *>(context);
  rtc_channel_t *ch = channel_of(self);
  if (!ch || !resolved) return;
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[mabe] dns-mgr resolve dek server callback:\n");
  channel_find_or_add_dek_server(ch, resolved, ticket, SERVER_TYPE_WEV);
  // A channel that already has an edge server in use must not log in again because of a periodic
  // refresh.
  if (ch->dek.used_dek) return;
  try_login(ch, "get_ccga_res-dns-mgr");
}
