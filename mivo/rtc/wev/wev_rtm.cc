// Descriptors of the real-time messaging messages.
#include "wev_rtm.h"

// Builds the constant descriptors that tell the marshalling code which fields each real-time
// messaging struct puts on the wire. A field table ended by KOSU_FIELDS_END is wrapped into the
// descriptor the header declares, then a static_assert pins its smallest wire size, so a lost
// field or a changed width stops the build. PPongV1 and PMessageResV1 are aliases and share the
// descriptors of PPingV1 and PMessageAckV1.
#define F32(T, f) KOSU_FIELD_INT32(T, f)
#define F64(T, f) KOSU_FIELD_INT64(T, f)
#define STR(T, f) KOSU_FIELD_STRING(T, f)

static constexpr kosu_type_info_t PPingV1_fields[] = {F64(PPingV1, seq), F64(PPingV1, lts),
                                                      KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PPingV1_struct_type, PPingV1, PPingV1_fields);
static_assert(kosu_desc::min_wire_size(PPingV1_struct_type) == 16);

static constexpr kosu_type_info_t PLoginReqV1_fields[] = {
    F64(PLoginReqV1, seq),     F64(PLoginReqV1, opt),    F64(PLoginReqV1, instance_id),
    STR(PLoginReqV1, user_id), STR(PLoginReqV1, ticket), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PLoginReqV1_struct_type, PLoginReqV1, PLoginReqV1_fields);
// Three 8-byte integers plus a 2-byte length for each of two empty strings: 3 * 8 + 2 * 2 = 28.
// The sum can't tell seq, opt and instance_id apart, so a swap among them would still build.
static_assert(kosu_desc::min_wire_size(PLoginReqV1_struct_type) == 28);

static constexpr kosu_type_info_t PLoginResV1_fields[] = {
    F64(PLoginResV1, seq), STR(PLoginResV1, user_id), F32(PLoginResV1, code), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PLoginResV1_struct_type, PLoginResV1, PLoginResV1_fields);
static_assert(kosu_desc::min_wire_size(PLoginResV1_struct_type) == 14);

static constexpr kosu_type_info_t PKickedOffV1_fields[] = {F32(PKickedOffV1, code),
                                                           KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PKickedOffV1_struct_type, PKickedOffV1, PKickedOffV1_fields);
static_assert(kosu_desc::min_wire_size(PKickedOffV1_struct_type) == 4);

static constexpr kosu_type_info_t PMessageV1_fields[] = {
    F64(PMessageV1, instance_id),
    F64(PMessageV1, dialogue_id),
    F64(PMessageV1, seq),
    F64(PMessageV1, options),
    STR(PMessageV1, src_user_id),
    STR(PMessageV1, dst_user_id),
    KOSU_FIELD_BYTES(PMessageV1, payload),
    KOSU_FIELD_VECTOR(PMessageV1, details, str_str_pair_t_type),
    F64(PMessageV1, lts),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PMessageV1_struct_type, PMessageV1, PMessageV1_fields);
// Five 8-byte integers take 40 bytes; the two strings, the payload and the details vector add 8
// more when all are empty.
static_assert(kosu_desc::min_wire_size(PMessageV1_struct_type) == 48);

static constexpr kosu_type_info_t PMessageAckV1_fields[] = {
    F64(PMessageAckV1, instance_id), F64(PMessageAckV1, dialogue_id), F64(PMessageAckV1, seq),
    F32(PMessageAckV1, code), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PMessageAckV1_struct_type, PMessageAckV1, PMessageAckV1_fields);
static_assert(kosu_desc::min_wire_size(PMessageAckV1_struct_type) == 28);

namespace {
// The member is only a placeholder for the descriptor macro's struct argument; the field table
// leaves it out, so the message has an empty body.
struct PLogoutReqV1 {
  uint8_t none;
};
}  // namespace
static constexpr kosu_type_info_t PLogoutReqV1_fields[] = {KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PLogoutReqV1_struct_type, PLogoutReqV1, PLogoutReqV1_fields);
static_assert(kosu_desc::min_wire_size(PLogoutReqV1_struct_type) == 0);
