// Counted lists: a list head with its number of entries.
// Any thread; a list belongs to one thread at a time.
#ifndef RTC_LIST_H
#define RTC_LIST_H

#include <stdint.h>

#include "kosu_list.h"

#ifdef __cplusplus
extern "C" {
#endif

// A list head that also counts its entries. gen moves on every change, so a table built
// beside the list knows when it is stale; init leaves it (an emptied list shows by its count).
typedef struct rtc_list {
  struct list_head head;
  uint32_t count;
  uint32_t gen;
} rtc_list_t;

static inline void rtc_list_init(rtc_list_t *l) {
  INIT_LIST_HEAD(&l->head);
  l->count = 0;
}

static inline void rtc_list_add_tail(rtc_list_t *l, struct list_head *node) {
  list_add_tail(node, &l->head);
  l->count++;
  l->gen++;
}

static inline void rtc_list_del(rtc_list_t *l, struct list_head *node) {
  list_del(node);
  l->count--;
  l->gen++;
}

#ifdef __cplusplus
}
#endif

#endif
