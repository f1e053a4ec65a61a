// Descriptors of the edge-server session messages.
#include "wev_dek_session.h"

// Lays out the session bodies, from login and keep-alive to token renewal and reset, as field
// tables that the serializer walks in order. The macros pick the wire width, which has to match
// the width of the struct member they name. Most of a body is fixed integers; vectors, byte
// strings and strings bring a 2-byte count, and whatever follows them shifts with their content.
// The two login layouts also hold a field that is declared in the struct but kept off the wire by
// a presence test.
#define F32(T, f) KOSU_FIELD_INT32(T, f)
#define F16(T, f) KOSU_FIELD_INT16(T, f)
#define F64(T, f) KOSU_FIELD_INT64(T, f)

static constexpr kosu_type_info_t PQuitDek_fields[] = {F32(PQuitDek, cid), F32(PQuitDek, uid),
                                                       KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PQuitDek_struct_type, PQuitDek, PQuitDek_fields);
static_assert(kosu_desc::min_wire_size(PQuitDek_struct_type) == 8);

static constexpr kosu_type_info_t PQuitDekRes_fields[] = {
    F32(PQuitDekRes, code), F32(PQuitDekRes, cid), F32(PQuitDekRes, uid), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PQuitDekRes_struct_type, PQuitDekRes, PQuitDekRes_fields);
// code comes ahead of cid and uid, so cid starts at byte 4 here and at byte 0 in PQuitDek.
static_assert(kosu_desc::min_wire_size(PQuitDekRes_struct_type) == 12);

static constexpr kosu_type_info_t PPing2_v2_fields[] = {F32(PPing2_v2, cid), F32(PPing2_v2, uid),
                                                        F16(PPing2_v2, seq),
                                                        F64(PPing2_v2, server_ts), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PPing2_v2_struct_type, PPing2_v2, PPing2_v2_fields);
// server_ts starts at wire byte 10, whereas a compiler that aligns uint64_t to 8 puts it at offset
// 16 in the struct. Copying the struct as raw memory would therefore not give this layout.
static_assert(kosu_desc::min_wire_size(PPing2_v2_struct_type) == 18);

static constexpr kosu_type_info_t PLoginEncryptionDek_v8_fields[] = {
    F32(PLoginEncryptionDek_v8, cid),
    F32(PLoginEncryptionDek_v8, uid),
    F32(PLoginEncryptionDek_v8, version),
    F64(PLoginEncryptionDek_v8, ts),
    kosu_desc::with_presence(
        KOSU_FIELD_VECTOR(PLoginEncryptionDek_v8, details, i32_str_pair_t_type),
        &marshal_is_have_def_false),
    KOSU_FIELD_BYTES(PLoginEncryptionDek_v8, details_encrypted),
    KOSU_FIELD_STRING(PLoginEncryptionDek_v8, ticket),
    KOSU_FIELDS_END,
};
// The presence test on details answers false, so the vector is left out whole, without even a
// count. details_encrypted therefore starts at byte 20 (4 + 4 + 4 + 8), and the smallest body is
// 24: those 20 plus 2 each for an empty details_encrypted and ticket.
KOSU_DEFINE_STRUCT_TYPE(PLoginEncryptionDek_v8_struct_type, PLoginEncryptionDek_v8,
                        PLoginEncryptionDek_v8_fields);

static constexpr kosu_type_info_t PLoginEncryptionDekRes_v4_fields[] = {
    F32(PLoginEncryptionDekRes_v4, res_code),
    F32(PLoginEncryptionDekRes_v4, cid),
    F32(PLoginEncryptionDekRes_v4, uid),
    F64(PLoginEncryptionDekRes_v4, server_ts),
    kosu_desc::with_presence(
        KOSU_FIELD_VECTOR(PLoginEncryptionDekRes_v4, details, i32_str_pair_t_type),
        &marshal_is_have_def_false),
    KOSU_FIELD_BYTES(PLoginEncryptionDekRes_v4, details_encrypted),
    KOSU_FIELDS_END,
};
// As in the request, entries put in details are not sent, and decoding takes none from the
// message. The smallest body is 4 + 4 + 4 + 8 + 2 = 22.
KOSU_DEFINE_STRUCT_TYPE(PLoginEncryptionDekRes_v4_struct_type, PLoginEncryptionDekRes_v4,
                        PLoginEncryptionDekRes_v4_fields);

static constexpr kosu_type_info_t PStreamSubscriptionRes_fields[] = {
    F32(PStreamSubscriptionRes, code), F32(PStreamSubscriptionRes, cid),
    F32(PStreamSubscriptionRes, uid), F32(PStreamSubscriptionRes, peer_uid), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PStreamSubscriptionRes_struct_type, PStreamSubscriptionRes,
                        PStreamSubscriptionRes_fields);
static_assert(kosu_desc::min_wire_size(PStreamSubscriptionRes_struct_type) == 16);

static constexpr kosu_type_info_t PUserNotificationRes_fields[] = {
    F32(PUserNotificationRes, code),
    KOSU_FIELD_VECTOR(PUserNotificationRes, detail, i32_str_pair_t_type), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PUserNotificationRes_struct_type, PUserNotificationRes,
                        PUserNotificationRes_fields);
// 4 for code and 2 for an empty detail. With no cid or uid in the body, the reply does not say by
// itself whom it concerns.
static_assert(kosu_desc::min_wire_size(PUserNotificationRes_struct_type) == 6);

static constexpr kosu_type_info_t PPing1_v7_fields[] = {
    F32(PPing1_v7, cid),
    F32(PPing1_v7, uid),
    F16(PPing1_v7, seq),
    F32(PPing1_v7, version),
    KOSU_FIELD_VECTOR(PPing1_v7, audio_stat, u8_u32_pair_t_type),
    KOSU_FIELD_VECTOR(PPing1_v7, video_stat, u8_u32_pair_t_type),
    F64(PPing1_v7, ts),
    F32(PPing1_v7, additional_delay),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PPing1_v7_struct_type, PPing1_v7, PPing1_v7_fields);
// 26 bytes of integers plus 2 for each empty vector. ts sits at byte 18 only when both vectors are
// empty, so it has to be reached by walking the fields.
static_assert(kosu_desc::min_wire_size(PPing1_v7_struct_type) == 30);

static constexpr kosu_type_info_t PPong1_v7_fields[] = {
    F32(PPong1_v7, cid),
    F32(PPong1_v7, uid),
    F16(PPong1_v7, seq),
    F32(PPong1_v7, version),
    KOSU_FIELD_VECTOR(PPong1_v7, audio_stat, u8_u32_pair_t_type),
    KOSU_FIELD_VECTOR(PPong1_v7, video_stat, u8_u32_pair_t_type),
    F64(PPong1_v7, ts),
    F64(PPong1_v7, server_ts),
    KOSU_FIELD_VECTOR(PPong1_v7, speakers, i32_i16_pair_t_type),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PPong1_v7_struct_type, PPong1_v7, PPong1_v7_fields);
// Matches PPing1_v7 up to and including ts, then has server_ts and speakers in place of
// additional_delay: 30 - 4 + 8 + 2 = 36.
static_assert(kosu_desc::min_wire_size(PPong1_v7_struct_type) == 36);

static constexpr kosu_type_info_t PPrivilegeExpireInfo_fields[] = {
    F16(PPrivilegeExpireInfo, kind), F32(PPrivilegeExpireInfo, value),
    F64(PPrivilegeExpireInfo, ts), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PPrivilegeExpireInfo_struct_type, PPrivilegeExpireInfo,
                        PPrivilegeExpireInfo_fields);
static_assert(kosu_desc::min_wire_size(PPrivilegeExpireInfo_struct_type) == 14);

static constexpr kosu_type_info_t PPrivilegeWillExpireRes_v2_fields[] = {
    F32(PPrivilegeWillExpireRes_v2, code),
    KOSU_FIELD_BYTES(PPrivilegeWillExpireRes_v2, token),
    KOSU_FIELD_VECTOR(PPrivilegeWillExpireRes_v2, details, PPrivilegeExpireInfo_struct_type),
    KOSU_FIELDS_END,
};
// 8 bytes when token and details are empty. A 32-byte token and one PPrivilegeExpireInfo of 14
// bytes make 8 + 32 + 14 = 54.
KOSU_DEFINE_STRUCT_TYPE(PPrivilegeWillExpireRes_v2_struct_type, PPrivilegeWillExpireRes_v2,
                        PPrivilegeWillExpireRes_v2_fields);

static constexpr kosu_type_info_t PRenewTokenReq_v2_fields[] = {
    F32(PRenewTokenReq_v2, cid),
    F32(PRenewTokenReq_v2, uid),
    KOSU_FIELD_BYTES(PRenewTokenReq_v2, token),
    KOSU_FIELD_VECTOR(PRenewTokenReq_v2, details, i32_str_pair_t_type),
    KOSU_FIELDS_END,
};
// The table moves token as plain bytes and does no scrambling, so that step belongs before
// encoding. The smallest request is 4 + 4 + 2 + 2 = 12 bytes.
KOSU_DEFINE_STRUCT_TYPE(PRenewTokenReq_v2_struct_type, PRenewTokenReq_v2, PRenewTokenReq_v2_fields);

static constexpr kosu_type_info_t PRenewTokenRes_v2_fields[] = {
    F32(PRenewTokenRes_v2, code),
    F32(PRenewTokenRes_v2, cid),
    F32(PRenewTokenRes_v2, uid),
    F32(PRenewTokenRes_v2, version),
    F64(PRenewTokenRes_v2, ts),
    KOSU_FIELD_BYTES(PRenewTokenRes_v2, token),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PRenewTokenRes_v2_struct_type, PRenewTokenRes_v2, PRenewTokenRes_v2_fields);
// Four 4-byte integers, 8 for ts and 2 for an empty token.
static_assert(kosu_desc::min_wire_size(PRenewTokenRes_v2_struct_type) == 26);

static constexpr kosu_type_info_t PConnectionReset_fields[] = {
    F32(PConnectionReset, cid),
    F32(PConnectionReset, uid),
    F16(PConnectionReset, seq),
    F32(PConnectionReset, reason),
    KOSU_FIELD_VECTOR(PConnectionReset, detail, i32_str_pair_t_type),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PConnectionReset_struct_type, PConnectionReset, PConnectionReset_fields);
// 14 bytes of integers plus 2 for an empty detail.
static_assert(kosu_desc::min_wire_size(PConnectionReset_struct_type) == 16);
