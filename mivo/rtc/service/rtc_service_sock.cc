// The service's own sockets: creation, datagram checks and dispatch, typed requests and
// report packets, the hooks run after a server selection, and the look-ups around them.
#include "rtc_service_sock.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "ap_selector.h"
#include "kosu_mm.h"
#include "mabe_client.h"
#include "kosu_psb.h"
#include "netc.h"
#include "rtc_pelmo_report.h"
#include "pelmo_selector.h"
#include "pelmo_service.h"
#include "rtc_channel.h"
#include "rtc_service_on.h"
#include "rtc_log.h"
#include "rtc_user.h"
#include "rtm_manager.h"
#include "user_account_mgr.h"

// Creates the three UDP transports of a service and routes what they receive by transport name. A
// datagram passes the sender check in __service_on_data, is wrapped in the transport's m_data_psb
// and goes either through this table, indexed by URI, or to the pelmo service. Destination
// addresses come from the selectors, so after a new selection the service_on_select_ap and
// service_on_select_pelmo hooks must run to move existing transports over. Handlers have to be
// entered here before their packets arrive, because a packet whose slot is empty is logged and
// dropped.
service_net_packet_handler_t ap_packet_service_handlers[SERVICE_AP_HANDLER_NUM];

namespace {

constexpr const char kApCommName[] = "ap_comm";
constexpr const char kPelmoLbsName[] = "pelmo_lbs";
constexpr const char kPelmoName[] = "pelmo";

// A null transport or name becomes an empty string, so callers can compare and log without their
// own check.
const char *trans_name(const rtc_transport_t *t) { return t && t->m_name ? t->m_name : ""; }

bool is_service_trans(const rtc_transport_t *t) {
  const char *n = trans_name(t);
  return strcmp(n, kApCommName) == 0 || strcmp(n, kPelmoLbsName) == 0 || strcmp(n, kPelmoName) == 0;
}

// The service goes in as the context that __service_on_data later casts back, so it must outlive
// the transport. A null dst leaves the destination zeroed.
rtc_transport_t *create_trans(rtc_service_t *service, const char *name, const kosu_sk_addr_t *dst) {
  transport_config_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.name = name;
  cfg.sock_type = kSockUdp;
  cfg.context = service;
  cfg.callback.on_data = __service_on_data;
  cfg.callback.on_error = __service_on_error;
  cfg.callback.on_connect = __service_on_connect;
  if (dst) cfg.dst_addr = *dst;
  return transport_create(&cfg);
}

// The address a reply may come from: where this transport's requests go.
const kosu_sk_addr_t *request_dst_of(const rtc_transport_t *trans) {
  // Family 0 means the address is not set. The transport's getter is asked first and m_dstaddr is
  // the fallback; a null result makes __service_on_data drop the datagram.
  const kosu_sk_addr_t *dst = transport_get_dst_addr(trans);
  if (dst && dst->sa.sa_family != 0) return dst;
  if (trans->m_dstaddr.sa.sa_family != 0) return &trans->m_dstaddr;
  return nullptr;
}

// A null transport or address changes nothing, so the hooks can pass selector results straight in.
// An existing link is dropped only if transport_need_reconnect asks for it.
void reconnect_to(rtc_transport_t *trans, const kosu_sk_addr_t *addr) {
  if (!trans || !addr || !transport_need_reconnect(trans)) return;
  transport_disconnect(trans);
  transport_connect_addr(trans, addr);
}

// Returns the first channel in list order that match accepts, or null, also for a null service.
// match is a plain function pointer, so the lambdas passed in cannot capture and receive their key
// through the void pointer; the type each one casts to must be the type its caller passed. The key
// is used only during the call.
rtc_channel_t *first_channel(rtc_service_t *service, bool (*match)(rtc_channel_t *, const void *),
                             const void *key) {
  if (!service) return nullptr;
  rtc_channel_t *ch;
  list_for_each_entry(ch, &service->channels.head, node) {
    if (match(ch, key)) return ch;
  }
  return nullptr;
}

}  // namespace

void __service_create_sockets_according_to_def_rts(rtc_service_t *service) {
  if (!service) return;
  // Only absent transports are created, so a later call fills in what an earlier one could not for
  // lack of an address.
  if (!service->ap_common_trans) {
    const kosu_sk_addr_t *addr = service_get_cur_ap_addr(service);
    if (!addr) {
      RTC_LOG_SHORT(RTC_LOG_WARNING, "Can not get ap addr\n");
    } else {
      RTC_LOGN(LM_TRANS, "create ap_common transport\n");
      service->ap_common_trans = create_trans(service, kApCommName, addr);
      if (!service->ap_common_trans)
        RTC_LOG_SHORT(RTC_LOG_CRIT, "Create transport for server failed.\n");
    }
  }
  if (!service->pelmo_lbs_trans) {
    const kosu_sk_addr_t *addr = service_get_cur_pelmo_lbs_addr(service);
    if (!addr) {
      RTC_LOG_SHORT(RTC_LOG_WARNING, "Can not get pelmo lbs addr\n");
    } else {
      RTC_LOGN(LM_TRANS, "create pelmo_lbs transport\n");
      service->pelmo_lbs_trans = create_trans(service, kPelmoLbsName, addr);
      if (!service->pelmo_lbs_trans)
        RTC_LOG_SHORT(RTC_LOG_CRIT, "Create transport for server failed.\n");
    }
  }
  if (!service->pelmo_trans) {
    const kosu_sk_addr_t *addr = service_get_cur_pelmo_addr(service);
    // Unlike the two above, this transport is created even without an address;
    // service_on_select_pelmo or the first report connects it once a server is selected.
    if (!addr) RTC_LOG_SHORT(RTC_LOG_WARNING, "Can not get pelmo addr\n");
    RTC_LOGN(LM_TRANS, "create pelmo transport\n");
    service->pelmo_trans = create_trans(service, kPelmoName, addr);
    if (!service->pelmo_trans) RTC_LOG_SHORT(RTC_LOG_CRIT, "Create transport for pelmo failed.\n");
  }
}

void service_sock_destroy_sockets(rtc_service_t *service) {
  if (!service) return;
  rtc_transport_t *t[3] = {service->ap_common_trans, service->pelmo_lbs_trans,
                           service->pelmo_trans};
  // The fields are cleared before the first destroy, so whatever runs during transport_destroy
  // finds no transport on the service instead of one being torn down.
  service->ap_common_trans = service->pelmo_lbs_trans = service->pelmo_trans = nullptr;
  for (rtc_transport_t *x : t) {
    if (x) transport_destroy(x);
  }
}

void __service_on_data(rtc_transport_t *trans, void *data, size_t len, const kosu_sk_addr_t *from) {
  if (!trans || !data) return;
  auto *service = static_cast<rtc_service_t *>(trans->m_context);
  const char *name = trans_name(trans);
  // ap_comm and pelmo_lbs replies share one envelope and one handler table; pelmo packets have
  // their own parser.
  const bool wev = strcmp(name, kApCommName) == 0 || strcmp(name, kPelmoLbsName) == 0;
  const bool pelmo = strcmp(name, kPelmoName) == 0;
  if (!wev && !pelmo) {
    RTC_LOG_SHORT(RTC_LOG_CRIT, "unknown service data, trans name %s\n", name);
    return;
  }
  // Replies count only from the server the requests went to; anything else on this port
  // could be forged (an address look-up answer would redirect the whole SDK).
  const kosu_sk_addr_t *dst = request_dst_of(trans);
  // Without a known destination nothing is accepted, so data arriving before the first address is
  // set is dropped as well. The log is rate limited because a stranger decides how often this
  // happens.
  if (!from || !dst || !netc_is_same_address(from, dst)) {
    RTC_LOG_RATELIMITED(LM_TRANS, RTC_LOG_WARNING, 1000, 5,
                        "[%s] drop %zu bytes not from the server\n", name, len);
    return;
  }
  if (!trans->m_data_psb) return;
  const kosu_ts_t now = kosu_tick_now();
  const char *ip_str = transport_get_dst_str(trans);
  // The psb is pointed at the received bytes, and the put makes len of them count as content,
  // which the handlers read back through kosu_psb_len.
  kosu_psb_attach_buf(trans->m_data_psb, data, len);
  kosu_psb_put(trans->m_data_psb, len);
  if (wev)
    service_handle_wev_packet(service, ip_str, dst, trans->m_data_psb, &now);
  else
    service_handle_pelmo_packet(service, ip_str, trans->m_data_psb, &now);
  // The bytes belong to the socket client; leave no pointer to them behind.
  kosu_psb_attach_buf(trans->m_data_psb, nullptr, 0);
}

void service_handle_wev_packet(rtc_service_t *service, const char *ip_str,
                               const kosu_sk_addr_t *from, kosu_psb_t *psb, const kosu_ts_t *now) {
  if (!psb) return;
  // Taken before the header is pulled, so the envelope check and the log below see the full
  // datagram length.
  const size_t len = kosu_psb_len(psb);
  wev_header_t hdr;
  if (!NETC_ACCEPT_ENVELOPE(kosu_psb_data(psb), len, WEV_SERVER_TYPE_AP, "", "Data_len", &hdr))
    return;
  // From here on the psb starts after the header, and handlers see only the body.
  kosu_psb_pull(psb, WEV_HEADER_SIZE);
  // The range test must come before the subtraction: SERVICE_AP_URI_MIN maps to slot 0 and
  // SERVICE_AP_URI_MAX to slot MAX - MIN, which the table has to hold. A URI outside the range is
  // dropped without a log line.
  if (hdr.uri < SERVICE_AP_URI_MIN || hdr.uri > SERVICE_AP_URI_MAX) return;
  service_net_packet_handler_t h = ap_packet_service_handlers[hdr.uri - SERVICE_AP_URI_MIN];
  if (!h) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "No handler for AP URI %d(len=%u)\n", hdr.uri,
                  static_cast<unsigned>(len));
    return;
  }
  h(service, ip_str, from, psb, now);
}

void service_handle_pelmo_packet(rtc_service_t *service, const char *ip_str, kosu_psb_t *psb,
                                 const kosu_ts_t *now) {
  if (!psb) return;
  // The parser gets the raw bytes and not the psb, because service_send_pelmo_report attaches that
  // same psb to its send buffer. A null service is passed on as a null pelmo.
  pelmo_service_handle_packet(service ? service->pelmo : nullptr, ip_str,
                              static_cast<const uint8_t *>(kosu_psb_data(psb)), kosu_psb_len(psb),
                              now);
}

void __service_on_error(rtc_transport_t *trans, TransportErrorType error) {
  RTC_LOGN(LM_TRANS, "[%s] service error: %d\n", trans_name(trans), error);
  // Without a current service the network state is not asked for and a reconnect is tried. While
  // the network is down nothing is reconnected here, and kProxyInterrupted or a transport with
  // another name is left alone too.
  if (!service_current() || service_is_network_available()) {
    if (trans && is_service_trans(trans) && error != kProxyInterrupted) transport_connect(trans);
    return;
  }
  RTC_LOG_SHORT(RTC_LOG_WARNING, "network is down\n");
}

void __service_on_connect(rtc_transport_t *trans, int connected) {
  RTC_LOGN(LM_TRANS, "[%s] connect status %d\n", trans_name(trans), connected);
}

ssize_t __service_send_typed_req(rtc_service_t *, rtc_transport_t *trans,
                                 const kosu_sk_addr_t *addr, uint16_t server_type, uint16_t uri,
                                 const kosu_type_info_t *type, const char *type_name,
                                 const void *req) {
  if (!trans) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "null trans\n");
    return -1;
  }
  const char *dst = addr ? netc_get_addr_info(addr) : "";
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[%s] type: %s, dest ip %s\n", trans_name(trans),
                type_name ? type_name : "", dst);
  if (!transport_is_connected(trans)) {
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "[%s] need connect, status=%d\n", trans_name(trans),
                  trans->m_status);
    // The connect has to be complete on return. If it is still pending the request is not queued:
    // the caller gets -1 and must send again later.
    transport_connect_addr(trans, addr);
    if (!transport_is_connected(trans)) return -1;
  }
  return transport_send_typed_data(trans, addr, server_type, uri, type, req, 2);
}

ssize_t service_send_pelmo_report(rtc_service_t *service, const struct pelmo_report *report) {
  rtc_transport_t *trans = service ? service->pelmo_trans : nullptr;
  if (!trans) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "null pelmo trans\n");
    return -1;
  }
  const kosu_sk_addr_t *server = service_get_cur_pelmo_addr(service);
  if (!server || !report) return -1;
  RTC_LOG_SHORT(RTC_LOG_DEBUG, "send pelmo report, dest ip %s\n", netc_get_addr_info(server));
  if (!transport_is_connected(trans)) {
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "[pelmo] need connect %s, status=%d\n",
                  netc_get_addr_info(server), trans->m_status);
    // The result is not checked here, unlike for typed requests; the report is still built and
    // handed to transport_send_data, whose result the caller gets.
    transport_connect_addr(trans, server);
  }
  // The first res bytes of the buffer stay free for the transport's header and the report is
  // marshalled behind them. res must be below the buffer length, or the unsigned subtractions that
  // follow would wrap to a huge room.
  const uint32_t res = trans->m_res_header_size;
  if (!trans->m_data_buf || !trans->m_data_psb || res >= trans->m_data_buf_len) return -1;
  kosu_psb_attach_buf(trans->m_data_psb, trans->m_data_buf + res, trans->m_data_buf_len - res);
  const int n = marshal_pelmo_marshal(trans->m_data_psb, report);
  // A result larger than the room means the report did not fit, and sending that length would read
  // past the buffer.
  if (n < 0 || static_cast<uint32_t>(n) > trans->m_data_buf_len - res) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[pelmo] marshl error, len=%u\n", report->data_len);
    return -1;
  }
  // The length includes the reserved front: with res 16 and a report of 200 bytes, 216 bytes are
  // sent from the start of m_data_buf.
  return transport_send_data(trans, server, trans->m_data_buf, res + static_cast<uint32_t>(n), 0);
}

rtc_channel_t *service_find_channel_by_conn_id(rtc_service_t *service, connection_id_t conn_id) {
  return first_channel(
      service,
      [](rtc_channel_t *ch, const void *k) {
        return ch->conn_id == *static_cast<const connection_id_t *>(k);
      },
      &conn_id);
}

namespace {
// Packs both values into one object, since match takes a single key pointer.
struct name_uid_key {
  const char *name;
  user_id_t uid;
};
}  // namespace

rtc_channel_t *service_find_channel_by_name_uid(rtc_service_t *service, const char *name,
                                                user_id_t uid) {
  if (!name) return nullptr;
  const name_uid_key key = {name, uid};
  return first_channel(
      service,
      [](rtc_channel_t *ch, const void *k) {
        const auto *key = static_cast<const name_uid_key *>(k);
        // A channel without a name is skipped before strcmp could see the null pointer.
        return ch->join.name && strcmp(ch->join.name, key->name) == 0 && ch->join.uid == key->uid;
      },
      &key);
}

rtc_channel_t *service_find_channel_by_name(rtc_service_t *service, const char *name) {
  if (!name) return nullptr;
  return first_channel(
      service,
      [](rtc_channel_t *ch, const void *k) {
        return ch->join.name && strcmp(ch->join.name, static_cast<const char *>(k)) == 0;
      },
      name);
}

rtc_channel_t *service_find_channel_by_cid(rtc_service_t *service, uint32_t cid) {
  return first_channel(
      service,
      [](rtc_channel_t *ch, const void *k) {
        return ch->join.cid == *static_cast<const uint32_t *>(k);
      },
      &cid);
}

bool service_is_uuid_valid(const char *uuid) {
  const rtc_service_t *service = service_current();
  // The bound is the array's own size, so the comparison stays inside service_uuid even if it
  // fills the array without a terminator. Without a current service no uuid is valid.
  return service && uuid &&
         strncmp(uuid, service->service_uuid, sizeof(service->service_uuid)) == 0;
}

bool service_check_is_local_user(rtc_service_t *service, user_id_t uid) {
  return first_channel(
             service,
             [](rtc_channel_t *ch, const void *k) {
               return ch->join.uid == *static_cast<const user_id_t *>(k);
             },
             &uid) != nullptr;
}

const kosu_sk_addr_t *service_get_cur_ap_addr(rtc_service_t *service) {
  return service ? ap_selector_get_comm(service->ap_selector) : nullptr;
}

const kosu_sk_addr_t *service_get_cur_mabe_addr(rtc_service_t *service) {
  return service ? ap_selector_get_mabe(service->ap_selector) : nullptr;
}

const kosu_sk_addr_t *service_get_cur_pelmo_lbs_addr(rtc_service_t *service) {
  return service ? ap_selector_get_pelmo_lbs(service->ap_selector) : nullptr;
}

const kosu_sk_addr_t *service_get_cur_pelmo_addr(rtc_service_t *service) {
  // Null until a server is selected. The result points into the selected entry, so fetch it again
  // for each use and do not store it.
  const pelmo_selector_t *sel = service ? service->pelmo_selector : nullptr;
  return sel && sel->used ? &sel->used->addr : nullptr;
}

bool service_can_join_ap(rtc_service_t *service) {
  return service && ap_selector_get_used(service->ap_selector) != nullptr;
}

void *service_try_next_ap(rtc_service_t *service) {
  return service ? ap_selector_select_next(service->ap_selector) : nullptr;
}

void *service_try_next_pelmo(rtc_service_t *service) {
  return service ? pelmo_selector_select_next(service->pelmo_selector) : nullptr;
}

void service_on_select_ap(rtc_service_t *service) {
  // Does nothing until an AP is in use. After that the retry counts are cleared, so tries against
  // the previous server do not count against this one, and the transports whose addresses come
  // from the AP selector are moved. The pelmo transport is left to service_on_select_pelmo.
  if (!service || !ap_selector_get_used(service->ap_selector)) return;
  if (service->rtm_manager_handle) service->rtm_manager_handle->try2connect_ap_cnt = 0;
  reconnect_to(service->ap_common_trans, ap_selector_get_comm(service->ap_selector));
  if (service->pelmo_selector) service->pelmo_selector->req_lbs_try_cnt = 0;
  reconnect_to(service->pelmo_lbs_trans, ap_selector_get_pelmo_lbs(service->ap_selector));
  rtc_channel_t *ch;
  list_for_each_entry(ch, &service->channels.head, node) {
    // A channel in cst_init, or one without a mabe transport, has no connection to move and keeps
    // its counters.
    if (ch->join.state == cst_init || !ch->join.mabe_client || !ch->join.mabe_client->trans_)
      continue;
    channel_reset_tries(ch);
    reconnect_to(ch->join.mabe_client->trans_, ap_selector_get_mabe(service->ap_selector));
  }
}

void service_on_select_pelmo(rtc_service_t *service) {
  if (!service) return;
  const kosu_sk_addr_t *used = service_get_cur_pelmo_addr(service);
  // With no server selected the transport stays on its present address.
  if (used) reconnect_to(service->pelmo_trans, used);
}

void service_on_start_join_channel(rtc_service_t *service) {
  if (service) ap_selector_on_start_join_channel(service->ap_selector);
}

void service_set_local_ap_config(rtc_service_t *service) {
  RTC_LOG_SHORT(RTC_LOG_CRIT, "set_local_ap\n");
  if (!service) return;
  // Both selectors are reset before any channel rejoins, so the rejoins do not start from the old
  // selection. The list walk fetches the next channel beforehand and survives a rejoin that
  // unlinks the current one.
  ap_selector_reinit(service->ap_selector);
  pelmo_selector_reinit(service->pelmo_selector);
  rtc_channel_t *ch, *n;
  list_for_each_entry_safe(ch, n, &service->channels.head, node) {
    rtc_channel_rejoin(ch, "set_local_ap");
  }
}

void service_on_local_user_info_reponse(rtc_service_t *service, const char *uname, uint32_t uid) {
  if (!service || !uname) return;
  if (!service->use_string_uid) {
    RTC_LOG_SHORT(RTC_LOG_INFO, "Not use string uid, ignore(%s:%u)\n", uname, uid);
    return;
  }
  rtc_channel_t *ch, *n;
  // The same uname may be used in several channels, so the walk does not stop at the first match.
  list_for_each_entry_safe(ch, n, &service->channels.head, node) {
    if (!ch->join.uname || strcmp(ch->join.uname, uname) != 0) continue;
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "[%s] [StrUid] updated as %s: %u\n", ch->name_id, uname, uid);
    // Only a channel whose uid is still 0 takes the answer. With uid 0 an answer of 7 is stored; a
    // second 7 then changes nothing, and a later 9 is logged while 7 stays.
    if (ch->join.uid == 0) {
      // The uid is stored before channel_join runs, so the join can already use it. A channel in
      // cst_init or cst_joined takes the uid without a new join.
      channel_set_uid(ch, uid);
      user_account_mgr_add_user(ch->join.ua_mgr, uname, uid);
      if (ch->join.state != cst_init && ch->join.state != cst_joined)
        channel_join(ch, "StrUid registered");
    } else if (ch->join.uid != uid) {
      RTC_LOG_SHORT(RTC_LOG_ERROR, "[%s] [StrUid] uid changed %s %u -> %u, Ignore !!!\n",
                    ch->name_id, uname, ch->join.uid, uid);
    }
  }
}

namespace {
// Appends one piece; the text is cut at the buffer's end and stays terminated.
void append(char *buf, int len, int *used, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void append(char *buf, int len, int *used, const char *fmt, ...) {
  // One byte is kept for the terminator, so used at len - 1 means full and later pieces are
  // skipped.
  if (*used >= len - 1) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf + *used, static_cast<size_t>(len - *used), fmt, ap);
  va_end(ap);
  // n is the length the whole piece needed, not what was written. With len 16 and used 10, a piece
  // of 9 characters has room for 5 and the terminator; 9 >= 6, so used becomes 15 and the text is
  // full. A negative n leaves used where it was.
  if (n < 0) return;
  *used = (n >= len - *used) ? len - 1 : *used + n;
}
}  // namespace

void rtc_service_options_to_string(const rtc_service_option_t *opt, char *buf, int len) {
  if (!opt || !buf || len <= 0) return;
  int used = 0;
  // Terminated before the first piece, so even a buffer of one byte holds a valid empty string,
  // although append then adds nothing.
  buf[0] = '\0';
  append(buf, len, &used, "{ ");
  append(buf, len, &used, "area_code=%u ", opt->area_code);
  // product_id need not be terminated within its 64 bytes.
  append(buf, len, &used, "product_id=%.*s ", static_cast<int>(sizeof(opt->product_id)),
         opt->product_id);
  // A null path is replaced by text because %s with a null pointer is undefined.
  append(buf, len, &used, "logcfg={level=%d path=%s} ", static_cast<int>(opt->log_cfg.log_level),
         opt->log_cfg.log_path ? opt->log_cfg.log_path : "(null)");
  append(buf, len, &used, "domain_limit=%d ", opt->domain_limit ? 1 : 0);
  append(buf, len, &used, "string_uid=%d ", opt->use_string_uid ? 1 : 0);
  append(buf, len, &used, "}");
}

void rtc_channel_options_to_string(const rtc_channel_options_t *opt, char *buf, int len) {
  if (!opt || !buf || len <= 0) return;
  // A buffer that is too small is not an error: the caller gets the leading fields, cut at the
  // end, and no sign that the rest is absent.
  int used = 0;
  buf[0] = '\0';
  append(buf, len, &used, "{ ");
  append(buf, len, &used, "auto_sub_audio=%d ", opt->auto_subscribe_audio ? 1 : 0);
  append(buf, len, &used, "auto_sub_video=%d ", opt->auto_subscribe_video ? 1 : 0);
  append(buf, len, &used, "enable_rdt=%d ", opt->enable_rdt ? 1 : 0);
  append(buf, len, &used, "lan_acce=%d ", opt->enable_lan_accelerate ? 1 : 0);
  append(buf, len, &used, "aj=%d am=%d ad=%d aq=%d ae=%d ", opt->enable_audio_jitter_buffer ? 1 : 0,
         opt->enable_audio_mixer ? 1 : 0, opt->enable_audio_decode ? 1 : 0,
         opt->enable_audio_ai_qos ? 1 : 0, opt->enable_audio_downlink_aec ? 1 : 0);
  append(buf, len, &used, "audio_codec_opt={codec_type=%d rate=%d channels=%d duration=%d} ",
         static_cast<int>(opt->audio_codec_opt.audio_codec_type),
         opt->audio_codec_opt.pcm_sample_rate, opt->audio_codec_opt.pcm_channel_num,
         opt->audio_codec_opt.pcm_duration);
  // The inner brace opened here is closed by the next piece, so a further crypto field belongs
  // between the two calls.
  append(buf, len, &used, "crypto_opt={enable=%d mode=%d", opt->crypto_opt.enable ? 1 : 0,
         static_cast<int>(opt->crypto_opt.mode));
  append(buf, len, &used, "} ");
  append(buf, len, &used, "}");
}
