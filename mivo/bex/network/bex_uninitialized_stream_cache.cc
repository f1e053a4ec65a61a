// Frames that arrive before their incoming stream exists, and recently destroyed ids.
#include "bex/network/bex_uninitialized_stream_cache.h"

#include "kosu_mm.h"
#include "rtc_log.h"

typedef struct destroyed_stream {
  struct list_head node;
  uint16_t stream_id;
  kosu_ts_t destroy_time;
} destroyed_stream_t;

uninitialized_stream_cache_t *uninitialized_stream_cache_create(void *context,
                                                                const uninit_stream_cache_delegate_t *delegate) {
  uninitialized_stream_cache_t *c = (uninitialized_stream_cache_t *)kosu_calloc(1, sizeof(*c));
  if (!c) {
    RTC_LOGE(LM_BEX, "Malloc uninitialized_stream_cache_t failed\n");
    return nullptr;
  }
  c->context = context;
  if (delegate) c->delegate_ = *delegate;
  INIT_LIST_HEAD(&c->cached_streams_);
  INIT_LIST_HEAD(&c->recent_destroyed_streams_);
  return c;
}

void uninitialized_stream_frames_destroy(uninitialized_stream_frames_t *e) {
  if (!e) return;
  while (!list_empty(&e->frames_)) {
    stream_frame_t *f = list_first_entry(&e->frames_, stream_frame_t, node);
    list_del(&f->node);
    stream_frame_destroy(f);
  }
  kosu_free(e);
}

static uninitialized_stream_frames_t *find_entry(uninitialized_stream_cache_t *c, uint16_t id) {
  uninitialized_stream_frames_t *e;
  list_for_each_entry(e, &c->cached_streams_, node) if (e->stream_id == id) return e;
  return nullptr;
}

static destroyed_stream_t *find_destroyed(uninitialized_stream_cache_t *c, uint16_t id) {
  destroyed_stream_t *d;
  list_for_each_entry(d, &c->recent_destroyed_streams_, node) if (d->stream_id == id) return d;
  return nullptr;
}

void uninitialized_stream_cache_add_cache(uninitialized_stream_cache_t *c, stream_frame_t *frame, kosu_ts_t now) {
  if (!c || !frame) return;
  uint16_t id = frame->header_.stream_id;
  if (find_destroyed(c, id)) {
    RTC_LOGW(LM_BEX, "Stream[%u] already destroyed, drop stream frame\n", id);
    return;
  }
  uninitialized_stream_frames_t *e = find_entry(c, id);
  if (!e) {
    e = (uninitialized_stream_frames_t *)kosu_calloc(1, sizeof(*e));
    if (!e) {
      RTC_LOGE(LM_BEX, "Malloc uninitialized stream frames failed\n");
      return;
    }
    INIT_LIST_HEAD(&e->frames_);
    e->stream_id = id;
    e->construct_time_ = now;
    list_add_tail(&e->node, &c->cached_streams_);
    RTC_LOGD(LM_BEX, "Create uninitialized_stream frames success\n");
  }
  if (e->count >= UNINIT_CACHE_MAX_FRAMES) return;
  stream_frame_t *copy = stream_frame_create(id);
  if (!copy) {
    RTC_LOGE(LM_BEX, "Stream frame created failed\n");
    return;
  }
  wev_bytes_t b = {};
  if (stream_frame_take_meta(frame, &b)) stream_frame_set_meta(copy, &b);
  bex_bytes_free(&b);
  if (stream_frame_take_opt(frame, &b)) stream_frame_set_opt(copy, &b);
  bex_bytes_free(&b);
  if (stream_frame_take_payload(frame, &b)) stream_frame_set_payload(copy, b.values, b.count);
  bex_bytes_free(&b);
  copy->header_.flags = frame->header_.flags;
  list_add_tail(&copy->node, &e->frames_);
  e->count++;
}

uninitialized_stream_frames_t *uninitialized_stream_cache_take_cache(uninitialized_stream_cache_t *c, uint16_t id) {
  uninitialized_stream_frames_t *e = c ? find_entry(c, id) : nullptr;
  if (e) list_del_init(&e->node);
  return e;
}

void uninitialized_stream_cache_on_incoming_stream_created(uninitialized_stream_cache_t *c, uint16_t id) {
  destroyed_stream_t *d = c ? find_destroyed(c, id) : nullptr;
  if (!d) return;
  list_del(&d->node);
  kosu_free(d);
}

void uninitialized_stream_cache_on_incoming_stream_destroyed(uninitialized_stream_cache_t *c, uint16_t id,
                                                             kosu_ts_t now) {
  if (!c) return;
  uninitialized_stream_frames_destroy(uninitialized_stream_cache_take_cache(c, id));
  destroyed_stream_t *d = find_destroyed(c, id);
  if (!d) {
    d = (destroyed_stream_t *)kosu_calloc(1, sizeof(*d));
    if (!d) {
      RTC_LOGE(LM_BEX, "Malloc destroyed_stream_t failed\n");
      return;
    }
    d->stream_id = id;
    list_add_tail(&d->node, &c->recent_destroyed_streams_);
  }
  d->destroy_time = now;
}

void uninitialized_stream_cache_on_timer(uninitialized_stream_cache_t *c, kosu_ts_t now) {
  if (!c) return;
  if (c->last_check_time_ && now < c->last_check_time_ + 1000) return;
  c->last_check_time_ = now;
  int64_t rtt = c->delegate_.link_rtt ? c->delegate_.link_rtt(c->context) : 0;
  if (rtt < 0) rtt = 0;
  destroyed_stream_t *d, *dn;
  list_for_each_entry_safe(d, dn, &c->recent_destroyed_streams_, node) {
    if (now >= d->destroy_time + (kosu_ts_t)(5 * rtt) + 2000) {
      list_del(&d->node);
      kosu_free(d);
    }
  }
  bool expired = false;
  uninitialized_stream_frames_t *e, *en;
  list_for_each_entry_safe(e, en, &c->cached_streams_, node) {
    if (now - e->construct_time_ > (kosu_ts_t)rtt + 5000) {
      list_del(&e->node);
      uninitialized_stream_frames_destroy(e);
      expired = true;
    }
  }
  if (expired) RTC_LOGW(LM_BEX, "On uninitialized stream expired\n");
}

void uninitialized_stream_cache_destroy(uninitialized_stream_cache_t *c) {
  if (!c) return;
  while (!list_empty(&c->cached_streams_)) {
    uninitialized_stream_frames_t *e = list_first_entry(&c->cached_streams_, uninitialized_stream_frames_t, node);
    list_del(&e->node);
    uninitialized_stream_frames_destroy(e);
  }
  while (!list_empty(&c->recent_destroyed_streams_)) {
    destroyed_stream_t *d = list_first_entry(&c->recent_destroyed_streams_, destroyed_stream_t, node);
    list_del(&d->node);
    kosu_free(d);
  }
  kosu_free(c);
}
