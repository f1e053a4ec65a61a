// p2p.cc: the peer-to-peer controller: rendezvous-server signalling, candidate touches, the
// direct path's readiness, sends and receives, and the 20 ms timer driving them.
#include "p2p.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "average.h"
#include "kosu_mm.h"
#include "netc.h"
#include "rtc_log.h"

namespace {

// Finds, sets up and watches a direct path to one other user. The controller logs in to a
// rendezvous server and touches it; the server's notifies bring addresses, which become candidates
// and are touched too. A candidate that answers is made the active peer, the servers are asked for
// a start, and a non-zero threshold in the reply makes the path ready. Received packets and the
// timer work on the same controller record, whose next_..._at fields hold the deadlines. A stop
// keeps servers and candidates, so a later answer can begin again.
constexpr kosu_ts_t kStunGetMs = 500;
constexpr kosu_ts_t kLoginMs = 500;
constexpr kosu_ts_t kLoginTimeoutMs = 10000;
constexpr kosu_ts_t kStunTouchMs = 1000;
// Five touch rounds of 1000 ms without a word from the server.
constexpr kosu_ts_t kStunLostMs = 5000;
// Compared before a new touch is added, so the connection is given up with 21 waiting. It must
// stay below STUN_CLIENT_MAX_TOUCH_REQS (32): the list is cut at that size, and its count could
// not exceed a limit of 32.
constexpr uint32_t kMaxUnanswered = 20;
constexpr kosu_ts_t kPeerTouchMs = 2000;
// Longer than two touch rounds of 2000 ms, so one lost touch or answer does not cost a candidate
// its place.
constexpr kosu_ts_t kPeerTimeoutMs = 4500;
constexpr kosu_ts_t kStartCheckMs = 1500;
constexpr kosu_ts_t kQosCheckMs = 1000;
constexpr kosu_ts_t kShowMs = 2000;
// An IPv4 header of 20 bytes and a UDP header of 8, added to datagram lengths in the traffic
// counts.
constexpr uint32_t kIpUdpOverhead = 28;

// One hook for the whole process, not one per controller. While it is set, messages go to it in
// place of io_ops.
p2p_send_hook_t g_send_hook = nullptr;

const char *addr_str(const kosu_sk_addr_t *a) { return netc_get_addr_info(a); }

uint32_t local_uid(const p2p_controller_t *self) { return self->ops->local_uid(self->ctx); }
uint32_t local_cid(const p2p_controller_t *self) { return self->ops->local_cid(self->ctx); }

// The report is a by-value copy handed on by address: the owner may read it during the callback
// but must not keep the pointer.
void report(p2p_controller_t *self, p2p_report_t r) { self->ops->report(self->ctx, &r); }

// Callers take a result above 0 as the bytes sent and count traffic from it; with neither a hook
// nor io_ops the result is -1.
ssize_t send_to(p2p_controller_t *self, const kosu_sk_addr_t *to, uint16_t st, uint16_t uri,
                const kosu_type_info_t *type, const void *msg) {
  if (g_send_hook) return g_send_hook(self, to, st, uri, type, msg);
  if (!self->io_ops) return -1;
  return self->io_ops->send(self->io, to, st, uri, type, msg);
}

stun_client_t *find_client(p2p_controller_t *self, const kosu_sk_addr_t *addr) {
  stun_client_t *c;
  list_for_each_entry(c, &self->stun_clients.head, node) {
    if (netc_is_same_address(&c->addr, addr)) return c;
  }
  return nullptr;
}

stun_server_t *find_server(p2p_controller_t *self, const kosu_sk_addr_t *addr) {
  stun_server_t *s;
  list_for_each_entry(s, &self->stun_servers.head, node) {
    if (netc_is_same_address(&s->addr, addr)) return s;
  }
  return nullptr;
}

ice_peer_t *find_peer(p2p_controller_t *self, const kosu_sk_addr_t *addr) {
  // The active peer is tried first, which spares the list walk for most traffic on a running path.
  if (self->active_peer && netc_is_same_address(&self->active_peer->addr, addr))
    return self->active_peer;
  ice_peer_t *p;
  list_for_each_entry(p, &self->peers.head, node) {
    if (netc_is_same_address(&p->addr, addr)) return p;
  }
  return nullptr;
}

// A uid some server announced as the other user of this channel.
bool announced_uid(p2p_controller_t *self, uint32_t uid) {
  // Uid 0 means not known yet in these records, so a message carrying 0 must not match a client
  // that has no peer so far.
  if (uid == 0) return false;
  if (self->peer_uid) return uid == self->peer_uid;
  stun_client_t *c;
  list_for_each_entry(c, &self->stun_clients.head, node) {
    if (c->peer_uid == uid) return true;
  }
  return false;
}

// Does not look for duplicates: callers try find_peer first. Returns null when the list is full or
// memory is out, which callers have to allow for.
ice_peer_t *add_peer(p2p_controller_t *self, uint32_t uid, const kosu_sk_addr_t *addr, bool is_lan,
                     kosu_ts_t now) {
  if (self->peers.count >= P2P_MAX_PEERS) {
    RTC_LOG(LM_P2P, RTC_LOG_WARNING, "too many peers, %s ignored\n", addr_str(addr));
    return nullptr;
  }
  ice_peer_t *p = ice_peer_create(self);
  if (!p) return nullptr;
  p->uid = uid;
  p->addr = *addr;
  p->is_lan = is_lan;
  p->start_ts = now;
  // The newest candidate goes to the front. Linking with list_add leaves the count alone, so it is
  // raised by hand on the next line; the limit above depends on it.
  list_add(&p->node, &self->peers.head);
  self->peers.count++;
  return p;
}

void destroy_peers(p2p_controller_t *self) {
  ice_peer_t *p, *t;
  list_for_each_entry_safe(p, t, &self->peers.head, node) {
    rtc_list_del(&self->peers, &p->node);
    ice_peer_destroy(p);
  }
  // active_peer points into the list just freed, so it must be cleared with it.
  self->active_peer = nullptr;
}

void free_label(wev_string_t *s) {
  kosu_fini_typed_obj(&kosu_dynamic_string_type, s);
  kosu_dynamic_array_init(s);
}

// Frees dst before reading src, so the two must not be the same string.
void copy_label(wev_string_t *dst, const wev_string_t *src) {
  free_label(dst);
  if (src->count && src->values) kosu_dynamic_bytes_copy_data(dst, src->values, src->count);
}

bool same_label(const wev_string_t *a, const wev_string_t *b) {
  // Two empty labels are equal without calling memcmp, whose pointers might be null in that case.
  return a->count == b->count && (a->count == 0 || memcmp(a->values, b->values, a->count) == 0);
}

const char *label_str(const wev_string_t *s, char *buf, size_t n) {
  kosu_dynamic_string_strcpy_out(buf, n, s);
  return buf;
}

// Says goodbye to a server and gives its record back for a later join. The server may be gone from
// the list already, as when the controller is destroyed, hence the test on s.
void quit_stun(p2p_controller_t *self, stun_client_t *c) {
  if (c->is_login) {
    PStunQuitReq q;
    memset(&q, 0, sizeof(q));
    // No answer to a quit is awaited, so it is sent twice in case one datagram is lost.
    for (int i = 0; i < 2; i++) {
      RTC_LOG(LM_P2P, RTC_LOG_INFO, "[%u] send StunQuitReq\n", c->id);
      send_to(self, &c->addr, STUN_SERVER_TYPE, STUN_QUIT_REQ_URI, &PStunQuitReq_struct_type, &q);
    }
  }
  stun_server_t *s = find_server(self, &c->addr);
  if (s) s->inuse = false;
}

// Frees c, so the caller may not touch it afterwards, and a loop calling this needs the _safe
// form. quit_stun comes before the free because it sends to the address in c.
void destroy_client(p2p_controller_t *self, stun_client_t *c) {
  rtc_list_del(&self->stun_clients, &c->node);
  quit_stun(self, c);
  stun_client_destroy(c);
}

void destroy_clients(p2p_controller_t *self) {
  stun_client_t *c, *t;
  list_for_each_entry_safe(c, t, &self->stun_clients.head, node) destroy_client(self, c);
}

void destroy_servers(p2p_controller_t *self) {
  stun_server_t *s, *t;
  list_for_each_entry_safe(s, t, &self->stun_servers.head, node) {
    rtc_list_del(&self->stun_servers, &s->node);
    stun_server_destroy(s);
  }
}

// Leaves out zeroed, with no address family, when there is no bound IPv4 socket; send_login uses
// the family to tell.
void local_lan_address(p2p_controller_t *self, const kosu_sk_addr_t *server, kosu_sk_addr_t *out) {
  memset(out, 0, sizeof(*out));
  const kosu_sk_addr_t *src = self->io_ops ? self->io_ops->src_addr(self->io) : nullptr;
  if (!src || src->sa.sa_family != AF_INET || src->in.sin_port == 0) return;
  *out = *src;
  if (out->in.sin_addr.s_addr != 0) return;
  // A wildcard-bound socket: name the interface address a peer can reach.
  const uint32_t ip = netc_get_a_local_ipv4_addr();
  if (ip)
    out->in.sin_addr.s_addr = ip;
  else if (server->sa.sa_family == AF_INET)
    out->in.sin_addr = server->in.sin_addr;
}

void send_login(p2p_controller_t *self, stun_client_t *c) {
  PStunLoginReq req;
  memset(&req, 0, sizeof(req));
  kosu_sk_addr_t lan;
  local_lan_address(self, &c->addr, &lan);
  // With the send hook in place a missing local address is accepted, and the login then carries
  // the zeroed pair.
  if (lan.sa.sa_family != AF_INET && !g_send_hook) {
    RTC_LOG(LM_P2P, RTC_LOG_WARNING, "invalid transport\n");
    return;
  }
  req.cid = local_cid(self);
  req.uid = local_uid(self);
  kosu_dynamic_array_init_with(&req.ticket, c->ticket.values, c->ticket.count);
  p2p_pair_from_addr(&lan, &req.lan_address);
  char l[NETC_ADDR_INFO_R_LEN];
  netc_get_addr_info_r(&lan, l);
  RTC_LOG(LM_P2P, RTC_LOG_INFO, "[%u] StunLoginReq local=%s uid=%u\n", c->id, l, req.uid);
  send_to(self, &c->addr, STUN_SERVER_TYPE, STUN_LOGIN_REQ_URI, &PStunLoginReq_struct_type, &req);
}

// Makes the client and sends its first login at once; the timer repeats it until an answer comes.
// Nothing happens while the local uid is 0, so callers look at the client count to see whether a
// join took place.
void join_stun(p2p_controller_t *self, stun_server_t *s, kosu_ts_t now) {
  if (local_uid(self) == 0) return;
  stun_client_config_t cfg{self, ++self->stun_id_inc, &s->addr, &s->ticket};
  stun_client_t *c = stun_client_create(&cfg);
  if (!c) return;
  rtc_list_add_tail(&self->stun_clients, &c->node);
  send_login(self, c);
  // 0 in start_login_at means no login is running, so a join at time 0 is recorded as 1 to keep
  // the time-out working.
  c->start_login_at = now ? now : 1;
  s->inuse = true;
}

void active_peer(p2p_controller_t *self, ice_peer_t *p) {
  self->active_peer = p;
  self->peer_uid = p->uid;
  // Turns the silence check of the timer off for now. It is armed again by the start response or
  // by the next message from this peer.
  self->peer_heard_at = 0;
  RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "active peer uid=%u addr=%s\n", p->uid, addr_str(&p->addr));
}

// Asks each server that has been logged in to; on_start_res acts on the first accepting reply and
// compares later ones with it.
void send_start(p2p_controller_t *self) {
  if (!self->active_peer) return;
  PStunStartReq req;
  memset(&req, 0, sizeof(req));
  p2p_pair_from_addr(&self->active_peer->addr, &req.peer_address);
  stun_client_t *c;
  list_for_each_entry(c, &self->stun_clients.head, node) {
    if (!c->is_login) continue;
    RTC_LOG(LM_P2P, RTC_LOG_INFO, "send PStunStartReq for %s\n",
            addr_str(&self->active_peer->addr));
    send_to(self, &c->addr, STUN_SERVER_TYPE, STUN_START_REQ_URI, &PStunStartReq_struct_type, &req);
  }
}

// Called on a candidate's answer while no peer is active, and by the timer every 1500 ms until a
// start response arrives. It can end in p2p_controller_stop, so active_peer may be null when it
// returns.
void try_p2p(p2p_controller_t *self, ice_peer_t *p, kosu_ts_t now) {
  if (self->is_token_expired) {
    RTC_LOG(LM_P2P, RTC_LOG_INFO, "token expired\n");
    p2p_controller_stop(self, "TokenExpired", &now);
    return;
  }
  if (self->ops->more_than_one_peer(self->ctx, p->uid)) {
    RTC_LOG(LM_P2P, RTC_LOG_INFO, "more than one peer, expect=%u\n", p->uid);
    p2p_controller_stop(self, "MoreThanOne", &now);
    return;
  }
  if (!self->active_peer) active_peer(self, p);
  // An active peer chosen earlier stays. Running this again then just repeats the start request,
  // which covers a lost request or reply.
  if (!self->is_start_response) send_start(self);
}

void send_sync(p2p_controller_t *self) {
  if (!self->active_peer) return;
  // Version 0 means the peer was told nothing yet. The first sync asks the owner for the current
  // subscription and goes out as version 1, so that it is above the 0 the peer starts from.
  if (self->self_sub_state.version == 0) {
    self->self_sub_state.version = 1;
    self->self_sub_state.subscription = self->ops->peer_sub_status(self->ctx, self->peer_uid);
  }
  PPeerSyncDataSet m{local_uid(self), self->self_sub_state.version,
                     self->self_sub_state.subscription};
  RTC_LOG(LM_P2P, RTC_LOG_INFO, "send PeerSyncDataSet: v=%u subscription=%u\n", m.version,
          m.stream_type);
  if (send_to(self, &self->active_peer->addr, ICE_PEER_TYPE, PEER_SYNC_DATA_SET_URI,
              &PPeerSyncDataSet_struct_type, &m) > 0)
    p2p_qos_incTxBytes(self->qos, P2P_DATA_TYPE_COMMAND, 40);
}

// Clears the link to the peer but frees no candidates; callers empty the list themselves or come
// here when it is empty.
void forget_peer(p2p_controller_t *self) {
  self->peer_uid = 0;
  self->active_peer = nullptr;
  self->is_connected = false;
  p2p_qos_reset(self->qos);
}

// Reads one message body into m. On failure it logs and releases what was read so far. On success
// m belongs to the caller, who must finalise it if it holds strings, as on_start_res does on its
// single way out.
template <typename T>
bool unmarshal(const kosu_type_info_t *type, T *m, kosu_psb_t *psb, const char *name) {
  kosu_init_typed_obj(type, m);
  if (kosu_unmarshal(type, m, psb) < 0) {
    RTC_LOG(LM_P2P, RTC_LOG_WARNING, "Unmarshalling%serr: %d\n", name, errno);
    kosu_fini_typed_obj(type, m);
    return false;
  }
  return true;
}

// ---- server handlers ----

void on_login_res(p2p_controller_t *self, const kosu_sk_addr_t *addr, kosu_psb_t *psb,
                  const kosu_ts_t *now_p) {
  PStunLoginRes m;
  if (!unmarshal(&PStunLoginRes_struct_type, &m, psb, "PStunLoginRes")) return;
  stun_client_t *c = find_client(self, addr);
  if (!c) {
    RTC_LOG(LM_P2P, RTC_LOG_WARNING, "No pending stun for %s\n", addr_str(addr));
    return;
  }
  RTC_LOG(LM_P2P, RTC_LOG_INFO, "[%u] StunLoginRes ip=%s code=%u\n", c->id, addr_str(addr), m.code);
  if (m.code != 0) {
    RTC_LOG(LM_P2P, RTC_LOG_WARNING, "[%u] login failed\n", c->id);
    report(self, {P2P_REPORT_LOGIN_FAILED, *now_p, 0, addr, nullptr, 0, nullptr, nullptr});
    return;
  }
  // Logins are repeated every 500 ms, so several replies may arrive. The later ones must not clear
  // the touches sent since or report the login again.
  if (c->is_login) return;
  c->is_login = true;
  c->last_rx_ts = *now_p;
  c->start_login_at = 0;
  // Touches left unanswered before this login would count against the new one.
  stun_client_clear_touch_reqs(c);
  // Makes the first touch due on the next timer call instead of up to a second later.
  self->next_stun_touch_at = *now_p;
  report(self, {P2P_REPORT_LOGIN_OK, *now_p, 0, addr, nullptr, 0, nullptr, nullptr});
}

void on_start_res(p2p_controller_t *self, const kosu_sk_addr_t *addr, kosu_psb_t *psb,
                  const kosu_ts_t *now_p) {
  PStunStartRes m;
  if (!unmarshal(&PStunStartRes_struct_type, &m, psb, "PStunStartRes")) return;
  char lb[64];
  // Looked up with an active peer present only: without one, the reply answers a request that has
  // been given up since.
  stun_client_t *c = self->active_peer ? find_client(self, addr) : nullptr;
  if (!self->active_peer) {
    RTC_LOG(LM_P2P, RTC_LOG_INFO, "invalid StunStartRes\n");
  } else if (!c) {
    RTC_LOG(LM_P2P, RTC_LOG_WARNING, "unknow stun %s\n", addr_str(addr));
  } else {
    RTC_LOG(LM_P2P, RTC_LOG_INFO, "[%u] StunStartRes threshold=%u label=%s\n", c->id, m.threshold,
            label_str(&m.label, lb, sizeof(lb)));
    uint32_t th = m.threshold;
    // 0 is a refusal and must stay 0, so the limits apply to other values only. With a floor of
    // 10, a threshold of 5 becomes 10 and 150 becomes 100; the cap comes last so that it holds for
    // the floor as well.
    if (th != 0) {
      const uint32_t floor = self->ops->loss_floor(self->ctx);
      if (th < floor) th = floor;
      if (th > 100) th = 100;
    }
    if (!self->is_start_response && th != 0) {
      self->is_start_response = true;
      c->last_rx_ts = *now_p;
      c->threshold = th;
      copy_label(&c->label, &m.label);
      self->threshold = static_cast<uint16_t>(th);
      copy_label(&self->label, &m.label);
      // Starts the silence period at the moment the path becomes ready.
      self->peer_heard_at = *now_p;
      // Passes the controller's own copy of the label, because the one in m is freed at the end of
      // this function.
      report(self, {P2P_REPORT_START, *now_p, 0, nullptr, nullptr, th, &self->label, nullptr});
    } else if (!self->is_start_response) {
      p2p_controller_stop(self, "ZeroThreshold", now_p);
      // Set after the stop, which would otherwise take this for a running path and report its end.
      // With the flag on, try_p2p sends no more start requests.
      self->is_start_response = true;
    } else if (th != self->threshold || !same_label(&m.label, &self->label)) {
      RTC_LOG(LM_P2P, RTC_LOG_WARNING,
              "[%u] Inconsistent start p2p response: threshold=%u label=%s\n", c->id, th, lb);
    }
  }
  kosu_fini_typed_obj(&PStunStartRes_struct_type, &m);
}

// Turns the addresses a server reported into candidates. Those already known are left as they are,
// with their averages and time stamps, unless the uid changed; then the whole list is dropped
// first.
void update_peers(p2p_controller_t *self, stun_client_t *c, const kosu_ts_t *now_p) {
  const bool uid_changed = c->peer_uid != self->peer_uid;
  if (uid_changed) {
    RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "ice peer uid changed %u=>%u\n", self->peer_uid, c->peer_uid);
    self->peer_uid = c->peer_uid;
    self->active_peer = nullptr;
    self->is_connected = false;
    // Has to run before the loop below: find_peer would otherwise match addresses of the former
    // user and leave them out.
    destroy_peers(self);
  }
  bool added = false;
  kosu_sk_addr_t lan, wan;
  memset(&lan, 0, sizeof(lan));
  memset(&wan, 0, sizeof(wan));
  ice_peer_info_t *i;
  list_for_each_entry(i, &c->ice_peer_list.head, node) {
    (i->isWan ? wan : lan) = i->addr;
    // Comes after the address was noted in wan, so the owner's report names the WAN address even
    // when it is not going to be touched.
    if (i->isWan && !self->touch_wan) continue;
    if (find_peer(self, &i->addr)) continue;
    if (add_peer(self, c->peer_uid, &i->addr, !i->isWan, *now_p)) added = true;
  }
  if (uid_changed || added) {
    report(self, {P2P_REPORT_PEER_TRY_TOUCH, *now_p, c->peer_uid, &lan, &wan, 0, nullptr, nullptr});
    char l[NETC_ADDR_INFO_R_LEN], w[NETC_ADDR_INFO_R_LEN];
    netc_get_addr_info_r(&lan, l);
    netc_get_addr_info_r(&wan, w);
    RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "update peer: uid=%u lan=%s wan=%s update=%d\n", c->peer_uid, l,
            w, added ? 1 : 0);
  }
  // Touches the candidates on the next timer call, without waiting for the 2 s round.
  self->next_peer_touch_at = *now_p;
}

void on_notify(p2p_controller_t *self, const kosu_sk_addr_t *addr, kosu_psb_t *psb,
               const kosu_ts_t *now_p) {
  PStunNotifyV2 m;
  if (!unmarshal(&PStunNotifyV2_struct_type, &m, psb, "PStunNotifyV2")) return;
  stun_client_t *c = find_client(self, addr);
  if (!c) {
    RTC_LOG(LM_P2P, RTC_LOG_WARNING, "invalid stunNotify from %s\n", addr_str(addr));
    return;
  }
  RTC_LOG(LM_P2P, RTC_LOG_INFO, "[%u] onNotify status=%u uid=%u seq=%llu\n", c->id, m.status, m.uid,
          (unsigned long long)m.seq);
  c->last_rx_ts = *now_p;
  // Waiting touches are sent again each round, so one seq can be answered more than once. With 5,
  // 6 and 8 waiting, a second answer to 7 passes silently, while 3 or 9 is logged.
  if (!stun_client_del_touch_req(c, m.seq) && c->touch_req_map.count) {
    const uint64_t lo =
        list_first_entry(&c->touch_req_map.head, stun_touch_req_node_t, node)->req.seq;
    const uint64_t hi =
        list_last_entry(&c->touch_req_map.head, stun_touch_req_node_t, node)->req.seq;
    if (m.seq < lo || m.seq > hi)
      RTC_LOG(LM_P2P, RTC_LOG_DEBUG, "not have seq=%llu min=%llu max=%llu\n",
              (unsigned long long)m.seq, (unsigned long long)lo, (unsigned long long)hi);
  }
  switch (m.status) {
    case 0:
      // Frees c, so nothing after the switch may use it. The server's record stays and is free to
      // be joined again.
      destroy_client(self, c);
      break;
    case 1:
      if (m.uid != 0 && m.uid != local_uid(self) && stun_client_update_peer(c, &m))
        update_peers(self, c, now_p);
      // tmp_cmd points at m, which ends with this function.
      c->tmp_cmd = nullptr;
      break;
    case 2:
      stun_client_clear_peer(c);
      // Ends the running path but keeps the login; the address list was emptied, so a later notify
      // with the same addresses counts as new.
      p2p_controller_stop(self, "StopByStun", now_p);
      break;
    default:
      stun_client_clear_peer(c);
      break;
  }
}

// Reads the message without acting on it: a body that cannot be read is logged, and the controller
// is left as it was.
void on_notify_v1(p2p_controller_t *, const kosu_sk_addr_t *, kosu_psb_t *psb, const kosu_ts_t *) {
  PStunNotify m;
  unmarshal(&PStunNotify_struct_type, &m, psb, "PStunNotify");
}

// ---- peer handlers ----

void on_touch_req(p2p_controller_t *self, const kosu_sk_addr_t *addr, kosu_psb_t *psb,
                  const kosu_ts_t *now_p) {
  PPeerTouchReq m;
  if (!unmarshal(&PPeerTouchReq_struct_type, &m, psb, "PPeerTouchReq")) return;
  ice_peer_t *p = find_peer(self, addr);
  if (!announced_uid(self, m.uid) || (self->peer_uid && m.uid != self->peer_uid)) {
    RTC_LOG_RATELIMITED(LM_P2P, RTC_LOG_WARNING, 1000, 3, "No peer for %u from %s\n", m.uid,
                        addr_str(addr));
    return;
  }
  // The peer can reach us from an address no server reported, for instance when a NAT picked
  // another port. It becomes a candidate because its uid was announced.
  if (!p) p = add_peer(self, m.uid, addr, false, *now_p);
  if (!p) return;
  p->active_ts = *now_p;
  // The peer reaches us but has not answered a touch of ours yet (ours may have come before
  // it knew us): touch back at once rather than at the next 2 s round.
  if (!p->connected) self->next_peer_touch_at = *now_p;
  if (p == self->active_peer) self->peer_heard_at = *now_p;
  // A ts of 0 is the peer's request to start the packet counts afresh. The flag is cleared after
  // the reset so that this side does not send the same request back.
  if (m.ts == 0) {
    p2p_qos_reset(self->qos);
    self->qos->should_reset = false;
    RTC_LOG(LM_P2P, RTC_LOG_DEBUG, "qos reset\n");
  }
  PPeerTouchRes r;
  memset(&r, 0, sizeof(r));
  r.cid = m.cid;
  r.uid = m.uid;
  // The peer's own time is returned unchanged, so it can work out the round trip with its clock
  // alone. A returned 0 confirms the reset it asked for.
  r.ts = m.ts;
  r.peer_ts = *now_p;
  r.peer_uid = local_uid(self);
  // Tells the peer which of its subscription versions was received last; on_touch_res over there
  // sends the sync again when this is behind.
  r.version = self->peer_sub_state.version;
  const p2p_qos_t *q = self->qos;
  // Puts the count the peer says it sent next to what was received and sent here, which lets the
  // peer measure loss both ways.
  r.audio_qos_stat = {m.to_peer_audio_packets, q->audioLink.clientTotalRxPackets,
                      q->audioLink.clientTotalTxPackets};
  r.video_qos_stat = {m.to_peer_video_packets, q->videoLink.clientTotalRxPackets,
                      q->videoLink.clientTotalTxPackets};
  r.total_qos_stat = {m.to_peer_total_packets, q->totalLink.clientTotalRxPackets,
                      q->totalLink.clientTotalTxPackets};
  if (send_to(self, addr, ICE_PEER_TYPE, PEER_TOUCH_RES_URI, &PPeerTouchRes_struct_type, &r) > 0)
    p2p_qos_incTxBytes(self->qos, P2P_DATA_TYPE_COMMAND, 100);
}

void on_touch_res(p2p_controller_t *self, const kosu_sk_addr_t *addr, kosu_psb_t *psb,
                  const kosu_ts_t *now_p) {
  PPeerTouchRes m;
  if (!unmarshal(&PPeerTouchRes_struct_type, &m, psb, "PPeerTouchRes")) return;
  const uint32_t local = local_uid(self);
  ice_peer_t *p = find_peer(self, addr);
  // Only a candidate this side touched can answer.
  if (m.uid != local || (self->peer_uid && m.peer_uid != self->peer_uid) || !p ||
      p->uid != m.peer_uid) {
    RTC_LOG_RATELIMITED(LM_P2P, RTC_LOG_WARNING, 1000, 3, "Invalid uid=%u peer_uid=%u from %s\n",
                        m.uid, m.peer_uid, addr_str(addr));
    return;
  }
  p->active_ts = *now_p;
  if (p == self->active_peer) self->peer_heard_at = *now_p;
  if (m.ts != 0) {
    // ts is this side's own time from the request. Asked at 10000 and answered at 10045 gives 45
    // ms; an answer in the same millisecond counts as 1, and 60000 ms or more is left out of the
    // average.
    uint32_t rtt = static_cast<uint32_t>(*now_p - m.ts);
    if (rtt == 0) rtt = 1;
    if (rtt < 60000) ice_peer_update_rtt(p, static_cast<int>(rtt));
  } else if (self->qos->should_reset) {
    self->qos->should_reset = false;
    RTC_LOG(LM_P2P, RTC_LOG_DEBUG, "qos unlock reset\n");
  }
  p2p_qos_incRxBytes(self->qos, P2P_DATA_TYPE_COMMAND, 100);
  self->is_connected = true;
  // Done once per candidate, on its first answer. The counts start afresh here, before this answer
  // is put into them further down.
  if (!p->connected) {
    p->connected = true;
    p2p_qos_reset(self->qos);
    report(self,
           {P2P_REPORT_PEER_CONNECTED, *now_p, p->uid, &p->addr, nullptr, 0, nullptr, nullptr});
  }
  // Without an active peer, the candidate whose answer comes in first is chosen, whatever its
  // round trip.
  if (!self->active_peer) try_p2p(self, p, *now_p);
  p2p_qos_on_PPeerTouchRes(self->qos, &m, p->rtt, *now_p);
  if (self->active_peer &&
      (self->self_sub_state.version == 0 || m.version < self->self_sub_state.version))
    send_sync(self);
}

void on_sync(p2p_controller_t *self, const kosu_sk_addr_t *addr, kosu_psb_t *psb,
             const kosu_ts_t *) {
  PPeerSyncDataSet m;
  if (!unmarshal(&PPeerSyncDataSet_struct_type, &m, psb, "PPeerSyncDataSet")) return;
  // Only the active candidate speaks for the peer's subscription.
  if (!self->active_peer || !netc_is_same_address(addr, &self->active_peer->addr)) return;
  if (self->peer_uid && m.uid != self->peer_uid) return;
  // The peer repeats a sync until a touch response shows its version, so copies are normal. One
  // that is not newer changes nothing but is still counted as received.
  if (m.version > self->peer_sub_state.version) {
    RTC_LOG(LM_P2P, RTC_LOG_INFO, "on PPeerSyncDataSet: uid=%u version=%u sub=%u\n", m.uid,
            m.version, m.stream_type);
    if (m.uid != self->peer_uid) {
      RTC_LOG(LM_P2P, RTC_LOG_WARNING, "invalid uid for syncDataSet\n");
      return;
    }
    self->peer_sub_state.version = m.version;
    self->peer_sub_state.subscription = m.stream_type;
  }
  p2p_qos_incRxBytes(self->qos, P2P_DATA_TYPE_COMMAND, 40);
}

// Indexed by uri - 1: the login response, uri 2, is at index 1 and the second form of the notify,
// uri 25, at index 24. The handled test in p2p_controller_on_packet must name exactly the filled
// entries, or a null handler would be called.
const p2p_controller_packet_handler_t stun_packet_handlers[STUN_URI_MAX] = {
    nullptr, on_login_res, nullptr, nullptr,   nullptr,      nullptr, nullptr,
    nullptr, nullptr,      nullptr, nullptr,   on_start_res, nullptr, nullptr,
    nullptr, nullptr,      nullptr, nullptr,   nullptr,      nullptr, nullptr,
    nullptr, on_notify_v1, nullptr, on_notify, nullptr};
// Indexed by uri - 1 as well. The caller lets uris 1 to 3 through, which keeps it off the two null
// entries.
const p2p_controller_packet_handler_t peer_packet_handlers[PEER_URI_MAX] = {
    on_touch_req, on_touch_res, on_sync, nullptr, nullptr};

// The edge-server uris one peer sends the other: media with its resends and feedback, stream
// messages with their NAKs and syncs, broadcasts and reliable data. Session, login,
// notification, ban and reset uris come only from the edge server.
bool peer_message_uri(uint16_t uri) {
  // A new message between peers needs its uri here, or on_relayed drops it at the receiving side.
  static const uint16_t kUris[] = {7,   9,   25,  26,  27,  129, 130, 144, 145, 63,
                                   67,  87,  89,  91,  100, 103, 105, 107, 108, 143,
                                   148, 149, 119, 120, 121, 122, 135, 31,  97};
  for (uint16_t u : kUris)
    if (u == uri) return true;
  return false;
}

// A candidate of the announced peer whose touches came through; the sender may see the path
// ready a moment before this side does, so readiness here is not required.
bool verified_peer(p2p_controller_t *self, const kosu_sk_addr_t *from) {
  ice_peer_t *p = find_peer(self, from);
  return p && p->active_ts != 0 && self->peer_uid != 0 && p->uid == self->peer_uid;
}

// Takes a message that would otherwise come through the edge server. psb still holds the envelope
// header, unlike in the other handlers, and goes to the owner that way.
void on_relayed(p2p_controller_t *self, const kosu_sk_addr_t *from, kosu_psb_t *psb, uint16_t uri,
                size_t len, const kosu_ts_t *now_p) {
  if (!verified_peer(self, from)) {
    RTC_LOG_RATELIMITED(LM_P2P, RTC_LOG_WARNING, 1000, 3, "drop uri %u from %s: no direct path\n",
                        uri, addr_str(from));
    return;
  }
  if (!peer_message_uri(uri)) {
    RTC_LOG_RATELIMITED(LM_P2P, RTC_LOG_WARNING, 1000, 3, "drop uri %u over the direct path\n",
                        uri);
    return;
  }
  // Cannot be null here: verified_peer has just found the same address.
  ice_peer_t *p = find_peer(self, from);
  p->active_ts = *now_p;
  if (p == self->active_peer) self->peer_heard_at = *now_p;
  const p2p_data_type_e k = dek_packet_type_to_p2p_type(uri);
  // A datagram of 1000 bytes is counted as 1028.
  const uint32_t n = static_cast<uint32_t>(len) + kIpUdpOverhead;
  p2p_qos_incRxBytes(self->qos, k, n);
  if (k == P2P_DATA_TYPE_AUDIO) self->trans_stats.mAudioReceivedBytes += n;
  if (k == P2P_DATA_TYPE_VIDEO) self->trans_stats.mVideoReceivedBytes += n;
  // Kept last, since the owner's work on the message may end the controller.
  self->ops->deliver(self->ctx, from, psb, *now_p);
}

// ---- timer steps ----

void check_peer_touch(p2p_controller_t *self, kosu_ts_t now) {
  // Leaves before the test at the end, so that a disconnect is reported once and not again every
  // round.
  if (self->peers.count == 0) return;
  bool active_gone = false;
  ice_peer_t *best = nullptr;
  ice_peer_t *p, *t;
  list_for_each_entry_safe(p, t, &self->peers.head, node) {
    // Both times must be old. start_ts gives a candidate that was not heard yet, with active_ts 0,
    // its full 4500 ms. Added at 0 and touched at 0, 2000 and 4000, a silent one is removed in the
    // round at 6000.
    if (p->start_ts + kPeerTimeoutMs < now && p->active_ts + kPeerTimeoutMs < now) {
      RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "peer-%s timeout\n", addr_str(&p->addr));
      if (p == self->active_peer) {
        RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "active_peer-%s timeout\n", addr_str(&p->addr));
        self->active_peer = nullptr;
        active_gone = true;
      }
      rtc_list_del(&self->peers, &p->node);
      ice_peer_destroy(p);
      continue;
    }
    PPeerTouchReq r;
    memset(&r, 0, sizeof(r));
    r.cid = local_cid(self);
    r.uid = local_uid(self);
    r.to_peer_audio_packets = self->qos->audioLink.clientTotalTxPackets;
    r.to_peer_video_packets = self->qos->videoLink.clientTotalTxPackets;
    r.to_peer_total_packets = self->qos->totalLink.clientTotalTxPackets;
    // Sends 0 in place of the time until the peer has returned that 0 in a response, which clears
    // should_reset; a lost request is thus made up for in the next round. No round trip is
    // measured meanwhile.
    r.ts = self->qos->should_reset ? 0 : now;
    RTC_LOG(LM_P2P, RTC_LOG_DEBUG, "send PPeerTouchReq ts=%u to %s\n", (unsigned)r.ts,
            addr_str(&p->addr));
    send_to(self, &p->addr, ICE_PEER_TYPE, PEER_TOUCH_REQ_URI, &PPeerTouchReq_struct_type, &r);
    if (!best || p->rtt < best->rtt) best = p;
  }
  if (active_gone && best) {
    active_peer(self, best);
    // active_peer has just set this to 0. Setting the present time gives the replacement a full
    // silence period and keeps the check on.
    self->peer_heard_at = now;
  }
  if (self->peers.count == 0) {
    RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "disconnect with peer %u\n", self->peer_uid);
    // Comes before forget_peer, which sets the uid named in the report to 0.
    report(self, {P2P_REPORT_PEER_DISCONNECTED, now, self->peer_uid, nullptr, nullptr, 0, nullptr,
                  "Timeout"});
    forget_peer(self);
  }
}

void check_qos(p2p_controller_t *self, kosu_ts_t now) {
  if (!self->is_start_response || self->threshold == 0 || !self->active_peer) return;
  if (self->ops->more_than_one_peer(self->ctx, 0)) {
    p2p_controller_stop(self, "MoreThanOne", &now);
    return;
  }
  if (!p2p_qos_should_check_loss(self->qos)) return;
  const p2p_peer_stat_base_t &t = self->qos->peer_stat.total;
  // The worse direction decides, and the limit itself is still allowed: with a threshold of 10,
  // losses of 4 and 12 stop the path, 4 and 10 do not.
  const uint32_t max_lost = t.txLost > t.rxLost ? t.txLost : t.rxLost;
  if (max_lost > self->threshold) {
    RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "exceed lost threshold, maxLost=%u threshold=%u\n", max_lost,
            self->threshold);
    p2p_controller_stop(self, "StopByExceedThreshold", &now);
  }
}

void set_timer(p2p_controller_t *self, bool on) {
  if (self->io_ops) self->io_ops->run_timer(self->io, on);
}

}  // namespace

extern "C" {

void p2p_controller_set_send_hook(p2p_send_hook_t fn) { g_send_hook = fn; }
p2p_send_hook_t p2p_controller_get_send_hook(void) { return g_send_hook; }

p2p_controller_t *p2p_controller_create(const p2p_controller_config_t *config) {
  if (!config || !config->ops) return nullptr;
  // The zeroed record makes each deadline due on the first timer call and leaves both subscription
  // versions at 0, meaning nothing exchanged yet.
  p2p_controller_t *self =
      static_cast<p2p_controller_t *>(kosu_calloc(1, sizeof(p2p_controller_t)));
  if (!self) return nullptr;
  self->ops = config->ops;
  self->ctx = config->ctx;
  rtc_list_init(&self->stun_servers);
  rtc_list_init(&self->stun_clients);
  rtc_list_init(&self->peers);
  kosu_dynamic_array_init(&self->label);
  self->rx_psb = kosu_alloc_user_psb(nullptr, 0);
  self->qos = p2p_qos_create(self);
  if (!self->rx_psb || !self->qos) {
    RTC_LOG(LM_P2P, RTC_LOG_ERROR, "qos or receive record create failed\n");
    // The lists and the label are set up above, before anything can fail, so the ordinary destroy
    // also works on this half-made controller.
    p2p_controller_destroy(self);
    return nullptr;
  }
  // Only a controller that exists closes the owner's socket and timer.
  self->io_ops = config->io_ops;
  self->io = config->io;
  return self;
}

void p2p_controller_destroy(p2p_controller_t *self) {
  if (!self) return;
  destroy_servers(self);
  // Sends the quits to the servers still logged in to, so it must run before the socket is closed
  // below.
  destroy_clients(self);
  destroy_peers(self);
  free_label(&self->label);
  if (self->io_ops) self->io_ops->close(self->io);
  p2p_qos_destroy(self->qos);
  if (self->rx_psb) kosu_free_psb_list(self->rx_psb);
  kosu_free(self);
}

void p2p_controller_get_stun_addr(p2p_controller_t *self, const kosu_ts_t *now_p) {
  if (!self || !now_p || self->stun_servers.count) return;
  self->ops->request_servers(self->ctx, *now_p);
}

// Returns 0 for a server already known and -1 for one that cannot be used. While a client exists,
// further servers are kept in reserve, and the timer joins them once no client is left.
int p2p_controller_add_stun_addr(p2p_controller_t *self, const kosu_sk_addr_t *addr,
                                 const wev_string_t *ticket, kosu_ts_t now) {
  if (!self || !addr) return -1;
  // Only IPv4 endpoints can be carried in the signalling.
  if (addr->sa.sa_family != AF_INET || addr->in.sin_port == 0) return -1;
  if (find_server(self, addr)) return 0;
  stun_server_t *s = stun_server_create(addr, ticket);
  if (!s) return -1;
  list_add(&s->node, &self->stun_servers.head);
  self->stun_servers.count++;
  if (self->stun_clients.count == 0) join_stun(self, s, now);
  return 0;
}

void p2p_controller_start(p2p_controller_t *self, const char *reason) {
  if (!self) return;
  RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "p2p start, reason=%s\n", reason);
  set_timer(self, true);
}

// Ends the direct path but not the search: candidates, logins and timer go on, and the next valid
// answer from a candidate leads to a new start request. now_p may be null, which gives the report
// a time of 0.
void p2p_controller_stop(p2p_controller_t *self, const char *reason, const kosu_ts_t *now_p) {
  if (!self) return;
  self->active_peer = nullptr;
  self->is_connected = false;
  p2p_qos_reset(self->qos);
  // The owner hears of a stop only if a start had been answered. The flag is cleared before the
  // report, so a second stop from inside the callback is not reported again.
  if (self->is_start_response) {
    RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "p2p stop reason=%s\n", reason);
    self->is_start_response = false;
    if (self->threshold) self->n_stops++;
    report(self, {P2P_REPORT_STOP, now_p ? *now_p : 0, 0, nullptr, nullptr, 0, nullptr, reason});
  }
}

void p2p_controller_stop_all(p2p_controller_t *self, const char *reason, const kosu_ts_t *now_p) {
  if (!self) return;
  RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "p2p stop-all reason=%s\n", reason);
  // Comes first, so the owner learns of the stop while clients and candidates still exist.
  p2p_controller_stop(self, reason, now_p);
  set_timer(self, false);
  destroy_clients(self);
  // With no servers left, the timer asks the owner for new ones once it runs again.
  destroy_servers(self);
  destroy_peers(self);
  forget_peer(self);
}

void p2p_controller_restart(p2p_controller_t *self, const char *reason, const kosu_ts_t *now_p) {
  if (!self) return;
  RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "p2p restart reason=%s\n", reason);
  // Done ahead of stop_all, so the quits sent there go out after the rebind.
  if (self->io_ops) self->io_ops->rebind(self->io);
  p2p_controller_stop_all(self, reason, now_p);
  // Makes the server request and the login due on the first timer call, ignoring deadlines left
  // from before.
  self->next_stun_get_at = self->next_stun_login_at = 0;
  set_timer(self, true);
}

void p2p_controller_on_network_changed(p2p_controller_t *self, network_event_e event,
                                       kosu_ts_t now) {
  if (!self) return;
  if (event == NETWORK_EVENT_UP)
    p2p_controller_restart(self, "NetUp", &now);
  else if (event == NETWORK_EVENT_CHANGE)
    p2p_controller_restart(self, "NetChg", &now);
  else if (event == NETWORK_EVENT_DOWN)
    p2p_controller_stop_all(self, "NetDown", &now);
}

void p2p_controller_on_token_expired(p2p_controller_t *self, bool is_expired, kosu_ts_t now) {
  // Acts on a change only: a repeated expiry does not tear things down twice, and a repeated valid
  // token does not start again.
  if (!self || self->is_token_expired == is_expired) return;
  RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "p2p on token expired %d\n", is_expired ? 1 : 0);
  self->is_token_expired = is_expired;
  if (is_expired)
    p2p_controller_stop_all(self, "StopByTokenExpired", &now);
  else
    p2p_controller_start(self, "StartByTokenValid");
}

// Drops the path without a stop report, and the candidates with it. Servers and logins stay, ready
// for the next user.
void p2p_controller_on_peer_offline(p2p_controller_t *self, uint32_t peer_uid, int reason) {
  if (!self || reason == 2 || peer_uid != self->peer_uid) return;
  forget_peer(self);
  self->is_start_response = false;
  destroy_peers(self);
  stun_client_t *c;
  // The addresses have to go as well: stun_client_update_peer returns true for new ones only, so
  // the same user coming back from the same address would otherwise be passed over.
  list_for_each_entry(c, &self->stun_clients.head, node) stun_client_clear_peer(c);
}

void p2p_controller_on_sub_changed(p2p_controller_t *self, uint32_t peer_uid,
                                   uint32_t subscription) {
  if (!self || peer_uid == 0 || peer_uid != self->peer_uid) return;
  // The version is tested too, because at 0 the peer was told nothing yet and even an unchanged
  // value has to go out.
  if (self->self_sub_state.version && self->self_sub_state.subscription == subscription) return;
  self->self_sub_state.subscription = subscription;
  // Raised even if send_sync cannot send now. The peer's next touch response then shows a lower
  // version, and on_touch_res sends the sync again.
  self->self_sub_state.version++;
  send_sync(self);
}

bool p2p_controller_is_ready(const p2p_controller_t *self) {
  return self && self->active_peer && self->is_start_response && self->threshold != 0;
}

// Returns -1 when the path is not ready, 0 when the peer does not want this kind of data, and the
// result of the send otherwise, so callers must keep 0 and -1 apart.
int p2p_controller_send_typed_data(p2p_controller_t *self, uint16_t server_type, uint16_t uri,
                                   const kosu_type_info_t *type, const void *req, int stream_type) {
  (void)stream_type;
  if (!p2p_controller_is_ready(self)) return -1;
  const p2p_data_type_e k = dek_packet_type_to_p2p_type(uri);
  const uint32_t sub = self->peer_sub_state.subscription;
  // Bit 0 of the subscription stands for audio, bits 1 and 2 for video. With 1, audio is sent and
  // video returns 0; with 4 it is the other way round. Other kinds pass regardless.
  if (k == P2P_DATA_TYPE_VIDEO && !(sub & 6u)) return 0;
  if (k == P2P_DATA_TYPE_AUDIO && !(sub & 1u)) return 0;
  const ssize_t r = send_to(self, &self->active_peer->addr, server_type, uri, type, req);
  if (r > 0) {
    const uint32_t n = static_cast<uint32_t>(r) + kIpUdpOverhead;
    p2p_qos_incTxBytes(self->qos, k, n);
    if (k == P2P_DATA_TYPE_AUDIO) self->trans_stats.mAudioSentBytes += n;
    if (k == P2P_DATA_TYPE_VIDEO) self->trans_stats.mVideoSentBytes += n;
  }
  return static_cast<int>(r);
}

void p2p_controller_on_packet(p2p_controller_t *self, const kosu_sk_addr_t *from, const void *data,
                              size_t len, const kosu_ts_t *now_p) {
  if (!self || !from || !data || !now_p) return;
  if (len < WEV_HEADER_SIZE) {
    RTC_LOG(LM_P2P, RTC_LOG_WARNING, "data_len %zu should not be less than a header length\n", len);
    return;
  }
  wev_header_t hdr;
  uint16_t pkt_len = 0;
  // pkt_len is filled even when the check fails on a length that differs, so the log can show both
  // numbers.
  if (netc_check_envelope(data, len, &hdr, &pkt_len) != NETC_ENVELOPE_OK) {
    RTC_LOG(LM_P2P, RTC_LOG_WARNING, "data_len %zu should be the same as pkt_len %u\n", len,
            pkt_len);
    return;
  }
  uint8_t *bytes = static_cast<uint8_t *>(const_cast<void *>(data));
  // One record for every datagram: a handler may end the controller, so it is not touched
  // after the handler (the next datagram attaches its own bytes).
  kosu_psb_t *psb = self->rx_psb;
  if (!psb || kosu_psb_attach_buf(psb, bytes, len) < 0 || !kosu_psb_put(psb, len)) return;
  if (hdr.server_type == WEV_SERVER_TYPE_DEK) {
    on_relayed(self, from, psb, hdr.uri, len, now_p);
  } else if (hdr.server_type == ICE_PEER_TYPE) {
    // The handlers expect the body alone; on_relayed above gets the whole envelope.
    kosu_psb_pull(psb, WEV_HEADER_SIZE);
    if (hdr.uri >= PEER_TOUCH_REQ_URI && hdr.uri <= PEER_SYNC_DATA_SET_URI)
      peer_packet_handlers[hdr.uri - 1](self, from, psb, now_p);
    else if (hdr.uri == PEER_SDP_REQ_URI || hdr.uri == PEER_SDP_RES_URI)
      RTC_LOG(LM_P2P, RTC_LOG_INFO, "peer not support handle uri %u\n", hdr.uri);
    else
      RTC_LOG(LM_P2P, RTC_LOG_WARNING, "peer server uri wrong, type/uri %u/%u\n", hdr.server_type,
              hdr.uri);
  } else if (hdr.server_type == STUN_SERVER_TYPE) {
    kosu_psb_pull(psb, WEV_HEADER_SIZE);
    // Lists the uris that have an entry in stun_packet_handlers; a handler added there needs its
    // uri here too.
    const bool handled = hdr.uri == STUN_LOGIN_RES_URI || hdr.uri == STUN_START_RES_URI ||
                         hdr.uri == STUN_NOTIFY_URI || hdr.uri == STUN_NOTIFY_URI_V2;
    // Only the servers joined may signal; anyone else reaching the port is ignored.
    if (handled && find_client(self, from))
      stun_packet_handlers[hdr.uri - 1](self, from, psb, now_p);
    else if (handled)
      RTC_LOG(LM_P2P, RTC_LOG_WARNING, "No pending stun for %s\n", addr_str(from));
    else if (hdr.uri >= 1 && hdr.uri <= STUN_URI_MAX)
      RTC_LOG(LM_P2P, RTC_LOG_INFO, "stun not support handle uri %u\n", hdr.uri);
    else
      RTC_LOG(LM_P2P, RTC_LOG_WARNING, "stun server uri wrong, type/uri %u/%u\n", hdr.server_type,
              hdr.uri);
  } else {
    RTC_LOG(LM_P2P, RTC_LOG_WARNING, "unknow server type wrong, type/uri %u/%u\n", hdr.server_type,
            hdr.uri);
  }
}

// Runs the steps that are due, each by its own deadline, so how often it is called sets the
// precision but not the rate. A deadline is moved on before its step runs, which lets the step
// bring it forward again.
void p2p_controller_on_timer(p2p_controller_t *self, const kosu_ts_t *now_p) {
  if (!self || !now_p) return;
  const kosu_ts_t now = *now_p;
  if (now >= self->next_stun_get_at) {
    self->next_stun_get_at = now + kStunGetMs;
    if (self->stun_servers.count == 0) {
      // No server is known, so the owner is asked every 500 ms until p2p_controller_add_stun_addr
      // supplies one.
      p2p_controller_get_stun_addr(self, now_p);
    } else if (self->stun_clients.count == 0) {
      stun_server_t *s;
      list_for_each_entry(s, &self->stun_servers.head, node) {
        if (s->inuse) continue;
        join_stun(self, s, now);
        // One client is enough. The count stays 0 if the join failed, and then the next free
        // server is tried.
        if (self->stun_clients.count) break;
      }
    }
  }
  if (now >= self->next_stun_login_at && local_uid(self)) {
    self->next_stun_login_at = now + kLoginMs;
    stun_client_t *c, *t;
    list_for_each_entry_safe(c, t, &self->stun_clients.head, node) {
      if (c->is_login) continue;
      // After 10 s without a login the server itself is dropped, so it is not joined again and the
      // next one gets its turn. Up to then the login is repeated every 500 ms.
      if (c->start_login_at && now - c->start_login_at > kLoginTimeoutMs) {
        RTC_LOG(LM_P2P, RTC_LOG_WARNING, "stun login timeout for %s\n", addr_str(&c->addr));
        stun_server_t *s = find_server(self, &c->addr);
        if (s) {
          rtc_list_del(&self->stun_servers, &s->node);
          stun_server_destroy(s);
        }
        destroy_client(self, c);
        self->next_stun_login_at = now;
      } else {
        send_login(self, c);
      }
    }
  }
  if (now >= self->next_stun_touch_at) {
    self->next_stun_touch_at = now + kStunTouchMs;
    stun_client_t *c;
    list_for_each_entry(c, &self->stun_clients.head, node) {
      if (!c->is_login) continue;
      // Any notify that carries a seq renews last_rx_ts, even if it answers no waiting touch; the
      // count test below covers touches that stay unanswered all the same.
      const bool lost = now - c->last_rx_ts > kStunLostMs;
      if (lost || c->touch_req_map.count > kMaxUnanswered) {
        if (lost)
          RTC_LOG(LM_P2P, RTC_LOG_WARNING, "lost stun connection, diff %d ms\n",
                  static_cast<int>(now - c->last_rx_ts));
        else
          RTC_LOG(LM_P2P, RTC_LOG_WARNING, "20 ping did not acked, lost connection\n");
        PStunQuitReq q;
        memset(&q, 0, sizeof(q));
        send_to(self, &c->addr, STUN_SERVER_TYPE, STUN_QUIT_REQ_URI, &PStunQuitReq_struct_type, &q);
        // The client is kept and logs in again on the next timer call. Its waiting touches are
        // cleared when that login succeeds.
        c->is_login = false;
        self->next_stun_login_at = now;
        continue;
      }
      // Without a running direct path the touch reports 0 for both rates.
      uint16_t tx = 0, rx = 0;
      if (self->is_start_response && self->active_peer) {
        const p2p_peer_stat_t &s = self->qos->peer_stat;
        tx = static_cast<uint16_t>(s.audio.txKBitRate + s.video.txKBitRate);
        rx = static_cast<uint16_t>(s.audio.rxKBitRate + s.video.rxKBitRate);
      }
      PStunTouchV2 *nr = stun_client_add_touch_req(c, tx, rx);
      if (nr)
        RTC_LOG(LM_P2P, RTC_LOG_DEBUG, "[%u] StunTouch seq=%llu tx=%u rx=%u\n", c->id,
                (unsigned long long)nr->seq, tx, rx);
      stun_touch_req_node_t *n;
      // Sends the waiting touches along with the new one: with 5 and 6 unanswered, the round that
      // adds 7 sends three messages. If no new touch could be made, the older ones still go out.
      list_for_each_entry(n, &c->touch_req_map.head, node) {
        send_to(self, &c->addr, STUN_SERVER_TYPE, STUN_TOUCH_URI_V2, &PStunTouchV2_struct_type,
                &n->req);
      }
    }
  }
  // The active peer fell silent: back to the edge server before a receiver gives up on
  // a reliable stream, rather than waiting for the candidate's own time-out.
  if (p2p_controller_is_ready(self) && self->peer_heard_at &&
      now - self->peer_heard_at > P2P_PEER_SILENCE_MS) {
    RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "peer silent for %d ms\n",
            static_cast<int>(now - self->peer_heard_at));
    // Runs before the touch round below, so candidates are still touched in the same call and the
    // path can come back when one answers.
    p2p_controller_stop(self, "PeerSilent", now_p);
  }
  if (now >= self->next_peer_touch_at) {
    self->next_peer_touch_at = now + kPeerTouchMs;
    check_peer_touch(self, now);
  }
  if (now >= self->next_check_start_response_at) {
    self->next_check_start_response_at = now + kStartCheckMs;
    // Repeats the start request while the servers have not answered, after checking the token and
    // the number of peers again.
    if (self->active_peer && !self->is_start_response) try_p2p(self, self->active_peer, now);
  }
  if (now >= self->next_check_qos_at) {
    self->next_check_qos_at = now + kQosCheckMs;
    check_qos(self, now);
  }
  if (now >= self->next_show_at) {
    self->next_show_at = now + kShowMs;
    RTC_LOG(LM_P2P, RTC_LOG_DEBUG, "p2p show: ready=%d active=%s peer.count=%u\n",
            p2p_controller_is_ready(self) ? 1 : 0,
            self->active_peer ? addr_str(&self->active_peer->addr) : "null", self->peers.count);
  }
}

}  // extern "C"
