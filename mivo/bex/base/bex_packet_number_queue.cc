// Interval lists of packet numbers and received-packet times. Every placement uses the
// 24-bit window, so a list that spans the wrap from 0xFFFFFF to 0 stays ordered and merged.
#include "bex_packet_number_queue.h"

#include "bex_packet_number.h"
#include "kosu_mm.h"
#include "kosu_pool.h"
#include "rtc_log.h"

// Maintains two kinds of sorted list: disjoint packet-number intervals and per-packet receive
// times. Adding a number tries the two ends of the interval list first and walks it only when the
// number falls inside, growing, joining or creating intervals so that neighbours never touch.
// Ranges are accepted only at the ends. The minimum and maximum are then read straight from the
// first and last interval. Entries are allocated here and belong to the list until a merge or a
// clear call frees them.
static interval_t *new_interval(uint32_t left, uint32_t right) {
  interval_t *iv = (interval_t *)kosu_pool_zalloc(sizeof(*iv));
  iv->left = left;
  iv->right = right;
  return iv;
}

static interval_t *first_interval(const rtc_list_t *l) {
  return list_first_entry(&l->head, interval_t, node);
}

static interval_t *last_interval(const rtc_list_t *l) {
  return list_last_entry(&l->head, interval_t, node);
}

// list_add_tail works on bare links and knows nothing of the count, which other functions use to
// detect an empty list, so it is raised by hand.
static void insert_before(rtc_list_t *l, interval_t *iv, struct list_head *before) {
  list_add_tail(&iv->node, before);
  l->count++;
}

void pkt_num_queue_add(rtc_list_t *list, pkt_num_t pkt) {
  if (!list) {
    RTC_LOGE(LM_BEX, "Pkt num queue is NULL, add pkt no failed\n");
    return;
  }
  if (pkt == PKT_NUM_NONE) {
    RTC_LOGE(LM_BEX, "Pkt no is not initialized\n");
    return;
  }
  pkt &= PKT_NUM_MASK;
  // The exclusive right end of an interval holding just pkt. For 0xFFFFFF it wraps to 0, giving
  // 0xFFFFFF up to but not including 0.
  uint32_t s = pkt_num_plus_delta(pkt, 1);
  if (!list->count) {
    rtc_list_add_tail(list, &new_interval(pkt, s)->node);
    return;
  }
  interval_t *last = last_interval(list);
  if (pkt == last->right) {
    last->right = s;
    return;
  }
  if (pkt_num_greater(pkt, last->right)) {
    rtc_list_add_tail(list, &new_interval(pkt, s)->node);
    return;
  }
  interval_t *first = first_interval(list);
  // Strictly greater means at least one number is missing between pkt and the first interval; with
  // no gap, the next test extends that interval instead.
  if (pkt_num_greater(first->left, s)) {
    insert_before(list, new_interval(pkt, s), &first->node);
    return;
  }
  if (first->left == s) {
    first->left = pkt;
    return;
  }
  struct list_head *pos;
  list_for_each(pos, &list->head) {
    interval_t *c = list_entry(pos, interval_t, node);
    if (pkt_num_greater_or_equal(pkt, c->left) && pkt_num_less(pkt, c->right)) return;
    // No join with the previous interval is needed: had its right end been pkt, the walk would
    // have stopped there one step earlier.
    if (pkt == pkt_num_minus_delta(c->left, 1)) {
      c->left = pkt;
      return;
    }
    if (pkt == c->right) {
      c->right = s;
      if (pos->next != &list->head) {
        // Filling a gap of one number joins both sides. With 3 to 5 and 6 to 9 held (right ends
        // exclusive), adding 5 moves the right end to 6, meets the next left end and leaves 3 to
        // 9.
        interval_t *n = list_entry(pos->next, interval_t, node);
        if (n->left == s) {
          c->right = n->right;
          rtc_list_del(list, &n->node);
          kosu_free(n);
        }
      }
      return;
    }
    if (pkt_num_greater(c->left, s)) {
      insert_before(list, new_interval(pkt, s), &c->node);
      return;
    }
  }
}

void pkt_num_queue_add_range(rtc_list_t *list, pkt_num_t left, pkt_num_t right) {
  if (!list || left == PKT_NUM_NONE || right == PKT_NUM_NONE) return;
  left &= PKT_NUM_MASK;
  right &= PKT_NUM_MASK;
  // Drops empty and reversed ranges; right is exclusive, so equal ends contain nothing.
  if (pkt_num_greater_or_equal(left, right)) return;
  if (!list->count) {
    rtc_list_add_tail(list, &new_interval(left, right)->node);
    return;
  }
  interval_t *last = last_interval(list);
  interval_t *first = first_interval(list);
  if (left == last->right) {
    last->right = right;
  } else if (pkt_num_greater(left, last->right)) {
    rtc_list_add_tail(list, &new_interval(left, right)->node);
  } else if (right == first->left) {
    first->left = left;
  } else if (pkt_num_less(right, first->left)) {
    insert_before(list, new_interval(left, right), &first->node);
  } else {
    // Ranges that overlap held intervals or lie in a gap between them end up here and leave the
    // list as it was.
    RTC_LOGW(LM_BEX, "Add range only support adding packets above or below the current range\n");
  }
}

pkt_num_t pkt_num_queue_min(const rtc_list_t *list) {
  if (!list || !list->count) return PKT_NUM_NONE;
  return first_interval(list)->left;
}

pkt_num_t pkt_num_queue_max(const rtc_list_t *list) {
  if (!list || !list->count) return PKT_NUM_NONE;
  // right is exclusive, so the largest number is one below it; a right end of 0 gives 0xFFFFFF.
  return pkt_num_minus_delta(last_interval(list)->right, 1);
}

bool pkt_num_queue_contains(const rtc_list_t *list, pkt_num_t pkt) {
  if (!list) return false;
  struct list_head *pos;
  list_for_each(pos, &list->head) {
    const interval_t *c = list_entry(pos, interval_t, node);
    if (pkt_num_greater_or_equal(pkt, c->left) && pkt_num_less(pkt, c->right)) return true;
  }
  return false;
}

void pkt_num_queue_clear(rtc_list_t *list) {
  if (!list) return;
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &list->head) {
    rtc_list_del(list, pos);
    kosu_free(list_entry(pos, interval_t, node));
  }
}

int recv_pkt_times_add(rtc_list_t *list, pkt_num_t pkt, int64_t delta_time) {
  RTC_LOGD(LM_BEX, "Receive packet time, pkt num[%u]\n", pkt);
  if (!list) {
    RTC_LOGE(LM_BEX, "Invalid input args, recv_pkt_times_[%p]\n", (void *)list);
    return -1;
  }
  recv_ack_pkt_time_t *rec = (recv_ack_pkt_time_t *)kosu_pool_zalloc(sizeof(*rec));
  rec->pkt_num = pkt;
  rec->delta_time = delta_time;
  if (!list->count) {
    rtc_list_add_tail(list, &rec->node);
    RTC_LOGD(LM_BEX, "Receive packet time, pkt num[%u], delta time[%d]\n", pkt, (int)delta_time);
    return 0;
  }
  recv_ack_pkt_time_t *first = list_first_entry(&list->head, recv_ack_pkt_time_t, node);
  if (pkt_num_less(pkt, first->pkt_num)) {
    list_add(&rec->node, &list->head);
    list->count++;
    return 0;
  }
  // Searches from the back for the nearest smaller number and links the record after it, so a
  // number above the rest needs one step. A repeat of a number other than the first is stored
  // again, ahead of the equal one.
  for (struct list_head *pos = list->head.prev; pos != &list->head; pos = pos->prev) {
    recv_ack_pkt_time_t *r = list_entry(pos, recv_ack_pkt_time_t, node);
    if (pkt_num_less(r->pkt_num, pkt)) {
      list_add(&rec->node, pos);
      list->count++;
      RTC_LOGD(LM_BEX, "Receive packet time, pkt num[%u], delta time[%d]\n", pkt, (int)delta_time);
      return 0;
    }
  }
  // Reached when no held number is smaller, as for a repeat of the first; the record was never
  // linked, so it is freed here.
  kosu_free(rec);
  return -1;
}

void recv_pkt_times_clear(rtc_list_t *list) {
  if (!list) return;
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &list->head) {
    rtc_list_del(list, pos);
    kosu_free(list_entry(pos, recv_ack_pkt_time_t, node));
  }
}
