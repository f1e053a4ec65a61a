// Vectors: contiguous fixed-size elements, growth, copy, move, insert and erase.
#include "cvector/cvector.h"

#include <stdint.h>
#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Keeps elements packed at the front of one heap block and moves them as raw bytes, so no
// destructor runs on erase, clear or overwrite. Both pushes go through cvector_insert, which gets
// a spare slot from vec_grow_one; growing, shrinking and clearing rely on vec_realloc to replace
// the block. Pointers from cvector_get are therefore good only until a call that may replace the
// block or shift elements. The zero element size refused here would otherwise reach a division in
// vec_realloc.
inline bool vec_ok(const cvector_t *v) { return v && v->element_size; }

inline char *slot(const cvector_t *v, size_t i) {
  return static_cast<char *>(v->data) + i * v->element_size;
}

// Never leaves fewer than 2 slots: a vector with 0 or 1 slots (an empty copy, a
// moved-from or finished vector) would otherwise be written past its block.
int vec_realloc(cvector_t *v, size_t c) {
  if (c < 2) {
    // A block of exactly 2 slots is already the minimum and is kept.
    if (v->data && v->capacity >= 2 && v->capacity < 3) return 0;
    c = 2;
  }
  // Dividing first catches a byte count that would overflow in the multiplication below.
  if (c > SIZE_MAX / v->element_size) return -1;
  void *nd = kosu_malloc(c * v->element_size);
  // When the block shrinks below size, the tail is dropped.
  size_t used = v->size < c ? v->size : c;
  if (v->data && used) memcpy(nd, v->data, used * v->element_size);
  kosu_free(v->data);
  v->data = nd;
  v->capacity = c;
  if (v->size > c) v->size = c;
  return 0;
}

// Room for one more element; *elem is re-pointed when it lived in the old block.
int vec_grow_one(cvector_t *v, const void **elem) {
  if (v->data && v->size < v->capacity) return 0;
  if (v->size > SIZE_MAX / 2) return -1;
  const char *e = static_cast<const char *>(*elem);
  const char *base = static_cast<const char *>(v->data);
  // The old block is freed by the growth, so an element inside it is remembered by its byte offset
  // and found again in the new block.
  bool inside = base && e >= base && e < base + v->capacity * v->element_size;
  size_t off = inside ? (size_t)(e - base) : 0;
  if (vec_realloc(v, v->size ? 2 * v->size : 1) != 0) return -1;
  if (inside) *elem = static_cast<const char *>(v->data) + off;
  return 0;
}

}  // namespace

extern "C" {

// Ignores what v held before, so v may be uninitialised, but a block it still owns would be lost.
// Bad arguments are refused before any field is written.
int cvector_init(cvector_t *v, size_t capacity, size_t element_size) {
  if (!v || !element_size) return -1;
  if (capacity < 3) capacity = 2;
  if (capacity > SIZE_MAX / element_size) return -1;
  v->size = 0;
  v->capacity = capacity;
  v->element_size = element_size;
  v->data = kosu_malloc(capacity * element_size);
  return 0;
}

cvector_t *cvector_new(size_t capacity, size_t element_size) {
  cvector_t *v = static_cast<cvector_t *>(kosu_malloc(sizeof(cvector_t)));
  if (cvector_init(v, capacity, element_size) != 0) {
    kosu_free(v);
    return NULL;
  }
  return v;
}

// The element size survives, so a finished vector can be pushed to again and gets a new block
// then.
int cvector_fini(cvector_t *v) {
  if (!v) return -1;
  kosu_free(v->data);
  v->data = NULL;
  v->size = 0;
  v->capacity = 0;
  return 0;
}

int cvector_del(cvector_t *v) {
  if (!v) return -1;
  cvector_fini(v);
  kosu_free(v);
  return 0;
}

// dst must have a NULL data pointer, so zero or finish it first. The copy gets twice the source's
// size in slots: 3 elements give 6.
int cvector_copy(cvector_t *dst, const cvector_t *src) {
  if (!dst || !vec_ok(src) || dst->data || !src->data) return -1;
  if (src->size > SIZE_MAX / 2) return -1;
  // An empty source must still give the copy room to push into.
  size_t cap = src->size * 2 < 2 ? 2 : src->size * 2;
  if (cap > SIZE_MAX / src->element_size) return -1;
  dst->data = kosu_malloc(cap * src->element_size);
  dst->size = src->size;
  dst->capacity = cap;
  dst->element_size = src->element_size;
  if (src->size) memcpy(dst->data, src->data, src->size * src->element_size);
  return 0;
}

int cvector_copy_assign(cvector_t *dst, const cvector_t *src) {
  if (!dst || !src || !dst->data || !src->data) return -1;
  // Without this test, a self-assignment would free the block it is about to copy.
  if (dst == src) return 0;
  kosu_free(dst->data);
  dst->data = NULL;
  dst->size = 0;
  dst->capacity = 0;
  return cvector_copy(dst, src);
}

// Hands over the block without copying elements, so pointers into it stay good but now belong to
// dst.
int cvector_move(cvector_t *dst, cvector_t *src) {
  if (!dst || !src || dst == src || dst->data) return -1;
  *dst = *src;
  // The source keeps only its element size; a stale size over a NULL block would be written
  // through.
  src->data = NULL;
  src->size = 0;
  src->capacity = 0;
  return 0;
}

int cvector_swap(cvector_t *dst, cvector_t *src) {
  if (!dst || !src || !dst->data || !src->data) return -1;
  cvector_t t = *dst;
  *dst = *src;
  *src = t;
  return 0;
}

int cvector_move_assign(cvector_t *dst, cvector_t *src) {
  // Self-assignment must stop here, since the swap and fini below would free the only block.
  if (dst == src) return dst && dst->data ? 0 : -1;
  if (cvector_swap(dst, src) != 0) return -1;
  // After the swap src holds the old block of dst, which is released here.
  return cvector_fini(src);
}

int cvector_insert(cvector_t *v, size_t index, const void *elem) {
  if (!vec_ok(v) || !elem || index > v->size) return -1;
  if (vec_grow_one(v, &elem) != 0) return -1;
  const char *e = static_cast<const char *>(elem);
  char *base = static_cast<char *>(v->data);
  // An element taken from the shifted tail moves up with it.
  if (e >= slot(v, index) && e < base + v->size * v->element_size) e += v->element_size;
  // The ranges overlap, hence memmove. Inserting slot 2 of a, b, c at index 1 shifts b and c up,
  // reads c from slot 3 and gives a, c, b, c.
  memmove(slot(v, index + 1), slot(v, index), (v->size - index) * v->element_size);
  memcpy(slot(v, index), e, v->element_size);
  v->size++;
  return 0;
}

int cvector_push_back(cvector_t *v, const void *elem) {
  // Checked here too, because v->size is read before cvector_insert makes its own checks.
  if (!vec_ok(v) || !elem) return -1;
  return cvector_insert(v, v->size, elem);
}

int cvector_push_front(cvector_t *v, const void *elem) { return cvector_insert(v, 0, elem); }

int cvector_set(cvector_t *v, size_t index, const void *elem) {
  if (!vec_ok(v) || !elem || index >= v->size) return -1;
  memmove(slot(v, index), elem, v->element_size);
  return 0;
}

int cvector_set_elems(cvector_t *v, size_t index, const void *elems, size_t n) {
  // index is tested before the subtraction so that it cannot wrap; with size 5 and index 3, at
  // most 2 elements fit.
  if (!vec_ok(v) || !elems || !n || !v->data || index >= v->size || n > v->size - index) return -1;
  memmove(slot(v, index), elems, n * v->element_size);
  return 0;
}

int cvector_erase(cvector_t *v, size_t index) {
  if (!vec_ok(v) || index >= v->size) return -1;
  memmove(slot(v, index), slot(v, index + 1), (v->size - index - 1) * v->element_size);
  v->size--;
  // Shrinks at a quarter full to twice the size, so 16 slots holding 4 elements become 8, leaving
  // room for pushes before the next growth.
  if (v->size == v->capacity / 4) vec_realloc(v, v->size ? 2 * v->size : 1);
  return 0;
}

int cvector_pop_back(cvector_t *v) {
  if (!vec_ok(v)) return -1;
  // Popping an empty vector counts as success.
  if (v->size == 0) return 0;
  v->size--;
  if (v->size == 0) vec_realloc(v, 1);
  return 0;
}

int cvector_clear(cvector_t *v) {
  if (!vec_ok(v)) return -1;
  v->size = 0;
  // Leaves a block of 2 slots, and allocates one even for a finished vector.
  return vec_realloc(v, 0);
}

// Elements added by a larger n are not initialised, so the caller must write them before reading.
int cvector_resize(cvector_t *v, size_t n) {
  if (!vec_ok(v)) return -1;
  if (n == 0) return cvector_clear(v);
  if (!v->data || v->capacity < n) {
    if (n > SIZE_MAX / 2 || vec_realloc(v, 2 * n) != 0) return -1;
  }
  v->size = n;
  return 0;
}

int cvector_reserve(cvector_t *v, size_t min) {
  if (!vec_ok(v)) return -1;
  if (v->data && v->capacity >= min) return 0;
  // Takes exactly min slots, or 2 if min is smaller, with no doubling.
  return vec_realloc(v, min);
}

int cvector_shrink_to_fit(cvector_t *v) {
  if (!vec_ok(v)) return -1;
  return vec_realloc(v, v->size);
}

void *cvector_get(cvector_t *v, size_t index) {
  if (!vec_ok(v) || !v->data || index >= v->size) return NULL;
  return slot(v, index);
}

// The size test keeps size - 1 from wrapping on an empty vector.
void *cvector_back(cvector_t *v) { return v && v->size ? cvector_get(v, v->size - 1) : NULL; }

bool cvector_is_empty(const cvector_t *v) { return !v || v->size == 0; }

size_t cvector_free_space(const cvector_t *v) {
  return v && v->capacity > v->size ? v->capacity - v->size : 0;
}

bool cvector_is_initialized(const cvector_t *v) { return v && v->data; }

size_t cvector_byte_size(const cvector_t *v) { return v ? v->size * v->element_size : 0; }

void cvector_log_info(const cvector_t *v) {
  if (!v) return;
  RTC_LOG_SHORT(RTC_LOG_INFO, "cvector info: size=%u capacity=%u data=%p elem_size=%u\n",
                (unsigned)v->size, (unsigned)v->capacity, v->data, (unsigned)v->element_size);
}

void cvector_test(void) {
  cvector_t v;
  if (cvector_init(&v, 0, 1) != 0) return;
  char a = 'a', b = 'b', c = 'c';
  cvector_push_back(&v, &a);
  cvector_push_back(&v, &b);
  // Both slots are taken, so this push grows the block to 4 and leaves c, a, b.
  cvector_push_front(&v, &c);
  cvector_log_info(&v);
  for (size_t i = 0; i < v.size; i++)
    RTC_LOG_SHORT(RTC_LOG_INFO, "[%u] %c\n", (unsigned)i, *static_cast<char *>(cvector_get(&v, i)));
  cvector_reserve(&v, 10);
  cvector_log_info(&v);
  // 15 elements do not fit 10 slots, so the block grows to 30. The erase and pop then leave 13,
  // above 30 / 4 = 7, so it does not shrink.
  cvector_resize(&v, 15);
  cvector_log_info(&v);
  cvector_erase(&v, 1);
  cvector_pop_back(&v);
  cvector_log_info(&v);
  for (size_t i = 0; i < v.size && i < 3; i++) {
    char *p = static_cast<char *>(cvector_get(&v, i));
    RTC_LOG_SHORT(RTC_LOG_INFO, "[%u] %p:%d\n", (unsigned)i, (void *)p, *p);
  }
  cvector_fini(&v);
}

}  // extern "C"
