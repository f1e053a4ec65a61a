// The built-in server lists and the per-area selection the service keeps for its lifetime.
#include "predefine_ip_list.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "kosu_mm.h"
#include "kosu_time.h"
#include "rtc_builtin_servers.h"
#include "rtc_log.h"

// Turns the built-in server tables into the selection for one area code.
// predefine_ip_list_create_from takes addresses from each matching row in turn and one random host
// name per domain type, and adds the area's text name. The result owns its arrays, but the strings
// in them stay in the tables, so tables handed in by a caller must outlive it. Any failure after
// the first allocation, except that of the name, ends in predefine_ip_list_destroy and NULL.
const predef_one_typed_all_area_ips_t default_predefine_ip_list[ApIpType_kCount] = {
    {ApIpType_kNormalIp, {RTC_BUILTIN_AP_IPV4_ROWS}},
    {ApIpType_kNormalIpv6, {RTC_BUILTIN_AP_IPV6_ROWS}},
};

const predef_one_typed_all_area_domains_t default_predefine_domain_list[ApDomainType_kCount] = {
    {ApDomainType_kNormalAp, {RTC_BUILTIN_AP_DOMAIN_ROWS}},
    {ApDomainType_kNormalApIpv6, {RTC_BUILTIN_AP_IPV6_DOMAIN_ROWS}},
    {ApDomainType_kReportEdgeAp, {RTC_BUILTIN_REPORT_EDGE_DOMAIN_ROWS}},
};

const char *const predefine_edge_domain_suffix = RTC_BUILTIN_EDGE_DOMAIN_SUFFIX;

namespace {

struct area_text {
  uint32_t bit;
  const char *text;
};

// The order here is the order in the joined name: CN together with JP gives "CN,JP". NA and US
// share one text.
constexpr std::array<area_text, 13> kAreaTexts = {{
    {AREA_CODE_CN, "CN"},
    {AREA_CODE_NA, "US"},
    {AREA_CODE_EU, "EU"},
    {AREA_CODE_AS, "AS"},
    {AREA_CODE_JP, "JP"},
    {AREA_CODE_IN, "IN"},
    {AREA_CODE_OC, "OC"},
    {AREA_CODE_SA, "SA"},
    {AREA_CODE_AF, "AF"},
    {AREA_CODE_KR, "KR"},
    {AREA_CODE_HKMC, "HK"},
    {AREA_CODE_US, "US"},
    {AREA_CODE_RU, "RU"},
}};

// At most 4 rounds over 15 rows.
constexpr uint32_t kMaxSelIps = PREDEF_ROW_MAX * PREDEF_AREA_ROWS;

// Collects the addresses for area_code, interleaved so that the first entries spread over the
// areas: rows holding a1, a2 and b1 give a1, b1, a2. On -1 the array stays in out, to be freed by
// predefine_ip_list_destroy.
int predef_get_area_evenly_ips(uint32_t area_code, const predef_one_typed_all_area_ips_t *table,
                               predef_one_typed_sel_area_ips_t *out) {
  out->ip_type = table->ip_type;
  out->ip_cnt = 0;
  out->ip_arr = static_cast<const char **>(kosu_calloc(kMaxSelIps, sizeof(char *)));
  if (!out->ip_arr) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Malloc for ips_buf failed\n");
    return -1;
  }
  auto add = [out](const char *ip) {
    // A NULL inside the first ip_cnt entries of a row is an error, and it fails the whole
    // selection.
    if (!ip || out->ip_cnt >= kMaxSelIps) {
      RTC_LOG_SHORT(RTC_LOG_ERROR, "Add ip to ips failed\n");
      return -1;
    }
    out->ip_arr[out->ip_cnt++] = ip;
    return 0;
  };
  // This code has rows of its own, matched exactly and copied row after row without interleaving.
  if (area_code == AREA_CODE_OVS) {
    for (const auto &row : table->areas_ips) {
      if (row.area_code != AREA_CODE_OVS) continue;
      for (uint32_t i = 0; i < row.ip_cnt && i < PREDEF_ROW_MAX; i++) {
        if (add(row.ips[i]) < 0) return -1;
      }
    }
    return 0;
  }
  // Round n takes the n-th address of each matching row; shorter rows just drop out of the later
  // rounds.
  for (uint32_t round = 0; round < PREDEF_ROW_MAX; round++) {
    for (const auto &row : table->areas_ips) {
      // The OVS row shares a bit with every area but CN, so the plain bit test would mix it
      // into every single-area selection; a single area is meant to yield its own row only,
      // so OVS (like GLOB) serves just the exact OVS area code above.
      if (row.area_code == AREA_CODE_GLOB || row.area_code == AREA_CODE_OVS) continue;
      if ((row.area_code & area_code) == 0) continue;
      if (round < row.ip_cnt && round < PREDEF_ROW_MAX && add(row.ips[round]) < 0) return -1;
    }
  }
  return 0;
}

// Unlike addresses, host names need a row with exactly this code. A combination such as CN|JP (17)
// fails the one-bit test, as 17 & 16 is not 0, and finds no row.
const predef_one_area_domain_t *predef_domain_row(uint32_t area_code,
                                                  const predef_one_typed_all_area_domains_t *t) {
  const bool one_bit = area_code != 0 && (area_code & (area_code - 1)) == 0;
  if (area_code != AREA_CODE_GLOB && area_code != AREA_CODE_OVS && !one_bit) return nullptr;
  for (const auto &row : t->areas_domains) {
    if (row.area_code == area_code) return &row;
  }
  return nullptr;
}

// Shuffles the names of the row and keeps the first. Having no row or no name is not an error: it
// returns 0 with a count of 0 and a NULL array.
int predef_get_area_evenly_domains(uint32_t area_code,
                                   const predef_one_typed_all_area_domains_t *table, unsigned *seed,
                                   predef_one_typed_sel_area_domains_t *out) {
  out->domain_type = table->domain_type;
  out->domain_cnt = 0;
  out->domain_arr = nullptr;
  const predef_one_area_domain_t *row = predef_domain_row(area_code, table);
  uint32_t n = row ? row->domain_cnt : 0;
  if (n > PREDEF_ROW_MAX) n = PREDEF_ROW_MAX;
  if (n == 0) {
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "dns_buffer is null\n");
    return 0;
  }
  std::array<const char *, PREDEF_ROW_MAX> names{};
  for (uint32_t i = 0; i < n; i++) names[i] = row->domains[i];
  // Fisher-Yates shuffle. rand_r advances the caller's seed, so the next domain type continues the
  // same sequence, and a fixed seed gives a repeatable choice.
  for (uint32_t i = n - 1; i > 0; i--) {
    const uint32_t j = static_cast<uint32_t>(rand_r(seed)) % (i + 1);
    std::swap(names[i], names[j]);
  }
  if (!names[0]) return 0;
  out->domain_arr = static_cast<const char **>(kosu_calloc(1, sizeof(char *)));
  if (!out->domain_arr) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Malloc for dns_buf failed\n");
    return -1;
  }
  out->domain_arr[0] = names[0];
  out->domain_cnt = 1;
  return 0;
}

}  // namespace

// Bits without a text are left out, so a code made only of those gives an empty string.
void predefine_area_code_name(uint32_t area_code, char *buf, size_t buf_size) {
  if (!buf || buf_size == 0) return;
  buf[0] = '\0';
  if (area_code == AREA_CODE_GLOB) {
    snprintf(buf, buf_size, "GLOBAL");
    return;
  }
  size_t used = 0;
  for (const auto &a : kAreaTexts) {
    if ((area_code & a.bit) == 0) continue;
    const int n = snprintf(buf + used, buf_size - used, "%s%s", used ? "," : "", a.text);
    // snprintf returns the length it wanted, so a value reaching the remaining space means the
    // text was cut; stopping here keeps used within the buffer.
    if (n < 0 || static_cast<size_t>(n) >= buf_size - used) break;
    used += static_cast<size_t>(n);
  }
}

predefine_ip_list_t *predefine_ip_list_create_from(
    uint32_t area_code, bool domain_limit, const predef_one_typed_all_area_ips_t *ips,
    const predef_one_typed_all_area_domains_t *domains, unsigned seed) {
  if (!ips || !domains) return nullptr;
  // Zeroed memory lets the destroy function run after a failure at any later step, with the arrays
  // not yet built being NULL.
  auto *self = static_cast<predefine_ip_list_t *>(kosu_calloc(1, sizeof(predefine_ip_list_t)));
  if (!self) return nullptr;
  self->area_code_ = area_code;
  // A failed name allocation is only logged, so area_code_name_ can be NULL in a valid list.
  self->area_code_name_ = static_cast<char *>(kosu_calloc(1, PREDEF_AREA_NAME_MAX + 1));
  if (self->area_code_name_)
    predefine_area_code_name(area_code, self->area_code_name_, PREDEF_AREA_NAME_MAX + 1);
  else
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Malloc for name_buf failed\n");
  self->area_count_ = static_cast<uint32_t>(__builtin_popcount(area_code));
  // A code without any bit set selects nothing and is refused.
  if (self->area_count_ == 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "area_code: %u is invalid\n", area_code);
    predefine_ip_list_destroy(self);
    return nullptr;
  }
  for (size_t i = 0; i < ApIpType_kCount; i++) {
    self->default_ips_[i].ip_type = static_cast<ap_ip_type_e>(i);
    // In domain-limit mode the address selections keep their type but stay empty, with a NULL
    // array.
    if (domain_limit) continue;
    if (predef_get_area_evenly_ips(area_code, &ips[i], &self->default_ips_[i]) < 0) {
      RTC_LOG_SHORT(RTC_LOG_ERROR, "_predef_get_area_evenly_ips failed for i=%zu\n", i);
      predefine_ip_list_destroy(self);
      return nullptr;
    }
  }
  for (size_t i = 0; i < ApDomainType_kCount; i++) {
    if (predef_get_area_evenly_domains(area_code, &domains[i], &seed, &self->default_domains_[i]) <
        0) {
      RTC_LOG_SHORT(RTC_LOG_ERROR, "_predef_get_area_evenly_domains failed\n");
      predefine_ip_list_destroy(self);
      return nullptr;
    }
  }
  return self;
}

predefine_ip_list_t *predefine_ip_list_create(uint32_t area_code, bool domain_limit) {
  // The current tick as seed varies the chosen host names from one creation to the next.
  return predefine_ip_list_create_from(area_code, domain_limit, default_predefine_ip_list,
                                       default_predefine_domain_list,
                                       static_cast<unsigned>(kosu_tick_now()));
}

// Accepts NULL and half-built lists. Only the pointer arrays are freed, since the strings belong
// to the tables.
void predefine_ip_list_destroy(predefine_ip_list_t *self) {
  if (!self) return;
  kosu_free(self->area_code_name_);
  for (auto &s : self->default_ips_) kosu_free(s.ip_arr);
  for (auto &s : self->default_domains_) kosu_free(s.domain_arr);
  kosu_free(self);
}
