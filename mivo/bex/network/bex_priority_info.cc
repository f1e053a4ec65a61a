// A priority level's ready list: streams take turns, one frame each, first in, first out.
#include "bex_priority_info.h"

#include "kosu_mm.h"
#include "rtc_log.h"

// Implements the priority_info function table over a linked list threaded through the stream
// records themselves, so queueing allocates nothing and the records stay owned by the caller. The
// cast from the table to the whole object works only while super is the first member. A record has
// one pri_info_node, so it may sit in one ready list at a time, and the push functions leave that
// check to the caller. The ready flag is also the caller's to maintain.
static fair_pkts_pri_info_t *fair(const priority_info_t *p) {
  return (fair_pkts_pri_info_t *)(void *)const_cast<priority_info_t *>(p);
}

// Walks the list to prove the record is on this level; false tells the caller not to lower its
// ready count.
static bool fair_erase(priority_info_t *self, stream_info_t *info) {
  rtc_list_t *l = &fair(self)->ready_list;
  struct list_head *pos;
  list_for_each(pos, &l->head) {
    if (pos == &info->pri_info_node) {
      RTC_LOGD(LM_BEX, "Find target stream info\n");
      rtc_list_del(l, pos);
      INIT_LIST_HEAD(pos);
      return true;
    }
  }
  RTC_LOGD(LM_BEX, "Can not find target stream info in ready list, erase stream info failed\n");
  return false;
}

static bool fair_empty(const priority_info_t *self) { return fair(self)->ready_list.count == 0; }

static void fair_push_back(priority_info_t *self, stream_info_t *info) {
  rtc_list_add_tail(&fair(self)->ready_list, &info->pri_info_node);
}

static void fair_push_front(priority_info_t *self, stream_info_t *info) {
  rtc_list_t *l = &fair(self)->ready_list;
  // The plain list_add knows nothing of the count, which fair_empty and fair_front rely on, so it
  // is raised by hand.
  list_add(&info->pri_info_node, &l->head);
  l->count++;
}

static stream_info_t *fair_front(const priority_info_t *self) {
  const rtc_list_t *l = &fair(self)->ready_list;
  return l->count ? list_first_entry(&l->head, stream_info_t, pri_info_node) : nullptr;
}

static void fair_pop_front(priority_info_t *self) {
  rtc_list_t *l = &fair(self)->ready_list;
  if (!l->count) return;
  struct list_head *first = l->head.next;
  rtc_list_del(l, first);
  INIT_LIST_HEAD(first);
}

static void fair_clear(priority_info_t *self) {
  rtc_list_t *l = &fair(self)->ready_list;
  struct list_head *pos, *n;
  // The safe form is needed because INIT_LIST_HEAD points the node at itself, and a plain walk
  // would never move on.
  list_for_each_safe(pos, n, &l->head) {
    rtc_list_del(l, pos);
    INIT_LIST_HEAD(pos);
  }
}

static void fair_show(const priority_info_t *self) {
  const struct list_head *pos;
  list_for_each(pos, &fair(self)->ready_list.head) {
    const stream_info_t *s = list_entry(pos, stream_info_t, pri_info_node);
    RTC_LOGI(LM_BEX, "[%p] priority=%d stream_id=%u ready=%d bytes_sent=%u\n", (const void *)s,
             (int)s->priority, s->stream_id, (int)s->ready, (unsigned)s->bytes_sent);
  }
}

priority_info_t *priority_info_create(priority_info_type_e type) {
  if (type != kFairPackets && type != kFairBytes) {
    RTC_LOGE(LM_BEX, "Do not support priority info type[%d]\n", (int)type);
    return nullptr;
  }
  fair_pkts_pri_info_t *f = (fair_pkts_pri_info_t *)kosu_calloc(1, sizeof(*f));
  rtc_list_init(&f->ready_list);
  // Filled by position, so the order must match the members of struct priority_info.
  f->super = {fair_erase, fair_empty,     fair_push_back, fair_push_front,
              fair_front, fair_pop_front, fair_clear,     fair_show};
  RTC_LOGD(LM_BEX, "Create fair packets priority info success\n");
  return &f->super;
}

void priority_info_destroy(priority_info_t *info) {
  if (!info) return;
  // Unlinks the streams first, so that no record keeps pointers into the freed list head.
  info->clear(info);
  kosu_free(fair(info));
}
