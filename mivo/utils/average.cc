// Moving averages: init, add a sample, reset, fini.
#include "average.h"

#include <string.h>

#include "kosu_mm.h"

extern "C" {

// Keeps a running sum beside a ring of samples, so adding one costs the same whatever the window
// size. The ring fills first, then each new sample replaces the oldest; average_fini frees the
// block made here.
average_t *average_init(uint8_t size) {
  if (size == 0) return NULL;
  size_t bytes = sizeof(average_t) + (size_t)size * sizeof(int32_t);
  average_t *a = static_cast<average_t *>(kosu_malloc(bytes));
  memset(a, 0, bytes);
  a->size = size;
  return a;
}

int32_t average_add(average_t *self, int32_t num) {
  if (!self || self->size == 0) return 0;
  if (self->cnt < self->size) {
    self->sum += num;
    self->cache[self->cnt++] = num;
  } else {
    // With size 3 holding 3, 6, 9, adding 12 gives 18 + 12 - 3 = 27, so the mean is 9 and head
    // moves to 6.
    self->sum += (int64_t)num - self->cache[self->head];
    self->cache[self->head] = num;
    self->head = (uint8_t)((self->head + 1) % self->size);
  }
  return (int32_t)(self->sum / self->cnt);
}

void average_reset(average_t *self) {
  if (!self || self->size == 0) return;
  self->cnt = 0;
  self->head = 0;
  self->sum = 0;
  memset(self->cache, 0, (size_t)self->size * sizeof(int32_t));
}

void average_fini(average_t **self) {
  if (!self || !*self) return;
  kosu_free(*self);
  *self = NULL;
}

}  // extern "C"
