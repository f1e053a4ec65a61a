/* Feeds hostile datagrams to a peer-to-peer controller that is logged in and knows a peer:
 * one byte that says whether remote users are online, then records of [source][time step]
 * [u16 length][datagram], the source picking the rendezvous server, the announced peer or a
 * stranger. The controller must only send well-formed peer-to-peer messages and keep its
 * lists within their caps. */
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_block.h"
#include "kosu_mm.h"
#include "kosu_time.h"
#include "p2p.h"

namespace {

ssize_t fake_send(p2p_controller_t *, const kosu_sk_addr_t *to, uint16_t st, uint16_t uri,
                  const kosu_type_info_t *type, const void *msg) {
  if (!to || !type || !msg || to->sa.sa_family != AF_INET) abort();
  if (st == STUN_SERVER_TYPE && uri != STUN_LOGIN_REQ_URI && uri != STUN_START_REQ_URI &&
      uri != STUN_QUIT_REQ_URI && uri != STUN_TOUCH_URI_V2)
    abort();
  if (st == ICE_PEER_TYPE && (uri < PEER_TOUCH_REQ_URI || uri > PEER_SYNC_DATA_SET_URI)) abort();
  return 40;
}

// The owner: a logged-in channel whose remote users the first input byte says are online.
struct Owner {
  bool peers_online;
  kosu_ts_t now;
};
Owner *owner(void *ctx) { return static_cast<Owner *>(ctx); }
const p2p_controller_ops_t kOps = {
    [](void *) -> uint32_t { return 7; },
    [](void *) -> uint32_t { return 1001; },
    [](void *) -> uint32_t { return 30; },
    [](void *ctx, uint32_t) { return owner(ctx)->peers_online; },
    [](void *, uint32_t) -> uint32_t { return 0xffffffffu; },
    [](void *, kosu_ts_t) {},
    [](void *, const kosu_sk_addr_t *, kosu_psb_t *, kosu_ts_t) {},
    [](void *, const p2p_report_t *) {},
};

kosu_sk_addr_t addr(const char *ip, uint16_t port) {
  kosu_sk_addr_t a;
  memset(&a, 0, sizeof(a));
  a.in.sin_family = AF_INET;
  a.in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.in.sin_addr);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  p2p_controller_set_send_hook(fake_send);
  if (size < 1) return 0;
  Owner o{(data[0] & 1) != 0, kosu_tick_now()};
  data++;
  size--;
  p2p_controller_config_t cfg{&kOps, &o, nullptr, nullptr};
  p2p_controller_t *c = p2p_controller_create(&cfg);
  if (!c) abort();
  const kosu_sk_addr_t srcs[3] = {addr("10.0.0.9", 3478), addr("10.0.0.2", 4000),
                                  addr("10.0.0.66", 4000)};
  wev_string_t ticket;
  kosu_dynamic_array_init(&ticket);
  kosu_ts_t &now = o.now;
  p2p_controller_add_stun_addr(c, &srcs[0], &ticket, now);
  size_t pos = 0;
  while (pos + 4 <= size) {
    const uint8_t src = data[pos] % 3;
    now += data[pos + 1] * 20u;
    const size_t len = data[pos + 2] | size_t(data[pos + 3]) << 8;
    pos += 4;
    if (len > size - pos) break;
    {
      fuzz::Block blk(data + pos, len);
      p2p_controller_on_packet(c, &srcs[src], blk.data(), len, &now);
    }
    pos += len;
    p2p_controller_on_timer(c, &now);
    if (c->peers.count > P2P_MAX_PEERS) abort();
    stun_client_t *sc;
    list_for_each_entry(sc, &c->stun_clients.head, node) {
      if (sc->ice_peer_list.count > STUN_CLIENT_MAX_PEER_INFOS) abort();
      if (sc->touch_req_map.count > STUN_CLIENT_MAX_TOUCH_REQS) abort();
    }
  }
  p2p_controller_destroy(c);
  p2p_controller_set_send_hook(nullptr);
  return 0;
}
