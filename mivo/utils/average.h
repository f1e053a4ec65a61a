// Moving averages over the last samples.
// Any thread; an average belongs to one thread at a time.
#ifndef MIVO_UTILS_AVERAGE_H
#define MIVO_UTILS_AVERAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Moving average over the last `size` samples, one block with its samples.
typedef struct average {
  uint8_t size;
  uint8_t cnt;
  uint8_t head;  // oldest sample once full
  int64_t sum;
  int32_t cache[];
} average_t;

average_t *average_init(uint8_t size);
// Adds num: the mean of the samples held (0 for NULL).
int32_t average_add(average_t *self, int32_t num);
void average_reset(average_t *self);
void average_fini(average_t **self);

#ifdef __cplusplus
}
#endif

#endif
