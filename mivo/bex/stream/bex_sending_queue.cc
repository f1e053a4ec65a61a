// The order-first sending queue: two FIFO lists, retransmissions served first.
#include "bex_sending_queue.h"

#include "kosu_mm.h"
#include "kosu_pool.h"
#include "rtc_log.h"

// Holds sequence numbers in two lists and hands them out one at a time, taking from the
// retransmission list until it is empty and then from the new list. Callers look at the front,
// write that frame, then pop. Front and pop each choose the list afresh, so nothing may be pushed
// between them: with 5 waiting as new, a retransmission of 3 pushed after front returned 5 would
// make pop remove 3. A byte total follows pushes and pops.
static order_first_sending_queue_t *ofq(const sending_queue_t *q) {
  return (order_first_sending_queue_t *)(void *)const_cast<sending_queue_t *>(q);
}

static void of_push(sending_queue_t *q, uint32_t seq, size_t bytes, bool rexfer, priority_e) {
  // One a frame queued: a pool record, not a heap call.
  order_first_sending_queue_item_t *it = (order_first_sending_queue_item_t *)kosu_pool_zalloc(
      sizeof(order_first_sending_queue_item_t));
  it->seq = seq;
  // The stored size is capped to its 16-bit field, and that capped value is what joins the total.
  // A 70000-byte push adds 65535, and pop later subtracts the same 65535, so the total returns to
  // 0.
  it->size = (uint16_t)(bytes > 0xFFFF ? 0xFFFF : bytes);
  rtc_list_add_tail(rexfer ? &ofq(q)->rexfer_queue_ : &ofq(q)->new_packet_queue_, &it->node);
  ofq(q)->queueing_bytes_ += it->size;
}

static bool of_empty(const sending_queue_t *q) {
  return !ofq(q)->rexfer_queue_.count && !ofq(q)->new_packet_queue_.count;
}

static size_t of_size(const sending_queue_t *q) {
  return ofq(q)->rexfer_queue_.count + ofq(q)->new_packet_queue_.count;
}

// The one place that decides the order; null means both lists are empty.
static rtc_list_t *head_list(const sending_queue_t *q) {
  if (ofq(q)->rexfer_queue_.count) return &ofq(q)->rexfer_queue_;
  if (ofq(q)->new_packet_queue_.count) return &ofq(q)->new_packet_queue_;
  return nullptr;
}

// Returns SENDING_QUEUE_NONE on an empty queue, so that value cannot serve as a sequence number.
static uint32_t of_front(const sending_queue_t *q) {
  rtc_list_t *l = head_list(q);
  return l ? list_first_entry(&l->head, order_first_sending_queue_item_t, node)->seq
           : SENDING_QUEUE_NONE;
}

static void of_pop(sending_queue_t *q) {
  rtc_list_t *l = head_list(q);
  if (!l) return;
  order_first_sending_queue_item_t *it =
      list_first_entry(&l->head, order_first_sending_queue_item_t, node);
  // Unlinked through rtc_list_del so the list's count, which decides which list is served, stays
  // right.
  rtc_list_del(l, &it->node);
  ofq(q)->queueing_bytes_ -= it->size;
  kosu_free(it);
}

static size_t of_queueing_bytes(const sending_queue_t *q) { return ofq(q)->queueing_bytes_; }

// Uses the safe form of the loop because each entry is freed inside it; the next pointer is saved
// beforehand.
static void free_list(rtc_list_t *l) {
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &l->head) {
    rtc_list_del(l, pos);
    kosu_free(list_entry(pos, order_first_sending_queue_item_t, node));
  }
}

static void of_clear(sending_queue_t *q) {
  free_list(&ofq(q)->rexfer_queue_);
  free_list(&ofq(q)->new_packet_queue_);
  ofq(q)->queueing_bytes_ = 0;
}

static void of_show(const sending_queue_t *q) {
  RTC_LOGI(LM_BEX, "sending_queue: new: %u rexfer: %u\n", ofq(q)->new_packet_queue_.count,
           ofq(q)->rexfer_queue_.count);
}

// Returns null for any type but kOrderFirst, so the caller must check. An unknown value is logged
// as well.
sending_queue_t *sending_queue_create(sending_queue_type_e type) {
  if (type == kPriorityFirst) return nullptr;
  if (type != kOrderFirst) {
    RTC_LOGE(LM_BEX, "Invalid sending queue type[%d]\n", (int)type);
    return nullptr;
  }
  order_first_sending_queue_t *q = (order_first_sending_queue_t *)kosu_calloc(1, sizeof(*q));
  q->base = {kOrderFirst, of_push,           of_empty, of_size, of_front,
             of_pop,      of_queueing_bytes, of_clear, of_show};
  rtc_list_init(&q->new_packet_queue_);
  rtc_list_init(&q->rexfer_queue_);
  return &q->base;
}

void sending_queue_destroy(sending_queue_t *queue) {
  if (!queue) return;
  // The items are reachable only through the queue, so they are freed before it.
  queue->clear(queue);
  kosu_free(ofq(queue));
}
