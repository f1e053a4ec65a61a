// Base tuples of the network messages and the small helpers that go with them.
#include "wev_base.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "kosu_mm.h"

// Supplies the descriptors for the tuples that larger messages nest, first as single structs and
// then as vectors of them, followed by helpers for byte buffers and tickets. A ticket owns its
// text: wev_ticket_set releases the old content and stores a terminated copy, wev_ticket_copy goes
// through wev_ticket_set, and wev_ticket_release returns the ticket to empty. Ownership is read
// from allocated, where zero means there is nothing to free, so tickets must be zeroed or
// initialised before first use.
static constexpr kosu_type_info_t i32_i16_pair_t_fields[] = {
    KOSU_FIELD_INT32(i32_i16_pair_t, i32),
    KOSU_FIELD_INT16(i32_i16_pair_t, i16),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(i32_i16_pair_t_type, i32_i16_pair_t, i32_i16_pair_t_fields);

static constexpr kosu_type_info_t i32_i32_pair_t_fields[] = {
    KOSU_FIELD_INT32(i32_i32_pair_t, i32_1),
    KOSU_FIELD_INT32(i32_i32_pair_t, i32_2),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(i32_i32_pair_t_type, i32_i32_pair_t, i32_i32_pair_t_fields);

static constexpr kosu_type_info_t i32_i32_i32_t_fields[] = {
    KOSU_FIELD_INT32(i32_i32_i32_t, i32_1),
    KOSU_FIELD_INT32(i32_i32_i32_t, i32_2),
    KOSU_FIELD_INT32(i32_i32_i32_t, i32_3),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(i32_i32_i32_t_type, i32_i32_i32_t, i32_i32_i32_t_fields);

static constexpr kosu_type_info_t i32_i32_i32_i32_t_fields[] = {
    KOSU_FIELD_INT32(i32_i32_i32_i32_t, i32_1),
    KOSU_FIELD_INT32(i32_i32_i32_i32_t, i32_2),
    KOSU_FIELD_INT32(i32_i32_i32_i32_t, i32_3),
    KOSU_FIELD_INT32(i32_i32_i32_i32_t, i32_4),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(i32_i32_i32_i32_t_type, i32_i32_i32_i32_t, i32_i32_i32_i32_t_fields);

// The element of every detail list in the access-point messages; a change here changes the wire
// form of all of them.
static constexpr kosu_type_info_t i32_str_pair_t_fields[] = {
    KOSU_FIELD_INT32(i32_str_pair_t, i32),
    KOSU_FIELD_STRING(i32_str_pair_t, str),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(i32_str_pair_t_type, i32_str_pair_t, i32_str_pair_t_fields);

static constexpr kosu_type_info_t i32_bytes_pair_t_fields[] = {
    KOSU_FIELD_INT32(i32_bytes_pair_t, i32),
    KOSU_FIELD_BYTES(i32_bytes_pair_t, bytes),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(i32_bytes_pair_t_type, i32_bytes_pair_t, i32_bytes_pair_t_fields);

static constexpr kosu_type_info_t str_str_pair_t_fields[] = {
    KOSU_FIELD_STRING(str_str_pair_t, str1),
    KOSU_FIELD_STRING(str_str_pair_t, str2),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(str_str_pair_t_type, str_str_pair_t, str_str_pair_t_fields);

static constexpr kosu_type_info_t u8_u32_pair_t_fields[] = {
    KOSU_FIELD_INT8(u8_u32_pair_t, u8),
    KOSU_FIELD_INT32(u8_u32_pair_t, u32),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(u8_u32_pair_t_type, u8_u32_pair_t, u8_u32_pair_t_fields);

static constexpr kosu_type_info_t i32_i32_bytes_t_fields[] = {
    KOSU_FIELD_INT32(i32_i32_bytes_t, i32_1),
    KOSU_FIELD_INT32(i32_i32_bytes_t, i32_2),
    KOSU_FIELD_BYTES(i32_i32_bytes_t, bytes),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(i32_i32_bytes_t_type, i32_i32_bytes_t, i32_i32_bytes_t_fields);

static constexpr kosu_type_info_t i32_i32_str_t_fields[] = {
    KOSU_FIELD_INT32(i32_i32_str_t, i32_1),
    KOSU_FIELD_INT32(i32_i32_str_t, i32_2),
    KOSU_FIELD_STRING(i32_i32_str_t, str),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(i32_i32_str_t_type, i32_i32_str_t, i32_i32_str_t_fields);

static constexpr kosu_type_info_t i16_i16_bytes_t_fields[] = {
    KOSU_FIELD_INT16(i16_i16_bytes_t, i16_1),
    KOSU_FIELD_INT16(i16_i16_bytes_t, i16_2),
    KOSU_FIELD_BYTES(i16_i16_bytes_t, bytes),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(i16_i16_bytes_t_type, i16_i16_bytes_t, i16_i16_bytes_t_fields);

// A one-member struct around a byte string, so that a vector can have byte strings as its
// elements; the string wrapper below does the same for text.
static constexpr kosu_type_info_t uint8_vector_ref_t_fields[] = {
    KOSU_FIELD_BYTES(uint8_vector_ref_t, bytes),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(uint8_vector_ref_t_type, uint8_vector_ref_t, uint8_vector_ref_t_fields);

static constexpr kosu_type_info_t wev_string_ref_t_fields[] = {
    KOSU_FIELD_STRING(wev_string_ref_t, str),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(wev_string_ref_t_type, wev_string_ref_t, wev_string_ref_t_fields);

// No field table for this tuple stands above, because its element descriptor is the envelope
// header's. The layout assert below is what makes that sharing valid.
KOSU_DEFINE_VECTOR_TYPE(i16_i16_pair_vector_t_type, i16_i16_pair_t_type);
KOSU_DEFINE_VECTOR_TYPE(i32_i16_pair_vector_t_type, i32_i16_pair_t_type);
KOSU_DEFINE_VECTOR_TYPE(i32_i32_pair_vector_t_type, i32_i32_pair_t_type);
KOSU_DEFINE_VECTOR_TYPE(i32_i32_i32_vector_t_type, i32_i32_i32_t_type);
KOSU_DEFINE_VECTOR_TYPE(i32_i32_i32_i32_vector_t_type, i32_i32_i32_i32_t_type);
KOSU_DEFINE_VECTOR_TYPE(i32_str_pair_vector_t_type, i32_str_pair_t_type);
KOSU_DEFINE_VECTOR_TYPE(i32_bytes_pair_vector_t_type, i32_bytes_pair_t_type);
KOSU_DEFINE_VECTOR_TYPE(str_str_pair_vector_t_type, str_str_pair_t_type);
KOSU_DEFINE_VECTOR_TYPE(u8_u32_pair_vector_t_type, u8_u32_pair_t_type);
KOSU_DEFINE_VECTOR_TYPE(i32_i32_bytes_vector_t_type, i32_i32_bytes_t_type);
KOSU_DEFINE_VECTOR_TYPE(i32_i32_str_vector_t_type, i32_i32_str_t_type);
KOSU_DEFINE_VECTOR_TYPE(i16_i16_bytes_vector_t_type, i16_i16_bytes_t_type);
KOSU_DEFINE_VECTOR_TYPE(uint8_vector_ref_vector_t_type, uint8_vector_ref_t_type);
KOSU_DEFINE_VECTOR_TYPE(wev_string_ref_vector_t_type, wev_string_ref_t_type);

// i16_i16_pair_t_type describes the envelope header; the tuple shares its layout.
static_assert(sizeof(i16_i16_pair_t) == sizeof(wev_header_t) &&
              offsetof(i16_i16_pair_t, i16_2) == offsetof(wev_header_t, uri));
// Wire sizes add up the fields without padding: 4 + 2 = 6 here, although the struct in memory is
// usually 8 bytes. Tuples therefore cannot be copied to the wire as raw memory.
static_assert(kosu_desc::min_wire_size(i32_i16_pair_t_type) == 6);
static_assert(kosu_desc::min_wire_size(i32_i32_i32_i32_t_type) == 16);
static_assert(kosu_desc::min_wire_size(i32_str_pair_t_type) == 6);
// 1 + 4 = 5, again without the padding that aligns u32 in memory.
static_assert(kosu_desc::min_wire_size(u8_u32_pair_t_type) == 5);
// Two 32-bit fields and the 2-byte count of an empty byte string.
static_assert(kosu_desc::min_wire_size(i32_i32_bytes_t_type) == 10);
static_assert(kosu_desc::min_wire_size(i16_i16_bytes_t_type) == 6);

extern "C" {

// Ignores its argument, so the answer is the same whatever the field holds.
int8_t marshal_is_have_def_false(const void *) { return 0; }

// Overwrites values without freeing it, so bytes must not own a buffer on entry. On failure it is
// left untouched. The caller fills the buffer and sets count afterwards.
int wev_bytes_alloc_impl(wev_bytes_t *bytes, uint16_t size) {
  if (!bytes || size == 0) return -1;
  void *p = kosu_calloc(1, size);
  if (!p) return -1;
  bytes->values = p;
  bytes->allocated = size;
  bytes->count = 0;
  return 0;
}

// Each call overwrites the same buffer, so use or copy the result before calling again. Two bytes
// 0A FF give "len=2 0aff"; NULL or a missing buffer gives an empty string.
const char *wev_bytes_to_hex_str_impl(const wev_bytes_t *bytes) {
  static char buf[100];
  buf[0] = '\0';
  if (!bytes || !bytes->values) return buf;
  int n = snprintf(buf, sizeof(buf), "len=%u ", bytes->count);
  size_t at = n > 0 ? (size_t)n : 0;
  const uint8_t *v = static_cast<const uint8_t *>(bytes->values);
  static const char digits[] = "0123456789abcdef";
  // Needs room for two digits and the final NUL: the last pair may go to 97 and 98, which leaves
  // index 99 for the terminator.
  for (uint16_t i = 0; i < bytes->count && at + 2 < sizeof(buf); i++) {
    buf[at++] = digits[v[i] >> 4];
    buf[at++] = digits[v[i] & 15];
  }
  buf[at] = '\0';
  // 50 bytes would need 100 digits, so the text is cut by now. The loop has filled at least 98
  // characters, so no NUL stands before the dots written at 96 to 98.
  if (bytes->count >= 50) {
    memcpy(buf + 96, "...", 3);
    buf[99] = '\0';
  }
  return buf;
}

// Resetting data after the free makes a second release do nothing.
void wev_ticket_release(wev_ticket_t *t) {
  if (!t) return;
  if (t->data.allocated) kosu_free(t->data.values);
  kosu_dynamic_array_init(&t->data);
  t->lts = t->sts = 0;
}

// Releases t before reading data, so data must not be t's own string. If it returns -1 for a
// non-NULL t, the ticket has the new times but no text.
int wev_ticket_set(wev_ticket_t *t, const wev_string_t *data, uint64_t lts, uint64_t sts) {
  if (!t) return -1;
  wev_ticket_release(t);
  t->lts = lts;
  t->sts = sts;
  // An empty text counts as success and leaves a ticket with times only.
  if (!data || !data->count) return 0;
  if (!data->values) return -1;
  // Keep a NUL behind the text so it can be read as a C string.
  char *p = static_cast<char *>(kosu_malloc((size_t)data->count + 1));
  if (!p) return -1;
  // Copied by count, since the source text need not be terminated.
  memcpy(p, data->values, data->count);
  p[data->count] = '\0';
  t->data.values = p;
  t->data.count = data->count;
  // allocated is 16 bits wide. For a count of 65535 the real size 65536 would wrap to 0, which
  // wev_ticket_release takes as not owned and would never free; capping at 0xFFFF keeps it
  // non-zero.
  t->data.allocated = (uint16_t)(data->count + 1 > 0xFFFF ? 0xFFFF : data->count + 1);
  return 0;
}

int wev_ticket_copy(wev_ticket_t *dst, const wev_ticket_t *src) {
  if (!dst) return -1;
  if (!src) {
    wev_ticket_release(dst);
    return 0;
  }
  // Must come before wev_ticket_set, which would free the shared text and then have nothing to
  // copy.
  if (dst == src) return 0;
  return wev_ticket_set(dst, &src->data, src->lts, src->sts);
}

}  // extern "C"
