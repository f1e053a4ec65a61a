// NAT64 address synthesis and recovery with a 96-bit prefix.
#ifndef KOSU_NET_NAT64_H
#define KOSU_NET_NAT64_H

// NAT64 address synthesis with an explicit 96-bit prefix (nullptr: the
// well-known 64:ff9b::/96). The public calls pass the calling queue's prefix.

#include <netinet/in.h>
#include <stdint.h>

#include "kosu_socket.h"

namespace nat64 {

constexpr size_t kPrefixLen = 12;
extern const uint8_t kWellKnownPrefix[kPrefixLen];

bool v4_mapped(const struct in6_addr *a6);
bool well_known(const struct in6_addr *a6);
// The address carries an IPv4 address: prefix match, v4-mapped or well-known.
bool carries_v4(const struct in6_addr *a6, const uint8_t *prefix);

// The public kosu_ipv6_sk_addr_* calls' form: 0 (an address of the target family is
// copied), or -1 with errno EINVAL for NULL, another family or no IPv4 address inside.
int from_ipv4(kosu_sk_addr_t *out6, const kosu_sk_addr_t *in4, const uint8_t *prefix);
int to_ipv4(kosu_sk_addr_t *out4, const kosu_sk_addr_t *in6, const uint8_t *prefix);

// Learns a prefix from one resolver answer: nullptr clears it, v4-mapped and
// well-known addresses leave it, any other address sets it from its first 96
// bits. *slot is allocated on first use and freed on clearing.
void learn(uint8_t **slot, const struct in6_addr *a6);

}  // namespace nat64

#endif
