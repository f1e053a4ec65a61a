// Netlink route and link parsing on hand-built messages, malformed ones included.
#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <string.h>

#include <string>
#include <vector>

#include "kosu/os/linux/netchg_msg.h"

namespace {

// Builds one netlink message: header, fixed body, then attributes.
struct Msg {
  // Starts as a zeroed header, so flags, sequence and pid stay 0 unless a test sets them.
  std::vector<uint8_t> b;

  // The type and length go in after the body because appending can reallocate the vector; hdr() is
  // called afresh for each write rather than kept.
  Msg(uint16_t type, const void *body, size_t body_len) {
    b.resize(NLMSG_HDRLEN);
    put(body, body_len);
    pad();
    hdr()->nlmsg_type = type;
    fix();
  }
  // The pointer aims into the vector and is good only until the next put() or pad(), which may
  // move the bytes.
  struct nlmsghdr *hdr() {
    return reinterpret_cast<struct nlmsghdr *>(b.data());
  }
  void put(const void *p, size_t n) {
    const uint8_t *s = static_cast<const uint8_t *>(p);
    b.insert(b.end(), s, s + n);
  }
  // Rounds the size up to a multiple of 4 with zero bytes, so the next attribute starts aligned.
  void pad() { b.resize(NLMSG_ALIGN(b.size())); }
  // Sets the length to everything built so far, padding included. Each attr() call ends here, so a
  // test that wants a wrong message length must write it after its last attribute.
  void fix() { hdr()->nlmsg_len = static_cast<uint32_t>(b.size()); }
  // The recorded attribute length leaves out the padding: a 5-byte value is stored as 4 + 5 = 9,
  // while the message grows by 12. Returning *this lets calls be chained in the order the
  // attributes should appear.
  Msg &attr(uint16_t type, const void *p, size_t n, int len_adjust = 0) {
    struct rtattr ra;
    ra.rta_type = type;
    ra.rta_len = static_cast<unsigned short>(RTA_LENGTH(n) + len_adjust);
    put(&ra, sizeof(ra));
    put(p, n);
    pad();
    fix();
    return *this;
  }
  Msg &u32(uint16_t type, uint32_t v) { return attr(type, &v, sizeof(v)); }
};

// The defaults describe a unicast default route, with a prefix length of 0. It has no RTA_OIF yet,
// and parse() returns 0 for it until one is added.
Msg route(int family, uint8_t type = RTN_UNICAST, uint8_t dst_len = 0) {
  struct rtmsg rt;
  memset(&rt, 0, sizeof(rt));
  rt.rtm_family = static_cast<unsigned char>(family);
  rt.rtm_type = type;
  rt.rtm_dst_len = dst_len;
  rt.rtm_table = RT_TABLE_MAIN;
  // 16 bytes of header and 12 of rtmsg make 28 bytes, which needs no padding. The offsets and cuts
  // in the tests rest on this size.
  return Msg(RTM_NEWROUTE, &rt, sizeof(rt));
}

Msg link(uint16_t type, int index, unsigned short if_type) {
  struct ifinfomsg ifi;
  memset(&ifi, 0, sizeof(ifi));
  ifi.ifi_index = index;
  ifi.ifi_type = if_type;
  return Msg(type, &ifi, sizeof(ifi));
}

int parse(Msg &m, int af, netchg::RouteMsg *out) {
  return netchg::parse_default_route(m.hdr(), af, out);
}

TEST(NetchgMsg, WalkStopsAtBadLengths) {
  Msg a = route(AF_INET), b = route(AF_INET);
  std::vector<uint8_t> buf = a.b;
  buf.insert(buf.end(), b.b.begin(), b.b.end());
  // The walk reads headers in place, so the raw buffer gets the 4-byte alignment netlink uses.
  alignas(4) uint8_t data[256];
  ASSERT_LE(buf.size() + 8, sizeof(data));
  memcpy(data, buf.data(), buf.size());

  netchg::MsgWalk w{data, buf.size()};
  EXPECT_NE(netchg::msg_next(&w), nullptr);
  EXPECT_NE(netchg::msg_next(&w), nullptr);
  EXPECT_EQ(netchg::msg_next(&w), nullptr);

  // Every cut of the pair yields only the whole messages in front of it.
  for (size_t cut = 0; cut <= buf.size(); cut++) {
    netchg::MsgWalk c{data, cut};
    size_t whole = 0;
    while (netchg::msg_next(&c)) whole++;
    // With two 28-byte messages, a cut at 27 gives 0, at 28 and 55 gives 1, and at 56 gives 2.
    EXPECT_EQ(whole, cut / a.b.size()) << cut;
  }

  struct nlmsghdr h;
  memcpy(&h, data, sizeof(h));
  // 0 and 15 are smaller than the 16-byte header, 57 is one byte more than the buffer holds, and
  // 0xFFFFFFFF wraps to 0 if rounded up to 4 in 32 bits.
  for (uint32_t bad : {0u, 15u, static_cast<uint32_t>(buf.size() + 1), 0xFFFFFFFFu}) {
    h.nlmsg_len = bad;
    memcpy(data, &h, sizeof(h));
    netchg::MsgWalk c{data, buf.size()};
    // The second message at offset 28 is still intact, but the walk must not go looking for it
    // once a length is bad.
    EXPECT_EQ(netchg::msg_next(&c), nullptr) << bad;
  }

  // A last message without its alignment padding is still whole.
  Msg odd = link(RTM_NEWLINK, 1, ARPHRD_ETHER);
  odd.attr(IFLA_IFNAME, "a", 1);
  // The one-byte name takes 5 bytes plus 3 of padding, so the message shrinks from 40 to 37 bytes.
  odd.hdr()->nlmsg_len -= 3;
  netchg::MsgWalk c{odd.b.data(), odd.b.size() - 3};
  EXPECT_NE(netchg::msg_next(&c), nullptr);
  // Stepping by the aligned 40 would take more than the 37 bytes there are, so the remainder has
  // to stop at exactly 0.
  EXPECT_EQ(c.left, 0u);
}

TEST(NetchgMsg, DefaultRouteFields) {
  const uint8_t gw4[4] = {192, 168, 1, 1};
  Msg m = route(AF_INET);
  m.u32(RTA_TABLE, RT_TABLE_MAIN).u32(RTA_PRIORITY, 100).attr(RTA_GATEWAY, gw4, 4).u32(RTA_OIF, 3);
  netchg::RouteMsg r;
  ASSERT_EQ(parse(m, AF_INET, &r), 1);
  EXPECT_EQ(r.family, AF_INET);
  EXPECT_EQ(r.oif, 3);
  EXPECT_TRUE(r.has_prio);
  EXPECT_EQ(r.prio, 100u);
  ASSERT_TRUE(r.has_gw);
  EXPECT_EQ(memcmp(r.gw, gw4, 4), 0);
  EXPECT_EQ(parse(m, AF_INET6, &r), 0) << "family must match the dump";

  uint8_t gw6[16] = {0xfe, 0x80};
  gw6[15] = 1;
  Msg m6 = route(AF_INET6);
  m6.u32(RTA_OIF, 2).attr(RTA_GATEWAY, gw6, 16);
  ASSERT_EQ(parse(m6, AF_INET6, &r), 1);
  // The same r took the IPv4 metric earlier, so a flag left over from a previous parse would show
  // up here.
  EXPECT_FALSE(r.has_prio);
  ASSERT_TRUE(r.has_gw);
  EXPECT_EQ(memcmp(r.gw, gw6, 16), 0);
}

TEST(NetchgMsg, RoutesThatDoNotCount) {
  netchg::RouteMsg r;
  struct Case {
    const char *what;
    Msg m;
  } cases[] = {
      {"not unicast", route(AF_INET, RTN_UNREACHABLE)},
      {"not default", route(AF_INET, RTN_UNICAST, 24)},
      {"no output interface", route(AF_INET)},
      {"other family", route(AF_BRIDGE)},
  };
  // Each case except the one about the missing interface gets an RTA_OIF, so that only the named
  // reason can cause the rejection.
  cases[0].m.u32(RTA_OIF, 1);
  cases[1].m.u32(RTA_OIF, 1);
  cases[3].m.u32(RTA_OIF, 1);
  for (Case &c : cases) EXPECT_EQ(parse(c.m, AF_INET, &r), 0) << c.what;

  Msg del = route(AF_INET);
  del.u32(RTA_OIF, 1);
  // Only the type differs from a route that would count, which pins the result on RTM_DELROUTE.
  del.hdr()->nlmsg_type = RTM_DELROUTE;
  EXPECT_EQ(parse(del, AF_INET, &r), 0);

  // Body shorter than an rtmsg.
  Msg runt = route(AF_INET);
  // The length claims 24 bytes where header and rtmsg need 28. The bytes are still in the vector,
  // so the parser has to go by the length.
  runt.hdr()->nlmsg_len = NLMSG_HDRLEN + 8;
  EXPECT_EQ(parse(runt, AF_INET, &r), 0);
}

TEST(NetchgMsg, AttributeLengthsAreBounded) {
  netchg::RouteMsg r;
  uint16_t two = 7;
  Msg short_oif = route(AF_INET);
  short_oif.attr(RTA_OIF, &two, sizeof(two));
  EXPECT_EQ(parse(short_oif, AF_INET, &r), 0) << "a 2-byte interface index is no index";

  // An attribute claiming more than the message holds ends the walk: the
  // interface index behind it is never read.
  Msg overlong = route(AF_INET);
  overlong.u32(RTA_PRIORITY, 5).u32(RTA_OIF, 4);
  // Offset 28, where the first attribute header sits.
  size_t prio_at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(struct rtmsg));
  struct rtattr ra;
  memcpy(&ra, overlong.b.data() + prio_at, sizeof(ra));
  // From offset 28 only 16 of the 44 bytes remain, far less than 200.
  ra.rta_len = 200;
  memcpy(overlong.b.data() + prio_at, &ra, sizeof(ra));
  EXPECT_EQ(parse(overlong, AF_INET, &r), 0);

  // A zero-length attribute would loop for ever; it ends the walk too.
  Msg zero = route(AF_INET);
  zero.u32(RTA_PRIORITY, 5);
  memcpy(&ra, zero.b.data() + prio_at, sizeof(ra));
  ra.rta_len = 0;
  memcpy(zero.b.data() + prio_at, &ra, sizeof(ra));
  // Added after the length was zeroed, so a valid interface index lies behind the broken attribute
  // and the result of 0 shows it was not reached.
  zero.u32(RTA_OIF, 4);
  EXPECT_EQ(parse(zero, AF_INET, &r), 0);

  // Gateway shorter than the family's address: ignored, route still counts.
  const uint8_t gw[4] = {10, 0, 0, 1};
  Msg short_gw = route(AF_INET6);
  short_gw.u32(RTA_OIF, 2).attr(RTA_GATEWAY, gw, 4);
  ASSERT_EQ(parse(short_gw, AF_INET6, &r), 1);
  EXPECT_FALSE(r.has_gw);

  // First occurrence of a type wins; types past the table are skipped.
  Msg dup = route(AF_INET);
  // Both indexes are valid, so the 8 expected below can only come from the order.
  dup.u32(RTA_OIF, 8).u32(RTA_OIF, 9).u32(40, 1);
  ASSERT_EQ(parse(dup, AF_INET, &r), 1);
  EXPECT_EQ(r.oif, 8);
}

TEST(NetchgMsg, PickLowestMetricFirstOfEquals) {
  // Zeroes the whole struct first, so fields the cases don't mention have a fixed value.
  auto rt = [](int oif, bool has_prio, uint32_t prio) {
    netchg::RouteMsg r;
    memset(&r, 0, sizeof(r));
    r.family = AF_INET;
    r.oif = oif;
    r.has_prio = has_prio;
    r.prio = prio;
    return r;
  };
  struct Case {
    std::vector<netchg::RouteMsg> in;
    int oif;
  } cases[] = {
      {{rt(1, true, 100), rt(2, true, 50)}, 2},
      {{rt(1, true, 50), rt(2, true, 100)}, 1},
      {{rt(1, false, 0), rt(2, false, 0)}, 1},
      {{rt(1, false, 0), rt(2, true, 600)}, 1},  // no attribute: metric 0
      {{rt(1, true, 600), rt(2, false, 0)}, 2},
      {{rt(1, true, 0), rt(2, false, 0)}, 1},
      {{rt(1, true, 0xFFFFFFFFu)}, 1},  // the only route, whatever its metric
      {{rt(1, true, 7), rt(2, true, 7), rt(3, true, 7)}, 1},
  };
  for (Case &c : cases) {
    // pick_init() has to run before the first pick_add(), and routes are added in list order
    // because that order settles ties.
    netchg::RoutePick p;
    netchg::pick_init(&p);
    for (const auto &r : c.in) netchg::pick_add(&p, &r);
    // A separate flag tells whether a route was picked; a lone route with metric 0xFFFFFFFF would
    // be lost if the largest metric stood for "none yet".
    ASSERT_TRUE(p.chosen);
    EXPECT_EQ(p.best.oif, c.oif);
    // The count covers the routes that lost as well as the winner.
    EXPECT_EQ(p.count, static_cast<int>(c.in.size()));
  }
}

TEST(NetchgMsg, LinkMessages) {
  netchg::LinkMsg l;
  Msg m = link(RTM_NEWLINK, 5, ARPHRD_ETHER);
  // The name's length of 5 includes its NUL, and another attribute in front makes the parser step
  // over it to find the name.
  m.attr(IFLA_MTU, "\xdc\x05\0\0", 4).attr(IFLA_IFNAME, "eth0", 5);
  ASSERT_EQ(netchg::parse_link(m.hdr(), &l), 1);
  EXPECT_FALSE(l.removed);
  EXPECT_EQ(l.index, 5);
  EXPECT_EQ(l.type, ARPHRD_ETHER);
  EXPECT_STREQ(l.name, "eth0");

  // A name without its NUL stays within the attribute.
  Msg nonul = link(RTM_NEWLINK, 6, ARPHRD_ETHER);
  // Only 5 of the 8 characters belong to the attribute, so "XYZ" must not appear in the result.
  nonul.attr(IFLA_IFNAME, "wlan0XYZ", 5);
  ASSERT_EQ(netchg::parse_link(nonul.hdr(), &l), 1);
  EXPECT_STREQ(l.name, "wlan0");

  std::string longname(100, 'n');
  Msg lng = link(RTM_NEWLINK, 7, ARPHRD_ETHER);
  lng.attr(IFLA_IFNAME, longname.c_str(), longname.size() + 1);
  ASSERT_EQ(netchg::parse_link(lng.hdr(), &l), 1);
  // The name is cut to 63 characters and still terminated.
  EXPECT_EQ(std::string(l.name), longname.substr(0, 63));

  Msg noname = link(RTM_DELLINK, 8, ARPHRD_LOOPBACK);
  ASSERT_EQ(netchg::parse_link(noname.hdr(), &l), 1);
  EXPECT_TRUE(l.removed);
  // l still held the long name from the previous parse, so a message without a name must clear it.
  EXPECT_STREQ(l.name, "");

  Msg runt = link(RTM_NEWLINK, 9, ARPHRD_ETHER);
  // One byte less than the 32 that header and ifinfomsg take.
  runt.hdr()->nlmsg_len = 31;
  EXPECT_EQ(netchg::parse_link(runt.hdr(), &l), 0);
  // The temporary message lives until the end of the full expression, so its header pointer is
  // still valid during the call.
  EXPECT_EQ(netchg::parse_link(route(AF_INET).hdr(), &l), 0);
}

TEST(NetchgMsg, RequestsAndSender) {
  alignas(4) uint8_t buf[64];
  ASSERT_EQ(netchg::build_route_dump(buf, sizeof(buf), AF_INET6, 77), 28u);
  struct nlmsghdr h;
  memcpy(&h, buf, sizeof(h));
  EXPECT_EQ(h.nlmsg_len, 28u);
  EXPECT_EQ(h.nlmsg_type, RTM_GETROUTE);
  // NLM_F_REQUEST (0x1) together with NLM_F_DUMP (0x300).
  EXPECT_EQ(h.nlmsg_flags, 0x301);
  EXPECT_EQ(h.nlmsg_seq, 77u);
  EXPECT_EQ(h.nlmsg_pid, 0u);
  // The family is the first byte of the rtmsg right after the 16-byte header; the other 11 bytes
  // must be zero.
  EXPECT_EQ(buf[16], AF_INET6);
  for (int i = 17; i < 28; i++) EXPECT_EQ(buf[i], 0) << i;
  // One byte too small for the 28-byte request, which is reported as a size of 0.
  EXPECT_EQ(netchg::build_route_dump(buf, 27, AF_INET, 1), 0u);
  ASSERT_EQ(netchg::build_link_dump(buf, sizeof(buf), 78), 32u);
  memcpy(&h, buf, sizeof(h));
  EXPECT_EQ(h.nlmsg_type, RTM_GETLINK);
  EXPECT_EQ(h.nlmsg_flags, 0x301);

  struct sockaddr_nl nl;
  memset(&nl, 0, sizeof(nl));
  nl.nl_family = AF_NETLINK;
  EXPECT_TRUE(netchg::from_kernel(&nl, sizeof(nl)));
  EXPECT_FALSE(netchg::from_kernel(&nl, sizeof(nl) - 1));
  nl.nl_pid = 4242;
  EXPECT_FALSE(netchg::from_kernel(&nl, sizeof(nl))) << "a user process may not pose as the kernel";
  // The pid goes back to 0 so that the next check fails on the family alone.
  nl.nl_pid = 0;
  nl.nl_family = AF_INET;
  EXPECT_FALSE(netchg::from_kernel(&nl, sizeof(nl)));
  EXPECT_FALSE(netchg::from_kernel(nullptr, sizeof(nl)));
}

}  // namespace
