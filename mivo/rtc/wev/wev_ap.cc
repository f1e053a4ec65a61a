// Descriptors of the access-point and dispatch messages, and helpers that
// build their address and detail lists.
#include "wev_ap.h"

#include <string.h>

#include "kosu_mm.h"

// Pairs each message struct with a field table and a type descriptor, so the messages need no
// encoding code of their own. The tables name the members in struct order and end with
// KOSU_FIELDS_END. Address vectors share one element descriptor and detail lists another. The
// static asserts pin the size of a message whose strings and lists are all empty, so adding,
// dropping or resizing a field stops the build until the number is changed too. The two add
// functions build one element on the stack and pass its storage to the vector, freeing it
// themselves only when something fails.
#define F16(T, f) KOSU_FIELD_INT16(T, f)
#define F32(T, f) KOSU_FIELD_INT32(T, f)
#define F64(T, f) KOSU_FIELD_INT64(T, f)
#define STR(T, f) KOSU_FIELD_STRING(T, f)
// Each detail list has i32_str_pair_t elements, the type that i32_str_pair_vector_add appends.
#define DETAIL(T, f) KOSU_FIELD_VECTOR(T, f, i32_str_pair_t_type)

static constexpr kosu_type_info_t ap_addr_info_v2_fields[] = {
    F16(ap_addr_info_v2, len), KOSU_FIELD_BYTES(ap_addr_info_v2, ip), F16(ap_addr_info_v2, port),
    STR(ap_addr_info_v2, ticket), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(ap_addr_info_v2_struct_type, ap_addr_info_v2, ap_addr_info_v2_fields);
KOSU_DEFINE_VECTOR_TYPE(ap_addr_info_v2_vector_t_type, ap_addr_info_v2_struct_type);
// 2 for len, 2 for the ip count, 2 for port and 2 for the ticket count. ap_addr_info_v2_add uses
// the same 8 as its base size, so the two must change together.
static_assert(kosu_desc::min_wire_size(ap_addr_info_v2_struct_type) == 8);

// The body stays raw bytes next to its uri, so whoever receives it has to choose the descriptor
// for the inner message by that uri.
static constexpr kosu_type_info_t GenericProtocol_fields[] = {
    F16(GenericProtocol, uri), KOSU_FIELD_BYTES(GenericProtocol, body), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(GenericProtocol_struct_type, GenericProtocol, GenericProtocol_fields);

static constexpr kosu_type_info_t PGetAPAddrsReq8_fields[] = {
    STR(PGetAPAddrsReq8, sid),       F32(PGetAPAddrsReq8, flag),
    F64(PGetAPAddrsReq8, opid),      F32(PGetAPAddrsReq8, uid),
    STR(PGetAPAddrsReq8, key),       STR(PGetAPAddrsReq8, channel),
    DETAIL(PGetAPAddrsReq8, detail), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PGetAPAddrsReq8_struct_type, PGetAPAddrsReq8, PGetAPAddrsReq8_fields);
// sid 2, flag 4, opid 8, uid 4, then 2 each for the counts of key, channel and detail: 24.
static_assert(kosu_desc::min_wire_size(PGetAPAddrsReq8_struct_type) == 24);

static constexpr kosu_type_info_t PGetAPAddrsRes8_fields[] = {
    F32(PGetAPAddrsRes8, code),
    F32(PGetAPAddrsRes8, flag),
    F64(PGetAPAddrsRes8, opid),
    F32(PGetAPAddrsRes8, cid),
    F32(PGetAPAddrsRes8, uid),
    F64(PGetAPAddrsRes8, server_ts),
    STR(PGetAPAddrsRes8, cname),
    KOSU_FIELD_VECTOR(PGetAPAddrsRes8, addresses, ap_addr_info_v2_struct_type),
    DETAIL(PGetAPAddrsRes8, detail),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PGetAPAddrsRes8_struct_type, PGetAPAddrsRes8, PGetAPAddrsRes8_fields);
// Four 32-bit fields and two 64-bit ones make 32; the counts of cname, addresses and detail add 6.
static_assert(kosu_desc::min_wire_size(PGetAPAddrsRes8_struct_type) == 38);

static constexpr kosu_type_info_t PGetReportAPAddrsReq_fields[] = {
    F32(PGetReportAPAddrsReq, flag),
    F64(PGetReportAPAddrsReq, opid),
    F32(PGetReportAPAddrsReq, uid),
    STR(PGetReportAPAddrsReq, key),
    STR(PGetReportAPAddrsReq, channel),
    DETAIL(PGetReportAPAddrsReq, detail),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PGetReportAPAddrsReq_struct_type, PGetReportAPAddrsReq,
                        PGetReportAPAddrsReq_fields);
// The PGetAPAddrsReq8 layout without sid, hence 24 - 2 = 22.
static_assert(kosu_desc::min_wire_size(PGetReportAPAddrsReq_struct_type) == 22);

// Same fields as PGetAPAddrsRes8 plus env_id between opid and cid. That shifts everything after
// opid by 4 bytes, so the two replies cannot share a descriptor.
static constexpr kosu_type_info_t PGetReportAPAddrsRes_fields[] = {
    F32(PGetReportAPAddrsRes, code),
    F32(PGetReportAPAddrsRes, flag),
    F64(PGetReportAPAddrsRes, opid),
    F32(PGetReportAPAddrsRes, env_id),
    F32(PGetReportAPAddrsRes, cid),
    F32(PGetReportAPAddrsRes, uid),
    F64(PGetReportAPAddrsRes, server_ts),
    STR(PGetReportAPAddrsRes, cname),
    KOSU_FIELD_VECTOR(PGetReportAPAddrsRes, addresses, ap_addr_info_v2_struct_type),
    DETAIL(PGetReportAPAddrsRes, detail),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PGetReportAPAddrsRes_struct_type, PGetReportAPAddrsRes,
                        PGetReportAPAddrsRes_fields);
// 38 as for PGetAPAddrsRes8, plus 4 for env_id.
static_assert(kosu_desc::min_wire_size(PGetReportAPAddrsRes_struct_type) == 42);

static constexpr kosu_type_info_t PRegisterUserNameReq_fields[] = {
    STR(PRegisterUserNameReq, sid), F64(PRegisterUserNameReq, opid),
    STR(PRegisterUserNameReq, appid), STR(PRegisterUserNameReq, name), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PRegisterUserNameReq_struct_type, PRegisterUserNameReq,
                        PRegisterUserNameReq_fields);
// opid 8 and three empty strings of 2 bytes each.
static_assert(kosu_desc::min_wire_size(PRegisterUserNameReq_struct_type) == 14);

// The reply puts name before appid, while the request has appid before name; both are strings, so
// a swap would not change the asserted size.
static constexpr kosu_type_info_t PRegisterUserNameRes_fields[] = {
    F32(PRegisterUserNameRes, code),  F64(PRegisterUserNameRes, opid),
    F32(PRegisterUserNameRes, uid),   STR(PRegisterUserNameRes, name),
    STR(PRegisterUserNameRes, appid), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PRegisterUserNameRes_struct_type, PRegisterUserNameRes,
                        PRegisterUserNameRes_fields);
// code 4, opid 8, uid 4 and two string counts of 2.
static_assert(kosu_desc::min_wire_size(PRegisterUserNameRes_struct_type) == 20);

static constexpr kosu_type_info_t PApGenericResponse_fields[] = {
    F64(PApGenericResponse, opid),
    F32(PApGenericResponse, flag),
    F64(PApGenericResponse, enter_ts),
    F64(PApGenericResponse, leave_ts),
    F32(PApGenericResponse, code),
    STR(PApGenericResponse, wan_ip),
    KOSU_FIELD_REF(PApGenericResponse, response, GenericProtocol_struct_type),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PApGenericResponse_struct_type, PApGenericResponse,
                        PApGenericResponse_fields);
// The nested response adds only its own 4 bytes (uri 2, body count 2) to the 34 before it, so it
// sits inline with no length prefix of its own.
static_assert(kosu_desc::min_wire_size(PApGenericResponse_struct_type) == 38);

static constexpr kosu_type_info_t PCreateChannelAndGetAddrs_v5_fields[] = {
    F64(PCreateChannelAndGetAddrs_v5, ts),
    STR(PCreateChannelAndGetAddrs_v5, key),
    STR(PCreateChannelAndGetAddrs_v5, channel),
    STR(PCreateChannelAndGetAddrs_v5, info),
    DETAIL(PCreateChannelAndGetAddrs_v5, detail),
    F32(PCreateChannelAndGetAddrs_v5, uid),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PCreateChannelAndGetAddrs_v5_struct_type, PCreateChannelAndGetAddrs_v5,
                        PCreateChannelAndGetAddrs_v5_fields);
// ts 8, four counts of 2 and uid 4. Here uid comes last, after the detail list, so its offset
// depends on everything before it.
static_assert(kosu_desc::min_wire_size(PCreateChannelAndGetAddrs_v5_struct_type) == 20);

static constexpr kosu_type_info_t PCreateChannelAndGetAddrs_Res_v5_fields[] = {
    F32(PCreateChannelAndGetAddrs_Res_v5, code),
    F32(PCreateChannelAndGetAddrs_Res_v5, cid),
    F32(PCreateChannelAndGetAddrs_Res_v5, uid),
    F64(PCreateChannelAndGetAddrs_Res_v5, server_ts),
    STR(PCreateChannelAndGetAddrs_Res_v5, channel),
    KOSU_FIELD_VECTOR(PCreateChannelAndGetAddrs_Res_v5, addresses, ap_addr_info_v2_struct_type),
    DETAIL(PCreateChannelAndGetAddrs_Res_v5, detail),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PCreateChannelAndGetAddrs_Res_v5_struct_type,
                        PCreateChannelAndGetAddrs_Res_v5, PCreateChannelAndGetAddrs_Res_v5_fields);
// Three 32-bit fields and server_ts make 20; three counts add 6.
static_assert(kosu_desc::min_wire_size(PCreateChannelAndGetAddrs_Res_v5_struct_type) == 26);

extern "C" {

// Builds the element in a local and appends it by its raw bytes, so the vector takes over the ip
// and ticket buffers along with the struct. The vector must hold ap_addr_info_v2 elements, since
// sizeof(a) is the element size passed on.
int ap_addr_info_v2_add(wev_vector_t *addresses, const uint8_t *ip, uint16_t ip_len, uint16_t port,
                        const char *ticket) {
  // The address family is not stored separately; the byte count of ip is what tells IPv4 from
  // IPv6, so other lengths are refused.
  if (!addresses || !ip || (ip_len != 4 && ip_len != 16)) return -1;
  ap_addr_info_v2 a;
  kosu_init_typed_obj(&ap_addr_info_v2_struct_type, &a);
  a.port = port;
  int rc = kosu_dynamic_bytes_copy_data(&a.ip, ip, ip_len);
  // A NULL ticket leaves the string empty and adds nothing to len. With an IPv4 address and a
  // ticket count of 10, len becomes 8 + 4 + 10 = 22.
  if (rc == 0 && ticket) rc = kosu_dynamic_string_strcpy(&a.ticket, ticket);
  // The element's wire size (len is written but never read).
  a.len = (uint16_t)(8 + ip_len + a.ticket.count);
  if (rc == 0) rc = kosu_dynamic_array_add_elems(addresses, &a, sizeof(a), 1);
  // Covers a failed copy as well as a failed append: the vector has not taken the element, so its
  // buffers are still ours to free.
  if (rc != 0) {
    kosu_fini_typed_obj(&ap_addr_info_v2_struct_type, &a);
    return -1;
  }
  return 0;  // the vector owns the element's storage now
}

// Appends without looking for the key, so adding one key twice leaves two entries in call order.
// The string is copied, and the caller keeps value.
int i32_str_pair_vector_add(i32_str_pair_vector_t *detail, uint32_t key, const char *value) {
  if (!detail || !value) return -1;
  i32_str_pair_t e;
  e.i32 = key;
  // e is not zeroed, so str has to be made empty before the copy and before the failure path reads
  // str.allocated.
  kosu_dynamic_array_init(&e.str);
  int rc = kosu_dynamic_string_strcpy(&e.str, value);
  if (rc == 0) rc = kosu_dynamic_array_add_elems(detail, &e, sizeof(e), 1);
  if (rc != 0) {
    if (e.str.allocated) kosu_free(e.str.values);
    return -1;
  }
  return 0;
}

}  // extern "C"
