/*
 * predefine_ip_list.h: the built-in server lists and the selection of them for one area code
 * (access-point addresses, access-point and report-edge host names, the area-name text that
 * every access-point and dispatch request carries). The table contents are deployment data
 * (rtc_builtin_servers.h, generated at build time); only their shapes are fixed here.
 * Service thread only.
 */
#ifndef PREDEFINE_IP_LIST_H
#define PREDEFINE_IP_LIST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Area codes, a bit set (0 is taken as AREA_CODE_GLOB). */
#define AREA_CODE_CN 1u
#define AREA_CODE_NA 2u
#define AREA_CODE_EU 4u
#define AREA_CODE_AS 8u
#define AREA_CODE_JP 16u
#define AREA_CODE_IN 32u
#define AREA_CODE_OC 64u
#define AREA_CODE_SA 128u
#define AREA_CODE_AF 256u
#define AREA_CODE_KR 512u
#define AREA_CODE_HKMC 1024u
#define AREA_CODE_US 2048u
#define AREA_CODE_RU 4096u
#define AREA_CODE_OVS 0xFFFFFFFEu
#define AREA_CODE_GLOB 0xFFFFFFFFu

#define PREDEF_AREA_ROWS 15
#define PREDEF_ROW_MAX 4
#define PREDEF_AREA_NAME_MAX 99

typedef enum ap_ip_type_e {
  ApIpType_kNormalIp = 0,
  ApIpType_kNormalIpv6 = 1,
  ApIpType_kCount = 2,
} ap_ip_type_e;

typedef enum ap_domain_type_e {
  ApDomainType_kNormalAp = 0,
  ApDomainType_kNormalApIpv6 = 1,
  ApDomainType_kReportEdgeAp = 2,
  ApDomainType_kCount = 3,
} ap_domain_type_e;

typedef struct predef_one_area_ips {
  uint32_t area_code;
  uint32_t ip_cnt;
  const char *ips[PREDEF_ROW_MAX];
} predef_one_area_ips_t;

typedef struct predef_one_typed_all_area_ips {
  ap_ip_type_e ip_type;
  predef_one_area_ips_t areas_ips[PREDEF_AREA_ROWS];
} predef_one_typed_all_area_ips_t;

typedef struct predef_one_area_domain {
  uint32_t area_code;
  uint32_t domain_cnt;
  const char *domains[PREDEF_ROW_MAX];
} predef_one_area_domain_t;

typedef struct predef_one_typed_all_area_domains {
  ap_domain_type_e domain_type;
  predef_one_area_domain_t areas_domains[PREDEF_AREA_ROWS];
} predef_one_typed_all_area_domains_t;

typedef struct predef_one_typed_sel_area_ips {
  ap_ip_type_e ip_type;
  uint32_t ip_cnt;
  const char **ip_arr; /* owned array of pointers into the constant tables */
} predef_one_typed_sel_area_ips_t;

typedef struct predef_one_typed_sel_area_domains {
  ap_domain_type_e domain_type;
  uint32_t domain_cnt;
  const char **domain_arr; /* owned array of pointers into the constant tables */
} predef_one_typed_sel_area_domains_t;

typedef struct predefine_ip_list {
  uint32_t area_code_;
  uint32_t area_count_;
  char *area_code_name_; /* owned */
  predef_one_typed_sel_area_ips_t default_ips_[ApIpType_kCount];
  predef_one_typed_sel_area_domains_t default_domains_[ApDomainType_kCount];
} predefine_ip_list_t;

extern const predef_one_typed_all_area_ips_t default_predefine_ip_list[ApIpType_kCount];
extern const predef_one_typed_all_area_domains_t default_predefine_domain_list[ApDomainType_kCount];
/* Domain-limit mode: the suffix that makes an edge-server IP a host name. */
extern const char *const predefine_edge_domain_suffix;

/* The selection for area_code from the built-in tables, or NULL. */
predefine_ip_list_t *predefine_ip_list_create(uint32_t area_code, bool domain_limit);
/* The same from the given tables (tests hand in their own); seed drives the host-name shuffle. */
predefine_ip_list_t *predefine_ip_list_create_from(
    uint32_t area_code, bool domain_limit, const predef_one_typed_all_area_ips_t *ips,
    const predef_one_typed_all_area_domains_t *domains, unsigned seed);
void predefine_ip_list_destroy(predefine_ip_list_t *self);

/* "GLOBAL", or the texts of the set bits joined by ","; buf at least 100 bytes. */
void predefine_area_code_name(uint32_t area_code, char *buf, size_t buf_size);

#ifdef __cplusplus
}
#endif

#endif /* PREDEFINE_IP_LIST_H */
