// Descriptors of the audio messages.
#include "wev_dek_audio.h"

// Describes the audio bodies to the serializer: a table lists the fields in wire order, and a
// descriptor ties it to its struct. The tables are constexpr so that min_wire_size can read them
// at compile time, and an edit that changes the smallest body then stops the build. Integers go
// out unpadded at their own width, and an empty byte string or vector still costs 2 bytes.
// Swapping two fields changes the wire format without tripping an assert.
#define F8(T, f) KOSU_FIELD_INT8(T, f)
#define F16(T, f) KOSU_FIELD_INT16(T, f)
#define F32(T, f) KOSU_FIELD_INT32(T, f)

static constexpr kosu_type_info_t PAudioData_v2_fields[] = {
    F32(PAudioData_v2, cid), F32(PAudioData_v2, uid),
    F16(PAudioData_v2, seq), F16(PAudioData_v2, sent_ts),
    F16(PAudioData_v2, len), F8(PAudioData_v2, codec),
    F32(PAudioData_v2, ts),  KOSU_FIELD_BYTES(PAudioData_v2, payload),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PAudioData_v2_struct_type, PAudioData_v2, PAudioData_v2_fields);
// Shares the data table, which works because PAudioRexferRes_v2 is a typedef of PAudioData_v2 and
// the field offsets agree.
KOSU_DEFINE_STRUCT_TYPE(PAudioRexferRes_v2_struct_type, PAudioRexferRes_v2, PAudioData_v2_fields);
// 19 bytes of integers plus 2 for an empty payload; a 40-byte payload makes 61.
static_assert(kosu_desc::min_wire_size(PAudioData_v2_struct_type) == 21);

static constexpr kosu_type_info_t PAudioRexferReq_v2_fields[] = {
    F32(PAudioRexferReq_v2, cid), F32(PAudioRexferReq_v2, uid), F32(PAudioRexferReq_v2, peer_uid),
    KOSU_FIELD_VECTOR(PAudioRexferReq_v2, seqs, kosu_int16_type), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PAudioRexferReq_v2_struct_type, PAudioRexferReq_v2,
                        PAudioRexferReq_v2_fields);
static_assert(kosu_desc::min_wire_size(PAudioRexferReq_v2_struct_type) == 14);

static constexpr kosu_type_info_t PAudioRexferReq_v3_fields[] = {
    F32(PAudioRexferReq_v3, cid),      F32(PAudioRexferReq_v3, uid),
    F32(PAudioRexferReq_v3, peer_uid), KOSU_FIELD_VECTOR(PAudioRexferReq_v3, seqs, kosu_int16_type),
    F32(PAudioRexferReq_v3, req_ms),   KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PAudioRexferReq_v3_struct_type, PAudioRexferReq_v3,
                        PAudioRexferReq_v3_fields);
// req_ms follows the list, so its position moves: three seqs put it at byte 20 and make the body
// 24.
static_assert(kosu_desc::min_wire_size(PAudioRexferReq_v3_struct_type) == 18);

static constexpr kosu_type_info_t PAudioFrame_fields[] = {
    F16(PAudioFrame, seq),  F16(PAudioFrame, sent_ts), F16(PAudioFrame, len),
    F8(PAudioFrame, codec), F32(PAudioFrame, ts),      KOSU_FIELD_BYTES(PAudioFrame, payload),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PAudioFrame_struct_type, PAudioFrame, PAudioFrame_fields);
static_assert(kosu_desc::min_wire_size(PAudioFrame_struct_type) == 13);

static constexpr kosu_type_info_t PAudioData_v3_fields[] = {
    F32(PAudioData_v3, cid),
    F32(PAudioData_v3, uid),
    F16(PAudioData_v3, ssrc),
    F16(PAudioData_v3, seq),
    F16(PAudioData_v3, ts),
    F8(PAudioData_v3, flags),
    KOSU_FIELD_VECTOR(PAudioData_v3, frames, PAudioFrame_struct_type),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PAudioData_v3_struct_type, PAudioData_v3, PAudioData_v3_fields);
KOSU_DEFINE_STRUCT_TYPE(PAudioRexferRes_v4_struct_type, PAudioRexferRes_v4, PAudioData_v3_fields);
// Two frames with 20 payload bytes each make 17 + 2 * (13 + 20) = 83 bytes.
static_assert(kosu_desc::min_wire_size(PAudioData_v3_struct_type) == 17);
