// Copying resolver answers into the caller's fixed array.
#ifndef KOSU_NET_DNS_ANSWER_H
#define KOSU_NET_DNS_ANSWER_H

#include <netdb.h>
#include <stddef.h>

#include "kosu_socket.h"

namespace dns {

// Stores the IPv4 and IPv6 results in order into at most addr_count entries;
// an entry whose address length does not fit the storage (or is short for its
// family) is skipped. Returns the number stored.
int store_answers(const struct addrinfo *res, kosu_sk_addrinfo_t *addrs, int addr_count);

}  // namespace dns

#endif
