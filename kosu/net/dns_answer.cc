// Copying resolver answers into the caller's fixed array.
#include <string.h>

#include "net/dns_answer.h"

namespace dns {

namespace {

// Filters a resolver's linked list into fixed-size records: store_answers walks the list in order,
// and min_len gives it the shortest address length that it accepts for a family.
socklen_t min_len(int af) {
  return af == AF_INET ? sizeof(struct sockaddr_in) : sizeof(kosu_sockaddr_in6_t);
}

}  // namespace

int store_answers(const struct addrinfo *res, kosu_sk_addrinfo_t *addrs, int addr_count) {
  int n = 0;
  for (const struct addrinfo *p = res; p && n < addr_count; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    if (!p->ai_addr || p->ai_addrlen < min_len(p->ai_family) ||
        p->ai_addrlen > sizeof(kosu_sk_addr_t) || p->ai_addr->sa_family != p->ai_family)
      continue;
    // n advances only for an accepted entry, so skipped ones use up no room and the stored records
    // stay contiguous from index 0.
    kosu_sk_addrinfo_t *e = &addrs[n++];
    memset(e, 0, sizeof(*e));
    e->sk_af = static_cast<sa_family_t>(p->ai_family);
    e->sk_type = p->ai_socktype;
    e->sk_prot = p->ai_protocol;
    memcpy(&e->sk_addr, p->ai_addr, p->ai_addrlen);
    e->sk_addr_len = p->ai_addrlen;
  }
  return n;
}

}  // namespace dns
