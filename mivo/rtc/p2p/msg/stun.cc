// stun.cc: the records of the rendezvous servers and of the clients joined to them.
#include "stun.h"

#include <string.h>

#include "kosu_mm.h"
#include "netc.h"
#include "rtc_log.h"

namespace {

// Keeps the records of rendezvous servers and of the clients joined to them. A client owns its
// ticket and label strings, a list of touches waiting for an answer and a short list of addresses
// reported for the other user. Touches are added with a growing seq and removed by the seq of the
// answering notify; a notify's addresses go through stun_client_update_peer, which tells the
// controller whether there is something new to try.
void copy_string(wev_string_t *dst, const wev_string_t *src) {
  kosu_dynamic_array_init(dst);
  if (src && src->count && src->values) kosu_dynamic_bytes_copy_data(dst, src->values, src->count);
}

// The string is set up again as empty after the release, so it can be filled or freed once more.
void free_string(wev_string_t *s) {
  kosu_fini_typed_obj(&kosu_dynamic_string_type, s);
  kosu_dynamic_array_init(s);
}

bool has_addr(stun_client_t *c, const kosu_sk_addr_t *a) {
  ice_peer_info_t *i;
  list_for_each_entry(i, &c->ice_peer_list.head, node) {
    if (netc_is_same_address(&i->addr, a)) return true;
  }
  return false;
}

bool add_addr(stun_client_t *c, const kosu_sk_addr_t *a, bool wan) {
  if (a->sa.sa_family != AF_INET || a->in.sin_port == 0 || has_addr(c, a)) return false;
  if (c->ice_peer_list.count >= STUN_CLIENT_MAX_PEER_INFOS) return false;
  ice_peer_info_t *i = static_cast<ice_peer_info_t *>(kosu_calloc(1, sizeof(ice_peer_info_t)));
  if (!i) return false;
  i->addr = *a;
  i->isWan = wan;
  rtc_list_add_tail(&c->ice_peer_list, &i->node);
  return true;
}

}  // namespace

extern "C" {

stun_server_t *stun_server_create(const kosu_sk_addr_t *addr, const wev_string_t *ticket) {
  stun_server_t *s = static_cast<stun_server_t *>(kosu_calloc(1, sizeof(stun_server_t)));
  if (!s) return nullptr;
  INIT_LIST_HEAD(&s->node);
  s->addr = *addr;
  copy_string(&s->ticket, ticket);
  return s;
}

void stun_server_destroy(stun_server_t *self) {
  if (!self) return;
  free_string(&self->ticket);
  kosu_free(self);
}

stun_client_t *stun_client_create(const stun_client_config_t *config) {
  if (!config || !config->addr) return nullptr;
  stun_client_t *c = static_cast<stun_client_t *>(kosu_calloc(1, sizeof(stun_client_t)));
  if (!c) return nullptr;
  INIT_LIST_HEAD(&c->node);
  c->controller = config->controller;
  c->id = config->id;
  c->addr = *config->addr;
  copy_string(&c->ticket, config->ticket);
  kosu_dynamic_array_init(&c->label);
  rtc_list_init(&c->touch_req_map);
  rtc_list_init(&c->ice_peer_list);
  return c;
}

void stun_client_destroy(stun_client_t *self) {
  if (!self) return;
  stun_client_clear_touch_reqs(self);
  stun_client_clear_peer(self);
  free_string(&self->ticket);
  free_string(&self->label);
  kosu_free(self);
}

PStunTouchV2 *stun_client_add_touch_req(stun_client_t *self, uint16_t tx, uint16_t rx) {
  // With 32 touches waiting, the oldest is freed before the new one is made, so a pointer returned
  // for an earlier touch may be gone after this call.
  while (self->touch_req_map.count >= STUN_CLIENT_MAX_TOUCH_REQS) {
    stun_touch_req_node_t *old =
        list_first_entry(&self->touch_req_map.head, stun_touch_req_node_t, node);
    rtc_list_del(&self->touch_req_map, &old->node);
    kosu_free(old);
  }
  stun_touch_req_node_t *n =
      static_cast<stun_touch_req_node_t *>(kosu_calloc(1, sizeof(stun_touch_req_node_t)));
  if (!n) return nullptr;
  n->req.send_bitrate = tx;
  n->req.receive_bitrate = rx;
  // Raised before use, so the first touch has seq 1. Clearing the list does not turn the counter
  // back, which keeps an answer to an earlier touch from matching a new one.
  n->req.seq = ++self->seq_inc;
  rtc_list_add_tail(&self->touch_req_map, &n->node);
  return &n->req;
}

bool stun_client_del_touch_req(stun_client_t *self, uint64_t seq) {
  stun_touch_req_node_t *n, *t;
  list_for_each_entry_safe(n, t, &self->touch_req_map.head, node) {
    if (n->req.seq == seq) {
      rtc_list_del(&self->touch_req_map, &n->node);
      kosu_free(n);
      return true;
    }
  }
  return false;
}

void stun_client_clear_touch_reqs(stun_client_t *self) {
  stun_touch_req_node_t *n, *t;
  list_for_each_entry_safe(n, t, &self->touch_req_map.head, node) {
    rtc_list_del(&self->touch_req_map, &n->node);
    kosu_free(n);
  }
}

void stun_client_clear_peer(stun_client_t *self) {
  ice_peer_info_t *i, *t;
  list_for_each_entry_safe(i, t, &self->ice_peer_list.head, node) {
    rtc_list_del(&self->ice_peer_list, &i->node);
    kosu_free(i);
  }
}

// The first uid is taken as it is; a different one later empties the list, since the addresses in
// it belong to the former user.
bool stun_client_update_peer(stun_client_t *self, PStunNotifyV2 *notify) {
  if (self->peer_uid == 0) {
    self->peer_uid = notify->uid;
  } else if (self->peer_uid != notify->uid) {
    RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "uid changed %u => %u\n", self->peer_uid, notify->uid);
    stun_client_clear_peer(self);
    self->peer_uid = notify->uid;
  }
  kosu_sk_addr_t lan, wan;
  p2p_addr_from_pair(&notify->peer_lan_address, &lan);
  p2p_addr_from_pair(&notify->peer_wan_address, &wan);
  const bool a = add_addr(self, &lan, false);
  // Both addresses are added before the test, so a new LAN address does not keep the WAN address
  // from being taken.
  const bool b = add_addr(self, &wan, true);
  if (!a && !b) return false;
  // Points at the caller's message and must be cleared before that message goes out of scope, as
  // on_notify in p2p.cc does.
  self->tmp_cmd = notify;
  char l[NETC_ADDR_INFO_R_LEN], w[NETC_ADDR_INFO_R_LEN];
  netc_get_addr_info_r(&lan, l);
  netc_get_addr_info_r(&wan, w);
  RTC_LOG(LM_P2P, RTC_LOG_NOTICE, "update peer: uid=%u lan=%s wan=%s\n", notify->uid, l, w);
  return true;
}

}  // extern "C"
