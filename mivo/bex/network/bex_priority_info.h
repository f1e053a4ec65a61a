/* bex_priority_info.h: one priority level's ready list of streams, first in, first out.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_PRIORITY_INFO_H
#define BEX_PRIORITY_INFO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_session_api.h"
#include "bex_type.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stream_info {
  struct list_head node;          /* in the scheduler's registration list */
  struct list_head pri_info_node; /* in a level's ready list */
  priority_e priority;
  uint16_t stream_id;
  bool ready;
  size_t bytes_sent;
} stream_info_t;

typedef struct priority_info priority_info_t;
struct priority_info {
  bool (*erase)(priority_info_t *self, stream_info_t *info);
  bool (*empty)(const priority_info_t *self);
  void (*push_back)(priority_info_t *self, stream_info_t *info);
  void (*push_front)(priority_info_t *self, stream_info_t *info);
  stream_info_t *(*front)(const priority_info_t *self);
  void (*pop_front)(priority_info_t *self);
  void (*clear)(priority_info_t *self);
  void (*show)(const priority_info_t *self);
};

typedef struct fair_packets_priority_info {
  priority_info_t super;
  rtc_list_t ready_list;
} fair_pkts_pri_info_t;

/* kFairPackets and kFairBytes: a first-in-first-out list; none for any other type. */
priority_info_t *priority_info_create(priority_info_type_e type);
void priority_info_destroy(priority_info_t *info);

#ifdef __cplusplus
}
#endif

#endif /* BEX_PRIORITY_INFO_H */
