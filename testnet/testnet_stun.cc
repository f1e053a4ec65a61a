// testnet_stun.cc: the rendezvous server engine of the local test network.
#include "testnet_stun.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "netc.h"
#include "p2p_prot.h"

namespace {

// A client is identified by the address and port its datagrams come from. cid groups the members
// that can be paired, and uid tells them apart within a group.
struct Member {
  sockaddr_in from;
  uint32_t cid = 0;
  uint32_t uid = 0;
  i32_i16_pair_t lan{};
};

bool same(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Both values stay in network byte order, just as they stand in the socket address.
i32_i16_pair_t pair_of(const sockaddr_in &a) { return {a.sin_addr.s_addr, a.sin_port}; }

}  // namespace

struct stun_emu {
  std::vector<Member> members;
  bool mute = false;
  uint32_t threshold = 30;
  stun_emu_alias_fn alias = nullptr;
  void *alias_ctx = nullptr;

  Member *find(const sockaddr_in &a) {
    for (auto &m : members)
      if (same(m.from, a)) return &m;
    return nullptr;
  }
  // Returns the first member, in login order, with the same cid and a different uid. Two entries
  // with equal uids are therefore never paired.
  Member *other(const Member &me) {
    for (auto &m : members)
      if (m.cid == me.cid && m.uid != me.uid) return &m;
    return nullptr;
  }

  // Nothing is transmitted here: the encoded datagram is copied out of the stack buffer and
  // appended to outs. If encoding yields no bytes, nothing is queued.
  void send(const sockaddr_in &to, uint16_t uri, const kosu_type_info_t *type, const void *msg,
            std::vector<stun_emu_out> *outs) {
    uint8_t buf[512];
    kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
    if (!psb) return;
    const ssize_t n = netc_marshal_typed_data(psb, STUN_SERVER_TYPE, uri, type, msg);
    if (n > 0) outs->push_back({to, std::vector<uint8_t>(buf, buf + n)});
    kosu_free_psb_list(psb);
  }

  // Tells one member about its peer. Status 1 comes with the peer's uid and addresses; status 3
  // means no peer yet, and those fields stay zero from the memset.
  void notify(const Member &to, uint64_t seq, std::vector<stun_emu_out> *outs) {
    PStunNotifyV2 n;
    memset(&n, 0, sizeof(n));
    n.seq = seq;
    const Member *p = other(to);
    n.status = p ? 1 : 3;
    if (p) {
      n.uid = p->uid;
      n.peer_lan_address = p->lan;
      n.peer_wan_address = pair_of(p->from);
    }
    send(to.from, STUN_NOTIFY_URI_V2, &PStunNotifyV2_struct_type, &n, outs);
  }

  template <typename T>
  bool decode(const kosu_type_info_t *type, T *m, const uint8_t *body, size_t len) {
    kosu_psb_t *psb = kosu_alloc_user_psb(const_cast<uint8_t *>(body), len);
    if (!psb) return false;
    // The body is already in the buffer, so its full length has to be marked as filled before
    // unmarshalling can read it.
    kosu_psb_put(psb, len);
    kosu_init_typed_obj(type, m);
    const bool ok = kosu_unmarshal(type, m, psb) >= 0;
    kosu_free_psb_list(psb);
    return ok;
  }
};

stun_emu_t *stun_emu_create(void) { return new stun_emu(); }
void stun_emu_destroy(stun_emu_t *e) { delete e; }
size_t stun_emu_member_count(const stun_emu_t *e) { return e ? e->members.size() : 0; }

uint32_t stun_emu_uid_of(const stun_emu_t *e, const sockaddr_in &addr) {
  if (!e) return 0;
  for (const auto &m : e->members)
    if (same(m.from, addr)) return m.uid;
  return 0;
}

void stun_emu_set_alias(stun_emu_t *e, stun_emu_alias_fn fn, void *ctx) {
  if (!e) return;
  e->alias = fn;
  e->alias_ctx = ctx;
}

void stun_emu_input(stun_emu_t *e, const sockaddr_in &from, const uint8_t *data, size_t len,
                    std::vector<stun_emu_out> *outs) {
  wev_header_t hdr;
  if (!e || e->mute || netc_check_envelope(data, len, &hdr, nullptr) != NETC_ENVELOPE_OK ||
      hdr.server_type != STUN_SERVER_TYPE)
    return;
  const uint8_t *body = data + WEV_HEADER_SIZE;
  const size_t blen = len - WEV_HEADER_SIZE;
  if (hdr.uri == STUN_LOGIN_REQ_URI) {
    PStunLoginReq req;
    if (!e->decode(&PStunLoginReq_struct_type, &req, body, blen)) return;
    kosu_fini_typed_obj(&PStunLoginReq_struct_type, &req);
    Member *m = e->find(from);
    // A repeated login from the same address updates its entry instead of adding a second one. The
    // pointer is taken after push_back, which may move the vector's elements.
    if (!m) {
      e->members.push_back(Member{});
      m = &e->members.back();
      m->from = from;
    }
    m->cid = req.cid;
    m->uid = req.uid;
    // Without a LAN address the member is known by the address it came from.
    m->lan = req.lan_address.i32 && req.lan_address.i16 ? req.lan_address : pair_of(from);
    sockaddr_in alias;
    // An alias from the callback overrides both the LAN address in the request and the source
    // address.
    if (e->alias && e->alias(e->alias_ctx, from, &alias)) m->lan = pair_of(alias);
    PStunLoginRes res{req.uid != 0 ? 0u : 1u};
    e->send(from, STUN_LOGIN_RES_URI, &PStunLoginRes_struct_type, &res, outs);
    // The member already waiting learns of the newcomer at once, with seq 0 as no touch prompted
    // it. If uid 1 and then uid 2 log in with cid 7, uid 1 is notified here, while uid 2 hears of
    // uid 1 when it sends a touch.
    if (Member *p = e->other(*m)) e->notify(*p, 0, outs);
    return;
  }
  Member *m = e->find(from);
  // Apart from login, requests from an address that has not logged in are dropped without a reply.
  if (!m) return;
  if (hdr.uri == STUN_TOUCH_URI_V2) {
    PStunTouchV2 t;
    // The notify echoes the touch's seq, so the sender can match the two.
    if (e->decode(&PStunTouchV2_struct_type, &t, body, blen)) e->notify(*m, t.seq, outs);
  } else if (hdr.uri == STUN_START_REQ_URI) {
    PStunStartRes res;
    kosu_init_typed_obj(&PStunStartRes_struct_type, &res);
    res.threshold = e->threshold;
    char label[32];
    // The label depends on the cid alone, so both peers of cid 7 get "tn-7".
    snprintf(label, sizeof(label), "tn-%u", m->cid);
    kosu_dynamic_array_init_with(&res.label, label, static_cast<uint16_t>(strlen(label)));
    e->send(from, STUN_START_RES_URI, &PStunStartRes_struct_type, &res, outs);
  } else if (hdr.uri == STUN_QUIT_REQ_URI) {
    for (size_t i = 0; i < e->members.size(); i++) {
      if (same(e->members[i].from, from)) {
        e->members.erase(e->members.begin() + static_cast<long>(i));
        break;
      }
    }
  }
}

// Returns 0 for a command without the "stun-" prefix, leaving reply untouched, and 1 otherwise,
// even when the reply is an error.
int stun_emu_control(stun_emu_t *e, const char *cmd, char *reply, size_t cap) {
  if (!e || !cmd || strncmp(cmd, "stun-", 5) != 0) return 0;
  unsigned v = 0;
  if (sscanf(cmd, "stun-mute %u", &v) == 1) {
    // Muting affects only stun_emu_input, so "stun-mute 0" still gets through, and the members are
    // kept meanwhile.
    e->mute = v != 0;
    snprintf(reply, cap, "ok");
  } else if (sscanf(cmd, "stun-threshold %u", &v) == 1) {
    e->threshold = v;
    snprintf(reply, cap, "ok");
  } else if (strncmp(cmd, "stun-members", 12) == 0) {
    std::string s;
    for (const auto &m : e->members) s += std::to_string(m.uid) + " ";
    snprintf(reply, cap, "members %s", s.c_str());
  } else {
    snprintf(reply, cap, "error: unknown stun command");
  }
  return 1;
}
