// Descriptors of the video messages, their presence tests and validity checks.
#include "wev_dek_video.h"

#include <stddef.h>

// Lays out the video bodies, decides whether their optional extension is present, and checks or
// moves decoded messages. PVideoData4 and PVideo4RexferRes are assembled from shared blocks, so a
// change to a block alters both. While a message is coded, the presence test on extension looks
// back at header.reserved in the same struct; header therefore has to stand before extension in
// the tables, and a sender must set the flag before encoding. After decoding, the validity checks
// look at the payload, and video_data4_take passes a message to another holder.
#define F8(T, f) KOSU_FIELD_INT8(T, f)
#define F16(T, f) KOSU_FIELD_INT16(T, f)
#define F32(T, f) KOSU_FIELD_INT32(T, f)

static constexpr kosu_type_info_t PVideoData4Common_fields[] = {
    F32(PVideoData4Common, cid), F32(PVideoData4Common, uid), F16(PVideoData4Common, seq),
    F16(PVideoData4Common, sent_ts), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PVideoData4Common_struct_type, PVideoData4Common, PVideoData4Common_fields);
static_assert(kosu_desc::min_wire_size(PVideoData4Common_struct_type) == 12);

static constexpr kosu_type_info_t Video4Header_fields[] = {
    F32(Video4Header, frame_seq),       F16(Video4Header, n_pkts),   F16(Video4Header, subseq),
    F8(Video4Header, video_type),       F8(Video4Header, codec),     F8(Video4Header, flags),
    F8(Video4Header, protocol_version), F32(Video4Header, reserved), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(Video4Header_struct_type, Video4Header, Video4Header_fields);
// 4 + 2 + 2, four single bytes, then 4 for reserved, which holds the extension flag.
static_assert(kosu_desc::min_wire_size(Video4Header_struct_type) == 16);

static constexpr kosu_type_info_t VideoExtension_fields[] = {
    F16(VideoExtension, tag), KOSU_FIELD_VECTOR(VideoExtension, contents, kosu_int32_type),
    KOSU_FIELDS_END};
// 2 for tag, 2 for the count and 4 per entry, so two entries make 12 bytes.
KOSU_DEFINE_STRUCT_TYPE(VideoExtension_struct_type, VideoExtension, VideoExtension_fields);

static constexpr kosu_type_info_t PVideo4RexferResCommon_fields[] = {
    F32(PVideo4RexferResCommon, req_ms), KOSU_FIELDS_END};
// A block of one 4-byte field, kept apart so that a resend can place it between common and header.
KOSU_DEFINE_STRUCT_TYPE(PVideo4RexferResCommon_struct_type, PVideo4RexferResCommon,
                        PVideo4RexferResCommon_fields);

extern "C" {

// Receives the address of the extension member, not of the message, and steps back by that
// member's offset to reach the header. It must be attached only to the extension of a PVideoData4;
// on another struct the step back would land in the wrong place.
int8_t PVideoData4_is_have_VideoExtension(const void *field) {
  const PVideoData4 *m = reinterpret_cast<const PVideoData4 *>(static_cast<const char *>(field) -
                                                               offsetof(PVideoData4, extension));
  // Reducing the masked value to 1 or 0 matters because the result is an int8_t: a flag above bit
  // 7 would be lost in a plain conversion.
  return (m->header.reserved & VIDEO_DATA4_RESERVED_HAS_EXTENSION) ? 1 : 0;
}

// The same test for a resend. It needs its own function because the step back uses the offset of
// extension within PVideo4RexferRes.
int8_t PVideo4RexferRes_is_have_VideoExtension(const void *field) {
  const PVideo4RexferRes *m = reinterpret_cast<const PVideo4RexferRes *>(
      static_cast<const char *>(field) - offsetof(PVideo4RexferRes, extension));
  return (m->header.reserved & VIDEO_DATA4_RESERVED_HAS_EXTENSION) ? 1 : 0;
}

}  // extern "C"

static constexpr kosu_type_info_t PVideoData4_fields[] = {
    KOSU_FIELD_REF(PVideoData4, common, PVideoData4Common_struct_type),
    KOSU_FIELD_REF(PVideoData4, header, Video4Header_struct_type),
    kosu_desc::with_presence(KOSU_FIELD_REF(PVideoData4, extension, VideoExtension_struct_type),
                             &PVideoData4_is_have_VideoExtension),
    KOSU_FIELD_BYTES(PVideoData4, payload), KOSU_FIELDS_END};
// Without an extension a 5-byte payload makes 12 + 16 + 2 + 5 = 35 bytes. Setting the flag with
// one extension entry adds 2 + 2 + 4 and makes 43.
KOSU_DEFINE_STRUCT_TYPE(PVideoData4_struct_type, PVideoData4, PVideoData4_fields);

static constexpr kosu_type_info_t PVideo4RexferRes_fields[] = {
    KOSU_FIELD_REF(PVideo4RexferRes, common, PVideoData4Common_struct_type),
    KOSU_FIELD_REF(PVideo4RexferRes, res_common, PVideo4RexferResCommon_struct_type),
    KOSU_FIELD_REF(PVideo4RexferRes, header, Video4Header_struct_type),
    kosu_desc::with_presence(
        KOSU_FIELD_REF(PVideo4RexferRes, extension, VideoExtension_struct_type),
        &PVideo4RexferRes_is_have_VideoExtension),
    KOSU_FIELD_BYTES(PVideo4RexferRes, payload),
    KOSU_FIELDS_END};
// res_common moves the header from byte 12 to byte 16, so the smallest resend without an extension
// is 12 + 4 + 16 + 2 = 34 bytes.
KOSU_DEFINE_STRUCT_TYPE(PVideo4RexferRes_struct_type, PVideo4RexferRes, PVideo4RexferRes_fields);

static constexpr kosu_type_info_t PVideoRexferReq4_fields[] = {
    F32(PVideoRexferReq4, cid),
    F32(PVideoRexferReq4, uid),
    F32(PVideoRexferReq4, peer_uid),
    KOSU_FIELD_VECTOR(PVideoRexferReq4, seqs, kosu_int16_type),
    F32(PVideoRexferReq4, req_ms),
    F8(PVideoRexferReq4, stream_type),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PVideoRexferReq4_struct_type, PVideoRexferReq4, PVideoRexferReq4_fields);
// 12 + 2 + 4 + 1 with no seqs; three of them make 25.
static_assert(kosu_desc::min_wire_size(PVideoRexferReq4_struct_type) == 19);

static constexpr kosu_type_info_t PVideoRtcpFeedback_fields[] = {
    F32(PVideoRtcpFeedback, cid),
    F32(PVideoRtcpFeedback, uid),
    F32(PVideoRtcpFeedback, peer_uid),
    F16(PVideoRtcpFeedback, uri),
    KOSU_FIELD_BYTES(PVideoRtcpFeedback, payload),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PVideoRtcpFeedback_struct_type, PVideoRtcpFeedback,
                        PVideoRtcpFeedback_fields);
// 14 bytes of integers plus 2 for an empty payload. uri is a field of this body, apart from the
// uri of the message itself.
static_assert(kosu_desc::min_wire_size(PVideoRtcpFeedback_struct_type) == 16);

static constexpr kosu_type_info_t PVideoSwitchStreamReq_fields[] = {
    F32(PVideoSwitchStreamReq, cid), F32(PVideoSwitchStreamReq, uid),
    F32(PVideoSwitchStreamReq, peer_uid), F32(PVideoSwitchStreamReq, streamType), KOSU_FIELDS_END};
// Four 4-byte integers, so the body is exactly 16 bytes. streamType takes 4 bytes here, while
// stream_type in PVideoRexferReq4 takes 1.
KOSU_DEFINE_STRUCT_TYPE(PVideoSwitchStreamReq_struct_type, PVideoSwitchStreamReq,
                        PVideoSwitchStreamReq_fields);

static constexpr kosu_type_info_t PZeltuRTCPToClient_fields[] = {
    F32(PZeltuRTCPToClient, cid), F32(PZeltuRTCPToClient, uid),
    KOSU_FIELD_BYTES(PZeltuRTCPToClient, payload), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PZeltuRTCPToClient_struct_type, PZeltuRTCPToClient,
                        PZeltuRTCPToClient_fields);

extern "C" {

// The payload may borrow its bytes from the datagram it was decoded from (allocated 0).
bool dek_prot_is_PVideoData4_valid(const PVideoData4 *msg) {
  // Tests the pointer and the count but not allocated, so a borrowed payload passes. A null
  // message or an empty payload fails.
  return msg && msg->payload.values && msg->payload.count;
}

// Stricter about ownership than the PVideoData4 check: allocated must be non-zero, so a payload of
// 5 bytes with allocated 0 is refused here.
bool dek_prot_is_PVideo4RexferRes_valid(const PVideo4RexferRes *msg) {
  return msg && msg->payload.count && msg->payload.allocated;
}

// The argument is not read, so the answer is true for null and for an empty payload as well.
bool dek_prot_is_PVideoRtcpFeedback_valid(const PVideoRtcpFeedback *) { return true; }

// Copies the plain fields and hands the two arrays over through kosu_dynamic_array_take. The
// header goes along with the extension, so the flag in reserved still agrees with it in dst.
void video_data4_take(PVideoData4 *dst, PVideoData4 *src) {
  // With dst equal to src the arrays would be taken from themselves, so that case returns with the
  // message untouched, as does a null on either side.
  if (!dst || !src || dst == src) return;
  dst->common = src->common;
  dst->header = src->header;
  // Copied whether or not the flag is set. The extension is moved member by member because
  // contents is an array to be taken rather than assigned.
  dst->extension.tag = src->extension.tag;
  kosu_dynamic_array_take(&dst->extension.contents, &src->extension.contents);
  kosu_dynamic_array_take(&dst->payload, &src->payload);
}

}  // extern "C"
