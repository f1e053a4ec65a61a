/* Helpers of the wire-event tests: hex to bytes, marshalling round trips. */
#ifndef TESTS_WEV_WEV_TEST_UTIL_H
#define TESTS_WEV_WEV_TEST_UTIL_H

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "kosu_marshalling.h"
#include "kosu_psb.h"

namespace wevtest {

using Bytes = std::vector<uint8_t>;

/* "01 02 ab" -> bytes; blanks and '|' separate fields for the reader. */
inline Bytes hex(const std::string &s) {
  Bytes b;
  std::string digits;
  for (char c : s)
    if (isxdigit((unsigned char)c)) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    b.push_back((uint8_t)std::stoi(digits.substr(i, 2), nullptr, 16));
  return b;
}

inline Bytes chain_bytes(const kosu_psb_t *p) {
  Bytes b;
  for (; p; p = p->next)
    b.insert(b.end(), (const uint8_t *)p->data, (const uint8_t *)p->data + p->len);
  return b;
}

/* A record of any descriptor, initialised and finalised by it. */
class Rec {
 public:
  explicit Rec(const kosu_type_info_t *t) : t_(t), mem_((size_t)kosu_type_size(t) / 8 + 1) {
    memset(mem_.data(), 0xA5, mem_.size() * 8);
    kosu_init_typed_obj(t_, p());
  }
  ~Rec() { kosu_fini_typed_obj(t_, p()); }
  Rec(const Rec &) = delete;
  Rec &operator=(const Rec &) = delete;
  void *p() { return mem_.data(); }
  template <typename T>
  T *as() {
    return static_cast<T *>(p());
  }

 private:
  const kosu_type_info_t *t_;
  std::vector<uint64_t> mem_;
};

inline Bytes marshal(const kosu_type_info_t *t, const void *obj, ssize_t *res = nullptr) {
  kosu_psb_t *psb = kosu_alloc_psb(4096);
  ssize_t r = kosu_marshal(t, obj, psb);
  if (res) *res = r;
  Bytes b = chain_bytes(psb);
  kosu_free_psb_list(psb);
  return b;
}

/* Unmarshals in (a copy, in a caller-owned record); bytes left in *left. */
inline ssize_t unmarshal(const kosu_type_info_t *t, void *obj, const Bytes &in,
                         size_t *left = nullptr) {
  Bytes copy = in;
  kosu_psb_t *p = kosu_alloc_user_psb(copy.data(), copy.size());
  kosu_psb_put(p, copy.size());
  ssize_t r = kosu_unmarshal(t, obj, p);
  if (left) *left = kosu_psb_total_len(p);
  kosu_free_psb_list(p);
  return r;
}

inline std::string str(const kosu_dynamic_string_t &s) {
  return std::string((const char *)s.values, s.count);
}

}  // namespace wevtest

#endif
