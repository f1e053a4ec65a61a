// The data packet: frames in the order ping, acks, closes, feedbacks, controls, streams;
// sealing covers everything after the clear header.
#include "bex_data_packet.h"

#include <string.h>

#include "bex_frame.h"
#include "bex_ping_frame.h"
#include "kosu_mm.h"
#include "kosu_pool.h"
#include "rtc_log.h"

// Assembles and parses data packets: a clear header, a 4-byte word with the largest acked number
// and the frame count, then the frames. The add functions link frames into one list per kind and
// keep serialized_size_ current, and serializing depends on that running total to size the buffer,
// bound the writer and verify the result. Parsing reverses the path, decrypting in place and
// passing each frame to a processor that adds it through the same add functions. This helper gives
// the boundary between clear and sealed bytes for both directions.
static size_t clear_header_size(packet_header_t h) {
  return PKT_HDR_SIZE + ((h & PKT_HDR_CONNECTION_ID) ? 8 : 0) + ((h & PKT_HDR_PATH_ID) ? 4 : 0);
}

data_pkt_t *data_pkt_create(uint32_t pkt_no, size_t max_packet_size, crypter_pair_t *crypter_pair,
                            data_packet_direction_e direction) {
  data_pkt_t *p = (data_pkt_t *)kosu_pool_zalloc(sizeof(*p));
  INIT_LIST_HEAD(&p->node);
  // The low 24 bits of the packet number go above the low byte, which holds the type and flags:
  // number 0x01000005 leaves 0x000005 and yields 0x00000500 | kData.
  p->header_ = ((pkt_no & 0xFFFFFF) << 8) | kData;
  // The crypter pair is borrowed: destroying the packet does not free it.
  p->crypter_pair_ = crypter_pair;
  // The size starts with the parts present in every packet; the ids and frames add theirs later.
  p->serialized_size_ = PKT_HDR_SIZE + DATA_PKT_FIXED_PART_SIZE;
  p->max_packet_size_ = max_packet_size;
  rtc_list_init(&p->stream_frames_);
  rtc_list_init(&p->ack_frames_);
  rtc_list_init(&p->close_frames_);
  rtc_list_init(&p->congestion_feedback_frames_);
  rtc_list_init(&p->control_frames_);
  p->mode_ = kPacking;
  p->direction_ = direction;
  return p;
}

// The _safe walk is needed because fn frees the node the loop is standing on.
#define DESTROY_LIST(list, type, fn)             \
  do {                                           \
    struct list_head *pos_, *n_;                 \
    list_for_each_safe(pos_, n_, &(list).head) { \
      rtc_list_del(&(list), pos_);               \
      fn(list_entry(pos_, type, node));          \
    }                                            \
  } while (0)

// The selector names the frame kinds to release with the packet. Frames of a kind left out are not
// freed although the packet is, so the caller must already have taken them over.
void data_pkt_destroy(data_pkt_t *packet, unsigned selector) {
  if (!packet) return;
  if (selector & DATA_PKT_ACK_FRAMES)
    DESTROY_LIST(packet->ack_frames_, ack_frame_t, ack_frame_destroy);
  if (selector & DATA_PKT_STREAM_FRAMES)
    DESTROY_LIST(packet->stream_frames_, stream_frame_t, stream_frame_destroy);
  if (selector & DATA_PKT_CLOSE_FRAMES)
    DESTROY_LIST(packet->close_frames_, close_frame_t, close_frame_destroy);
  if (selector & DATA_PKT_FEEDBACK_FRAMES)
    DESTROY_LIST(packet->congestion_feedback_frames_, congestion_feedback_frame_t,
                 congestion_feedback_frame_destroy);
  if (selector & DATA_PKT_CONTROL_FRAMES) {
    // A sent packet only links its control frames: their manager owns them.
    struct list_head *pos, *n;
    list_for_each_safe(pos, n, &packet->control_frames_.head) {
      rtc_list_del(&packet->control_frames_, pos);
      // The node is reset because the frame may live on with its manager, and it would otherwise
      // keep pointing into this packet's list.
      INIT_LIST_HEAD(pos);
      if (packet->direction_ == DIRECTION_RECV)
        control_frame_destroy(list_entry(pos, control_frame_t, node));
    }
  }
  kosu_free(packet);
}

void data_pkt_set_connection_id(data_pkt_t *packet, uint64_t id) {
  if (!packet) return;
  // The 8 bytes are counted on the first call only; a later call just replaces the id.
  if (!(packet->header_ & PKT_HDR_CONNECTION_ID)) packet->serialized_size_ += 8;
  packet->header_ |= PKT_HDR_CONNECTION_ID;
  packet->connection_id_ = id;
}

// The ping has no list, so its flag counts as one frame. This number is also what goes on the
// wire.
static size_t frame_count(const data_pkt_t *p) {
  return (p->has_ping_ ? 1 : 0) + p->stream_frames_.count + p->ack_frames_.count +
         p->close_frames_.count + p->congestion_feedback_frames_.count + p->control_frames_.count;
}

// An exact fit is not full: with a maximum of 1200 and 1100 used, a frame of 100 fits and one of
// 101 does not. A null packet counts as full.
bool data_pkt_is_full(const data_pkt_t *packet, size_t frame_size) {
  return !packet || packet->max_packet_size_ < packet->serialized_size_ + frame_size;
}

bool data_pkt_is_empty(const data_pkt_t *packet) { return packet && frame_count(packet) == 0; }

// Acks and pings do not count, so a packet holding nothing else is not retransmittable.
bool data_pkt_is_retransmittable(const data_pkt_t *packet) {
  return packet && (packet->stream_frames_.count || packet->close_frames_.count ||
                    packet->congestion_feedback_frames_.count || packet->control_frames_.count);
}

// The one-byte frame count caps a packet at 255 frames.
static bool room_for_frame(const data_pkt_t *p) { return frame_count(p) < DATA_PKT_MAX_FRAMES; }

// On 0 the packet has taken the frame; on -1 the caller still owns it and must free or keep it.
// The other add functions that take a frame follow the same rule.
int data_pkt_add_stream_frame(data_pkt_t *packet, stream_frame_t *frame) {
  if (!packet || !frame || !room_for_frame(packet)) return -1;
  size_t size = stream_frame_serialized_size(frame);
  if (packet->mode_ == kPacking && data_pkt_is_full(packet, size)) {
    // An oversized frame is refused only when the packet already holds something. An empty packet
    // takes it with a warning, since moving it to another packet of the same limit would not help.
    if (!data_pkt_is_empty(packet)) {
      RTC_LOGE(LM_BEX, "Data packet is not empty, but overlapped. stream_id=%u type=%u %zu+%zu\n",
               frame->header_.stream_id, frame->stream_type, packet->serialized_size_, size);
      return -1;
    }
    RTC_LOGW(LM_BEX, "Add stream frame size %zu, larger than max packet size[%zu] stream_id=%u\n",
             size, packet->max_packet_size_, frame->header_.stream_id);
  }
  packet->serialized_size_ += size;
  packet->retransmittable_size_ += size;
  packet->stream_frame_bytes_ += size;
  if (frame->header_.stream_id == kPaddingStreamId) {
    RTC_LOGD(LM_BEX, "It is padding frame\n");
    // Padding is counted on top of the stream and retransmittable totals, not instead of them.
    packet->padding_size_ += size;
  }
  // One such frame marks the whole packet, and later frames do not clear the mark.
  if (frame->force_send) packet->force_send = true;
  rtc_list_add_tail(&packet->stream_frames_, &frame->node);
  return 0;
}

// The check shared by the frames other than streams. It makes no exception for an empty packet,
// and the byte limit applies in kPacking mode while the frame cap applies in every mode.
static bool fits(data_pkt_t *packet, size_t size, const char *line) {
  if (!room_for_frame(packet)) return false;
  if (packet->mode_ == kPacking && data_pkt_is_full(packet, size)) {
    RTC_LOGE(LM_BEX, "%s\n", line);
    return false;
  }
  return true;
}

int data_pkt_add_ack_frame(data_pkt_t *packet, ack_frame_t *frame) {
  if (!packet || !frame) return -1;
  size_t size = ack_frame_serialize_size(frame);
  if (!fits(packet, size, "Data pkt if full, and it is kPacking mode")) return -1;
  packet->serialized_size_ += size;
  // Acks go into the separate non-retransmittable total, in line with data_pkt_is_retransmittable
  // ignoring them.
  packet->no_retransmittable_size_ += size;
  rtc_list_add_tail(&packet->ack_frames_, &frame->node);
  return 0;
}

int data_pkt_add_close_frame(data_pkt_t *packet, close_frame_t *frame) {
  if (!packet || !frame) return -1;
  size_t size = close_frame_serialize_size(frame);
  if (!fits(packet, size, "Data pkt if full, and it is kPacking mode")) return -1;
  packet->serialized_size_ += size;
  packet->retransmittable_size_ += size;
  rtc_list_add_tail(&packet->close_frames_, &frame->node);
  return 0;
}

int data_pkt_add_congestion_feedback_frame(data_pkt_t *packet, congestion_feedback_frame_t *frame) {
  if (!packet || !frame) return -1;
  size_t size = congestion_feedback_frame_serialize_size(frame);
  if (!fits(packet, size, "Data pkt is full, and it is kPacking mode")) return -1;
  packet->serialized_size_ += size;
  packet->retransmittable_size_ += size;
  rtc_list_add_tail(&packet->congestion_feedback_frames_, &frame->node);
  return 0;
}

int data_pkt_add_control_frame(data_pkt_t *packet, control_frame_t *frame) {
  if (!packet || !frame) return -1;
  size_t size = control_frame_serialize_size(frame);
  if (!fits(packet, size, "Data pkt if full, and it is kPacking mode")) return -1;
  packet->serialized_size_ += size;
  packet->retransmittable_size_ += size;
  rtc_list_add_tail(&packet->control_frames_, &frame->node);
  return 0;
}

int data_pkt_add_ping_frame(data_pkt_t *packet) {
  if (!packet) return -1;
  // A second ping succeeds without adding bytes, because the packet can hold just one.
  if (packet->has_ping_) return 0;
  if (!fits(packet, ping_frame_serialized_size(), "Data pkt if full, and it is kPacking mode"))
    return -1;
  packet->has_ping_ = 1;
  packet->serialized_size_ += ping_frame_serialized_size();
  return 0;
}

// The exact buffer need: the clear header keeps its size, and the rest is whatever the encrypter
// reports for that much plaintext. Without an encrypter it equals serialized_size_.
size_t data_pkt_wire_size(const data_pkt_t *packet) {
  if (!packet) return 0;
  size_t d = clear_header_size(packet->header_);
  size_t plain = packet->serialized_size_ - d;
  EncrypterInterface *e = packet->crypter_pair_ ? packet->crypter_pair_->encrypter : nullptr;
  return d + (e ? e->get_ciphertext_size(e, plain) : plain);
}

// The break leaves only the list walk, so the macro records the error in failed, which the caller
// tests before starting the next list. It expects w and failed to exist where it is used.
#define WRITE_LIST(list, type, fn, name)                    \
  do {                                                      \
    struct list_head *pos_;                                 \
    list_for_each(pos_, &(list).head) {                     \
      if (fn(list_entry(pos_, type, node), &w) != 0) {      \
        RTC_LOGE(LM_BEX, "%s serialize to failed\n", name); \
        failed = true;                                      \
        break;                                              \
      }                                                     \
    }                                                       \
  } while (0)

bool data_pkt_serialize_into(const data_pkt_t *packet, uint8_t *buf, size_t cap, size_t *len) {
  if (!packet || !buf || !len) return false;
  size_t d = clear_header_size(packet->header_);
  size_t wire = data_pkt_wire_size(packet);
  // The second test refuses a size too small for the header and fixed word, which are written
  // below without further checks.
  if (wire > cap || packet->serialized_size_ < d + DATA_PKT_FIXED_PART_SIZE) return false;
  data_writer_t w;
  // The writer is limited to the computed plaintext size, not to cap, so frames cannot run past
  // what was accounted for.
  data_writer_init_with(&w, buf, packet->serialized_size_);
  bex_store_u32(buf, packet->header_);
  w.length_ = 4;
  if (packet->header_ & PKT_HDR_CONNECTION_ID) {
    bex_store_u64(buf + w.length_, packet->connection_id_);
    w.length_ += 8;
  }
  if (packet->header_ & PKT_HDR_PATH_ID) {
    bex_store_u32(buf + w.length_, packet->path_id_);
    w.length_ += 4;
  }
  // 0xFFFFFFFF stands for nothing acked and is sent as 0. Masking to 24 bits leaves the top byte
  // for the frame count: largest 0x000123 with 3 frames gives 0x03000123.
  uint32_t largest =
      packet->largest_acked_ == 0xFFFFFFFFu ? 0 : (packet->largest_acked_ & 0xFFFFFF);
  bex_store_u32(buf + w.length_, largest | ((uint32_t)frame_count(packet) << 24));
  w.length_ += 4;
  if (packet->has_ping_) {
    bex_store_u16(buf + w.length_, PING_FRAME_VALUE);
    w.length_ += 2;
  }
  bool failed = false;
  WRITE_LIST(packet->ack_frames_, ack_frame_t, ack_frame_serialize_to, "ack_frame_t");
  if (!failed)
    WRITE_LIST(packet->close_frames_, close_frame_t, close_frame_serialize_to, "close_frame_t");
  if (!failed)
    WRITE_LIST(packet->congestion_feedback_frames_, congestion_feedback_frame_t,
               congestion_feedback_frame_serialize_to, "congestion_feedback_frame_t");
  if (!failed)
    WRITE_LIST(packet->control_frames_, control_frame_t, control_frame_serialize_to,
               "control_frame_t");
  if (!failed)
    WRITE_LIST(packet->stream_frames_, stream_frame_t, stream_frame_serialize_to, "stream_frame_t");
  // Sizes were added up when the frames were linked, so a frame that changed its size since then
  // shows up here as a mismatch and the packet is not sealed.
  if (failed || w.length_ != packet->serialized_size_) {
    RTC_LOGE(LM_BEX, "Data pkt serialize frame to failed\n");
    return false;
  }
  if (!packet->stream_frames_.count) RTC_LOGD(LM_BEX, "Data packet do not have stream frame\n");
  EncrypterInterface *e = packet->crypter_pair_ ? packet->crypter_pair_->encrypter : nullptr;
  if (!e) {
    *len = w.length_;
    return true;
  }
  size_t sealed = 0;
  // The plaintext is replaced by its sealed form in the same buffer, starting after the clear
  // header, which is passed separately and stays readable. The output may use everything up to
  // cap. A sealed size of 0 counts as failure, and len is written only on success.
  if (!e->encrypt_packet(e, packet_header_pkt_no(packet->header_), buf, d, buf + d, w.length_ - d,
                         buf + d, &sealed, cap - d) ||
      !sealed) {
    RTC_LOGE(LM_BEX, "Data pkt encrypt failed\n");
    return false;
  }
  *len = d + sealed;
  return true;
}

bool data_pkt_serialize_to(const data_pkt_t *packet, wev_bytes_t *out) {
  if (!packet || !out) return false;
  size_t wire = data_pkt_wire_size(packet);
  // The byte array keeps its length in 16 bits, so a larger packet could not be described.
  if (wire > 0xFFFF) return false;
  uint8_t *buf = (uint8_t *)kosu_pool_alloc(wire);
  size_t len = 0;
  if (!data_pkt_serialize_into(packet, buf, wire, &len)) {
    kosu_free(buf);
    return false;
  }
  // The old contents of out are released only after success, so a failed call leaves them in
  // place. The new buffer then belongs to out.
  bex_bytes_free(out);
  kosu_dynamic_array_init_with(out, buf, (uint16_t)len);
  return true;
}

// The contract of a frame processor: it gets exactly one frame's bytes and returns 0 once the
// packet holds the frame. On failure it must destroy what it created, since the parser has no
// pointer to it.
typedef int (*frame_processor)(data_pkt_t *packet, const uint8_t *data, size_t len, bool borrow);

static int process_ack(data_pkt_t *packet, const uint8_t *data, size_t len, bool) {
  ack_frame_t *f = ack_frame_default_create();
  if (ack_frame_serialize_from(f, data, len) != 0) {
    RTC_LOGE(LM_BEX, "Ack frame serialize from data failed\n");
    ack_frame_destroy(f);
    return -1;
  }
  if (data_pkt_add_ack_frame(packet, f) != 0) {
    RTC_LOGE(LM_BEX, "Add ack frame to data packet failed\n");
    ack_frame_destroy(f);
    return -1;
  }
  return 0;
}

// The one processor that uses borrow: it chooses between the view parser and the ordinary one, and
// both paths then add the frame alike.
static int process_stream(data_pkt_t *packet, const uint8_t *data, size_t len, bool borrow) {
  stream_frame_t *f = stream_frame_create(0);
  if ((borrow ? stream_frame_view_from(f, data, len) : stream_frame_serialize_from(f, data, len)) !=
      0) {
    RTC_LOGE(LM_BEX, "Stream frame serialize from failed\n");
    stream_frame_destroy(f);
    return -1;
  }
  if (data_pkt_add_stream_frame(packet, f) != 0) {
    RTC_LOGE(LM_BEX, "Add stream frame to data pkt failed\n");
    stream_frame_destroy(f);
    return -1;
  }
  return 0;
}

// A ping carries nothing to read, so the bytes are ignored and just the flag is set.
static int process_ping(data_pkt_t *packet, const uint8_t *, size_t, bool) {
  if (data_pkt_add_ping_frame(packet) != 0) {
    RTC_LOGE(LM_BEX, "Serialized size is too large\n");
    return -1;
  }
  return 0;
}

static int process_close(data_pkt_t *packet, const uint8_t *data, size_t len, bool) {
  // The zeros and null are placeholders that parsing is meant to replace.
  close_frame_t *f = close_frame_create(0, 0, nullptr);
  if (close_frame_serialize_from(f, data, len) != 0) {
    RTC_LOGE(LM_BEX, "Close frame serialize from data failed\n");
    close_frame_destroy(f);
    return -1;
  }
  if (data_pkt_add_close_frame(packet, f) != 0) {
    RTC_LOGE(LM_BEX, "Add close frame to data packet failed\n");
    close_frame_destroy(f);
    return -1;
  }
  return 0;
}

static int process_feedback(data_pkt_t *packet, const uint8_t *data, size_t len, bool) {
  congestion_feedback_frame_t *f = congestion_feedback_frame_create(nullptr, 0, nullptr);
  if (congestion_feedback_frame_serialize_from(f, data, len) != 0) {
    RTC_LOGE(LM_BEX, "Congestion feedback frame serialize from failed\n");
    congestion_feedback_frame_destroy(f);
    return -1;
  }
  if (data_pkt_add_congestion_feedback_frame(packet, f) != 0) {
    RTC_LOGE(LM_BEX, "Add congestion feedback frame to data pkt failed\n");
    congestion_feedback_frame_destroy(f);
    return -1;
  }
  return 0;
}

// The packet needs DIRECTION_RECV for this: in other directions data_pkt_destroy unlinks control
// frames without freeing them, as no manager knows the ones created here.
static int process_control(data_pkt_t *packet, const uint8_t *data, size_t len, bool) {
  control_frame_t *f = control_frame_default_create();
  if (control_frame_serialize_from(f, data, len) != 0) {
    RTC_LOGE(LM_BEX, "Control frame serialize from data failed\n");
    control_frame_destroy(f);
    return -1;
  }
  if (data_pkt_add_control_frame(packet, f) != 0) {
    RTC_LOGE(LM_BEX, "Data packet add control frame failed\n");
    control_frame_destroy(f);
    return -1;
  }
  return 0;
}

// Indexed by the frame type from the wire, so the order must match the type values, for example
// feedback at 4 and control at 5. A new type needs its entry at the same position.
static const frame_processor kProcessors[kFrameTypeCount] = {
    process_ack, process_stream, process_ping, process_close, process_feedback, process_control,
};

// Expects a packet fresh from data_pkt_create, because sizes are added to the running total and
// frames are appended to the lists. On -1 the frames parsed so far stay in the packet and are
// released with it.
static int parse(data_pkt_t *packet, uint8_t *data, size_t len, bool borrow) {
  if (!packet || !data) return -1;
  if (len < PKT_HDR_SIZE) return -1;
  packet->header_ = bex_load_u32(data);
  size_t d = clear_header_size(packet->header_);
  // The length is checked against the flags just read, before the optional ids they announce are
  // loaded.
  if (len < d + DATA_PKT_FIXED_PART_SIZE) return -1;
  if (packet->header_ & PKT_HDR_CONNECTION_ID) {
    packet->connection_id_ = bex_load_u64(data + 4);
    packet->serialized_size_ += 8;
    RTC_LOGD(LM_BEX, "Data pkt connection id[%llu]\n", (unsigned long long)packet->connection_id_);
  }
  if (packet->header_ & PKT_HDR_PATH_ID) {
    // The path id is the last part of the clear header, so counting back from d works with or
    // without a connection id: d is 16 with both and 8 with the path id alone.
    packet->path_id_ = bex_load_u32(data + d - 4);
    packet->serialized_size_ += 4;
    RTC_LOGD(LM_BEX, "Data pkt path id[%u]\n", packet->path_id_);
  }
  DecrypterInterface *dec = packet->crypter_pair_ ? packet->crypter_pair_->decrypter : nullptr;
  if (dec) {
    size_t plain = 0;
    // Decryption writes over the caller's buffer, which is why data is not const; the bytes cannot
    // be parsed a second time afterwards.
    if (!dec->decrypt_packet(dec, packet_header_pkt_no(packet->header_), data, d, data + d, len - d,
                             data + d, &plain, len - d)) {
      RTC_LOGE(LM_BEX, "decrypt data failed\n");
      return -1;
    }
    RTC_LOGD(LM_BEX, "cry_data: %zu pla_data: %zu\n", len - d, plain);
    // From here len covers the header and plaintext only, so leftover sealed bytes are not read as
    // frames. The minimum is checked again because the plaintext may be shorter than the fixed
    // word.
    len = d + plain;
    if (len < d + DATA_PKT_FIXED_PART_SIZE) return -1;
  }
  uint32_t fixed = bex_load_u32(data + d);
  // A received 0 is ambiguous: the sender also writes it when it has acked nothing.
  packet->largest_acked_ = fixed & 0xFFFFFF;
  unsigned count = fixed >> 24;
  RTC_LOGD(LM_BEX, "Data pkt no[%u], largest acked[%u], frame count[%u]\n",
           packet_header_pkt_no(packet->header_), packet->largest_acked_, count);
  size_t pos = d + DATA_PKT_FIXED_PART_SIZE;
  for (unsigned i = 0; i < count; i++) {
    // This cannot wrap: every step moves pos by at most the bytes that were left, so pos stays
    // within len.
    size_t r = len - pos;
    if (r < BEX_FRAME_HEADER_SIZE) {
      RTC_LOGE(LM_BEX, "Data length is less than common_frame_header_t\n");
      return -1;
    }
    uint16_t h = bex_load_u16(data + pos);
    size_t flen = bex_frame_header_length(h);
    unsigned type = bex_frame_header_type(h);
    if (flen > r) {
      RTC_LOGE(LM_BEX, "Data length is less than frame length %zu < %zu type=%u\n", r, flen, type);
      return -1;
    }
    // An unknown type ends the parse, and this check also keeps the table index below in range.
    if (type >= kFrameTypeCount) {
      RTC_LOGE(LM_BEX, "Invalid frame type[%u]\n", type);
      return -1;
    }
    // A zero length would never advance: read it as the bare header.
    if (flen < BEX_FRAME_HEADER_SIZE) flen = BEX_FRAME_HEADER_SIZE;
    RTC_LOGD(LM_BEX, "Process [%u] frame type[%u], frame length[%u]\n", i, type, (unsigned)flen);
    // A frame its processor refuses is logged and skipped, since its length still tells where the
    // next one starts. The packet can therefore end up with fewer frames than the count announced
    // while the result is 0.
    if (kProcessors[type](packet, data + pos, flen, borrow) != 0)
      RTC_LOGE(LM_BEX, "Process frame[%u] len=%u failed\n", type, (unsigned)flen);
    pos += flen;
  }
  return 0;
}

int data_pkt_serialize_from(data_pkt_t *packet, uint8_t *data, size_t len) {
  return parse(packet, data, len, false);
}

// Differs from data_pkt_serialize_from only in the borrow flag, so it too decrypts inside the
// caller's buffer.
int data_pkt_view_from(data_pkt_t *packet, uint8_t *data, size_t len) {
  return parse(packet, data, len, true);
}
