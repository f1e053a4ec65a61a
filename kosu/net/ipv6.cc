// NAT64 prefixes and IPv6 address classes.
#include <errno.h>
#include <string.h>

#include "kernel/mpq_internal.h"
#include "kosu_mm.h"
#include "kosu_socket.h"
#include "net/nat64.h"
#include "net/kosu_socket_internal.h"

namespace nat64 {

// Converts socket addresses between IPv4 and IPv6 by placing the four IPv4 bytes behind a 12-byte
// prefix, and classes IPv6 addresses. The nat64 functions take the prefix as an argument; the C
// entry points fetch it from the calling queue's ipv6_prefix_96 and pass it on. That slot is
// filled or cleared by learn, which runs directly for the calling queue and through a queue call
// for another one.
const uint8_t kWellKnownPrefix[kPrefixLen] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {
constexpr uint8_t kMappedPrefix[kPrefixLen] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

bool v4_mapped(const struct in6_addr *a6) {
  return memcmp(a6->s6_addr, kMappedPrefix, kPrefixLen) == 0;
}

bool well_known(const struct in6_addr *a6) {
  return memcmp(a6->s6_addr, kWellKnownPrefix, kPrefixLen) == 0;
}

bool carries_v4(const struct in6_addr *a6, const uint8_t *prefix) {
  return (prefix && memcmp(a6->s6_addr, prefix, kPrefixLen) == 0) || v4_mapped(a6) ||
         well_known(a6);
}

int from_ipv4(kosu_sk_addr_t *out6, const kosu_sk_addr_t *in4, const uint8_t *prefix) {
  if (!out6 || !in4) {
    errno = EINVAL;
    return -1;
  }
  if (in4->sa.sa_family == AF_INET6) {
    if (out6 != in4) *out6 = *in4;
    return 0;
  }
  if (in4->sa.sa_family != AF_INET) {
    errno = EINVAL;
    return -1;
  }
  // The result is built in a local because out6 may be the same object as in4; clearing out6 first
  // would wipe the address still to be read.
  kosu_sk_addr_t r;
  memset(&r, 0, sizeof(r));
  r.in6.sin6_family = AF_INET6;
  r.in6.sin6_port = in4->in.sin_port;
  memcpy(r.in6.sin6_addr.s6_addr, prefix ? prefix : kWellKnownPrefix, kPrefixLen);
  memcpy(r.in6.sin6_addr.s6_addr + kPrefixLen, &in4->in.sin_addr, 4);
  *out6 = r;
  return 0;
}

int to_ipv4(kosu_sk_addr_t *out4, const kosu_sk_addr_t *in6, const uint8_t *prefix) {
  if (!out4 || !in6) {
    errno = EINVAL;
    return -1;
  }
  if (in6->sa.sa_family == AF_INET) {
    if (out4 != in6) *out4 = *in6;
    return 0;
  }
  // Each prefix form that carries_v4 accepts is 12 bytes long, so the IPv4 bytes sit at the same
  // offset whichever one matched.
  if (in6->sa.sa_family != AF_INET6 || !carries_v4(&in6->in6.sin6_addr, prefix)) {
    errno = EINVAL;
    return -1;
  }
  kosu_sk_addr_t r;
  memset(&r, 0, sizeof(r));
  r.in.sin_family = AF_INET;
  r.in.sin_port = in6->in6.sin6_port;
  memcpy(&r.in.sin_addr, in6->in6.sin6_addr.s6_addr + kPrefixLen, 4);
  *out4 = r;
  return 0;
}

void learn(uint8_t **slot, const struct in6_addr *a6) {
  if (!a6) {
    kosu_free(*slot);
    *slot = nullptr;
    return;
  }
  // Such answers teach nothing: carries_v4 accepts both forms without a stored prefix.
  if (v4_mapped(a6) || well_known(a6)) return;
  if (!*slot) *slot = static_cast<uint8_t *>(kosu_malloc(kPrefixLen));
  memcpy(*slot, a6->s6_addr, kPrefixLen);
}

}  // namespace nat64

extern "C" {

int __ipv6_addr_type(const struct in6_addr *a6) {
  const uint8_t *b = a6->s6_addr;
  if (b[0] >= 0x20 && b[0] <= 0xdf) return 0xe0001;
  if (b[0] == 0xff) {
    int s = b[1] & 0x0f;
    switch (s) {
      case 1:
        return 0x10012;
      case 2:
        return 0x20022;
      case 5:
        return 0x50042;
      default:
        // The scope nibble moves up 16 bits before the OR: ff0e::1 has s = 0x0e and yields
        // 0xe0002.
        return s << 16 | 0x2;
    }
  }
  // The mask keeps the top two bits of the second byte, so fe80 to febf match here and fec0 to
  // feff match the next test.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return 0x20021;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return 0x50041;
  if ((b[0] & 0xfe) == 0xfc) return 0xe0001;
  static const uint8_t zero[16] = {};
  if (memcmp(b, zero, 8) == 0) {
    if (nat64::v4_mapped(a6)) return 0xe1000;
    if (memcmp(b, zero, 12) == 0) {
      if (memcmp(b, zero, 16) == 0) return 0;
      // Loopback has to be picked out before the general return: ::1 gives 0x20011, while
      // ::c000:201 gives 0xe0081.
      if (memcmp(b, zero, 15) == 0 && b[15] == 1) return 0x20011;
      return 0xe0081;
    }
  }
  return 0xe0001;
}

int kosu_ipv6_addr_v4_mapped(const struct in6_addr *a6) { return a6 && nat64::v4_mapped(a6); }

int kosu_ipv6_addr_nat64(const struct in6_addr *a6) { return a6 && nat64::well_known(a6); }

int kosu_ipv6_addr_v4_compatible(const struct in6_addr *a6) {
  return a6 && nat64::carries_v4(a6, kosu_mpq_get_ipv6_prefix());
}

int kosu_ipv6_sk_addr_from_ipv4(kosu_sk_addr_t *sk_addr_v6, const kosu_sk_addr_t *sk_addr_v4) {
  return nat64::from_ipv4(sk_addr_v6, sk_addr_v4, kosu_mpq_get_ipv6_prefix());
}

int kosu_ipv6_sk_addr_to_ipv4(kosu_sk_addr_t *sk_addr_v4, const kosu_sk_addr_t *sk_addr_v6) {
  return nat64::to_ipv4(sk_addr_v4, sk_addr_v6, kosu_mpq_get_ipv6_prefix());
}

static void ____q_update_ipv6_prefix(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t,
                                     uintptr_t *argv) {
  struct mp_queue *q = mpq_this_q();
  if (robj == reinterpret_cast<kosu_refobj_t>(1) || !q) return;
  nat64::learn(&q->ipv6_prefix_96, reinterpret_cast<const struct in6_addr *>(argv[0]));
}

int kosu_mpq_set_ipv6_prefix_on_q(kosu_mpq_t qid, const struct in6_addr *a6) {
  struct mp_queue *q = mpq_get_or_self(qid);
  if (!q) {
    errno = EINVAL;
    return -1;
  }
  int r = 0;
  if (q == mpq_this_q()) {
    nat64::learn(&q->ipv6_prefix_96, a6);
  } else {
    uintptr_t w = reinterpret_cast<uintptr_t>(a6);
    // Only the pointer travels in w, so a6 itself is read on the target queue when learn runs
    // there.
    r = __mpq_call_argv(q, -1, "____q_update_ipv6_prefix", ____q_update_ipv6_prefix, 1, &w);
  }
  mpq_put_unless_self(q);
  if (r < 0) {
    errno = -r;
    return -1;
  }
  return 0;
}

// Returns the queue's own buffer, not a copy: a later learn on this queue overwrites it and
// clearing frees it, so don't keep the pointer. Without a current queue the result is nullptr,
// which makes from_ipv4 use the well-known prefix.
const uint8_t *kosu_mpq_get_ipv6_prefix(void) {
  struct mp_queue *q = mpq_this_q();
  return q ? q->ipv6_prefix_96 : nullptr;
}

}  // extern "C"
