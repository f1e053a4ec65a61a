// Netlink route and link messages: parsing and dump requests.
#ifndef KOSU_OS_LINUX_NETCHG_MSG_H
#define KOSU_OS_LINUX_NETCHG_MSG_H

// Netlink route and link message parsing. Every length is checked against
// the bytes received before anything behind it is read.

#include <linux/netlink.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

namespace netchg {

constexpr size_t kRecvBufSize = 16384;
constexpr unsigned kAttrTypes = 18;  // route attribute types kept, first occurrence wins
constexpr uint16_t kDumpFlags = NLM_F_REQUEST | NLM_F_DUMP;

// Walks the messages of one datagram.
struct MsgWalk {
  const uint8_t *p;
  size_t left;
};

// The next whole message, or nullptr when the rest is shorter than a header
// or a header claims more bytes than remain.
const struct nlmsghdr *msg_next(MsgWalk *w);

struct RouteMsg {
  int family;
  int oif;
  bool has_prio;
  uint32_t prio;
  bool has_gw;
  uint8_t gw[16];
};

// 1 when h is an RTM_NEWROUTE for a unicast default route of family af with
// an output interface, filling out; 0 for any other message.
int parse_default_route(const struct nlmsghdr *h, int af, RouteMsg *out);

// Default-route choice over one dump: lowest metric wins, first of equals.
// A route without a priority attribute has metric 0.
struct RoutePick {
  int count;
  bool chosen;
  uint32_t lowest;
  RouteMsg best;
};
void pick_init(RoutePick *p);
void pick_add(RoutePick *p, const RouteMsg *r);

struct LinkMsg {
  bool removed;  // RTM_DELLINK
  int index;
  int type;
  char name[64];
};

// 1 for an RTM_NEWLINK / RTM_DELLINK of at least header plus ifinfomsg, else 0.
int parse_link(const struct nlmsghdr *h, LinkMsg *out);

// A 28-byte RTM_GETROUTE dump request for af (header plus rtmsg).
size_t build_route_dump(void *buf, size_t len, int af, uint32_t seq);
// An RTM_GETLINK dump request for every family (header plus ifinfomsg).
size_t build_link_dump(void *buf, size_t len, uint32_t seq);

// Only the kernel (port 0) may speak to our route sockets.
bool from_kernel(const void *addr, socklen_t addrlen);

}  // namespace netchg

#endif
