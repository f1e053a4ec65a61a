/* bex_write_scheduler.h: the interface by which a session picks the stream that writes next.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_WRITE_SCHEDULER_H
#define BEX_WRITE_SCHEDULER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_session_api.h"
#include "bex_type.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct write_scheduler write_scheduler_t;
struct write_scheduler {
  void (*register_stream)(write_scheduler_t *self, uint16_t id, priority_e priority);
  void (*unregister_stream)(write_scheduler_t *self, uint16_t id);
  void (*update_stream_priority)(write_scheduler_t *self, uint16_t id, priority_e priority);
  uint16_t (*pop_next_ready_stream)(write_scheduler_t *self);
  void (*pop_next_ready_stream_and_priority)(write_scheduler_t *self, uint16_t *id,
                                             priority_e *priority);
  void (*mark_stream_ready)(write_scheduler_t *self, uint16_t id, size_t bytes_sent,
                            bool add_to_front);
  void (*mark_stream_not_ready)(write_scheduler_t *self, uint16_t id);
  bool (*stream_registered)(const write_scheduler_t *self, uint16_t id);
  priority_e (*get_stream_priority)(const write_scheduler_t *self, uint16_t id);
  bool (*should_yield)(const write_scheduler_t *self, uint16_t id);
  bool (*has_ready_streams)(const write_scheduler_t *self);
  size_t (*num_ready_streams)(const write_scheduler_t *self);
  bool (*is_stream_ready)(const write_scheduler_t *self, uint16_t id);
  size_t (*num_registered_streams)(const write_scheduler_t *self);
  void (*clear)(write_scheduler_t *self);
  void (*destroy)(write_scheduler_t *self);
};

/* kFairPackets or kFairBytes; none for any other type. */
write_scheduler_t *write_scheduler_create(priority_info_type_e type);
void write_scheduler_destroy(write_scheduler_t *scheduler);

#ifdef __cplusplus
}
#endif

#endif /* BEX_WRITE_SCHEDULER_H */
