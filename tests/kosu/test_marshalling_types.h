/* Message records and descriptors shared by the marshalling tests. */
#ifndef TESTS_KOSU_TEST_MARSHALLING_TYPES_H
#define TESTS_KOSU_TEST_MARSHALLING_TYPES_H

/* Message records and descriptors shared by the marshalling tests, the fuzz
 * target and the benchmark, written the way network messages are declared:
 * a C record, then its field table and X_struct_type. */

#include <stddef.h>
#include <stdint.h>

#include "kosu_marshalling.h"

namespace mtest {

struct i32_str_pair_t {
  uint32_t i32;
  kosu_dynamic_string_t str;
};
inline bool never(const i32_str_pair_t *) { return false; }

static constexpr kosu_type_info_t i32_str_pair_t_fields[] = {
    KOSU_FIELD_INT32(i32_str_pair_t, i32),
    KOSU_FIELD_STRING(i32_str_pair_t, str),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(i32_str_pair_t_type, i32_str_pair_t, i32_str_pair_t_fields);
KOSU_DEFINE_VECTOR_TYPE(i32_str_pair_vector_t_type, i32_str_pair_t_type);
static_assert(kosu_desc::min_wire_size(i32_str_pair_t_type) == 6);

struct u8_u32_pair_t {
  uint8_t u8;
  uint32_t u32;
};
static constexpr kosu_type_info_t u8_u32_pair_t_fields[] = {
    KOSU_FIELD_INT8(u8_u32_pair_t, u8),
    KOSU_FIELD_INT32(u8_u32_pair_t, u32),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(u8_u32_pair_t_type, u8_u32_pair_t, u8_u32_pair_t_fields);
KOSU_DEFINE_VECTOR_TYPE(u8_u32_pair_vector_t_type, u8_u32_pair_t_type);
static_assert(kosu_desc::min_wire_size(u8_u32_pair_t_type) == 5);

struct hdr_t {
  uint16_t server_type;
  uint16_t uri;
};
static constexpr kosu_type_info_t hdr_t_fields[] = {
    KOSU_FIELD_INT16(hdr_t, server_type),
    KOSU_FIELD_INT16(hdr_t, uri),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(hdr_t_type, hdr_t, hdr_t_fields);

/* A message using every kind the network messages use, one optional field
 * whose presence is a flag bit of an earlier field. */
struct PSample {
  uint32_t cid;
  uint32_t uid;
  uint16_t seq;
  uint8_t flags; /* bit 0: `extra` present */
  uint64_t ts;
  struct {
    uint64_t lo, hi;
  } id128;
  float ratio;
  double rate;
  uint8_t v4[4];
  uint8_t v6[16];
  hdr_t hdr;
  kosu_dynamic_string_t name;
  kosu_dynamic_bytes_t payload;
  kosu_dynamic_array_t ids;     /* u32 */
  kosu_dynamic_array_t details; /* i32_str_pair_t */
  uint32_t extra;
  uint16_t pair16[2];
};
inline bool PSample_has_extra(const PSample *m) { return m->flags & 1; }

static constexpr kosu_type_info_t PSample_fields[] = {
    KOSU_FIELD_INT32(PSample, cid),
    KOSU_FIELD_INT32(PSample, uid),
    KOSU_FIELD_INT16(PSample, seq),
    KOSU_FIELD_INT8(PSample, flags),
    KOSU_FIELD_INT64(PSample, ts),
    KOSU_FIELD_INT128(PSample, id128),
    KOSU_FIELD_FLOAT(PSample, ratio),
    KOSU_FIELD_DOUBLE(PSample, rate),
    KOSU_FIELD_V4_IPADDR(PSample, v4),
    KOSU_FIELD_V6_IPADDR(PSample, v6),
    KOSU_FIELD_REF(PSample, hdr, hdr_t_type),
    KOSU_FIELD_STRING(PSample, name),
    KOSU_FIELD_BYTES(PSample, payload),
    KOSU_FIELD_VECTOR(PSample, ids, kosu_int32_type),
    KOSU_FIELD_VECTOR(PSample, details, i32_str_pair_t_type),
    KOSU_OPTIONAL(PSample, extra, PSample_has_extra, KOSU_FIELD_INT32(PSample, extra)),
    KOSU_FIELD_FIXED_ARRAY(PSample, pair16, kosu_desc::int16),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PSample_struct_type, PSample, PSample_fields);
/* Wire sizes of trees with presence tests are checked at run time: GCC's
 * sanitizer builds cannot fold a function's address in a static_assert. */
constexpr size_t PSample_min_wire =
    4 + 4 + 2 + 1 + 8 + 16 + 4 + 8 + 4 + 16 + 4 + 2 + 2 + 2 + 2 + 0 + 4;
static_assert(kosu_desc::min_wire_size(hdr_t_type) == 4);

/* The kinds no network message carries. */
struct PRare {
  uint8_t fixed[3];
  uint16_t var_n;
  uint8_t var[4];
  char nil[6];
  uint16_t arr_n;
  uint32_t arr[3];
  char *text;
  hdr_t *ptr;
};
static constexpr kosu_type_info_t PRare_fields[] = {
    KOSU_FIELD_FIXED_BYTES(PRare, fixed),
    KOSU_FIELD_VAR_BYTES(PRare, var, var_n),
    KOSU_FIELD_BYTES_WITH_NIL(PRare, nil),
    KOSU_FIELD_VAR_ARRAY(PRare, arr, arr_n, kosu_int32_type),
    KOSU_FIELD_CSTRING(PRare, text),
    KOSU_FIELD_POINTER(PRare, ptr, hdr_t_type),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PRare_struct_type, PRare, PRare_fields);

/* A vector whose elements are nested records with vectors of their own. */
struct PNested {
  uint32_t cid;
  kosu_dynamic_array_t users; /* PUser */
};
struct PUser {
  uint32_t uid;
  kosu_dynamic_array_t stats;   /* u8_u32_pair_t */
  kosu_dynamic_array_t details; /* i32_str_pair_t */
  PSample *sample;
};
static constexpr kosu_type_info_t PUser_fields[] = {
    KOSU_FIELD_INT32(PUser, uid),
    KOSU_FIELD_VECTOR(PUser, stats, u8_u32_pair_t_type),
    KOSU_FIELD_REF(PUser, details, i32_str_pair_vector_t_type),
    KOSU_FIELD_POINTER(PUser, sample, PSample_struct_type),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PUser_struct_type, PUser, PUser_fields);
KOSU_DEFINE_VECTOR_TYPE(PUser_vector_t_type, PUser_struct_type);
static constexpr kosu_type_info_t PNested_fields[] = {
    KOSU_FIELD_INT32(PNested, cid),
    KOSU_FIELD_VECTOR(PNested, users, PUser_struct_type),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PNested_struct_type, PNested, PNested_fields);

/* A record that refers to itself through a POINTER: unbounded nesting on the
 * wire unless the reader limits it. */
struct PChain {
  uint8_t tag;
  PChain *next;
};
struct PChain_desc {
  kosu_type_info_t fields[3];
  kosu_type_info_t type;
};
/* A self-referring table is one object whose parts point at each other. */
static constexpr PChain_desc PChain_d = {
    {
        KOSU_FIELD_INT8(PChain, tag),
        KOSU_FIELD_POINTER(PChain, next, PChain_d.type),
        KOSU_FIELDS_END,
    },
    {KOSU_TYPE_STRUCT, sizeof(PChain), 0, 0, 0, nullptr, PChain_d.fields},
};
static constexpr const kosu_type_info_t &PChain_struct_type = PChain_d.type;

/* Small elements on the wire, large in memory: the count check must refuse
 * a count the remaining bytes cannot carry before allocating. */
struct PBigElem {
  uint32_t a;
  uint8_t pad[1 << 20];
};
static constexpr kosu_type_info_t PBigElem_fields[] = {
    KOSU_FIELD_INT32(PBigElem, a),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PBigElem_struct_type, PBigElem, PBigElem_fields);
KOSU_DEFINE_VECTOR_TYPE(PBigElem_vector_t_type, PBigElem_struct_type);
struct PBigVec {
  kosu_dynamic_array_t elems;
};
static constexpr kosu_type_info_t PBigVec_fields[] = {
    KOSU_FIELD_REF(PBigVec, elems, PBigElem_vector_t_type),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PBigVec_struct_type, PBigVec, PBigVec_fields);

}  // namespace mtest

#endif
