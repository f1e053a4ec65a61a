// Descriptors of the data-stream messages.
#include "wev_dek_stream.h"

// Lays out the data-stream bodies: messages, requests for lost ones, their resends and syncs. A
// stream is picked out by stream_id, a 16-bit field, and its messages by a 32-bit seq, and these
// widths stay the same wherever the fields appear. The first five fields of a message, its resend
// and its sync agree in order and width, and the layouts differ only after them.
#define F16(T, f) KOSU_FIELD_INT16(T, f)
#define F32(T, f) KOSU_FIELD_INT32(T, f)

static constexpr kosu_type_info_t PStreamMessage_fields[] = {
    F32(PStreamMessage, cid),
    F32(PStreamMessage, uid),
    F16(PStreamMessage, stream_id),
    F32(PStreamMessage, seq),
    F32(PStreamMessage, sent_ts),
    KOSU_FIELD_BYTES(PStreamMessage, payload),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PStreamMessage_struct_type, PStreamMessage, PStreamMessage_fields);
// Takes the PStreamMessage table as it is, since the unreliable form is a typedef of the same
// struct; a change to that table alters both.
KOSU_DEFINE_STRUCT_TYPE(PStreamMessageUnreliable_struct_type, PStreamMessageUnreliable,
                        PStreamMessage_fields);
// The envelope of a message with n payload bytes is 26 + n bytes.
static_assert(kosu_desc::min_wire_size(PStreamMessage_struct_type) == 20);

static constexpr kosu_type_info_t PStreamMessageNak_fields[] = {
    F32(PStreamMessageNak, cid),
    F32(PStreamMessageNak, uid),
    F32(PStreamMessageNak, source),
    F16(PStreamMessageNak, stream_id),
    KOSU_FIELD_VECTOR(PStreamMessageNak, list, kosu_int32_type),
    F32(PStreamMessageNak, request_ts),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PStreamMessageNak_struct_type, PStreamMessageNak, PStreamMessageNak_fields);
// 18 bytes of integers plus 2 for an empty list. Asking for three seqs makes 20 + 3 * 4 = 32
// bytes, with request_ts in the last 4.
static_assert(kosu_desc::min_wire_size(PStreamMessageNak_struct_type) == 20);

static constexpr kosu_type_info_t PStreamMessageRexferred_fields[] = {
    F32(PStreamMessageRexferred, cid),        F32(PStreamMessageRexferred, uid),
    F16(PStreamMessageRexferred, stream_id),  F32(PStreamMessageRexferred, seq),
    F32(PStreamMessageRexferred, sent_ts),    KOSU_FIELD_BYTES(PStreamMessageRexferred, payload),
    F32(PStreamMessageRexferred, request_ts), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PStreamMessageRexferred_struct_type, PStreamMessageRexferred,
                        PStreamMessageRexferred_fields);
// PStreamMessage plus 4 for request_ts, which follows the payload: after 10 payload bytes it
// starts at byte 30.
static_assert(kosu_desc::min_wire_size(PStreamMessageRexferred_struct_type) == 24);

static constexpr kosu_type_info_t PStreamMessageSync_fields[] = {F32(PStreamMessageSync, cid),
                                                                 F32(PStreamMessageSync, uid),
                                                                 F16(PStreamMessageSync, stream_id),
                                                                 F32(PStreamMessageSync, seq),
                                                                 F32(PStreamMessageSync, sent_ts),
                                                                 F32(PStreamMessageSync, lastSeq),
                                                                 KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PStreamMessageSync_struct_type, PStreamMessageSync,
                        PStreamMessageSync_fields);
// A sync has no payload, so the body is exactly 22 bytes, with lastSeq at byte 18.
static_assert(kosu_desc::min_wire_size(PStreamMessageSync_struct_type) == 22);
