// The write scheduler factory: every kind is the priority write scheduler.
#include "bex_write_scheduler.h"

#include "bex_priority_write_scheduler.h"

write_scheduler_t *write_scheduler_create(priority_info_type_e type) {
  if (type != kFairPackets && type != kFairBytes) return nullptr;
  return priority_write_scheduler_create(type);
}

void write_scheduler_destroy(write_scheduler_t *scheduler) {
  if (scheduler && scheduler->destroy) scheduler->destroy(scheduler);
}
