/* Growable message fields: arrays, byte strings and text strings. */
#include <errno.h>
#include <string.h>

#include "kosu_marshalling.h"
#include "kosu_mm.h"

// Manages a count, a capacity and a block of values that grows as elements, bytes or text are
// appended. Byte appends pass through the array append with an element size of 1, while strings
// have their own append to keep room for a closing NUL that count leaves out. A non-zero allocated
// marks a block the array owns and will free; zero means empty or borrowed storage, which is
// copied on the first append. Sizes over the limit are refused with -E2BIG.
void kosu_dynamic_array_init(kosu_dynamic_array_t *arr) {
  arr->count = 0;
  arr->allocated = 0;
  arr->values = nullptr;
}

// Sets allocated to len, so a non-empty block passes to the array: it must come from the allocator
// that kosu_free_impl serves.
void kosu_dynamic_array_init_with(kosu_dynamic_array_t *arr, void *data, uint16_t len) {
  arr->count = len;
  arr->allocated = len;
  arr->values = data;
}

int kosu_dynamic_array_add_elems(kosu_dynamic_array_t *arr, const void *elems, size_t elem_size,
                                 size_t nelems) {
  // Each operand is checked on its own first, so that the sum cannot wrap around.
  if (nelems > KOSU_DYNAMIC_ARRAY_MAX || arr->count > KOSU_DYNAMIC_ARRAY_MAX ||
      arr->count + nelems > KOSU_DYNAMIC_ARRAY_MAX)
    return -E2BIG;
  if (!nelems) return 0;
  size_t need = arr->count + nelems;
  char *dst = (char *)arr->values;
  if (need > arr->allocated) {
    // Grows in steps of 4 elements: 4 allocated and 7 needed gives 8. Borrowed storage starts from
    // 0.
    size_t cap = arr->allocated;
    while (cap < need) cap += 4;
    dst = (char *)kosu_malloc_impl(cap * elem_size);
    if (arr->count) memcpy(dst, arr->values, (size_t)arr->count * elem_size);
    /* The old block stays until the append is done: elems may lie in it.
     * Borrowed storage (allocated 0) is never freed. */
    memcpy(dst + (size_t)arr->count * elem_size, elems, nelems * elem_size);
    if (arr->allocated) kosu_free_impl(arr->values);
    arr->values = dst;
    arr->allocated = (uint16_t)cap;
  } else {
    memmove(dst + (size_t)arr->count * elem_size, elems, nelems * elem_size);
  }
  arr->count = (uint16_t)need;
  return 0;
}

// Moves ownership: src ends up empty, so the block has one owner. Taking from itself must do
// nothing, or the block would be freed while still in use.
void kosu_dynamic_array_take(kosu_dynamic_array_t *dst, kosu_dynamic_array_t *src) {
  if (dst == src) return;
  if (dst->allocated) kosu_free_impl(dst->values);
  *dst = *src;
  kosu_dynamic_array_init(src);
}

int kosu_dynamic_array_is_empty(const kosu_dynamic_array_t *arr) { return arr->count == 0; }

int kosu_dynamic_bytes_copy(kosu_dynamic_bytes_t *dst, const kosu_dynamic_bytes_t *src) {
  /* A borrowed source (allocated 0) still has count bytes to copy: size the
   * copy by what it holds, with room for a NUL where the u16 allows. */
  size_t size = src->allocated;
  if (size < src->count) size = src->count < 0xFFFF ? (size_t)src->count + 1 : src->count;
  void *v = nullptr;
  if (size) {
    v = kosu_malloc_impl(size);
    if (src->count) memcpy(v, src->values, src->count);
    // The NUL goes only into spare room and is not counted.
    if (src->count < size) ((char *)v)[src->count] = '\0';
  }
  // The copy is complete and the count saved before the old block is freed, so dst and src may be
  // the same object.
  uint16_t count = src->count;
  if (dst->allocated) kosu_free_impl(dst->values);
  dst->count = count;
  dst->allocated = (uint16_t)size;
  dst->values = v;
  return 0;
}

// Length decides first, so this is not dictionary order: a 1-byte b sorts before a 2-byte aa.
int kosu_dynamic_bytes_compare(const kosu_dynamic_bytes_t *b1, const kosu_dynamic_bytes_t *b2) {
  if (b1->count != b2->count) return (int)b1->count - (int)b2->count;
  if (!b1->count) return 0;
  return memcmp(b1->values, b2->values, b1->count);
}

int kosu_dynamic_bytes_add_data(kosu_dynamic_bytes_t *b, const void *data, size_t len) {
  return kosu_dynamic_array_add_elems(b, data, 1, len);
}

// Keeps the block for reuse. If len is too large, the old contents are already dropped.
int kosu_dynamic_bytes_copy_data(kosu_dynamic_bytes_t *b, const void *data, size_t len) {
  b->count = 0;
  return kosu_dynamic_array_add_elems(b, data, 1, len);
}

int kosu_dynamic_string_strcat(kosu_dynamic_string_t *s, const char *str) {
  // The bounded scan stops one past the limit, enough to detect text that is too long.
  size_t len = strnlen(str, KOSU_DYNAMIC_ARRAY_MAX + 1);
  if (len > KOSU_DYNAMIC_ARRAY_MAX || s->count > KOSU_DYNAMIC_ARRAY_MAX ||
      s->count + len > KOSU_DYNAMIC_ARRAY_MAX)
    return -E2BIG;
  // Includes the NUL: hello in an empty string needs 6 and gets a block of 16.
  size_t need = s->count + len + 1;
  if (need > s->allocated) {
    size_t cap = s->allocated;
    while (cap < need) cap += 16;
    char *v = (char *)kosu_malloc_impl(cap);
    if (s->count) memcpy(v, s->values, s->count);
    memcpy(v + s->count, str, len); /* str may lie in the old storage */
    if (s->allocated) kosu_free_impl(s->values);
    s->values = v;
    s->allocated = (uint16_t)cap;
  } else {
    memmove((char *)s->values + s->count, str, len);
  }
  s->count = (uint16_t)(s->count + len);
  ((char *)s->values)[s->count] = '\0';
  return 0;
}

int kosu_dynamic_string_strcpy(kosu_dynamic_string_t *s, const char *str) {
  s->count = 0;
  return kosu_dynamic_string_strcat(s, str);
}

// Cuts the text to fit and terminates it: 10 characters into a buffer of 4 give 3 and a NUL. A
// size of 0 leaves buf untouched.
char *kosu_dynamic_string_strcpy_out(char *buf, size_t buf_sz, const kosu_dynamic_string_t *s) {
  if (!buf_sz) return buf;
  size_t n = s->count < buf_sz - 1 ? s->count : buf_sz - 1;
  if (n) memcpy(buf, s->values, n);
  buf[n] = '\0';
  return buf;
}
