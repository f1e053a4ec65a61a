// Circular deques: a growable ring of fixed-size elements with push and pop at both ends.
// Any thread; a deque belongs to one thread at a time.
#ifndef MIVO_LIB_CIRCULAR_DEQUE_H
#define MIVO_LIB_CIRCULAR_DEQUE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "cvector/cvector.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct element_info {
  const char *name;  // only for the dump
  size_t size;       // bytes per element, non-zero
  void (*dtor)(void *elem);
} element_info_t;

// One slot always stays free: empty when begin_ == end_, capacity N - 1.
typedef struct circular_deque {
  bool is_inited;
  size_t begin_;
  size_t end_;
  cvector_t buffer_;  // size kept equal to capacity (N)
  element_info_t elem_info_;
} circular_deque_t;

typedef struct circular_deque_iterator {
  circular_deque_t *parent_deque_;
  uint32_t index_;  // a slot index, not a position
} circular_deque_iterator_t;

bool circular_deque_init(circular_deque_t *self, element_info_t *elem_info);
void circular_deque_fini(circular_deque_t *self);
circular_deque_t *circular_deque_new(element_info_t *elem_info);
void circular_deque_del(circular_deque_t *self);

// Logs a failed argument check of the accessor `func`; kept out of line, off the hot path.
void circular_deque_check_failed(const char *func, const char *cond);

// The accessors below run per packet: inline, with the checks' logging out of line.
static inline size_t circular_deque_used_(const circular_deque_t *self) {
  size_t n = self->buffer_.capacity;
  return self->end_ >= self->begin_ ? self->end_ - self->begin_ : self->end_ + n - self->begin_;
}

static inline char *circular_deque_slot_(const circular_deque_t *self, size_t s) {
  return (char *)self->buffer_.data + s * self->elem_info_.size;
}

static inline uint32_t circular_deque_size(circular_deque_t *self) {
  if (!self) {
    circular_deque_check_failed("circular_deque_size", "self");
    return 0;
  }
  return (uint32_t)circular_deque_used_(self);
}

static inline uint32_t circular_deque_capacity(circular_deque_t *self) {
  if (!self) {
    circular_deque_check_failed("circular_deque_capacity", "self");
    return 0;
  }
  return self->buffer_.capacity ? (uint32_t)(self->buffer_.capacity - 1) : 0;
}

static inline bool circular_deque_empty(circular_deque_t *self) {
  if (!self) {
    circular_deque_check_failed("circular_deque_empty", "self");
    return true;
  }
  return self->begin_ == self->end_;
}

static inline void *circular_deque_front(circular_deque_t *self) {
  if (!self) {
    circular_deque_check_failed("circular_deque_front", "self");
    return NULL;
  }
  if (self->begin_ == self->end_) return NULL;
  return circular_deque_slot_(self, self->begin_);
}

static inline void *circular_deque_back(circular_deque_t *self) {
  if (!self) {
    circular_deque_check_failed("circular_deque_back", "self");
    return NULL;
  }
  if (self->begin_ == self->end_) return NULL;
  return circular_deque_slot_(self, (self->end_ == 0 ? self->buffer_.capacity : self->end_) - 1);
}

static inline void *circular_deque_at(circular_deque_t *self, uint32_t i) {
  if (!self) {
    circular_deque_check_failed("circular_deque_at", "self");
    return NULL;
  }
  if (i >= circular_deque_used_(self)) {
    circular_deque_check_failed("circular_deque_at", "i < circular_deque_size(self)");
    return NULL;
  }
  size_t s = self->begin_ + i;
  return circular_deque_slot_(self, s >= self->buffer_.capacity ? s - self->buffer_.capacity : s);
}

bool circular_deque_reserve(circular_deque_t *self, uint32_t new_capacity);

bool circular_deque_push_back(circular_deque_t *self, const void *elem);
// Appends a slot left for the caller to fill, saving a copy; NULL when the ring cannot grow.
void *circular_deque_emplace_back(circular_deque_t *self);
bool circular_deque_push_front(circular_deque_t *self, const void *elem);
void circular_deque_pop_front(circular_deque_t *self);
void circular_deque_pop_back(circular_deque_t *self);
void circular_deque_clear(circular_deque_t *self);
bool circular_deque_resize(circular_deque_t *self, uint32_t count);

circular_deque_iterator_t circular_deque_begin(circular_deque_t *self);
circular_deque_iterator_t circular_deque_end(circular_deque_t *self);
// An invalid iterator aborts the process.
void circular_deque_iterator_inc(circular_deque_iterator_t *it);
void circular_deque_iterator_dec(circular_deque_iterator_t *it);
uint32_t circular_deque_iterator_offset(circular_deque_iterator_t *it);
bool circular_deque_iterator_equal(circular_deque_iterator_t *lhs, circular_deque_iterator_t *rhs);

void circular_deque_info(circular_deque_t *self);

#ifdef __cplusplus
}
#endif

#endif
