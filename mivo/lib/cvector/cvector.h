// Vectors: contiguous fixed-size elements copied in and out by value.
// Any thread; a vector belongs to one thread at a time.
#ifndef MIVO_LIB_CVECTOR_H
#define MIVO_LIB_CVECTOR_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Elements are copied in and out by value and stored contiguously.
typedef struct cvector {
  size_t size;
  size_t capacity;
  size_t element_size;
  void *data;
} cvector_t;

// 0 on success, -1 on failure (nothing changed) unless noted.
int cvector_init(cvector_t *v, size_t capacity, size_t element_size);
cvector_t *cvector_new(size_t capacity, size_t element_size);
int cvector_del(cvector_t *v);
int cvector_fini(cvector_t *v);

int cvector_copy(cvector_t *dst, const cvector_t *src);
int cvector_copy_assign(cvector_t *dst, const cvector_t *src);
int cvector_move(cvector_t *dst, cvector_t *src);
int cvector_swap(cvector_t *dst, cvector_t *src);
int cvector_move_assign(cvector_t *dst, cvector_t *src);

int cvector_push_back(cvector_t *v, const void *elem);
int cvector_push_front(cvector_t *v, const void *elem);
int cvector_insert(cvector_t *v, size_t index, const void *elem);
int cvector_set(cvector_t *v, size_t index, const void *elem);
int cvector_set_elems(cvector_t *v, size_t index, const void *elems, size_t n);
int cvector_erase(cvector_t *v, size_t index);
int cvector_pop_back(cvector_t *v);
int cvector_clear(cvector_t *v);
int cvector_resize(cvector_t *v, size_t n);
int cvector_reserve(cvector_t *v, size_t min);
int cvector_shrink_to_fit(cvector_t *v);

void *cvector_get(cvector_t *v, size_t index);
void *cvector_back(cvector_t *v);

bool cvector_is_empty(const cvector_t *v);
size_t cvector_free_space(const cvector_t *v);
bool cvector_is_initialized(const cvector_t *v);
size_t cvector_byte_size(const cvector_t *v);

void cvector_log_info(const cvector_t *v);
void cvector_test(void);

#ifdef __cplusplus
}
#endif

#endif
