// The handshake packet: header, optional connection id, 8 fixed bytes, then the option,
// early-data and tag sections its flags announce.
#include "bex_initial_packet.h"

#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

// Builds, edits, copies and parses one handshake packet. Setters store their value, raise the bit
// that announces it in header_ or fixed_part_.flags, and then drop serialized_cache_ through this
// helper. That order matters because init_pkt_serialize_to returns at once while the cache holds
// bytes, so an edit that kept the cache would never reach the wire. init_pkt_serialize_from reads
// the sections in the order the serializer writes them and keeps its input as the new cache. The
// packet owns its sections, tags and cache.
static void changed(initial_packet_t *p) {
  bex_bytes_free(&p->serialized_cache_);
  p->is_initialized = true;
}

initial_packet_t *init_pkt_create(uint32_t pkt_no, uint16_t version, uint32_t acked_pkt_no) {
  initial_packet_t *p = (initial_packet_t *)kosu_calloc(1, sizeof(*p));
  // The number keeps 24 bits and lands above the flag byte, which starts as zero, so the type bit
  // reads kInitial. For example 5 becomes 0x500, and 0x1000001 is stored as number 1.
  p->header_ = (pkt_no & 0xFFFFFF) << 8;
  p->fixed_part_.version = version;
  p->fixed_part_.acked_pkt_no = acked_pkt_no & 0xFFFFFF;
  bex_tag_map_init(&p->tags_);
  // A packet made from three zeros stays uninitialized until a setter, a copy or a parse marks it.
  p->is_initialized = pkt_no || version || acked_pkt_no;
  return p;
}

// Releases what the packet owns but leaves header_, fixed_part_ and connection_id_ as they are, so
// callers that reuse the packet overwrite those themselves.
static void init_pkt_clear(initial_packet_t *p) {
  bex_bytes_free(&p->opt_);
  bex_bytes_free(&p->early_data_);
  bex_bytes_free(&p->serialized_cache_);
  bex_tag_map_clear(&p->tags_);
}

void init_pkt_destroy(initial_packet_t *packet) {
  if (!packet) return;
  init_pkt_clear(packet);
  kosu_free(packet);
}

int init_pkt_copy_assign(const initial_packet_t *src, initial_packet_t *dst) {
  // Self-assignment is refused because the clear below would free the source before it is read.
  if (!src || !dst || src == dst) return -1;
  init_pkt_clear(dst);
  dst->is_initialized = src->is_initialized;
  dst->header_ = src->header_;
  dst->connection_id_ = src->connection_id_;
  dst->fixed_part_ = src->fixed_part_;
  // From here on a failure empties dst again, so it never keeps half of the sections. What dst
  // held before the call is lost either way. serialized_cache_ is not copied, so the copy builds
  // its own bytes when first serialized.
  if (bex_bytes_assign(&dst->opt_, src->opt_.values, src->opt_.count) != 0) {
    RTC_LOGE(LM_BEX, "copy opt failed\n");
    init_pkt_clear(dst);
    return -1;
  }
  if (bex_bytes_assign(&dst->early_data_, src->early_data_.values, src->early_data_.count) != 0) {
    RTC_LOGE(LM_BEX, "copy early_data failed\n");
    init_pkt_clear(dst);
    return -1;
  }
  if (bex_tag_map_copy_assign(&src->tags_, &dst->tags_) != 0) {
    RTC_LOGE(LM_BEX, "copy tags failed\n");
    init_pkt_clear(dst);
    return -1;
  }
  return 0;
}

initial_packet_t *init_pkt_copy_create(const initial_packet_t *packet) {
  if (!packet) return nullptr;
  initial_packet_t *p = init_pkt_create(0, 0, 0);
  if (init_pkt_copy_assign(packet, p) != 0) {
    init_pkt_destroy(p);
    return nullptr;
  }
  return p;
}

int init_pkt_set_opt(initial_packet_t *packet, wev_bytes_t *bytes) {
  if (!packet || !bytes) return -1;
  bex_bytes_free(&packet->opt_);
  // Takes over the caller's buffer instead of copying it. Resetting bytes afterwards leaves the
  // packet as the only owner, which prevents a double free.
  packet->opt_ = *bytes;
  kosu_dynamic_array_init(bytes);
  if (packet->opt_.count) packet->fixed_part_.flags |= INIT_FLAG_OPTIONS;
  changed(packet);
  return 0;
}

int init_pkt_set_early_data(initial_packet_t *packet, const wev_bytes_t *bytes) {
  if (!packet || !bytes) return -1;
  // Unlike the option setter this copies, so the caller still owns bytes and must free them.
  if (bex_bytes_assign(&packet->early_data_, bytes->values, bytes->count) != 0) return -1;
  if (bytes->count) packet->fixed_part_.flags |= INIT_FLAG_EARLY_DATA;
  changed(packet);
  return 0;
}

int init_pkt_set_connection_id(initial_packet_t *packet, uint64_t id) {
  if (!packet) return -1;
  // Presence is a header bit, not a fixed-part flag, so an id of 0 is still written once set.
  packet->header_ |= PKT_HDR_CONNECTION_ID;
  packet->connection_id_ = id;
  changed(packet);
  return 0;
}

static int set_flag(initial_packet_t *packet, uint16_t flag) {
  if (!packet) return -1;
  // Bits are only added, never removed: SYN followed by ACK gives 0x03, and both predicates then
  // answer true.
  packet->fixed_part_.flags |= flag;
  changed(packet);
  return 0;
}

int init_pkt_set_syn(initial_packet_t *packet) { return set_flag(packet, INIT_FLAG_SYN); }
int init_pkt_set_ack(initial_packet_t *packet) { return set_flag(packet, INIT_FLAG_ACK); }
int init_pkt_set_rst(initial_packet_t *packet) { return set_flag(packet, INIT_FLAG_RST); }

int init_pkt_set_tag(initial_packet_t *packet, bex_tag_t tag, const void *data, size_t len) {
  if (!packet) return -1;
  int r = bex_tag_map_set_tag(&packet->tags_, tag, data, len);
  // Flags and cache change only after the map has accepted the tag, so a failed call leaves the
  // packet's wire form as it was.
  if (r == 0) {
    packet->fixed_part_.flags |= INIT_FLAG_TAGS;
    changed(packet);
  }
  return r;
}

int init_pkt_set_tag_int(initial_packet_t *packet, bex_tag_t tag, uint32_t value) {
  uint8_t b[4];
  // Stored in the same 4-byte form that init_pkt_get_tag_int loads, so the two must change
  // together.
  bex_store_u32(b, value);
  return init_pkt_set_tag(packet, tag, b, 4);
}

static bool flag_of(const initial_packet_t *packet, uint16_t flag) {
  if (!packet) {
    RTC_LOGE(LM_BEX, "Initial packet is NULL\n");
    return false;
  }
  return packet->fixed_part_.flags & flag;
}

bool init_pkt_has_connection_id(const initial_packet_t *packet) {
  if (!packet) {
    RTC_LOGE(LM_BEX, "Initial packet is NULL\n");
    return false;
  }
  return packet->header_ & PKT_HDR_CONNECTION_ID;
}

bool init_pkt_is_syn_packet(const initial_packet_t *packet) {
  return flag_of(packet, INIT_FLAG_SYN);
}
bool init_pkt_is_ack_packet(const initial_packet_t *packet) {
  return flag_of(packet, INIT_FLAG_ACK);
}
bool init_pkt_is_rst_packet(const initial_packet_t *packet) {
  return flag_of(packet, INIT_FLAG_RST);
}

int init_pkt_get_tag(const initial_packet_t *packet, bex_tag_t tag, wev_bytes_t *bytes) {
  if (!packet) return -1;
  if (!bytes) return bex_tag_map_has_tag(&packet->tags_, tag) ? 0 : -1;
  return bex_tag_map_get_tag_string(&packet->tags_, tag, bytes);
}

int init_pkt_get_tag_int(const initial_packet_t *packet, bex_tag_t tag, uint32_t *value) {
  if (!packet || !value) return -1;
  const wev_string_t *v = bex_tag_map_find(&packet->tags_, tag);
  // A longer value is accepted and only its first 4 bytes are read; a shorter one would be read
  // past its end.
  if (!v || v->count < 4) return -1;
  *value = bex_load_u32((const uint8_t *)v->values);
  RTC_LOGD(LM_BEX, "Get tag key[%u]: value[%u]\n", tag, *value);
  return 0;
}

bool init_pkt_is_same(const initial_packet_t *a, const initial_packet_t *b) {
  if (!a || !b) return false;
  // The cache takes no part in the comparison, so serializing one of two packets does not change
  // the answer.
  return a->header_ == b->header_ && a->fixed_part_.version == b->fixed_part_.version &&
         a->fixed_part_.flags == b->fixed_part_.flags &&
         a->fixed_part_.acked_pkt_no == b->fixed_part_.acked_pkt_no &&
         kosu_dynamic_bytes_compare(&a->opt_, &b->opt_) == 0 &&
         kosu_dynamic_bytes_compare(&a->early_data_, &b->early_data_) == 0 &&
         bex_tag_map_size(&a->tags_) == bex_tag_map_size(&b->tags_);
}

int init_pkt_serialize_to(initial_packet_t *packet) {
  if (!packet) return -1;
  if (packet->serialized_cache_.count) {
    RTC_LOGD(LM_BEX, "Serialized already, return\n");
    return 0;
  }
  // Sizes everything first so that one allocation fits exactly; each term must match a write
  // below. Header and fixed part give 12, a connection id makes 20, a 3-byte option adds 1 + 3 for
  // 24, and one tag with a 4-byte value adds 1 + 6 + 4 for 35.
  size_t n = PKT_HDR_SIZE + INIT_FIXED_PART_SIZE;
  if (packet->header_ & PKT_HDR_CONNECTION_ID) n += 8;
  // The option length and the tag count each travel in a single byte, so more than 255 cannot be
  // expressed.
  if (packet->opt_.count > 255) return -1;
  if (packet->opt_.count) n += 1 + packet->opt_.count;
  if (packet->early_data_.count) n += 2 + packet->early_data_.count;
  size_t tags = bex_tag_map_size(&packet->tags_);
  if (tags > 255) return -1;
  struct list_head *pos;
  if (tags) {
    n += 1;
    list_for_each(pos, &packet->tags_.tag_list.head) {
      n += 6 + list_entry(pos, bex_tag_node_t, node)->tag_value.count;
    }
  }
  // The cache counts its bytes in 16 bits; this check keeps the cast at the end from cutting the
  // length.
  if (n > 0xFFFF) return -1;
  uint8_t *buf = (uint8_t *)kosu_malloc(n);
  uint8_t *p = buf;
  bex_store_u32(p, packet->header_);
  p += 4;
  if (packet->header_ & PKT_HDR_CONNECTION_ID) {
    bex_store_u64(p, packet->connection_id_);
    p += 8;
  }
  bex_store_u16(p, packet->fixed_part_.version);
  bex_store_u16(p + 2, packet->fixed_part_.flags);
  // Packet numbers have 24 bits, so the top byte of this 32-bit field goes out as zero.
  bex_store_u32(p + 4, packet->fixed_part_.acked_pkt_no & 0xFFFFFF);
  p += INIT_FIXED_PART_SIZE;
  if (packet->opt_.count) {
    *p++ = (uint8_t)packet->opt_.count;
    memcpy(p, packet->opt_.values, packet->opt_.count);
    p += packet->opt_.count;
  }
  if (packet->early_data_.count) {
    bex_store_u16(p, packet->early_data_.count);
    memcpy(p + 2, packet->early_data_.values, packet->early_data_.count);
    p += 2 + packet->early_data_.count;
  }
  if (tags) {
    *p++ = (uint8_t)tags;
    list_for_each(pos, &packet->tags_.tag_list.head) {
      const bex_tag_node_t *t = list_entry(pos, bex_tag_node_t, node);
      bex_store_u32(p, t->tag_key);
      bex_store_u16(p + 4, t->tag_value.count);
      if (t->tag_value.count) memcpy(p + 6, t->tag_value.values, t->tag_value.count);
      p += 6 + t->tag_value.count;
    }
  }
  // buf now belongs to the cache and is released by the next edit, clear or destroy.
  kosu_dynamic_array_init_with(&packet->serialized_cache_, buf, (uint16_t)n);
  RTC_LOGD(
      LM_BEX,
      "Initial packet, pkt no[%u], version[%u], flags[%u], ack pkt no[%u], connection id[%llu]\n",
      packet_header_pkt_no(packet->header_), packet->fixed_part_.version, packet->fixed_part_.flags,
      packet->fixed_part_.acked_pkt_no, (unsigned long long)packet->connection_id_);
  return 0;
}

int init_pkt_serialize_from(initial_packet_t *packet, const uint8_t *data, size_t len) {
  if (!packet || !data || len > 0xFFFF) return -1;
  const uint8_t *p = data, *end = data + len;
  // Old sections go first so that a reused packet does not mix two messages. data must therefore
  // not point into this packet's own cache, which is freed here before anything is read.
  init_pkt_clear(packet);
  packet->is_initialized = true;
  // Failures up to the fixed part return directly because no section has been stored yet; later
  // ones go through bad to release what was taken.
  if (len < PKT_HDR_SIZE) return -1;
  packet->header_ = bex_load_u32(p);
  p += 4;
  if (packet->header_ & PKT_HDR_CONNECTION_ID) {
    if ((size_t)(end - p) < 8) return -1;
    packet->connection_id_ = bex_load_u64(p);
    p += 8;
  }
  if ((size_t)(end - p) < INIT_FIXED_PART_SIZE) return -1;
  packet->fixed_part_.version = bex_load_u16(p);
  packet->fixed_part_.flags = bex_load_u16(p + 2);
  packet->fixed_part_.acked_pkt_no = bex_load_u32(p + 4);
  p += INIT_FIXED_PART_SIZE;
  uint16_t flags = packet->fixed_part_.flags;
  if (flags & INIT_FLAG_OPTIONS) {
    // The first test makes the length byte readable and keeps end - p - 1 from wrapping below
    // zero. With 5 bytes left, a length of 4 passes and 5 fails.
    if (p >= end || (size_t)(end - p - 1) < *p) goto bad;
    bex_bytes_assign(&packet->opt_, p + 1, *p);
    p += 1 + *p;
  }
  if (flags & INIT_FLAG_EARLY_DATA) {
    if ((size_t)(end - p) < 2) goto bad;
    {
      uint16_t m = bex_load_u16(p);
      // Comparing against the bytes left, rather than advancing p first, keeps the pointer inside
      // the buffer whatever length the input claims.
      if ((size_t)(end - p - 2) < m) goto bad;
      bex_bytes_assign(&packet->early_data_, p + 2, m);
      p += 2 + m;
    }
  }
  if (flags & INIT_FLAG_TAGS) {
    if (p >= end) goto bad;
    {
      uint8_t count = *p++;
      for (uint8_t i = 0; i < count; i++) {
        // Each tag needs 4 bytes of key and 2 of length before its value length can be read; the
        // value itself may be empty.
        if ((size_t)(end - p) < 6) goto bad;
        uint16_t vlen = bex_load_u16(p + 4);
        if ((size_t)(end - p - 6) < vlen) goto bad;
        if (bex_tag_map_set_tag(&packet->tags_, bex_load_u32(p), p + 6, vlen) != 0) goto bad;
        p += 6 + vlen;
      }
    }
  }
  RTC_LOGD(LM_BEX,
           "Deserialization type[%u], connection id flag[%u], pkt no[%u],connection id[%llu], "
           "version[%u], flags[%u], acked pkt no[%u]\n",
           packet->header_ & 1, (packet->header_ >> 1) & 1, packet_header_pkt_no(packet->header_),
           (unsigned long long)packet->connection_id_, packet->fixed_part_.version, flags,
           packet->fixed_part_.acked_pkt_no);
  // Keeps the input as received, so init_pkt_serialize_to leaves those same bytes in place until a
  // setter drops them.
  bex_bytes_assign(&packet->serialized_cache_, data, len);
  return 0;
bad:
  init_pkt_clear(packet);
  return -1;
}
