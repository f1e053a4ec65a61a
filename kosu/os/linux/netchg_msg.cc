// Netlink message parsing for the network-change monitor.
#include "os/linux/netchg_msg.h"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>

namespace netchg {

namespace {

// Turns raw netlink bytes into route and link records and builds the requests that ask for a dump
// of them. A datagram is walked with msg_next, and each header goes to parse_default_route or
// parse_link, which copy out the fixed part and look up attributes through index_attrs. Parsed
// routes can be fed to pick_add, once pick_init has run, to settle on one. The parsers take
// nlmsg_len as the bound of what they read, so a header must first have been checked by msg_next.
constexpr size_t kHdrLen = NLMSG_ALIGN(sizeof(struct nlmsghdr));
static_assert(sizeof(struct nlmsghdr) == 16, "netlink header size");
static_assert(sizeof(struct rtmsg) == 12, "rtmsg size");
static_assert(sizeof(struct ifinfomsg) == 16, "ifinfomsg size");

// Points into the message buffer and owns nothing; null data means the attribute was absent.
struct Attr {
  const uint8_t *data;
  size_t len;
};

// Indexes the attributes in [p, p + len) by type; malformed tails stop the walk.
void index_attrs(const uint8_t *p, size_t len, Attr *tab, unsigned ntab) {
  for (unsigned i = 0; i < ntab; i++) tab[i] = Attr{nullptr, 0};
  while (len >= sizeof(struct rtattr)) {
    struct rtattr ra;
    memcpy(&ra, p, sizeof(ra));
    // A length of 0 would otherwise give a step of 0 and loop forever, and one below 4 would wrap
    // the payload length.
    if (ra.rta_len < sizeof(struct rtattr) || ra.rta_len > len) return;
    if (ra.rta_type < ntab && !tab[ra.rta_type].data)
      tab[ra.rta_type] = Attr{p + RTA_LENGTH(0), ra.rta_len - RTA_LENGTH(0)};
    size_t step = RTA_ALIGN(ra.rta_len);
    // The last attribute may come without its padding: with rta_len 6 and len 6 the step is 8, and
    // subtracting it would wrap len.
    if (step >= len) return;
    p += step;
    len -= step;
  }
}

bool attr_u32(const Attr &a, uint32_t *v) {
  // A longer payload is accepted and its first four bytes used; on failure *v keeps its value.
  if (!a.data || a.len < sizeof(uint32_t)) return false;
  memcpy(v, a.data, sizeof(*v));
  return true;
}

}  // namespace

const struct nlmsghdr *msg_next(MsgWalk *w) {
  if (w->left < sizeof(struct nlmsghdr)) return nullptr;
  const struct nlmsghdr *h = reinterpret_cast<const struct nlmsghdr *>(w->p);
  uint32_t len = h->nlmsg_len;
  if (len < sizeof(struct nlmsghdr) || len > w->left) return nullptr;
  size_t step = NLMSG_ALIGN(len);
  // The final message may lack padding too: 30 bytes left and a length of 30 give a step of 32,
  // cut to 30 so that left ends at 0.
  if (step > w->left) step = w->left;
  w->p += step;
  w->left -= step;
  return h;
}

int parse_default_route(const struct nlmsghdr *h, int af, RouteMsg *out) {
  if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < kHdrLen + sizeof(struct rtmsg)) return 0;
  const uint8_t *body = reinterpret_cast<const uint8_t *>(h) + kHdrLen;
  struct rtmsg rt;
  memcpy(&rt, body, sizeof(rt));
  // A destination prefix of length 0 matches every address, which is what makes a route the
  // default.
  if (rt.rtm_type != RTN_UNICAST || rt.rtm_dst_len != 0) return 0;
  if ((rt.rtm_family != AF_INET && rt.rtm_family != AF_INET6) || rt.rtm_family != af) return 0;
  size_t off = kHdrLen + NLMSG_ALIGN(sizeof(struct rtmsg));
  if (h->nlmsg_len < off) return 0;
  Attr tab[kAttrTypes];
  index_attrs(body + NLMSG_ALIGN(sizeof(struct rtmsg)), h->nlmsg_len - off, tab, kAttrTypes);
  uint32_t oif;
  // A route that names its interfaces only inside RTA_MULTIPATH is dropped here. Nothing has been
  // written to out yet, so a 0 return leaves it unchanged.
  if (!attr_u32(tab[RTA_OIF], &oif)) return 0;
  memset(out, 0, sizeof(*out));
  out->family = rt.rtm_family;
  out->oif = static_cast<int>(oif);
  out->has_prio = attr_u32(tab[RTA_PRIORITY], &out->prio);
  size_t gw_len = af == AF_INET ? 4 : 16;
  const Attr &gw = tab[RTA_GATEWAY];
  // A missing or short gateway doesn't reject the route; has_gw just stays false.
  if (gw.data && gw.len >= gw_len) {
    memcpy(out->gw, gw.data, gw_len);
    out->has_gw = true;
  }
  return 1;
}

void pick_init(RoutePick *p) {
  memset(p, 0, sizeof(*p));
  p->lowest = 0xFFFFFFFFu;
}

void pick_add(RoutePick *p, const RouteMsg *r) {
  p->count++;
  // The kernel leaves the priority out when it is 0, the best metric there is.
  uint32_t prio = r->has_prio ? r->prio : 0;
  // Metrics 600, 100, 100 keep the second route, as an equal one doesn't replace it. Testing
  // chosen lets a first route with metric 0xFFFFFFFF in.
  if (!p->chosen || prio < p->lowest) {
    p->lowest = prio;
    p->best = *r;
    p->chosen = true;
  }
}

int parse_link(const struct nlmsghdr *h, LinkMsg *out) {
  if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) return 0;
  constexpr size_t off = kHdrLen + NLMSG_ALIGN(sizeof(struct ifinfomsg));
  if (h->nlmsg_len < off) return 0;
  const uint8_t *body = reinterpret_cast<const uint8_t *>(h) + kHdrLen;
  struct ifinfomsg ifi;
  memcpy(&ifi, body, sizeof(ifi));
  memset(out, 0, sizeof(*out));
  out->removed = h->nlmsg_type == RTM_DELLINK;
  out->index = ifi.ifi_index;
  out->type = ifi.ifi_type;
  Attr tab[IFLA_IFNAME + 1];
  index_attrs(body + NLMSG_ALIGN(sizeof(struct ifinfomsg)), h->nlmsg_len - off, tab,
              IFLA_IFNAME + 1);
  const Attr &name = tab[IFLA_IFNAME];
  if (name.data) {
    // The name may arrive without a terminator, so the scan stops at the attribute's end; longer
    // names are cut to 63 bytes.
    size_t n = strnlen(reinterpret_cast<const char *>(name.data), name.len);
    if (n > sizeof(out->name) - 1) n = sizeof(out->name) - 1;
    memcpy(out->name, name.data, n);
    out->name[n] = '\0';
  }
  return 1;
}

size_t build_route_dump(void *buf, size_t len, int af, uint32_t seq) {
  struct Req {
    struct nlmsghdr h;
    struct rtmsg rt;
  } req;
  static_assert(sizeof(Req) == 28, "route dump request is 28 bytes");
  if (len < sizeof(req)) return 0;
  memset(&req, 0, sizeof(req));
  req.h.nlmsg_len = sizeof(req);
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = kDumpFlags;
  req.h.nlmsg_seq = seq;
  req.rt.rtm_family = static_cast<unsigned char>(af);
  memcpy(buf, &req, sizeof(req));
  return sizeof(req);
}

size_t build_link_dump(void *buf, size_t len, uint32_t seq) {
  struct Req {
    struct nlmsghdr h;
    struct ifinfomsg ifi;
  } req;
  if (len < sizeof(req)) return 0;
  // Zeroing also leaves the family as AF_UNSPEC, which asks for links of every family.
  memset(&req, 0, sizeof(req));
  req.h.nlmsg_len = sizeof(req);
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = kDumpFlags;
  req.h.nlmsg_seq = seq;
  memcpy(buf, &req, sizeof(req));
  return sizeof(req);
}

bool from_kernel(const void *addr, socklen_t addrlen) {
  if (!addr || addrlen < sizeof(struct sockaddr_nl)) return false;
  struct sockaddr_nl nl;
  memcpy(&nl, addr, sizeof(nl));
  return nl.nl_family == AF_NETLINK && nl.nl_pid == 0;
}

}  // namespace netchg
