// Access-point and dispatch answers of the local test network.
#include "testnet_ap.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <string>

#include "kosu_psb.h"
#include "wev_catalogue.h"

namespace {

std::string text(const wev_string_t &s) { return std::string((const char *)s.values, s.count); }

// Echoes a text byte for byte (a NUL inside included).
bool set_text(wev_string_t *dst, const std::string &v) {
  // An empty text counts as success and leaves the field untouched.
  return v.empty() || kosu_dynamic_bytes_copy_data(dst, v.data(), v.size()) == 0;
}

// FNV-1a: the same name gives the same id in every run.
uint32_t name_hash(const std::string &s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// A decoded request, released by its descriptor whatever happens.
template <typename T>
using Msg = kosu_typed_obj<T>;

}  // namespace

// The maps keep their entries as long as the object lives, so a repeated request gets the same ids
// again. Only opt is replaced in between.
struct testnet_ap {
  testnet_options_t opt;
  uint8_t ip[16];
  uint16_t ip_len;
  std::map<std::string, uint32_t> cids;  // channel name -> cid
  // The reverse of cids, which lets cid_of see that an id is already taken by another name.
  std::map<uint32_t, std::string> cid_names;
  std::map<std::string, uint32_t> assigned_uids;           // source + channel -> uid
  std::map<std::string, uint32_t> account_uids;            // appid + name -> uid
  std::map<std::string, std::set<uint32_t>> channel_uids;  // uids seen per channel
  uint32_t next_uid = 0x40000001u;

  // Starts from the name's hash and steps up past 0 and past ids of other names, then records both
  // directions. Two names with the same hash therefore get neighbouring ids, in the order they
  // were first asked for.
  uint32_t cid_of(const std::string &name) {
    auto it = cids.find(name);
    if (it != cids.end()) return it->second;
    uint32_t c = name_hash(name);
    while (c == 0 || cid_names.count(c)) c++;
    cids[name] = c;
    cid_names[c] = name;
    return c;
  }

  // Unique among assigned uids and, in the channel, among uids clients chose.
  uint32_t fresh_uid(const std::set<uint32_t> *taken = nullptr) {
    uint32_t u;
    do {
      u = next_uid++;
      if (next_uid == 0) next_uid = 1;
    } while (u == 0 || (taken && taken->count(u)));
    return u;
  }

  // Encodes the message into out and gives its length, or -1 when the descriptor or the encoding
  // fails. The descriptor is released on both outcomes of the encoding.
  ssize_t reply(uint16_t uri, const kosu_type_info_t *type, const void *msg, uint8_t *out,
                size_t cap) {
    kosu_psb_t *psb = kosu_alloc_user_psb(out, cap);
    if (!psb) return -1;
    ssize_t n = netc_marshal_typed_data(psb, WEV_SERVER_TYPE_AP, uri, type, msg);
    kosu_free_psb_list(psb);
    return n < 0 ? -1 : n;
  }

  bool add_server(wev_vector_t *v, uint16_t port, const char *ticket) {
    return ap_addr_info_v2_add(v, ip, ip_len, port, ticket) == 0;
  }

  // Answers a channel join with the cid, a uid and the edge server's address. A request that can't
  // be decoded gets no answer (0). With an error code set, the ids are still assigned and sent,
  // but the address is left out.
  ssize_t dispatch(const char *src_ip, uint16_t src_port, const uint8_t *body, size_t len,
                   uint8_t *out, size_t cap, uint64_t now) {
    Msg<PCreateChannelAndGetAddrs_v5> req(&PCreateChannelAndGetAddrs_v5_struct_type);
    if (!req.decode(body, len)) return 0;
    std::string name = text(req.m.channel);
    Msg<PCreateChannelAndGetAddrs_Res_v5> res(&PCreateChannelAndGetAddrs_Res_v5_struct_type);
    res.m.code = opt.reply_code;
    res.m.cid = cid_of(name);
    res.m.uid = req.m.uid;
    // Holds the uids clients chose as well as those given out here, so a later fresh_uid for this
    // channel passes over both.
    std::set<uint32_t> &taken = channel_uids[name];
    if (res.m.uid == 0) {
      // Resends from one source keep the uid they were given.
      std::string key = std::string(src_ip) + ":" + std::to_string(src_port) + "/" + name;
      auto it = assigned_uids.find(key);
      res.m.uid = it != assigned_uids.end() ? it->second : (assigned_uids[key] = fresh_uid(&taken));
    }
    taken.insert(res.m.uid);
    res.m.server_ts = now;
    if (!set_text(&res.m.channel, name)) return 0;
    if (opt.reply_code == 0 && !opt.no_addresses) {
      char ticket[64];
      // The ticket spells out both ids: cid 7 and uid 9 give tn:7:9. Two ten-digit numbers still
      // fit the buffer easily.
      snprintf(ticket, sizeof(ticket), "tn:%u:%u", res.m.cid, res.m.uid);
      if (!add_server(&res.m.addresses, opt.edge_port, ticket)) return 0;
    }
    if (i32_str_pair_vector_add(&res.m.detail, AP_DETAIL_KEY_USER_IP, src_ip) != 0) return 0;
    if (i32_str_pair_vector_add(&res.m.detail, AP_DETAIL_KEY_USER_ISP, TESTNET_ISP_NAME) != 0)
      return 0;
    return reply(URI_PCreateChannelAndGetAddrs_Res_v5, res.type, &res.m, out, cap);
  }

  ssize_t ap_addrs(const uint8_t *body, size_t len, uint8_t *out, size_t cap, uint64_t now) {
    Msg<PGetAPAddrsReq8> req(&PGetAPAddrsReq8_struct_type);
    if (!req.decode(body, len)) return 0;
    Msg<PGetAPAddrsRes8> res(&PGetAPAddrsRes8_struct_type);
    std::string name = text(req.m.channel);
    res.m.code = opt.reply_code;
    res.m.flag = req.m.flag;
    res.m.opid = req.m.opid;
    // Goes through the same table as dispatch, so a channel has one cid whichever request names it
    // first.
    res.m.cid = cid_of(name);
    res.m.uid = req.m.uid;
    res.m.server_ts = now;
    if (!set_text(&res.m.cname, name)) return 0;
    // A flag other than these two gives port 0, and the reply then goes out without an address
    // instead of being withheld.
    uint16_t port = req.m.flag == AP_ADDRESS_TYPE_P2P   ? opt.p2p_port
                    : req.m.flag == AP_ADDRESS_TYPE_RTM ? opt.rtm_port
                                                        : 0;
    if (opt.reply_code == 0 && port && !add_server(&res.m.addresses, port, "tn-ap")) return 0;
    return reply(URI_PGetAPAddrsRes8, res.type, &res.m, out, cap);
  }

  ssize_t register_name(const uint8_t *body, size_t len, uint8_t *out, size_t cap) {
    Msg<PRegisterUserNameReq> req(&PRegisterUserNameReq_struct_type);
    if (!req.decode(body, len)) return 0;
    Msg<PRegisterUserNameRes> res(&PRegisterUserNameRes_struct_type);
    std::string appid = text(req.m.appid), name = text(req.m.name);
    res.m.code = opt.reply_code;
    res.m.opid = req.m.opid;
    // With an error code set, no account is created and the reply's uid is not filled in.
    if (opt.reply_code == 0) {
      // The newline keeps the two parts apart: appid ab with name c and appid a with name bc would
      // otherwise share a key.
      std::string key = appid + '\n' + name;
      auto it = account_uids.find(key);
      res.m.uid = it != account_uids.end() ? it->second : (account_uids[key] = fresh_uid());
    }
    if (!set_text(&res.m.name, name) || !set_text(&res.m.appid, appid)) return 0;
    return reply(URI_PRegisterUserNameRes, res.type, &res.m, out, cap);
  }

  // Unlike ap_addrs this neither looks up nor creates a cid; the channel name is only echoed. The
  // address carries no ticket.
  ssize_t report_addrs(const uint8_t *body, size_t len, uint8_t *out, size_t cap, uint64_t now) {
    Msg<PGetReportAPAddrsReq> req(&PGetReportAPAddrsReq_struct_type);
    if (!req.decode(body, len)) return 0;
    Msg<PGetReportAPAddrsRes> res(&PGetReportAPAddrsRes_struct_type);
    res.m.code = opt.reply_code;
    res.m.flag = req.m.flag;
    res.m.opid = req.m.opid;
    res.m.uid = req.m.uid;
    res.m.server_ts = now;
    if (!set_text(&res.m.cname, text(req.m.channel))) return 0;
    if (opt.reply_code == 0 && !add_server(&res.m.addresses, opt.report_srv_port, nullptr))
      return 0;
    return reply(URI_PGetReportAPAddrsRes, res.type, &res.m, out, cap);
  }
};

extern "C" {

// Accepts a 4-byte or 16-byte address, which also keeps the copy within ip; anything else gives
// null. The options are copied, and the caller releases the result with testnet_ap_destroy.
testnet_ap_t *testnet_ap_create(const testnet_options_t *opt, const uint8_t *ip, size_t ip_len) {
  if (!opt || !ip || (ip_len != 4 && ip_len != 16)) return nullptr;
  testnet_ap_t *ap = new testnet_ap();
  ap->opt = *opt;
  memcpy(ap->ip, ip, ip_len);
  ap->ip_len = (uint16_t)ip_len;
  return ap;
}

void testnet_ap_destroy(testnet_ap_t *ap) { delete ap; }

// Takes effect from the next request on; cids and uids already given out stay as they are.
void testnet_ap_set_options(testnet_ap_t *ap, const testnet_options_t *opt) {
  if (ap && opt) ap->opt = *opt;
}

// Asking for an unknown name creates its cid, the same one later replies will carry. cid_of never
// gives 0, so 0 here means a null argument.
uint32_t testnet_ap_cid(testnet_ap_t *ap, const char *name, size_t len) {
  return ap && name ? ap->cid_of(std::string(name, len)) : 0;
}

// Checks the envelope, then picks the answer by port and uri. 0 means nothing is to be sent, -1
// that the reply could not be encoded.
ssize_t testnet_ap_handle(testnet_ap_t *ap, testnet_port_e port, const char *src_ip,
                          uint16_t src_port, const uint8_t *req, size_t len, uint8_t *out,
                          size_t cap, uint64_t wall_ms) {
  if (!ap || !src_ip || !req || !out) return 0;
  wev_header_t hdr;
  if (netc_check_envelope(req, len, &hdr, nullptr) != NETC_ENVELOPE_OK) return 0;
  if (hdr.server_type != WEV_SERVER_TYPE_AP) return 0;
  const uint8_t *body = req + WEV_HEADER_SIZE;
  // This would wrap for a datagram shorter than the header, so the envelope check has to stay
  // ahead of it.
  size_t blen = len - WEV_HEADER_SIZE;
  // The report port answers this one request and nothing else, and the same request on another
  // port falls through to the default below.
  if (port == TESTNET_PORT_REPORT)
    return hdr.uri == URI_PGetReportAPAddrsReq ? ap->report_addrs(body, blen, out, cap, wall_ms)
                                               : 0;
  switch (hdr.uri) {
    case URI_PCreateChannelAndGetAddrs_v5:
      return ap->dispatch(src_ip, src_port, body, blen, out, cap, wall_ms);
    case URI_PGetAPAddrsReq8:
      return ap->ap_addrs(body, blen, out, cap, wall_ms);
    case URI_PRegisterUserNameReq:
      return ap->register_name(body, blen, out, cap);
    default:
      return 0;
  }
}

}  // extern "C"
