// Descriptors of broadcasts, user reports and the inner messages they carry.
#include "wev_dek_presence.h"

// Maps the broadcast, report and status structs, and the bodies carried inside them, to their wire
// layouts. Carrying is not expressed in the tables: PBroadcastPacket3 or PUserReport holds its
// inner message as a plain byte string, so the inner envelope is encoded first and its bytes
// placed in the carrier, and decoding runs the other way round. The peer states of
// PVideoBilling_v3, by contrast, are a typed vector and are coded together with their parent.
#define F8(T, f) KOSU_FIELD_INT8(T, f)
#define F16(T, f) KOSU_FIELD_INT16(T, f)
#define F32(T, f) KOSU_FIELD_INT32(T, f)
#define F64(T, f) KOSU_FIELD_INT64(T, f)

static constexpr kosu_type_info_t PBroadcastPacket_fields[] = {
    F32(PBroadcastPacket, cid), F32(PBroadcastPacket, uid),
    KOSU_FIELD_BYTES(PBroadcastPacket, payload), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PBroadcastPacket_struct_type, PBroadcastPacket, PBroadcastPacket_fields);
static_assert(kosu_desc::min_wire_size(PBroadcastPacket_struct_type) == 10);

static constexpr kosu_type_info_t PBroadcastPacket3_fields[] = {
    F32(PBroadcastPacket3, cid),
    F32(PBroadcastPacket3, uid),
    F16(PBroadcastPacket3, seq),
    F16(PBroadcastPacket3, sent_ts),
    KOSU_FIELD_BYTES(PBroadcastPacket3, payload),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PBroadcastPacket3_struct_type, PBroadcastPacket3, PBroadcastPacket3_fields);
// 4 bytes more than PBroadcastPacket, for seq and sent_ts. They sit ahead of the payload, so
// neither layout can be read as the other.
static_assert(kosu_desc::min_wire_size(PBroadcastPacket3_struct_type) == 14);

static constexpr kosu_type_info_t PUserReport_fields[] = {
    F32(PUserReport, cid), F32(PUserReport, uid), KOSU_FIELD_BYTES(PUserReport, data),
    KOSU_FIELDS_END};
// The smallest report is 10 bytes: 4 + 4 and 2 for empty data.
KOSU_DEFINE_STRUCT_TYPE(PUserReport_struct_type, PUserReport, PUserReport_fields);

static constexpr kosu_type_info_t PSynchronizeStatus_fields[] = {
    F32(PSynchronizeStatus, cid), F32(PSynchronizeStatus, uid), F32(PSynchronizeStatus, version),
    KOSU_FIELD_STRING(PSynchronizeStatus, status), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PSynchronizeStatus_struct_type, PSynchronizeStatus,
                        PSynchronizeStatus_fields);
// The text's NUL is part of its count, so a status of {} counts 3 bytes and gives a body of 12 + 2
// + 3 = 17.
static_assert(kosu_desc::min_wire_size(PSynchronizeStatus_struct_type) == 14);

static constexpr kosu_type_info_t PPeerState_B_fields[] = {
    F32(PPeerState_B, state), F8(PPeerState_B, network_type), F8(PPeerState_B, unused),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PPeerState_B_struct_type, PPeerState_B, PPeerState_B_fields);
// 4 + 1 + 1. The unused byte still travels; dropping it would shorten the body to 5 and break
// agreement with the peer.
static_assert(kosu_desc::min_wire_size(PPeerState_B_struct_type) == 6);

static constexpr kosu_type_info_t PUnsupportedAudioCodec_fields[] = {
    KOSU_FIELD_BYTES(PUnsupportedAudioCodec, codecs), KOSU_FIELDS_END};
// This body has no cid or uid of its own; those are in the message that carries it.
KOSU_DEFINE_STRUCT_TYPE(PUnsupportedAudioCodec_struct_type, PUnsupportedAudioCodec,
                        PUnsupportedAudioCodec_fields);

static constexpr kosu_type_info_t PMediaPublishStat_fields[] = {
    F32(PMediaPublishStat, version),
    KOSU_FIELD_VECTOR(PMediaPublishStat, stat_map, u8_u32_pair_t_type), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PMediaPublishStat_struct_type, PMediaPublishStat, PMediaPublishStat_fields);

static constexpr kosu_type_info_t PCustomMsg_fields[] = {
    F32(PCustomMsg, uid), KOSU_FIELD_BYTES(PCustomMsg, payload), KOSU_FIELDS_END};
// This uid belongs to the inner body and is separate from the uid of the carrier around it.
KOSU_DEFINE_STRUCT_TYPE(PCustomMsg_struct_type, PCustomMsg, PCustomMsg_fields);

static constexpr kosu_type_info_t PPeerState_v2_fields[] = {
    F32(PPeerState_v2, uid),    F32(PPeerState_v2, state),     F16(PPeerState_v2, width),
    F16(PPeerState_v2, height), F16(PPeerState_v2, frameRate), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PPeerState_v2_struct_type, PPeerState_v2, PPeerState_v2_fields);
static_assert(kosu_desc::min_wire_size(PPeerState_v2_struct_type) == 14);

static constexpr kosu_type_info_t PVideoBilling_v3_fields[] = {
    F32(PVideoBilling_v3, cid),
    F32(PVideoBilling_v3, uid),
    F32(PVideoBilling_v3, profile),
    F32(PVideoBilling_v3, local_flags),
    F16(PVideoBilling_v3, width),
    F16(PVideoBilling_v3, height),
    KOSU_FIELD_VECTOR(PVideoBilling_v3, peer_states, PPeerState_v2_struct_type),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PVideoBilling_v3_struct_type, PVideoBilling_v3, PVideoBilling_v3_fields);
// 16 + 4 + 2 with no peers. A PPeerState_v2 adds 14, so two peers make 22 + 28 = 50.
static_assert(kosu_desc::min_wire_size(PVideoBilling_v3_struct_type) == 22);

static constexpr kosu_type_info_t PP2pBilling_fields[] = {
    F32(PP2pBilling, cid),
    F32(PP2pBilling, uid),
    F32(PP2pBilling, seq),
    F64(PP2pBilling, received_bytes_audio),
    F64(PP2pBilling, received_bytes_video),
    F64(PP2pBilling, sent_bytes_audio),
    F64(PP2pBilling, sent_bytes_video),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PP2pBilling_struct_type, PP2pBilling, PP2pBilling_fields);
// 12 bytes for cid, uid and seq plus four 8-byte counters. Nothing here varies in length, so a
// body is exactly 44 bytes.
static_assert(kosu_desc::min_wire_size(PP2pBilling_struct_type) == 44);
