// Socket-address helpers: text forms, ports, comparison, parsing.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "kosu_socket.h"
#include "sk_internal.h"

// Formats, parses, compares and measures socket addresses held in one union, picking the member to
// use by sa.sa_family. The compile-time checks pin the sizes and offsets that other code relies
// on. Ports are in network order inside the union and in host order in arguments and results. No
// state is kept between calls; the caller supplies the storage.
static_assert(sizeof(kosu_sk_addr_t) == 128, "socket address union is 128 bytes");
// On every build: an accepted connection's record fits the listener's reads, and each
// address lies where the kernel's sockaddr forms can be read in place.
static_assert(sizeof(kosu_accept_data_t) <= sk::kAcceptPktSize, "accepted connection fits a read");
static_assert(offsetof(kosu_sk_addrinfo_t, sk_addr) % alignof(kosu_sk_addr_t) == 0 &&
                  offsetof(kosu_accept_data_t, addr) % alignof(kosu_sk_addr_t) == 0,
              "addresses aligned");
#if UINTPTR_MAX == UINT64_MAX
// The LP64 layout programs built against older headers rely on.
static_assert(offsetof(kosu_sk_addrinfo_t, sk_addr) == 16 &&
                  offsetof(kosu_sk_addrinfo_t, sk_addr_len) == 144 &&
                  sizeof(kosu_sk_addrinfo_t) == 152,
              "resolved-address layout");
static_assert(offsetof(kosu_accept_data_t, addr) == 8 &&
                  offsetof(kosu_accept_data_t, addrlen) == 136 && sizeof(kosu_accept_data_t) == 144,
              "accepted-connection layout");
#endif

extern "C" {

const char *kosu_inet_addr_str(int af, const void *addr, char *buf, size_t buf_len) {
  // Without room for even a terminator nothing is written, and buf goes back as given, null
  // included.
  if (!buf || buf_len == 0) return buf;
  if (af != AF_INET && af != AF_INET6) {
    snprintf(buf, buf_len, "<Unknown af %d>", af);
    return buf;
  }
  // A null address or a buffer too small for the text gives an empty string, not leftover bytes.
  // IPv6 text can need 46 bytes, IPv4 text 16.
  if (!addr || !inet_ntop(af, addr, buf, static_cast<socklen_t>(buf_len))) buf[0] = '\0';
  return buf;
}

const char *kosu_ip_sk_addr_str(const kosu_sk_addr_t *sk_addr, char *buf, size_t buf_len) {
  // A null sk_addr counts as AF_UNSPEC, so the text is the unknown-family form, not an empty
  // string.
  int af = sk_addr ? sk_addr->sa.sa_family : AF_UNSPEC;
  const void *a = nullptr;
  if (af == AF_INET)
    a = &sk_addr->in.sin_addr;
  else if (af == AF_INET6)
    a = &sk_addr->in6.sin6_addr;
  return kosu_inet_addr_str(af, a, buf, buf_len);
}

uint16_t kosu_ip_sk_addr_port(const kosu_sk_addr_t *sk_addr) {
  if (!sk_addr) return 0;
  if (sk_addr->sa.sa_family == AF_INET) return ntohs(sk_addr->in.sin_port);
  if (sk_addr->sa.sa_family == AF_INET6) return ntohs(sk_addr->in6.sin6_port);
  return 0;
}

int kosu_sk_addr_ip_equal(const kosu_sk_addr_t *a1, const kosu_sk_addr_t *a2) {
  if (!a1 || !a2 || a1->sa.sa_family != a2->sa.sa_family) return 0;
  switch (a1->sa.sa_family) {
    case AF_UNSPEC:
      return 1;
    case AF_INET:
      return a1->in.sin_addr.s_addr == a2->in.sin_addr.s_addr;
    case AF_INET6:
      return memcmp(&a1->in6.sin6_addr, &a2->in6.sin6_addr, sizeof(struct in6_addr)) == 0;
    default:
      return 0;
  }
}

socklen_t kosu_sk_addr_len(const kosu_sk_addr_t *sk_addr) {
  if (!sk_addr) return 0;
  switch (sk_addr->sa.sa_family) {
    case AF_INET:
      return sizeof(struct sockaddr_in);
    case AF_INET6:
      return sizeof(kosu_sockaddr_in6_t);
    // This is the full structure size, however short the path is.
    case AF_UNIX:
      return sizeof(struct sockaddr_un);
    default:
      return 0;
  }
}

int kosu_inet_addr_from_string(void *addr, const char *text) {
  if (!addr || !text) return 0;
  if (strchr(text, ':')) return inet_pton(AF_INET6, text, addr) == 1 ? 16 : 0;
  return inet_pton(AF_INET, text, addr) == 1 ? 4 : 0;
}

int kosu_ip_sk_addr_from_string(kosu_sk_addr_t *sk_addr, const char *text, uint16_t port) {
  if (!sk_addr) return 0;
  // The family is set only after a successful parse, so bad or null text leaves it at the zero
  // written here, AF_UNSPEC.
  memset(sk_addr, 0, sizeof(*sk_addr));
  if (!text) return 0;
  if (strchr(text, ':')) {
    if (inet_pton(AF_INET6, text, &sk_addr->in6.sin6_addr) != 1) return 0;
    sk_addr->in6.sin6_family = AF_INET6;
    sk_addr->in6.sin6_port = htons(port);
    return sizeof(kosu_sockaddr_in6_t);
  }
  if (inet_pton(AF_INET, text, &sk_addr->in.sin_addr) != 1) return 0;
  sk_addr->in.sin_family = AF_INET;
  sk_addr->in.sin_port = htons(port);
  return sizeof(struct sockaddr_in);
}

int kosu_ip_sk_addr_init_with_port(kosu_sk_addr_t *sk_addr, int af, uint16_t port) {
  // Arguments are checked before the memset, so a rejected call leaves the caller's address as it
  // was.
  if (!sk_addr || (af != AF_INET && af != AF_INET6)) {
    errno = EINVAL;
    return -1;
  }
  memset(sk_addr, 0, sizeof(*sk_addr));
  if (af == AF_INET) {
    sk_addr->in.sin_family = AF_INET;
    sk_addr->in.sin_port = htons(port);
    sk_addr->in.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    sk_addr->in6.sin6_family = AF_INET6;
    sk_addr->in6.sin6_port = htons(port);
    sk_addr->in6.sin6_addr = in6addr_any;
  }
  return 0;
}

// Zeroing leaves both families at AF_UNSPEC, and kosu_ip_sk_bind skips a half until its family is
// filled in.
void kosu_ip_addr_init(kosu_ip_addr_t *addr) {
  if (!addr) return;
  memset(addr, 0, sizeof(*addr));
}

}  // extern "C"
