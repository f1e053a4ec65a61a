/* Sockets: address forms and helpers, and datagram and stream sockets on queues.
 * Address helpers: any thread; a socket's calls on its owner queue (the _on_q forms from any). */
#ifndef KOSU_SOCKET_H
#define KOSU_SOCKET_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>

#include "kosu_iofd.h"
#include "kosu_mpq.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sockaddr_in6 kosu_sockaddr_in6_t;
typedef struct sockaddr_storage kosu_sockaddr_storage_t;

/* The family field tells which member is valid. */
typedef union kosu_sk_addr {
  struct sockaddr sa;
  struct sockaddr_in in;
  kosu_sockaddr_in6_t in6;
  struct sockaddr_un un;
  kosu_sockaddr_storage_t ss;
} kosu_sk_addr_t;

typedef struct kosu_sk_addrinfo {
  sa_family_t sk_af;
  int sk_type;
  int sk_prot;
  kosu_sk_addr_t sk_addr;
  socklen_t sk_addr_len;
} kosu_sk_addrinfo_t;

/* Dual-stack pair; -1 marks a socket that is not open. */
typedef struct kosu_ip_sk {
  kosu_fd_t v4;
  kosu_fd_t v6;
} kosu_ip_sk_t;

/* Local addresses for binding; family 0 means not set. */
typedef struct kosu_ip_addr {
  struct sockaddr_in v4;
  kosu_sockaddr_in6_t v6;
} kosu_ip_addr_t;

typedef struct kosu_accept_data {
  kosu_fd_t newsk;
  kosu_sk_addr_t addr;
  socklen_t addrlen;
} kosu_accept_data_t;

typedef void (*kosu_dgram_sk_data_t)(void *data, size_t len, uintptr_t argc, uintptr_t *argv,
                                     const kosu_sk_addr_t *addr);
typedef void (*kosu_sk_accepted_t)(kosu_accept_data_t *data, size_t len, uintptr_t argc,
                                   uintptr_t *argv);

/* Largest amount a socket may have queued for sending. */
#define KOSU_SK_SEND_QUEUE_MAX 131072

/* Thin wrappers: the system call's result, -1 with errno on failure. */
int kosu_socket(int domain, int type, int protocol);
int kosu_bind(kosu_fd_t sockfd, const struct sockaddr *addr, socklen_t addrlen);
int kosu_getsockname(kosu_fd_t sockfd, struct sockaddr *addr, socklen_t *addrlen_p);
int kosu_getpeername(kosu_fd_t sockfd, struct sockaddr *addr, socklen_t *addrlen_p);
int kosu_getsockopt(kosu_fd_t sockfd, int level, int optname, void *optval, socklen_t *optlen_p);
int kosu_setsockopt(kosu_fd_t sockfd, int level, int optname, const void *optval, socklen_t optlen);

/* Attaching sockets to the calling queue, or to queue qid (_on_q). 0 or -1 with errno. */
int kosu_mpq_add_dgram_socket(kosu_fd_t fd, size_t max_pkt_size, kosu_dgram_sk_data_t data_f,
                              kosu_fd_event_t event_f, uintptr_t argc, ...);
int kosu_mpq_add_dgram_socket_on_q(kosu_mpq_t qid, kosu_fd_t fd, size_t max_pkt_size,
                                   kosu_dgram_sk_data_t data_f, kosu_fd_event_t event_f,
                                   uintptr_t argc, ...);
int kosu_mpq_add_stream_socket(kosu_fd_t fd, size_t max_pkt_size, kosu_check_packet_t chk_pkt_f,
                               kosu_fd_data_t data_f, kosu_fd_event_t event_f, uintptr_t argc, ...);
int kosu_mpq_add_stream_socket_on_q(kosu_mpq_t qid, kosu_fd_t fd, size_t max_pkt_size,
                                    kosu_check_packet_t chk_pkt_f, kosu_fd_data_t data_f,
                                    kosu_fd_event_t event_f, uintptr_t argc, ...);
int kosu_mpq_connect(kosu_fd_t fd, const struct sockaddr *dest_addr, socklen_t addrlen, int timeo,
                     size_t max_pkt_size, kosu_check_packet_t chk_pkt_f, kosu_fd_data_t data_f,
                     kosu_fd_event_t event_f, uintptr_t argc, ...);
int kosu_mpq_connect_on_q(kosu_mpq_t qid, kosu_fd_t fd, const struct sockaddr *dest_addr,
                          socklen_t addrlen, int timeo, size_t max_pkt_size,
                          kosu_check_packet_t chk_pkt_f, kosu_fd_data_t data_f,
                          kosu_fd_event_t event_f, uintptr_t argc, ...);
int kosu_mpq_listen(kosu_fd_t fd, int backlog, kosu_sk_accepted_t accepted_f,
                    kosu_fd_event_t event_f, uintptr_t argc, ...);
int kosu_mpq_listen_on_q(kosu_mpq_t qid, kosu_fd_t fd, int backlog, kosu_sk_accepted_t accepted_f,
                         kosu_fd_event_t event_f, uintptr_t argc, ...);

/* Dual-stack pairs. */
int kosu_mpq_ip_sk_connect(kosu_ip_sk_t *sk, const kosu_sk_addr_t *dest_addr, int timeo,
                           size_t max_pkt_size, kosu_check_packet_t chk_pkt_f,
                           kosu_fd_data_t data_f, kosu_fd_event_t event_f, uintptr_t argc, ...);
int kosu_mpq_ip_sk_connect_on_q(kosu_mpq_t qid, kosu_ip_sk_t *sk, const kosu_sk_addr_t *dest_addr,
                                int timeo, size_t max_pkt_size, kosu_check_packet_t chk_pkt_f,
                                kosu_fd_data_t data_f, kosu_fd_event_t event_f, uintptr_t argc,
                                ...);
ssize_t kosu_ip_sk_sendto(kosu_ip_sk_t *sk, const void *buf, size_t len, int flags,
                          const kosu_sk_addr_t *dest_addr);
int kosu_ip_sk_bind(kosu_ip_sk_t *sk, const kosu_ip_addr_t *addr);
void kosu_ip_addr_init(kosu_ip_addr_t *addr);
int kosu_ip_sk_bind_port_only(kosu_ip_sk_t *sk, int af, uint16_t port);
int kosu_ip_sk_addr_init_with_port(kosu_sk_addr_t *sk_addr, int af, uint16_t port);
void kosu_ip_sk_close(kosu_ip_sk_t *sk);

/* Sending on the socket's owner queue: len, or -1 with errno. */
ssize_t kosu_send(kosu_fd_t fd, const void *buf, size_t len, int flags);
ssize_t kosu_sendto(kosu_fd_t fd, const void *buf, size_t len, int flags,
                    const struct sockaddr *dest_addr, socklen_t addrlen);
/* A datagram socket reads waiting datagrams ahead, several at a time; while their handlers run,
 * what they send is held until the last one was handled, and so are the wake-ups of the queues
 * they queue calls for (each such queue is woken once, after the held sends; never later than
 * the owner queue's next sleep, nor past a call that waits).
 * On a datagram socket's owner queue: what is sent between hold and release leaves together at
 * the outermost release, in one system call where it can. 0, or -1 with errno EINVAL (not such a
 * socket, or another queue's). */
int kosu_dgram_hold(kosu_fd_t fd);
int kosu_dgram_release(kosu_fd_t fd);

/* Addresses. */
const char *kosu_inet_addr_str(int af, const void *addr, char *buf, size_t buf_len);
const char *kosu_ip_sk_addr_str(const kosu_sk_addr_t *sk_addr, char *buf, size_t buf_len);
uint16_t kosu_ip_sk_addr_port(const kosu_sk_addr_t *sk_addr);
int kosu_sk_addr_ip_equal(const kosu_sk_addr_t *a1, const kosu_sk_addr_t *a2);
socklen_t kosu_sk_addr_len(const kosu_sk_addr_t *sk_addr);
int kosu_inet_addr_from_string(void *addr, const char *text);
int kosu_ip_sk_addr_from_string(kosu_sk_addr_t *sk_addr, const char *text, uint16_t port);

/* NAT64: the calling queue's 96-bit prefix, else 64:ff9b::/96. */
int kosu_ipv6_addr_v4_mapped(const struct in6_addr *a6);
int kosu_ipv6_addr_nat64(const struct in6_addr *a6);
int kosu_ipv6_addr_v4_compatible(const struct in6_addr *a6);
int kosu_ipv6_sk_addr_from_ipv4(kosu_sk_addr_t *sk_addr_v6, const kosu_sk_addr_t *sk_addr_v4);
int kosu_ipv6_sk_addr_to_ipv4(kosu_sk_addr_t *sk_addr_v4, const kosu_sk_addr_t *sk_addr_v6);
int kosu_mpq_set_ipv6_prefix_on_q(kosu_mpq_t qid, const struct in6_addr *a6);
const uint8_t *kosu_mpq_get_ipv6_prefix(void);

#ifdef __cplusplus
}
#endif

#endif
