// The message envelope, the length-prefixed byte form and the shared socket and
// address helpers. Everything here runs on the service thread; the two static text
// buffers rely on that.
#include "netc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "kosu_mm.h"
#include "rtc_log.h"

// Builds and checks messages that start with their own total size, and gives the socket clients
// their send and address helpers. Going out, room for the length is kept in front, the marshaller
// writes behind it, and the length is filled in once the size is known. Coming in, the stored
// length must equal the received size before anything else is believed. The text helpers share one
// conversion and one masking rule, and masking follows a global switch that is read on each use.
static constexpr kosu_type_info_t wev_header_fields[] = {
    KOSU_FIELD_INT16(wev_header_t, server_type),
    KOSU_FIELD_INT16(wev_header_t, uri),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(i16_i16_pair_t_type, wev_header_t, wev_header_fields);
// Behind the 2-byte length these offsets put server_type at byte 2 and uri at byte 4, where
// netc_check_envelope reads them; padding or reordering would break that.
static_assert(sizeof(wev_header_t) == 4 && offsetof(wev_header_t, uri) == 2, "wire header");

namespace {

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter: 34 12
// gives 0x1234.
inline uint16_t get_le16(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline void put_le16(void *p, uint16_t v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  b[0] = static_cast<uint8_t>(v & 0xff);
  b[1] = static_cast<uint8_t>(v >> 8);
}

// The marshaller continues an oversized message into new chained records; those are
// ours to release when the message is refused.
void drop_chain(kosu_psb_t *psb) {
  // The head record belongs to the caller and stays; only what hangs behind it is freed, and the
  // link is cleared so that nobody follows it.
  if (psb->next) {
    kosu_free_psb_list(psb->next);
    psb->next = nullptr;
  }
}

bool log_masking_on() { return __atomic_load_n(&g_log_desensitize, __ATOMIC_RELAXED); }

// Masks ip (a NUL-terminated text) in place.
void mask_ip_text(char *ip) {
  char sep = strchr(ip, '.') ? '.' : (strchr(ip, ':') ? ':' : '-');
  char *first = strchr(ip, sep);
  char *last = strrchr(ip, sep);
  if (!first || first == last) return;
  for (char *p = first + 1; p < last; p++) *p = '*';
}

int sep_count(const char *ip) {
  char sep = strchr(ip, '.') ? '.' : (strchr(ip, ':') ? ':' : '-');
  int n = 0;
  for (const char *p = ip; *p; p++) n += *p == sep;
  return n;
}

// The plain IP text of an IPv4 or IPv6 address, or NULL.
const char *ip_text(const kosu_sk_addr_t *addr, char *buf, size_t size) {
  if (!addr) return nullptr;
  if (addr->sa.sa_family == AF_INET)
    return inet_ntop(AF_INET, &addr->in.sin_addr, buf, static_cast<socklen_t>(size));
  if (addr->sa.sa_family == AF_INET6)
    return inet_ntop(AF_INET6, &addr->in6.sin6_addr, buf, static_cast<socklen_t>(size));
  return nullptr;
}

}  // namespace

extern "C" {

int netc_check_envelope(const void *data, size_t len, wev_header_t *hdr, uint16_t *pkt_len) {
  // Filled even when the check fails, so that the caller can log it; 0 if the length itself is not
  // there.
  if (pkt_len) *pkt_len = (data && len >= WEV_LEN_SIZE) ? get_le16(data) : 0;
  if (!data || len < WEV_HEADER_SIZE) return NETC_ENVELOPE_SHORT;
  // The length counts its own two bytes, so a message with no body carries 6. Cut-off and overlong
  // input both fail here.
  if (get_le16(data) != len) return NETC_ENVELOPE_LEN_MISMATCH;
  if (hdr) {
    const uint8_t *b = static_cast<const uint8_t *>(data);
    hdr->server_type = get_le16(b + 2);
    hdr->uri = get_le16(b + 4);
  }
  return NETC_ENVELOPE_OK;
}

bool netc_accept_envelope(const void *data, size_t len, int want_type, const char *prefix,
                          const char *len_word, const char *func, unsigned line,
                          wev_header_t *hdr) {
  // Stays unset unless the check returns OK; the tests below are ordered so that h is read only in
  // that case.
  wev_header_t h;
  uint16_t pkt_len = 0;
  const int chk = netc_check_envelope(data, len, &h, &pkt_len);
  // A negative want_type accepts any server type. hdr is written only on acceptance.
  if (chk == NETC_ENVELOPE_OK && (want_type < 0 || h.server_type == want_type)) {
    if (hdr) *hdr = h;
    return true;
  }
  if (!rtc_log_enabled(LM_MIN, RTC_LOG_ERROR)) return false;
  const char *lvl = rtc_log_level_name(RTC_LOG_ERROR);
  if (chk == NETC_ENVELOPE_SHORT)
    zeltu_rtc_log(RTC_LOG_ERROR,
                  "[%s][%s:%u] %sdata_len %u should not be less than a header length\n", lvl, func,
                  line, prefix, static_cast<unsigned>(len));
  else if (chk != NETC_ENVELOPE_OK)
    zeltu_rtc_log(RTC_LOG_ERROR, "[%s][%s:%u] %s%s %u should be the same as pkt_len %d\n", lvl,
                  func, line, prefix, len_word, static_cast<unsigned>(len), pkt_len);
  else
    zeltu_rtc_log(RTC_LOG_ERROR, "[%s][%s:%u] %sUnsupported ServerType/URI %d/%d, len=%u\n", lvl,
                  func, line, prefix, h.server_type, h.uri, static_cast<unsigned>(len));
  return false;
}

// Returns the full size, length field included: a 10-byte body gives 2 + 4 + 10 = 16, stored as 10
// 00. On -1 the caller's record may hold part of a message.
ssize_t netc_marshal_typed_data(kosu_psb_t *psb, uint16_t server_type, uint16_t uri,
                                const kosu_type_info_t *type, const void *req) {
  RTC_CHECK(psb && type, -1);
  RTC_CHECK(kosu_psb_reserve(psb, WEV_LEN_SIZE) == 0, -1);
  wev_header_t hdr = {server_type, uri};
  if (kosu_marshal(&i16_i16_pair_t_type, &hdr, psb) < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Marshalling wev_header error: %d\n", errno);
    drop_chain(psb);
    return -1;
  }
  // A message without a body has no record to hand the marshaller.
  if (type->type_id != KOSU_TYPE_VOID && kosu_marshal(type, req, psb) < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Marshalling %u:%u error: %d\n", server_type, uri, errno);
    drop_chain(psb);
    return -1;
  }
  // Senders such as netc_ip_sk_sendto pass on one record's bytes only, so a message that spilled
  // into a chain is refused.
  if (!kosu_psb_single(psb)) {
    drop_chain(psb);
    return -1;
  }
  // Takes back the room reserved at the start, now that the size behind it is final.
  void *p = kosu_psb_push(psb, WEV_LEN_SIZE);
  if (!p) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "psb push failed, len=%zu\n", kosu_psb_len(psb));
    return -1;
  }
  size_t total = kosu_psb_len(psb);
  if (total > WEV_ENVELOPE_MAX) return -1;  // the length field could not say it
  put_le16(p, static_cast<uint16_t>(total));
  return static_cast<ssize_t>(total);
}

int netc_marshal(const kosu_type_info_t *type, const void *in_struct, kosu_dynamic_bytes_t *out) {
  RTC_CHECK(type && in_struct && out, -1);
  // Our own storage behind a caller-owned record, so it can be handed to out.
  uint8_t *buf = static_cast<uint8_t *>(kosu_malloc(NETC_MARSHAL_MAX));
  RTC_CHECK(buf, -1);
  kosu_psb_t *psb = kosu_alloc_user_psb(buf, NETC_MARSHAL_MAX);
  if (!psb) {
    kosu_free(buf);
    return -1;
  }
  int ret = -1;
  if (kosu_psb_reserve(psb, WEV_LEN_SIZE) < 0 || kosu_marshal(type, in_struct, psb) < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "marshal failed\n");
  } else if (!kosu_psb_single(psb)) {
    RTC_CHECK_LOG("kosu_psb_single(psb)");
  } else {
    void *p = kosu_psb_push(psb, WEV_LEN_SIZE);
    // out will own the allocation itself, so the message must begin exactly at buf; any other
    // position could not be freed later.
    if (p == buf) {
      uint16_t n = static_cast<uint16_t>(kosu_psb_len(psb));
      put_le16(buf, n);
      // The old contents of out go only after everything has succeeded; on failure out is
      // unchanged.
      if (out->allocated) kosu_free(out->values);
      kosu_dynamic_array_init_with(out, buf, n);
      // Ownership has moved to out, and NULL keeps the cleanup below from freeing it.
      buf = nullptr;
      ret = 0;
    }
  }
  kosu_free_psb_list(psb);  // the chain's own records; buf is ours
  if (buf) kosu_free(buf);
  return ret;
}

int netc_unmarshal(const kosu_type_info_t *type, const kosu_dynamic_bytes_t *in_bytes,
                   void *out_struct) {
  RTC_CHECK(type && in_bytes && out_struct, -1);
  size_t n = in_bytes->count;
  if (n < WEV_LEN_SIZE || !in_bytes->values) return -1;
  uint16_t pkt_len = get_le16(in_bytes->values);
  if (pkt_len != n) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Payload %lu bytes, but packet len is %u bytes, ignore\n",
                  static_cast<unsigned long>(n), pkt_len);
    return -1;
  }
  kosu_psb_t *psb = kosu_alloc_user_psb(in_bytes->values, n);
  if (!psb) return -1;
  int ret = 0;
  // The new record counts as empty: put declares the n bytes present, pull steps over the length,
  // and unmarshalling starts at the body.
  if (!kosu_psb_put(psb, n) || !kosu_psb_pull(psb, WEV_LEN_SIZE) ||
      kosu_unmarshal(type, out_struct, psb) < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "unmarshal data failed\n");
    ret = -1;
  }
  kosu_free_psb_list(psb);
  return ret;
}

ssize_t netc_send_udp_data(kosu_fd_t sk, const kosu_sk_addr_t *sk_addr, const void *data,
                           size_t len) {
  static rtc_ratelimit_state rs = {1000, 3, 0, 0, 0};
  ssize_t r;
  if (!sk_addr) {
    errno = EINVAL;
    r = -1;
  } else {
    // netc_get_addr_len returns 0 for a family other than IPv4 or IPv6, and ?: then passes 16
    // instead.
    r = kosu_sendto(sk, data, len, 0, &sk_addr->sa, netc_get_addr_len(sk_addr->sa.sa_family) ?: 16);
  }
  if (r < 0) {
    // Callers read errno after -1, and logging may overwrite it, so it is saved here and put back.
    int e = errno;
    if (rtc_log_enabled(LM_MIN, RTC_LOG_ERROR) &&
        rtc_log_ratelimit(&rs, LM_MIN, RTC_LOG_ERROR, __func__, __LINE__))
      RTC_LOG_SHORT(RTC_LOG_ERROR, "%d/%d:%s\n", static_cast<int>(r), e, strerror(e));
    errno = e;
  }
  return r;
}

ssize_t netc_send_tcp_data(kosu_fd_t sk, const void *data, size_t len) {
  static rtc_ratelimit_state rs = {1000, 3, 0, 0, 0};
  // A count smaller than len is returned as it is; sending the rest is up to the caller.
  ssize_t r = kosu_send(sk, data, len, 0);
  if (r < 0) {
    int e = errno;
    if (rtc_log_enabled(LM_MIN, RTC_LOG_ERROR) &&
        rtc_log_ratelimit(&rs, LM_MIN, RTC_LOG_ERROR, __func__, __LINE__))
      RTC_LOG_SHORT(RTC_LOG_ERROR, "%d/%d:%s\n", static_cast<int>(r), e, strerror(e));
    errno = e;
  }
  return r;
}

ssize_t netc_ip_sk_sendto(kosu_ip_sk_t *sk, const kosu_sk_addr_t *sk_addr, const kosu_psb_t *psb) {
  ssize_t r;
  if (!sk || !sk_addr || !psb) {
    errno = EINVAL;
    r = -1;
  } else {
    r = kosu_ip_sk_sendto(sk, kosu_psb_data(psb), kosu_psb_len(psb), 0, sk_addr);
  }
  if (r < 0) {
    int e = errno;
    RTC_LOG_SHORT(RTC_LOG_ERROR, "%d/%s\n", static_cast<int>(r), strerror(e));
    errno = e;
  }
  return r;
}

int netc_get_sk_addr(int af, kosu_fd_t sk, kosu_sk_addr_t *addr) {
  RTC_CHECK(addr, -1);
  // Cleared first, so after a failure the caller holds an address of family 0 rather than old
  // data.
  memset(addr, 0, sizeof(*addr));
  if (af != AF_INET && af != AF_INET6) return -1;
  socklen_t len = sizeof(*addr);
  if (kosu_getsockname(sk, &addr->sa, &len) < 0) return -1;
  if (af == AF_INET) {
    // The bound any-address says nothing; report the default route's interface address.
    addr->in.sin_family = AF_INET;
    addr->in.sin_addr.s_addr = netc_get_a_local_ipv4_addr();
    RTC_LOGD(LM_TRANS, "got local ip %s\n", netc_get_addr_info(addr));
  }
  return 0;
}

namespace {
// Set by the owner's thread, read by any.
std::atomic<const kosu_def_rt_t *> s_default_routes{nullptr};
}  // namespace

void netc_set_default_routes(const kosu_def_rt_t *routes) {
  // Stores the pointer, not a copy, so the routes must outlive their use here; NULL returns to
  // querying the system. The release pairs with the acquire load, making the contents written
  // before this call visible to readers.
  s_default_routes.store(routes, std::memory_order_release);
}

uint32_t netc_get_a_local_ipv4_addr(void) {
  kosu_def_rt_t routes;
  const kosu_rt_t *rt = nullptr;
  if (const kosu_def_rt_t *d = s_default_routes.load(std::memory_order_acquire)) {
    // Published routes are final: if their IPv4 entry is invalid the result is 0, with no query to
    // the system.
    rt = &d->IPv4;
  } else if (kosu_get_default_rt(&routes) >= 0) {  // the count of routes found
    rt = &routes.IPv4;
  }
  if (!rt || !kosu_rt_valid(rt)) return 0;
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) < 0) return 0;
  uint32_t found = 0;
  for (struct ifaddrs *i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before its
    // family.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    // The route's name is its index in digits when the interface was not seen by the watch.
    if (strncmp(i->ifa_name, rt->netif.if_name, sizeof(rt->netif.if_name)) == 0 ||
        (int)if_nametoindex(i->ifa_name) == rt->netif.if_index) {
      // Already in network byte order, ready for s_addr, and copied out before the list is freed.
      found = reinterpret_cast<struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

const char *netc_get_addr_info(const kosu_sk_addr_t *addr) {
  // One buffer for all calls: the next call overwrites the text, so two results cannot be used in
  // the same log line.
  static char info[NETC_ADDR_INFO_LEN];
  char ip[NETC_IP_STR_LEN];
  if (!ip_text(addr, ip, sizeof(ip))) {
    info[0] = '\0';
    return info;
  }
  if (log_masking_on()) mask_ip_text(ip);
  snprintf(info, sizeof(info), "%s:%u", ip, netc_get_addr_port(addr));
  return info;
}

// Writes to the caller's buffer, which must hold NETC_ADDR_INFO_R_LEN bytes, and does not mask the
// address, unlike netc_get_addr_info.
int netc_get_addr_info_r(const kosu_sk_addr_t *addr, char *info) {
  char ip[NETC_IP_STR_LEN];
  if (!info || !ip_text(addr, ip, sizeof(ip))) return -1;
  snprintf(info, NETC_ADDR_INFO_R_LEN, "%s:%u", ip, netc_get_addr_port(addr));
  return 0;
}

int netc_get_addr_str(const kosu_sk_addr_t *addr, char *buf, size_t buf_size) {
  if (!buf || !buf_size) return -1;
  return ip_text(addr, buf, buf_size) ? 0 : -1;
}

// Gives the port in host byte order; 0 also stands for NULL or another family.
uint16_t netc_get_addr_port(const kosu_sk_addr_t *addr) {
  if (!addr) return 0;
  if (addr->sa.sa_family == AF_INET) return ntohs(addr->in.sin_port);
  if (addr->sa.sa_family == AF_INET6) return ntohs(addr->in6.sin6_port);
  return 0;
}

socklen_t netc_get_addr_len(int family) {
  if (family == AF_INET) return sizeof(struct sockaddr_in);
  if (family == AF_INET6) return sizeof(struct sockaddr_in6);
  return 0;
}

int netc_is_same_address(const kosu_sk_addr_t *lhs, const kosu_sk_addr_t *rhs) {
  // Equal pointers match whatever they hold, two NULLs included; net_tcp_connect_addr relies on
  // this to avoid a self-copy.
  if (lhs == rhs) return 1;
  if (!lhs || !rhs || lhs->sa.sa_family != rhs->sa.sa_family) return 0;
  if (lhs->sa.sa_family == AF_INET)
    return lhs->in.sin_port == rhs->in.sin_port &&
           lhs->in.sin_addr.s_addr == rhs->in.sin_addr.s_addr;
  if (lhs->sa.sa_family == AF_INET6)
    return lhs->in6.sin6_port == rhs->in6.sin6_port &&
           memcmp(&lhs->in6.sin6_addr, &rhs->in6.sin6_addr, 16) == 0;
  return 0;
}

int netc_get_addr_by_ip_port(const uint8_t *ip_bytes, size_t ip_bytes_len, uint16_t port,
                             kosu_sk_addr_t *addr) {
  if (!ip_bytes || !addr || (ip_bytes_len != 4 && ip_bytes_len != 16)) return -1;
  memset(addr, 0, sizeof(*addr));
  if (ip_bytes_len == 4) {
    addr->in.sin_family = AF_INET;
    addr->in.sin_port = htons(port);
    memcpy(&addr->in.sin_addr, ip_bytes, 4);
  } else {
    addr->in6.sin6_family = AF_INET6;
    addr->in6.sin6_port = htons(port);
    memcpy(&addr->in6.sin6_addr, ip_bytes, 16);
  }
  return 0;
}

network_ip_type_e netc_get_ip_type(const kosu_sk_addr_t *addr) {
  if (!addr) return IP_TYPE_NONE;
  if (addr->sa.sa_family == AF_INET) return IP_TYPE_IPV4;
  if (addr->sa.sa_family == AF_INET6) return IP_TYPE_IPV6;
  return IP_TYPE_NONE;
}

void netc_desensitize_ip_str_to(const char *ip_str, char *ip_str_new) {
  if (!ip_str || !ip_str_new) return;
  // Longer text is cut so that the result and its NUL fit in NETC_IP_STR_LEN bytes. memmove lets
  // both pointers be the same buffer.
  size_t n = strnlen(ip_str, NETC_IP_STR_LEN - 1);
  memmove(ip_str_new, ip_str, n);
  ip_str_new[n] = '\0';
  if (log_masking_on()) mask_ip_text(ip_str_new);
}

const char *netc_desensitize_ip_str(const char *ip_str) {
  static char masked[NETC_IP_STR_LEN];
  // Text that masking would not change is returned as the caller's own pointer; otherwise the
  // result is the static buffer, valid until the next call.
  if (!ip_str || !log_masking_on() || sep_count(ip_str) < 2) return ip_str;
  netc_desensitize_ip_str_to(ip_str, masked);
  return masked;
}

network_ip_type_e netc_get_route_type(const kosu_def_rt_t *def_rt) {
  // IPv6 is the answer only when it is the sole valid route; NULL or no route at all counts as
  // IPv4.
  if (def_rt && !kosu_rt_valid(&def_rt->IPv4) && kosu_rt_valid(&def_rt->IPv6)) return IP_TYPE_IPV6;
  return IP_TYPE_IPV4;
}

network_type_t netc_get_network_type(const kosu_def_rt_t *def_rt) {
  if (!def_rt) return NETWORK_TYPE_UNKNOWN;
  const kosu_rt_t *rt = kosu_rt_valid(&def_rt->IPv4)   ? &def_rt->IPv4
                        : kosu_rt_valid(&def_rt->IPv6) ? &def_rt->IPv6
                                                       : nullptr;
  if (!rt) return NETWORK_TYPE_UNKNOWN;
  // Tested before if_wireless, so a route with both flags counts as mobile. The route looked at is
  // IPv4 if valid, else IPv6.
  if (rt->if_cellnet) return NETWORK_TYPE_MOBILE_4G;
  if (rt->if_wireless) return NETWORK_TYPE_WIFI;
  return NETWORK_TYPE_LAN;
}

}  // extern "C"
