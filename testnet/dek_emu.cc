// Edge-server emulator of the local test network.
#include "dek_emu.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dek_scramble.h"
#include "dek_session.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_psb.h"
#include "net_common/netc.h"
#include "wev/wev_dek_presence.h"
#include "wev/wev_dek_session.h"

namespace {

constexpr uint16_t kDek = 1;

struct Member {
  uint32_t uid;
  std::string ip;
  uint16_t port;
  uint32_t version;  // the member's subscription version, 1 until its first sync
  bool frozen;
};

template <typename T>
struct Msg {
  const kosu_type_info_t *type;
  T m;
  explicit Msg(const kosu_type_info_t *t) : type(t) { kosu_init_typed_obj(type, &m); }
  ~Msg() { kosu_fini_typed_obj(type, &m); }
  Msg(const Msg &) = delete;
  Msg &operator=(const Msg &) = delete;
};

ssize_t emit(uint16_t uri, const kosu_type_info_t *type, const void *msg, uint8_t *out,
             size_t cap) {
  kosu_psb_t *psb = kosu_alloc_user_psb(out, cap);
  if (!psb) return -1;
  ssize_t n = netc_marshal_typed_data(psb, kDek, uri, type, msg);
  kosu_free_psb_list(psb);
  return n;
}

bool parse(const uint8_t *req, size_t len, kosu_psb_t **psb_out, wev_header_t *hdr) {
  if (netc_check_envelope(req, len, hdr, nullptr) != NETC_ENVELOPE_OK) return false;
  kosu_psb_t *psb = kosu_alloc_user_psb(const_cast<uint8_t *>(req), len);
  if (!psb) return false;
  kosu_psb_put(psb, len);
  kosu_psb_pull(psb, WEV_HEADER_SIZE);
  *psb_out = psb;
  return true;
}

}  // namespace

struct dek_emu {
  std::mutex mu;
  uint32_t login_code = 0;
  std::map<uint32_t, std::vector<Member>> channels;
  uint32_t logins = 0, quits = 0, pings = 0;

  Member *find(uint32_t cid, uint32_t uid) {
    auto it = channels.find(cid);
    if (it == channels.end()) return nullptr;
    for (Member &m : it->second)
      if (m.uid == uid) return &m;
    return nullptr;
  }
};

extern "C" {

dek_emu_t *dek_emu_create(void) { return new dek_emu(); }
void dek_emu_destroy(dek_emu_t *emu) { delete emu; }

void dek_emu_set_login_code(dek_emu_t *emu, uint32_t code) {
  std::lock_guard<std::mutex> g(emu->mu);
  emu->login_code = code;
}

void dek_emu_set_frozen(dek_emu_t *emu, uint32_t cid, uint32_t uid, int frozen) {
  std::lock_guard<std::mutex> g(emu->mu);
  if (Member *m = emu->find(cid, uid)) m->frozen = frozen != 0;
}

ssize_t dek_emu_handle(dek_emu_t *emu, const char *src_ip, uint16_t src_port, const uint8_t *req,
                       size_t len, uint8_t *out, size_t cap, uint64_t now_ms) {
  if (!emu || !req || !out) return -1;
  std::lock_guard<std::mutex> g(emu->mu);
  wev_header_t hdr;
  kosu_psb_t *psb = nullptr;
  if (!parse(req, len, &psb, &hdr)) return -1;
  ssize_t r = 0;
  if (hdr.server_type != kDek) {
    r = -1;
  } else if (hdr.uri == URI_PLoginEncryptionDek_v8) {
    Msg<PLoginEncryptionDek_v8> in(&PLoginEncryptionDek_v8_struct_type);
    if (kosu_unmarshal(in.type, &in.m, psb) < 0) {
      r = -1;
    } else {
      emu->logins++;
      Msg<PLoginEncryptionDekRes_v4> res(&PLoginEncryptionDekRes_v4_struct_type);
      res.m.res_code = emu->login_code;
      res.m.cid = in.m.cid;
      res.m.uid = in.m.uid;
      res.m.server_ts = now_ms;
      if (emu->login_code == 0) {
        Member *m = emu->find(in.m.cid, in.m.uid);
        if (!m) {
          emu->channels[in.m.cid].push_back(Member{in.m.uid, src_ip, src_port, 1, false});
        } else {
          m->ip = src_ip;  // a rejoin logs in again from new ports
          m->port = src_port;
        }
      }
      // Detail 1: the client's address as this server sees it, scrambled as the client expects.
      i32_str_pair_vector_t details;
      kosu_dynamic_array_init(&details);
      i32_str_pair_t e;
      e.i32 = 1;
      kosu_dynamic_array_init(&e.str);
      if (kosu_dynamic_string_strcpy(&e.str, src_ip) == 0 &&
          kosu_dynamic_array_add_elems(&details, &e, sizeof(e), 1) == 0) {
        dek_encrypt_msg(KOSU_TYPE_DYNAMIC_ARRAY, &details, &res.m.details_encrypted);
      } else if (e.str.allocated) {
        kosu_free(e.str.values);
      }
      kosu_fini_typed_obj(&i32_str_pair_vector_t_type, &details);
      r = emit(URI_PLoginEncryptionDekRes_v4, res.type, &res.m, out, cap);
    }
  } else if (hdr.uri == URI_PPing1_v7) {
    Msg<PPing1_v7> in(&PPing1_v7_struct_type);
    if (kosu_unmarshal(in.type, &in.m, psb) < 0) {
      r = -1;
    } else if (Member *m = emu->find(in.m.cid, in.m.uid); m && !m->frozen) {
      emu->pings++;
      m->ip = src_ip;
      m->port = src_port;
      Msg<PPong1_v7> pong(&PPong1_v7_struct_type);
      pong.m.cid = in.m.cid;
      pong.m.uid = in.m.uid;
      pong.m.seq = in.m.seq;
      pong.m.version = m->version;
      pong.m.ts = in.m.ts;
      pong.m.server_ts = now_ms;
      r = emit(URI_PPong1_v7, pong.type, &pong.m, out, cap);
    }
  } else if (hdr.uri == URI_PSynchronizeStatus) {
    Msg<PSynchronizeStatus> in(&PSynchronizeStatus_struct_type);
    if (kosu_unmarshal(in.type, &in.m, psb) < 0)
      r = -1;
    else if (Member *m = emu->find(in.m.cid, in.m.uid))
      m->version = in.m.version;
  } else if (hdr.uri == URI_PRenewTokenReq_v2) {
    Msg<PRenewTokenReq_v2> in(&PRenewTokenReq_v2_struct_type);
    if (kosu_unmarshal(in.type, &in.m, psb) < 0) {
      r = -1;
    } else if (Member *m = emu->find(in.m.cid, in.m.uid); m && !m->frozen) {
      Msg<PRenewTokenRes_v2> res(&PRenewTokenRes_v2_struct_type);
      res.m.cid = in.m.cid;
      res.m.uid = in.m.uid;
      res.m.ts = now_ms;
      kosu_dynamic_bytes_copy(&res.m.token, &in.m.token);  // echoed still scrambled
      r = emit(URI_PRenewTokenRes_v2, res.type, &res.m, out, cap);
    }
  } else if (hdr.uri == URI_PQuitDek) {
    Msg<PQuitDek> in(&PQuitDek_struct_type);
    if (kosu_unmarshal(in.type, &in.m, psb) < 0) {
      r = -1;
    } else {
      emu->quits++;
      auto it = emu->channels.find(in.m.cid);
      if (it != emu->channels.end()) {
        auto &v = it->second;
        for (auto m = v.begin(); m != v.end(); ++m)
          if (m->uid == in.m.uid) {
            v.erase(m);
            break;
          }
      }
      Msg<PQuitDekRes> res(&PQuitDekRes_struct_type);
      res.m.cid = in.m.cid;
      res.m.uid = in.m.uid;
      r = emit(URI_PQuitDekRes, res.type, &res.m, out, cap);
    }
  }
  kosu_free_psb_list(psb);
  return r;
}

static ssize_t push(dek_emu_t *emu, uint32_t cid, uint32_t uid, bool reset, uint32_t code,
                    uint8_t *out, size_t cap, char *ip, size_t ip_cap, uint16_t *port) {
  std::lock_guard<std::mutex> g(emu->mu);
  Member *m = emu->find(cid, uid);
  if (!m) return 0;
  snprintf(ip, ip_cap, "%s", m->ip.c_str());
  *port = m->port;
  if (reset) {
    Msg<PConnectionReset> msg(&PConnectionReset_struct_type);
    msg.m.cid = cid;
    msg.m.uid = uid;
    return emit(URI_PConnectionReset, msg.type, &msg.m, out, cap);
  }
  Msg<PUserNotificationRes> msg(&PUserNotificationRes_struct_type);
  msg.m.code = code;
  return emit(URI_PUserNotificationRes, msg.type, &msg.m, out, cap);
}

ssize_t dek_emu_connection_reset(dek_emu_t *emu, uint32_t cid, uint32_t uid, uint8_t *out,
                                 size_t cap, char *ip, size_t ip_cap, uint16_t *port) {
  return emu ? push(emu, cid, uid, true, 0, out, cap, ip, ip_cap, port) : 0;
}

ssize_t dek_emu_notify(dek_emu_t *emu, uint32_t cid, uint32_t uid, uint32_t code, uint8_t *out,
                       size_t cap, char *ip, size_t ip_cap, uint16_t *port) {
  return emu ? push(emu, cid, uid, false, code, out, cap, ip, ip_cap, port) : 0;
}

int dek_emu_member_count(dek_emu_t *emu, uint32_t cid) {
  std::lock_guard<std::mutex> g(emu->mu);
  auto it = emu->channels.find(cid);
  return it == emu->channels.end() ? 0 : static_cast<int>(it->second.size());
}

uint32_t dek_emu_logins(dek_emu_t *emu) {
  std::lock_guard<std::mutex> g(emu->mu);
  return emu->logins;
}
uint32_t dek_emu_quits(dek_emu_t *emu) {
  std::lock_guard<std::mutex> g(emu->mu);
  return emu->quits;
}
uint32_t dek_emu_pings(dek_emu_t *emu) {
  std::lock_guard<std::mutex> g(emu->mu);
  return emu->pings;
}

}  // extern "C"
