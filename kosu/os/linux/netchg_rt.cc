// Default-route records: validity, sameness and text forms.
#include <stdio.h>
#include <string.h>

#include "kosu_netchg.h"

namespace {

// Appends one valid route's text; returns the new end offset (bounded by size).
size_t rt_put(const kosu_rt_t *rt, char *buf, size_t size, size_t off) {
  // Also keeps size - off below from wrapping.
  if (off >= size) return off;
  char gw[64];
  kosu_ip_sk_addr_str(&rt->gw, gw, sizeof(gw));
  int n = snprintf(buf + off, size - off, "%s: [(%d,%s,%d,cellnet:%d)->%s]",
                   rt->gw.sa.sa_family == AF_INET6 ? "IPv6" : "IPv4", rt->netif.if_index,
                   rt->netif.if_name, rt->netif.if_type, rt->if_cellnet, gw);
  if (n < 0) return off;
  off += static_cast<size_t>(n);
  // snprintf returns the length it wanted, not what it wrote. With size 32 and a 50-byte text from
  // offset 0, the result is 31, the place of the terminator.
  return off < size ? off : size - 1;
}

void rt_init(kosu_rt_t *rt) {
  memset(rt, 0, sizeof(*rt));
  // Index 0 passes the >= 0 test in kosu_rt_valid, so -1 is needed to mark an empty interface.
  rt->netif.if_index = -1;
  rt->netif.if_type = -1;
}

}  // namespace

extern "C" {

void kosu_init_def_rt(kosu_def_rt_t *def_rt) {
  if (!def_rt) return;
  rt_init(&def_rt->IPv4);
  rt_init(&def_rt->IPv6);
}

void kosu_invalidate_rt(kosu_rt_t *rt) {
  if (!rt) return;
  // The interface name and type stay behind, so check validity before reading them.
  rt->netif.if_index = -1;
  rt->gw.sa.sa_family = 0;
}

void kosu_invalidate_def_rt(kosu_def_rt_t *def_rt) {
  if (!def_rt) return;
  kosu_invalidate_rt(&def_rt->IPv4);
  kosu_invalidate_rt(&def_rt->IPv6);
}

int kosu_rt_valid(const kosu_rt_t *rt) {
  return rt && rt->netif.if_index >= 0 &&
         (rt->gw.sa.sa_family == AF_INET || rt->gw.sa.sa_family == AF_INET6);
}

int kosu_def_rt_valid(const kosu_def_rt_t *def_rt) {
  // One usable family is enough.
  return def_rt && (kosu_rt_valid(&def_rt->IPv4) || kosu_rt_valid(&def_rt->IPv6));
}

int kosu_same_rt(const kosu_rt_t *rt1, const kosu_rt_t *rt2) {
  if (!rt1 || !rt2) return 0;
  // Two empty routes are equal whatever an earlier use left in their other fields. If just one is
  // empty, the index comparison below tells them apart.
  if (rt1->netif.if_index < 0 && rt2->netif.if_index < 0) return 1;
  return rt1->netif.if_index == rt2->netif.if_index && rt1->netif.if_type == rt2->netif.if_type &&
         kosu_sk_addr_ip_equal(&rt1->gw, &rt2->gw);
}

int kosu_same_def_rt(const kosu_def_rt_t *def_rt1, const kosu_def_rt_t *def_rt2) {
  return def_rt1 && def_rt2 && kosu_same_rt(&def_rt1->IPv4, &def_rt2->IPv4) &&
         kosu_same_rt(&def_rt1->IPv6, &def_rt2->IPv6);
}

const char *kosu_rt_str(const kosu_rt_t *rt, char *buf, size_t buf_size) {
  // This result is a literal and buf isn't written, so callers must use the returned pointer
  // rather than buf.
  if (!kosu_rt_valid(rt)) return "<EMPTY RT>";
  if (!buf || buf_size == 0) return "";
  buf[0] = '\0';
  rt_put(rt, buf, buf_size, 0);
  return buf;
}

const char *kosu_def_rt_str(const kosu_def_rt_t *def_rt, char *buf, size_t buf_size) {
  if (!kosu_def_rt_valid(def_rt)) return "<EMPTY DEF_RT>";
  if (!buf || buf_size == 0) return "";
  buf[0] = '\0';
  size_t off = 0;
  if (kosu_rt_valid(&def_rt->IPv4)) off = rt_put(&def_rt->IPv4, buf, buf_size, off);
  if (kosu_rt_valid(&def_rt->IPv6)) {
    // The separator goes in only after an IPv4 text and if its two characters and the terminator
    // fit: at offset 61 of 64 the terminator lands in byte 63, the last one.
    if (off > 0 && off + 2 < buf_size) {
      memcpy(buf + off, "; ", 3);
      off += 2;
    }
    rt_put(&def_rt->IPv6, buf, buf_size, off);
  }
  return buf;
}

}  // extern "C"
