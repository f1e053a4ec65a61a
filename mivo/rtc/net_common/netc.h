/*
 * netc.h: the message envelope every server and peer message travels in, the
 * length-prefixed byte form of a record, and the small socket and address helpers
 * the socket clients and protocol clients share.
 * Service thread only (static texts, default routes); testnet uses the envelope calls too.
 *
 * Envelope (little-endian): u16 total length counting itself, u16 server type,
 * u16 uri, then the body marshalled by its descriptor.
 */
#ifndef MIVO_RTC_NETC_H
#define MIVO_RTC_NETC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kosu_marshalling.h"
#include "kosu_netchg.h"
#include "kosu_psb.h"
#include "kosu_socket.h"
#include "rtc_net_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEV_LEN_SIZE 2
#define WEV_HEADER_SIZE 6 /* length, server type, uri */
#define WEV_ENVELOPE_MAX 65535

/* Byte form of a record carried inside another message. */
#define NETC_MARSHAL_MAX 1024

#define NETC_IP_STR_LEN 46      /* an IPv6 text and its terminator */
#define NETC_ADDR_INFO_LEN 56   /* static ip:port text */
#define NETC_ADDR_INFO_R_LEN 52 /* caller's buffer of netc_get_addr_info_r */

/* Server types in use. */
#define WEV_SERVER_TYPE_AP 0
#define WEV_SERVER_TYPE_DEK 1
#define STUN_SERVER_TYPE 15
#define ICE_PEER_TYPE 200
#define WEV_SERVER_TYPE_RTM 410

typedef uint16_t wev_len_t;

typedef struct wev_header {
  uint16_t server_type;
  uint16_t uri;
} wev_header_t;

/* Two INT16 members at offsets 0 and 2: the header of every message. */
extern const kosu_type_info_t i16_i16_pair_t_type;

/* Results of netc_check_envelope. */
typedef enum netc_envelope_result_e {
  NETC_ENVELOPE_OK = 0,
  NETC_ENVELOPE_SHORT = -1,        /* fewer than WEV_HEADER_SIZE bytes */
  NETC_ENVELOPE_LEN_MISMATCH = -2, /* length field differs from the unit's byte count */
} netc_envelope_result_e;

/* Checks one received unit (a datagram or a cut envelope) before anything reads it:
 * at least 6 bytes and a length field equal to len. On success fills *hdr (when
 * given); *pkt_len (when given) gets the length field whenever 2 bytes exist. */
int netc_check_envelope(const void *data, size_t len, wev_header_t *hdr, uint16_t *pkt_len);

/* netc_check_envelope, then the server type when want_type >= 0: true when the unit may be
 * read (*hdr filled). Otherwise logs why, in the receive path's own words (prefix before each
 * line, len_word naming the length), as function func at line, and returns false. */
bool netc_accept_envelope(const void *data, size_t len, int want_type, const char *prefix,
                          const char *len_word, const char *func, unsigned line, wev_header_t *hdr);
#define NETC_ACCEPT_ENVELOPE(data, len, want_type, prefix, len_word, hdr) \
  netc_accept_envelope((data), (len), (want_type), (prefix), (len_word), __func__, __LINE__, (hdr))

/* Writes the envelope of req into the empty packet buffer psb: its total length, or -1.
 * A message that does not fit in psb itself is refused. */
ssize_t netc_marshal_typed_data(kosu_psb_t *psb, uint16_t server_type, uint16_t uri,
                                const kosu_type_info_t *type, const void *req);
/* Byte form: u16 length counting itself, then the record; at most 1024 bytes.
 * out takes over the storage. 0 or -1. */
int netc_marshal(const kosu_type_info_t *type, const void *in_struct, kosu_dynamic_bytes_t *out);
/* Reads the byte form into the initialised out_struct; 0 or -1. */
int netc_unmarshal(const kosu_type_info_t *type, const kosu_dynamic_bytes_t *in_bytes,
                   void *out_struct);

/* Sends; the byte count, or -1 with errno. Failures are logged, rate-limited. */
ssize_t netc_send_udp_data(kosu_fd_t sk, const kosu_sk_addr_t *sk_addr, const void *data,
                           size_t len);
ssize_t netc_send_tcp_data(kosu_fd_t sk, const void *data, size_t len);
/* The payload of psb through the dual-stack pair sk (the socket of sk_addr's family); every
 * failure is logged. */
ssize_t netc_ip_sk_sendto(kosu_ip_sk_t *sk, const kosu_sk_addr_t *sk_addr, const kosu_psb_t *psb);

/* Addresses. Texts from netc_get_addr_info and netc_desensitize_ip_str live in static
 * buffers overwritten by the next call (service thread only). */
/* The ints below: 0, or -1 for a bad argument or family. */
int netc_get_sk_addr(int af, kosu_fd_t sk, kosu_sk_addr_t *addr);
uint32_t netc_get_a_local_ipv4_addr(void); /* network order, 0 when none */
/* The routes the owner tracks (the service's record), NULL to ask the system each time. */
void netc_set_default_routes(const kosu_def_rt_t *routes);
const char *netc_get_addr_info(const kosu_sk_addr_t *addr);
/* Never masked; info holds at least NETC_ADDR_INFO_R_LEN bytes. */
int netc_get_addr_info_r(const kosu_sk_addr_t *addr, char *info);
int netc_get_addr_str(const kosu_sk_addr_t *addr, char *buf, size_t buf_size);
uint16_t netc_get_addr_port(const kosu_sk_addr_t *addr);
socklen_t netc_get_addr_len(int family);
/* 1 when both hold the same address and port (both NULL too), else 0. */
int netc_is_same_address(const kosu_sk_addr_t *lhs, const kosu_sk_addr_t *rhs);
/* port in host order, ip_bytes in network order (4 or 16 bytes). */
int netc_get_addr_by_ip_port(const uint8_t *ip_bytes, size_t ip_bytes_len, uint16_t port,
                             kosu_sk_addr_t *addr);
network_ip_type_e netc_get_ip_type(const kosu_sk_addr_t *addr);
/* ip_str_new holds NETC_IP_STR_LEN bytes and may be ip_str itself; longer texts are cut. */
void netc_desensitize_ip_str_to(const char *ip_str, char *ip_str_new);
const char *netc_desensitize_ip_str(const char *ip_str);

/* Default routes. */
network_ip_type_e netc_get_route_type(const kosu_def_rt_t *def_rt);
network_type_t netc_get_network_type(const kosu_def_rt_t *def_rt);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_NETC_H */
