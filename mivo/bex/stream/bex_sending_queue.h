/* bex_sending_queue.h: sequence numbers of a stream waiting to be written, retransmissions
 * ahead of first transmissions.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_SENDING_QUEUE_H
#define BEX_SENDING_QUEUE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_session_api.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum sending_queue_type_e { kOrderFirst = 0, kPriorityFirst = 1 } sending_queue_type_e;

#define SENDING_QUEUE_NONE 0xFFFFFFFFu

typedef struct sending_queue sending_queue_t;
struct sending_queue {
  sending_queue_type_e type;
  void (*push)(sending_queue_t *q, uint32_t seq, size_t bytes, bool rexfer, priority_e priority);
  bool (*empty)(const sending_queue_t *q);
  size_t (*size)(const sending_queue_t *q);
  uint32_t (*front)(const sending_queue_t *q);
  void (*pop)(sending_queue_t *q);
  size_t (*queueing_bytes)(const sending_queue_t *q);
  void (*clear)(sending_queue_t *q);
  void (*show)(const sending_queue_t *q);
};

typedef struct order_first_sending_queue_item {
  struct list_head node;
  uint32_t seq;
  uint16_t size;
} order_first_sending_queue_item_t;

typedef struct order_first_sending_queue {
  sending_queue_t base;
  rtc_list_t new_packet_queue_;
  rtc_list_t rexfer_queue_;
  size_t queueing_bytes_;
} order_first_sending_queue_t;

/* kOrderFirst only; kPriorityFirst is not built. */
sending_queue_t *sending_queue_create(sending_queue_type_e type);
void sending_queue_destroy(sending_queue_t *queue);

#ifdef __cplusplus
}
#endif

#endif /* BEX_SENDING_QUEUE_H */
