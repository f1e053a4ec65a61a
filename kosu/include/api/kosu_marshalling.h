/* Marshalling: growable fields, type descriptors, and typed records to and from wire bytes.
 * Any thread; the layout cache is atomic. */
#ifndef KOSU_MARSHALLING_H
#define KOSU_MARSHALLING_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kosu_psb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Growable field of a message: elements (bytes for the byte and string
 * forms) with a 16-bit count. The storage is owned whenever allocated > 0;
 * allocated 0 with values set means borrowed. */
typedef struct kosu_dynamic_array_s {
  uint16_t count;
  uint16_t allocated;
  void *values;
} kosu_dynamic_array_t;
typedef kosu_dynamic_array_t kosu_dynamic_bytes_t;
typedef kosu_dynamic_array_t kosu_dynamic_string_t;

/* Locally built arrays stay below this; the wire allows up to 65535. */
#define KOSU_DYNAMIC_ARRAY_MAX 10239

void kosu_dynamic_array_init(kosu_dynamic_array_t *arr);
void kosu_dynamic_array_init_with(kosu_dynamic_array_t *arr, void *data, uint16_t len);
int kosu_dynamic_array_add_elems(kosu_dynamic_array_t *arr, const void *elems, size_t elem_size,
                                 size_t nelems);
void kosu_dynamic_array_take(kosu_dynamic_array_t *dst, kosu_dynamic_array_t *src);
int kosu_dynamic_array_is_empty(const kosu_dynamic_array_t *arr);

int kosu_dynamic_bytes_copy(kosu_dynamic_bytes_t *dst, const kosu_dynamic_bytes_t *src);
int kosu_dynamic_bytes_compare(const kosu_dynamic_bytes_t *b1, const kosu_dynamic_bytes_t *b2);
int kosu_dynamic_bytes_add_data(kosu_dynamic_bytes_t *b, const void *data, size_t len);
int kosu_dynamic_bytes_copy_data(kosu_dynamic_bytes_t *b, const void *data, size_t len);

int kosu_dynamic_string_strcat(kosu_dynamic_string_t *s, const char *str);
int kosu_dynamic_string_strcpy(kosu_dynamic_string_t *s, const char *str);
char *kosu_dynamic_string_strcpy_out(char *buf, size_t buf_sz, const kosu_dynamic_string_t *s);

typedef enum {
  KOSU_TYPE_VOID = 0,
  KOSU_TYPE_INT8 = 1,
  KOSU_TYPE_INT16 = 2,
  KOSU_TYPE_INT32 = 3,
  KOSU_TYPE_INT64 = 4,
  KOSU_TYPE_INT128 = 5,
  KOSU_TYPE_FLOAT = 6,
  KOSU_TYPE_DOUBLE = 7,
  KOSU_TYPE_V4_IPADDR = 8,
  KOSU_TYPE_V6_IPADDR = 9,
  KOSU_TYPE_POINTER = 10,
  KOSU_TYPE_REFERENCE = 11,
  KOSU_TYPE_STRING = 12,
  KOSU_TYPE_STRUCT = 13,
  KOSU_TYPE_FIXED_BYTES = 14,
  KOSU_TYPE_VAR_BYTES = 15,
  KOSU_TYPE_BYTES_WITH_NIL = 16,
  KOSU_TYPE_DYNAMIC_BYTES = 17,
  KOSU_TYPE_DYNAMIC_STRING = 18,
  KOSU_TYPE_FIXED_ARRAY = 19,
  KOSU_TYPE_VAR_ARRAY = 20,
  KOSU_TYPE_DYNAMIC_ARRAY = 21,
  KOSU_TYPE_MAX = KOSU_TYPE_DYNAMIC_ARRAY,
} kosu_type_id;

/* A read-only descriptor. count_var_addr and obj_addr are byte offsets from
 * the containing record (integers, so descriptor tables can be constexpr and
 * checked while compiling). Member entries made by the KOSU_FIELD_* macros
 * also record the C field's size in obj_size, which kosu_type_info_check
 * compares with the described size. A struct's member table must stay in
 * place and unchanged while the process runs (static tables do): the
 * marshaller works out its layout on first use and keeps it by address. */
typedef struct _____type_info kosu_type_info_t;
struct _____type_info {
  kosu_type_id type_id;
  uint32_t obj_size;
  uint32_t array_size;
  uintptr_t count_var_addr;
  uintptr_t obj_addr;
  int8_t (*is_have)(const void *field);
  const kosu_type_info_t *child;
};

/* Unmarshalling refuses nesting deeper than this (a POINTER chain would
 * otherwise let a datagram recurse once per byte). */
#define KOSU_MARSHAL_MAX_DEPTH 32

ssize_t kosu_marshal(const kosu_type_info_t *type, const void *typed_obj_p, kosu_psb_t *psb);
ssize_t kosu_unmarshal(const kosu_type_info_t *type, void *typed_obj_p, kosu_psb_t *psb);
/* As kosu_unmarshal, but byte and string members that lie whole in one record of psb point
 * into it (allocated 0, strings without a NUL): the record must outlive the object. Members
 * cut across records, and the storage of vectors, are still copied. */
ssize_t kosu_unmarshal_view(const kosu_type_info_t *type, void *typed_obj_p, kosu_psb_t *psb);
void kosu_init_typed_obj(const kosu_type_info_t *type, void *typed_obj_p);
void kosu_fini_typed_obj(const kosu_type_info_t *type, void *typed_obj_p);

/* In-memory size of a described value, -EINVAL for an unknown id. */
ssize_t kosu_type_size(const kosu_type_info_t *type);
/* Fewest wire bytes a value can take (0 when a presence test may skip it). */
size_t kosu_type_min_wire_size(const kosu_type_info_t *type);
/* 0 when the descriptor tree is well formed, else -EINVAL (logged with the
 * offending entry). Meant for a test over every message descriptor. */
int kosu_type_info_check(const kosu_type_info_t *type);

static inline uint16_t kosu_encode_int16(uint16_t v) { return v; }
static inline uint32_t kosu_encode_int32(uint32_t v) { return v; }
static inline uint64_t kosu_encode_int64(uint64_t v) { return v; }
static inline uint16_t kosu_decode_int16(uint16_t v) { return v; }
static inline uint32_t kosu_decode_int32(uint32_t v) { return v; }
static inline uint64_t kosu_decode_int64(uint64_t v) { return v; }

extern const kosu_type_info_t kosu_void_type;
extern const kosu_type_info_t kosu_int16_type;
extern const kosu_type_info_t kosu_int32_type;
extern const kosu_type_info_t kosu_int64_type;
extern const kosu_type_info_t kosu_int128_type;
extern const kosu_type_info_t kosu_float_type;
extern const kosu_type_info_t kosu_double_type;
extern const kosu_type_info_t kosu_v4_ipaddr_type;
extern const kosu_type_info_t kosu_v6_ipaddr_type;
extern const kosu_type_info_t kosu_dynamic_bytes_type;
extern const kosu_type_info_t kosu_dynamic_string_type;
extern const kosu_type_info_t kosu_dynamic_int16_array_type;
extern const kosu_type_info_t kosu_dynamic_int32_array_type;
extern const kosu_type_info_t kosu_dynamic_int64_array_type;
extern const kosu_type_info_t kosu_dynamic_int128_array_type;
extern const kosu_type_info_t kosu_dynamic_float_array_type;
extern const kosu_type_info_t kosu_dynamic_double_array_type;
extern const kosu_type_info_t kosu_dynamic_v4_ipaddr_array_type;
extern const kosu_type_info_t kosu_dynamic_v6_ipaddr_array_type;

#ifdef __cplusplus
}

#include <type_traits>
#include <errno.h>

/*
 * Defining message descriptors (C++ sources). Declare the descriptor in the
 * C header, then in the .cc:
 *
 *   static constexpr kosu_type_info_t PFoo_fields[] = {
 *       KOSU_FIELD_INT32(PFoo, cid),
 *       KOSU_FIELD_STRING(PFoo, name),
 *       KOSU_FIELD_VECTOR(PFoo, details, i32_str_pair_t_type),
 *       KOSU_FIELD_REF(PFoo, hdr, PHeader_struct_type),
 *       KOSU_OPTIONAL(PFoo, extra, pfoo_has_extra, KOSU_FIELD_INT64(PFoo, extra)),
 *       KOSU_FIELDS_END,
 *   };
 *   KOSU_DEFINE_STRUCT_TYPE(PFoo_struct_type, PFoo, PFoo_fields);
 *   KOSU_DEFINE_VECTOR_TYPE(PFoo_vector_t_type, PFoo_struct_type);
 *
 * Each KOSU_FIELD_* checks at compile time that the C field has the size and
 * kind its wire type needs; KOSU_DEFINE_STRUCT_TYPE checks that the table ends
 * with exactly one KOSU_FIELDS_END and that members stay inside the record
 * without overlapping, and registers the record's generated codec where the
 * tree allows one (kosu_marshal_gen.h): a descriptor's tree should be visible
 * where it is defined. KOSU_FIELD_VECTOR takes the element's descriptor.
 * Where the whole tree is visible, static_assert(kosu_desc::min_wire_size(X)
 * == N) pins a wire size (use kosu_desc::int16 etc. as array elements there;
 * GCC's sanitizer builds cannot fold a presence test's address, so trees
 * with optional fields are checked with kosu_type_min_wire_size in a test).
 */
namespace kosu_desc {

/* Called only from failed compile-time checks; the name is the message. */
void descriptor_field_type_mismatch();
void descriptor_table_not_terminated();
void descriptor_member_outside_record();
void descriptor_members_overlap();
void descriptor_count_field_not_u16();

template <typename F>
consteval bool is_int_like() {
  return std::is_integral_v<F> || std::is_enum_v<F>;
}

template <typename F>
consteval kosu_type_info_t scalar(kosu_type_id id, size_t off, size_t want, bool int_kind) {
  if (sizeof(F) != want) descriptor_field_type_mismatch();
  if (int_kind && !is_int_like<F>()) descriptor_field_type_mismatch();
  return {id, (uint32_t)sizeof(F), 0, 0, off, nullptr, nullptr};
}

template <typename F>
consteval kosu_type_info_t real(kosu_type_id id, size_t off) {
  if ((id == KOSU_TYPE_FLOAT && !std::is_same_v<F, float>) ||
      (id == KOSU_TYPE_DOUBLE && !std::is_same_v<F, double>))
    descriptor_field_type_mismatch();
  return {id, (uint32_t)sizeof(F), 0, 0, off, nullptr, nullptr};
}

template <typename F>
consteval kosu_type_info_t raw(kosu_type_id id, size_t off, size_t want) {
  if (sizeof(F) != want || !std::is_trivially_copyable_v<F>) descriptor_field_type_mismatch();
  return {id, (uint32_t)sizeof(F), 0, 0, off, nullptr, nullptr};
}

/* Dynamic members are described in place (not as a REFERENCE to a base
 * descriptor): same wire form, and the entry says all about itself. */
template <typename F>
consteval kosu_type_info_t dynamic(kosu_type_id id, size_t off, const kosu_type_info_t *elem) {
  if (!std::is_same_v<std::remove_cv_t<F>, kosu_dynamic_array_t>) descriptor_field_type_mismatch();
  return {id, (uint32_t)sizeof(F), 0, 0, off, nullptr, elem};
}

template <typename F>
consteval kosu_type_info_t reference(size_t off, const kosu_type_info_t *target) {
  if (!std::is_class_v<F>) descriptor_field_type_mismatch();
  return {KOSU_TYPE_REFERENCE, (uint32_t)sizeof(F), 0, 0, off, nullptr, target};
}

template <typename F>
consteval kosu_type_info_t fixed_array(size_t off, const kosu_type_info_t *elem) {
  if (!std::is_array_v<F> || std::rank_v<F> != 1) descriptor_field_type_mismatch();
  return {KOSU_TYPE_FIXED_ARRAY,
          (uint32_t)sizeof(F),
          (uint32_t)std::extent_v<F>,
          0,
          off,
          nullptr,
          elem};
}

template <typename F, typename C>
consteval kosu_type_info_t var_array(size_t off, size_t count_off, const kosu_type_info_t *elem) {
  if (!std::is_array_v<F> || std::rank_v<F> != 1) descriptor_field_type_mismatch();
  if (!std::is_same_v<C, uint16_t>) descriptor_count_field_not_u16();
  return {KOSU_TYPE_VAR_ARRAY,
          (uint32_t)sizeof(F),
          (uint32_t)std::extent_v<F>,
          count_off,
          off,
          nullptr,
          elem};
}

template <typename F>
consteval kosu_type_info_t byte_array(kosu_type_id id, size_t off, size_t count_off, bool counted) {
  if (!std::is_array_v<F> || sizeof(std::remove_all_extents_t<F>) != 1 || sizeof(F) == 0)
    descriptor_field_type_mismatch();
  (void)counted;
  return {id, (uint32_t)sizeof(F), (uint32_t)sizeof(F), count_off, off, nullptr, nullptr};
}

template <typename F, typename C>
consteval kosu_type_info_t var_bytes(size_t off, size_t count_off) {
  if (!std::is_same_v<C, uint16_t>) descriptor_count_field_not_u16();
  return byte_array<F>(KOSU_TYPE_VAR_BYTES, off, count_off, true);
}

template <typename F>
consteval kosu_type_info_t pointer(size_t off, const kosu_type_info_t *target) {
  if (!std::is_pointer_v<F>) descriptor_field_type_mismatch();
  return {KOSU_TYPE_POINTER, (uint32_t)sizeof(F), 0, 0, off, nullptr, target};
}

template <typename F>
consteval kosu_type_info_t c_string(size_t off) {
  if (!std::is_same_v<F, char *> && !std::is_same_v<F, const char *>)
    descriptor_field_type_mismatch();
  return {KOSU_TYPE_STRING, (uint32_t)sizeof(F), 0, 0, off, nullptr, nullptr};
}

consteval kosu_type_info_t with_presence(kosu_type_info_t m, int8_t (*is_have)(const void *)) {
  m.is_have = is_have;
  return m;
}

/* Presence test on the record: the field's address minus its offset. */
template <typename T, size_t Off, bool (*Pred)(const T *)>
int8_t is_have_thunk(const void *field) {
  return Pred(reinterpret_cast<const T *>(static_cast<const char *>(field) - Off)) ? 1 : 0;
}

/* The bytes of the count field of a VAR kind, so overlap checks see it. */
consteval bool overlaps(size_t a, size_t alen, size_t b, size_t blen) {
  return alen && blen && a < b + blen && b < a + alen;
}

template <typename T, size_t N>
consteval kosu_type_info_t make_struct(const kosu_type_info_t (&fields)[N]) {
  for (size_t i = 0; i + 1 < N; i++)
    if (fields[i].type_id == KOSU_TYPE_VOID) descriptor_table_not_terminated();
  if (fields[N - 1].type_id != KOSU_TYPE_VOID) descriptor_table_not_terminated();
  for (size_t i = 0; i + 1 < N; i++) {
    const kosu_type_info_t &m = fields[i];
    if (m.obj_addr + m.obj_size > sizeof(T)) descriptor_member_outside_record();
    bool counted = m.type_id == KOSU_TYPE_VAR_BYTES || m.type_id == KOSU_TYPE_VAR_ARRAY;
    if (counted && m.count_var_addr + 2 > sizeof(T)) descriptor_member_outside_record();
    for (size_t j = 0; j + 1 < N; j++) {
      if (j > i && overlaps(m.obj_addr, m.obj_size, fields[j].obj_addr, fields[j].obj_size))
        descriptor_members_overlap();
      if (counted && overlaps(m.count_var_addr, 2, fields[j].obj_addr, fields[j].obj_size))
        descriptor_members_overlap();
    }
  }
  return {KOSU_TYPE_STRUCT, (uint32_t)sizeof(T), 0, 0, 0, nullptr, fields};
}

consteval kosu_type_info_t make_vector(const kosu_type_info_t *elem) {
  return {KOSU_TYPE_DYNAMIC_ARRAY, 0, 0, 0, 0, nullptr, elem};
}

/* Scalar element descriptors the compiler can see (the C ones above are
 * defined out of line), for arrays whose wire size is pinned by static_assert. */
#define KOSU_DESC_SCALAR(name, id) \
  inline constexpr kosu_type_info_t name = {id, 0, 0, 0, 0, nullptr, nullptr}
KOSU_DESC_SCALAR(int8, KOSU_TYPE_INT8);
KOSU_DESC_SCALAR(int16, KOSU_TYPE_INT16);
KOSU_DESC_SCALAR(int32, KOSU_TYPE_INT32);
KOSU_DESC_SCALAR(int64, KOSU_TYPE_INT64);
KOSU_DESC_SCALAR(int128, KOSU_TYPE_INT128);
KOSU_DESC_SCALAR(float32, KOSU_TYPE_FLOAT);
KOSU_DESC_SCALAR(float64, KOSU_TYPE_DOUBLE);
KOSU_DESC_SCALAR(v4_ipaddr, KOSU_TYPE_V4_IPADDR);
KOSU_DESC_SCALAR(v6_ipaddr, KOSU_TYPE_V6_IPADDR);
#undef KOSU_DESC_SCALAR

/* Fewest wire bytes. In a static_assert every descriptor reached through
 * REFERENCE and FIXED_ARRAY must be visible to the compiler. */
constexpr size_t min_wire_size(const kosu_type_info_t &t) {
  if (t.is_have) return 0;
  switch (t.type_id) {
    case KOSU_TYPE_INT8:
    case KOSU_TYPE_POINTER:
    case KOSU_TYPE_STRING:
    case KOSU_TYPE_BYTES_WITH_NIL:
      return 1;
    case KOSU_TYPE_INT16:
    case KOSU_TYPE_VAR_BYTES:
    case KOSU_TYPE_VAR_ARRAY:
    case KOSU_TYPE_DYNAMIC_BYTES:
    case KOSU_TYPE_DYNAMIC_STRING:
    case KOSU_TYPE_DYNAMIC_ARRAY:
      return 2;
    case KOSU_TYPE_INT32:
    case KOSU_TYPE_FLOAT:
    case KOSU_TYPE_V4_IPADDR:
      return 4;
    case KOSU_TYPE_INT64:
    case KOSU_TYPE_DOUBLE:
      return 8;
    case KOSU_TYPE_INT128:
    case KOSU_TYPE_V6_IPADDR:
      return 16;
    case KOSU_TYPE_FIXED_BYTES:
      return t.array_size;
    case KOSU_TYPE_REFERENCE:
      return min_wire_size(*t.child);
    case KOSU_TYPE_FIXED_ARRAY:
      return min_wire_size(*t.child) * t.array_size;
    case KOSU_TYPE_STRUCT: {
      size_t n = 0;
      for (const kosu_type_info_t *m = t.child; m->type_id != KOSU_TYPE_VOID; m++)
        n += min_wire_size(*m);
      return n;
    }
    default:
      return 0;
  }
}

}  // namespace kosu_desc

#define KOSU_FIELD_INT8(T, f) \
  kosu_desc::scalar<decltype(T::f)>(KOSU_TYPE_INT8, offsetof(T, f), 1, true)
#define KOSU_FIELD_INT16(T, f) \
  kosu_desc::scalar<decltype(T::f)>(KOSU_TYPE_INT16, offsetof(T, f), 2, true)
#define KOSU_FIELD_INT32(T, f) \
  kosu_desc::scalar<decltype(T::f)>(KOSU_TYPE_INT32, offsetof(T, f), 4, true)
#define KOSU_FIELD_INT64(T, f) \
  kosu_desc::scalar<decltype(T::f)>(KOSU_TYPE_INT64, offsetof(T, f), 8, true)
#define KOSU_FIELD_INT128(T, f) kosu_desc::raw<decltype(T::f)>(KOSU_TYPE_INT128, offsetof(T, f), 16)
#define KOSU_FIELD_FLOAT(T, f) kosu_desc::real<decltype(T::f)>(KOSU_TYPE_FLOAT, offsetof(T, f))
#define KOSU_FIELD_DOUBLE(T, f) kosu_desc::real<decltype(T::f)>(KOSU_TYPE_DOUBLE, offsetof(T, f))
#define KOSU_FIELD_V4_IPADDR(T, f) \
  kosu_desc::raw<decltype(T::f)>(KOSU_TYPE_V4_IPADDR, offsetof(T, f), 4)
#define KOSU_FIELD_V6_IPADDR(T, f) \
  kosu_desc::raw<decltype(T::f)>(KOSU_TYPE_V6_IPADDR, offsetof(T, f), 16)
/* u16-counted bytes, string (no NUL on the wire), vector of scalars. */
#define KOSU_FIELD_BYTES(T, f) \
  kosu_desc::dynamic<decltype(T::f)>(KOSU_TYPE_DYNAMIC_BYTES, offsetof(T, f), nullptr)
#define KOSU_FIELD_STRING(T, f) \
  kosu_desc::dynamic<decltype(T::f)>(KOSU_TYPE_DYNAMIC_STRING, offsetof(T, f), nullptr)
#define KOSU_FIELD_VECTOR(T, f, elem_type) \
  kosu_desc::dynamic<decltype(T::f)>(KOSU_TYPE_DYNAMIC_ARRAY, offsetof(T, f), &(elem_type))
/* A nested record (or any descriptor of a struct-typed field). */
#define KOSU_FIELD_REF(T, f, type) kosu_desc::reference<decltype(T::f)>(offsetof(T, f), &(type))
#define KOSU_FIELD_FIXED_ARRAY(T, f, elem_type) \
  kosu_desc::fixed_array<decltype(T::f)>(offsetof(T, f), &(elem_type))
#define KOSU_FIELD_VAR_ARRAY(T, f, count_f, elem_type)                                             \
  kosu_desc::var_array<decltype(T::f), decltype(T::count_f)>(offsetof(T, f), offsetof(T, count_f), \
                                                             &(elem_type))
#define KOSU_FIELD_FIXED_BYTES(T, f) \
  kosu_desc::byte_array<decltype(T::f)>(KOSU_TYPE_FIXED_BYTES, offsetof(T, f), 0, false)
#define KOSU_FIELD_VAR_BYTES(T, f, count_f) \
  kosu_desc::var_bytes<decltype(T::f), decltype(T::count_f)>(offsetof(T, f), offsetof(T, count_f))
#define KOSU_FIELD_BYTES_WITH_NIL(T, f) \
  kosu_desc::byte_array<decltype(T::f)>(KOSU_TYPE_BYTES_WITH_NIL, offsetof(T, f), 0, false)
#define KOSU_FIELD_POINTER(T, f, type) kosu_desc::pointer<decltype(T::f)>(offsetof(T, f), &(type))
#define KOSU_FIELD_CSTRING(T, f) kosu_desc::c_string<decltype(T::f)>(offsetof(T, f))
/* pred: bool (*)(const T *) reading only fields that come earlier on the wire. */
#define KOSU_OPTIONAL(T, f, pred, member) \
  kosu_desc::with_presence(member, &kosu_desc::is_have_thunk<T, offsetof(T, f), pred>)
#define KOSU_FIELDS_END \
  kosu_type_info_t { KOSU_TYPE_VOID, 0, 0, 0, 0, nullptr, nullptr }

#define KOSU_DEFINE_STRUCT_TYPE(name, T, fields)                       \
  constexpr kosu_type_info_t name = kosu_desc::make_struct<T>(fields); \
  KOSU_GENERATE_CODEC(name)
#define KOSU_DEFINE_VECTOR_TYPE(name, elem_type) \
  constexpr kosu_type_info_t name = kosu_desc::make_vector(&(elem_type))

/* A typed message owned for one scope: initialised by its descriptor, released by it whatever
 * happens, so a decode that fails half-way frees what it had filled. */
template <typename T>
struct kosu_typed_obj {
  const kosu_type_info_t *type;
  T m;
  explicit kosu_typed_obj(const kosu_type_info_t *t) : type(t) { kosu_init_typed_obj(type, &m); }
  ~kosu_typed_obj() { kosu_fini_typed_obj(type, &m); }
  kosu_typed_obj(const kosu_typed_obj &) = delete;
  kosu_typed_obj &operator=(const kosu_typed_obj &) = delete;
  /* Bytes read from psb, or a negative errno value. */
  ssize_t unmarshal(kosu_psb_t *psb) { return psb ? kosu_unmarshal(type, &m, psb) : -EINVAL; }
  /* The whole of body[0..len) must be one record. */
  bool decode(const uint8_t *body, size_t len) {
    kosu_psb_t *p = kosu_alloc_user_psb(const_cast<uint8_t *>(body), len);
    if (!p) return false;
    kosu_psb_put(p, len);
    ssize_t n = kosu_unmarshal(type, &m, p);
    kosu_free_psb_list(p);
    return n >= 0 && (size_t)n == len;
  }
};

#include "kosu_marshal_gen.h"

#endif /* __cplusplus */

#endif
