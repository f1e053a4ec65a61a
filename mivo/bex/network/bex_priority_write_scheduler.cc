// Nine strict priority levels with one ready list each; lower numbers go first.
#include "bex_priority_write_scheduler.h"

#include "kosu_mm.h"
#include "rtc_log.h"

// Picks the next stream to send by strict priority, with turns inside a level. Each registered
// stream has one record in stream_infos_, and while it is ready the record is also linked into the
// list of its level. The ready flag, that link and num_ready_streams_ must change together, which
// is why readiness is withdrawn through unready or a pop. A popped stream is no longer ready and
// must be marked ready again to get another turn. The cast relies on super being the first member.
static priority_write_scheduler_t *pws(const write_scheduler_t *s) {
  return (priority_write_scheduler_t *)(void *)const_cast<write_scheduler_t *>(s);
}

static stream_info_t *find(const write_scheduler_t *s, uint16_t id) {
  const struct list_head *pos;
  list_for_each(pos, &pws(s)->stream_infos_.head) {
    stream_info_t *i = list_entry(pos, stream_info_t, node);
    if (i->stream_id == id) return i;
  }
  return nullptr;
}

// A priority outside 0 to 8 falls to level 8; a negative one becomes a huge unsigned value and
// lands there too.
static priority_info_t *level(const write_scheduler_t *s, priority_e p) {
  return pws(s)
      ->priority_infos_[(unsigned)p < BEX_PRIORITY_LEVELS ? (unsigned)p : BEX_PRIORITY_LEVELS - 1];
}

// Takes a ready record off its level; the count drops only when it was listed.
static void unready(write_scheduler_t *s, stream_info_t *i) {
  priority_info_t *l = level(s, i->priority);
  if (i->ready && l->erase(l, i)) pws(s)->num_ready_streams_--;
  i->ready = false;
}

static void register_stream(write_scheduler_t *s, uint16_t id, priority_e priority) {
  stream_info_t *i = (stream_info_t *)kosu_calloc(1, sizeof(*i));
  INIT_LIST_HEAD(&i->pri_info_node);
  // An out-of-range priority is lowered here, whereas update_stream_priority rejects it. The
  // zeroed record starts as not ready.
  i->priority = (unsigned)priority < BEX_PRIORITY_LEVELS ? priority : kLowestPriority;
  i->stream_id = id;
  rtc_list_add_tail(&pws(s)->stream_infos_, &i->node);
  RTC_LOGI(LM_BEX, "Register stream id[%u], priority[%u] success\n", id, (unsigned)i->priority);
}

static void unregister_stream(write_scheduler_t *s, uint16_t id) {
  stream_info_t *i = find(s, id);
  if (!i) {
    RTC_LOGE(LM_BEX, "Stream %u is not in list\n", id);
    return;
  }
  // Must come before the free, or the level's list would keep a node in released memory.
  unready(s, i);
  rtc_list_del(&pws(s)->stream_infos_, &i->node);
  kosu_free(i);
  RTC_LOGI(LM_BEX, "UnRegister stream id[%u] success\n", id);
}

static void update_stream_priority(write_scheduler_t *s, uint16_t id, priority_e priority) {
  if ((unsigned)priority >= BEX_PRIORITY_LEVELS) {
    RTC_LOGE(LM_BEX, "Invalid priority: %d\n", (int)priority);
    return;
  }
  stream_info_t *i = find(s, id);
  if (!i) {
    RTC_LOGE(LM_BEX, "Stream %u is not in list\n", id);
    return;
  }
  // Returning early also lets a ready stream keep its place in the queue.
  if (i->priority == priority) {
    RTC_LOGD(LM_BEX, "Stream id[%u] already priority[%u]\n", id, (unsigned)priority);
    return;
  }
  // Saved first because unready clears the flag. The new priority is stored only after unready,
  // which uses the old one to find the list to unlink from. A ready stream going from 3 to 1
  // leaves level 3, joins the tail of level 1, and the ready count ends where it began.
  bool was_ready = i->ready;
  unready(s, i);
  i->priority = priority;
  if (was_ready) {
    level(s, priority)->push_back(level(s, priority), i);
    i->ready = true;
    pws(s)->num_ready_streams_++;
  }
  RTC_LOGD(LM_BEX, "update stream prio: stream_id=%u prio=%d\n", id, (int)priority);
}

static void pop_next_ready_stream_and_priority(write_scheduler_t *s, uint16_t *id,
                                               priority_e *priority) {
  // Starts again from level 0 on each call, so a lower level gets a turn only when all levels
  // above it are empty.
  for (unsigned p = 0; p < BEX_PRIORITY_LEVELS; p++) {
    priority_info_t *l = pws(s)->priority_infos_[p];
    if (l->empty(l)) continue;
    stream_info_t *i = l->front(l);
    l->pop_front(l);
    i->ready = false;
    pws(s)->num_ready_streams_--;
    if (id) *id = i->stream_id;
    if (priority) *priority = i->priority;
    RTC_LOGD(LM_BEX, "Get ready stream id[%u], priority[%u]\n", i->stream_id,
             (unsigned)i->priority);
    return;
  }
  // With nothing ready the caller gets id 0 and the lowest priority instead of an error.
  if (id) *id = 0;
  if (priority) *priority = kLowestPriority;
  RTC_LOGD(LM_BEX, "No ready streams available\n");
}

static uint16_t pop_next_ready_stream(write_scheduler_t *s) {
  uint16_t id = 0;
  pop_next_ready_stream_and_priority(s, &id, nullptr);
  RTC_LOGD(LM_BEX, "Get next ready stream %u\n", id);
  return id;
}

static void mark_stream_ready(write_scheduler_t *s, uint16_t id, size_t bytes_sent,
                              bool add_to_front) {
  stream_info_t *i = find(s, id);
  if (!i) {
    RTC_LOGE(LM_BEX, "Stream %u is not in list\n", id);
    return;
  }
  // Bytes are added even if the stream is already ready; they do not affect the order.
  i->bytes_sent += bytes_sent;
  // A second link of the same node would corrupt the list, so a repeated mark neither moves the
  // stream nor counts it twice, whatever add_to_front says.
  if (i->ready) {
    RTC_LOGD(LM_BEX, "Stream %u is ready\n", id);
    return;
  }
  priority_info_t *l = level(s, i->priority);
  // The front lets a stream go on before its peers; the tail gives them their turns first.
  if (add_to_front)
    l->push_front(l, i);
  else
    l->push_back(l, i);
  i->ready = true;
  pws(s)->num_ready_streams_++;
}

static void mark_stream_not_ready(write_scheduler_t *s, uint16_t id) {
  stream_info_t *i = find(s, id);
  if (!i) {
    RTC_LOGE(LM_BEX, "Stream %u not registered\n", id);
    return;
  }
  if (!i->ready) {
    RTC_LOGD(LM_BEX, "Stream %u not ready\n", id);
    return;
  }
  unready(s, i);
}

static bool stream_registered(const write_scheduler_t *s, uint16_t id) {
  return find(s, id) != nullptr;
}

static priority_e get_stream_priority(const write_scheduler_t *s, uint16_t id) {
  stream_info_t *i = find(s, id);
  if (!i) {
    RTC_LOGD(LM_BEX, "Do not get stream from list, return kLowestPriority\n");
    return kLowestPriority;
  }
  RTC_LOGD(LM_BEX, "Get stream id[%u] priority[%u]\n", id, (unsigned)i->priority);
  return i->priority;
}

// Tells whether another ready stream should go before this one. With A and B queued in that order
// on level 2, B should yield and A should not, but both should once level 1 has a ready stream. A
// stream that is not ready itself yields to any stream waiting on its own level. An unknown id
// gives false.
static bool should_yield(const write_scheduler_t *s, uint16_t id) {
  stream_info_t *i = find(s, id);
  if (!i) {
    RTC_LOGE(LM_BEX, "Stream %u is not in list\n", id);
    return false;
  }
  for (unsigned p = 0; p < (unsigned)i->priority; p++) {
    priority_info_t *l = pws(s)->priority_infos_[p];
    if (!l->empty(l)) {
      RTC_LOGD(LM_BEX, "There is a higher priority[%u] stream, this stream should yield\n", p);
      return true;
    }
  }
  priority_info_t *own = level(s, i->priority);
  if (own->empty(own)) {
    RTC_LOGD(LM_BEX, "This priority level is empty, no need to yield\n");
    return false;
  }
  if (own->front(own) == i) {
    RTC_LOGD(LM_BEX, "This stream is the next up, no need to yield\n");
    return false;
  }
  RTC_LOGD(LM_BEX, "There are other streams in this priority level which take priority. yield\n");
  return true;
}

static bool has_ready_streams(const write_scheduler_t *s) {
  return pws(s)->num_ready_streams_ != 0;
}
static size_t num_ready_streams(const write_scheduler_t *s) { return pws(s)->num_ready_streams_; }

static bool is_stream_ready(const write_scheduler_t *s, uint16_t id) {
  stream_info_t *i = find(s, id);
  if (!i) {
    RTC_LOGE(LM_BEX, "Stream %u not registered\n", id);
    return false;
  }
  return i->ready;
}

static void clear(write_scheduler_t *s) {
  priority_write_scheduler_t *w = pws(s);
  // The lists are emptied before the records they link are freed. The null check matters when
  // create fails midway and destroys a scheduler with levels still unset.
  for (priority_info_t *l : w->priority_infos_)
    if (l) l->clear(l);
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &w->stream_infos_.head) {
    rtc_list_del(&w->stream_infos_, pos);
    kosu_free(list_entry(pos, stream_info_t, node));
  }
  w->num_ready_streams_ = 0;
}

void priority_write_scheduler_destroy(write_scheduler_t *s) {
  if (!s) return;
  // The records go first while the level lists still exist, then the levels, then the scheduler
  // that holds both.
  clear(s);
  for (priority_info_t *l : pws(s)->priority_infos_) priority_info_destroy(l);
  kosu_free(pws(s));
}

write_scheduler_t *priority_write_scheduler_create(priority_info_type_e type) {
  priority_write_scheduler_t *w = (priority_write_scheduler_t *)kosu_calloc(1, sizeof(*w));
  // Done before the levels are created, because the failure path below walks this list in clear.
  rtc_list_init(&w->stream_infos_);
  for (int p = 0; p < BEX_PRIORITY_LEVELS; p++) {
    w->priority_infos_[p] = priority_info_create(type);
    if (!w->priority_infos_[p]) {
      RTC_LOGE(LM_BEX, "Create priority info[%d] failed\n", p);
      // Works although the function table is not filled in yet, since destroy calls clear
      // directly. Levels not reached are still null from the zeroed allocation.
      priority_write_scheduler_destroy(&w->super);
      return nullptr;
    }
  }
  // Filled by position, so the order must match write_scheduler_t; num_ready_streams serves two
  // slots.
  w->super = {register_stream,
              unregister_stream,
              update_stream_priority,
              pop_next_ready_stream,
              pop_next_ready_stream_and_priority,
              mark_stream_ready,
              mark_stream_not_ready,
              stream_registered,
              get_stream_priority,
              should_yield,
              has_ready_streams,
              num_ready_streams,
              is_stream_ready,
              num_ready_streams,
              clear,
              priority_write_scheduler_destroy};
  RTC_LOGI(LM_BEX, "Create priority write scheduler success, priority info type is %d\n",
           (int)type);
  return &w->super;
}
