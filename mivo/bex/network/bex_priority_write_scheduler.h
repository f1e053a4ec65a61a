/* bex_priority_write_scheduler.h: nine strict priority levels, round-robin by frames within a
 * level.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_PRIORITY_WRITE_SCHEDULER_H
#define BEX_PRIORITY_WRITE_SCHEDULER_H

#include "bex_priority_info.h"
#include "bex_write_scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BEX_PRIORITY_LEVELS 9

typedef struct priority_write_scheduler {
  write_scheduler_t super;
  size_t num_ready_streams_;
  priority_info_t *priority_infos_[BEX_PRIORITY_LEVELS];
  rtc_list_t stream_infos_; /* registration order */
} priority_write_scheduler_t;

write_scheduler_t *priority_write_scheduler_create(priority_info_type_e type);
void priority_write_scheduler_destroy(write_scheduler_t *scheduler);

#ifdef __cplusplus
}
#endif

#endif /* BEX_PRIORITY_WRITE_SCHEDULER_H */
