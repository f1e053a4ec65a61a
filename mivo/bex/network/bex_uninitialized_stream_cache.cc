// The uninitialized-stream cache: early frames of streams not yet created, expired after a
// few seconds and bounded in streams and bytes, so a peer cannot make the session hold more.
#include "bex_uninitialized_stream_cache.h"

#include <stdlib.h>

#include "rtc_log.h"

namespace {

// Parks copies of stream frames whose stream does not exist yet, one entry per stream id in
// arrival order, until the caller takes the entry, the stream is destroyed or the timer expires
// it. A second list remembers ids destroyed a short while ago, and frames for those are refused.
// The session has to report creation and destruction of incoming streams to keep that list true,
// and has to drive the timer, since nothing ages otherwise. The byte total of the cache equals the
// sum over its linked entries, so whatever links or unlinks an entry adjusts both.
constexpr int64_t kCheckIntervalMs = 1000;
constexpr int64_t kExpireMs = 5000;
constexpr int64_t kDestroyedKeepMs = 2000;

// Counts the carried bytes only, not the structs around them; the cast makes the whole sum size_t.
size_t frame_bytes(const stream_frame_t *f) {
  return (size_t)f->payload_.count + f->meta_.count + f->opt_.count;
}

uninitialized_stream_frames_t *find(uninitialized_stream_cache_t *c, uint16_t id) {
  struct list_head *pos;
  list_for_each(pos, &c->cached_streams_.head) {
    auto *e = list_entry(pos, uninitialized_stream_frames_t, node);
    if (e->stream_id == id) return e;
  }
  return nullptr;
}

destroyed_stream_t *find_destroyed(uninitialized_stream_cache_t *c, uint16_t id) {
  struct list_head *pos;
  list_for_each(pos, &c->recent_destroyed_streams_.head) {
    auto *d = list_entry(pos, destroyed_stream_t, node);
    if (d->stream_id == id) return d;
  }
  return nullptr;
}

// The bytes are given back before the entry is destroyed, because destroying frees the struct that
// holds the count.
void discard(uninitialized_stream_cache_t *c, uninitialized_stream_frames_t *e) {
  rtc_list_del(&c->cached_streams_, &e->node);
  c->cached_bytes_ -= e->bytes_;
  uninitialized_stream_frames_destroy(e);
}

// Without a callback, or with a value outside 1 to 59999 ms, the round trip counts as 0, so the
// timeouts fall back to their fixed parts and a wild reading cannot stretch them.
int64_t rtt_of(const uninitialized_stream_cache_t *c) {
  int64_t rtt = c->delegate_.link_rtt ? c->delegate_.link_rtt(c->context) : 0;
  return rtt > 0 && rtt < 60000 ? rtt : 0;
}

}  // namespace

uninitialized_stream_cache_t *uninitialized_stream_cache_create(
    void *session, const uninitialized_stream_cache_delegate_t *delegate) {
  auto *c =
      static_cast<uninitialized_stream_cache_t *>(calloc(1, sizeof(uninitialized_stream_cache_t)));
  if (!c) {
    RTC_LOGE(LM_BEX, "Malloc uninitialized_stream_cache_t failed\n");
    return nullptr;
  }
  // The zeroed memory matters: the counters start at 0, a missing delegate leaves link_rtt null,
  // and a zero last_check_time_ lets the first timer call run at once.
  c->context = session;
  if (delegate) c->delegate_ = *delegate;
  rtc_list_init(&c->cached_streams_);
  rtc_list_init(&c->recent_destroyed_streams_);
  return c;
}

void uninitialized_stream_frames_destroy(uninitialized_stream_frames_t *e) {
  if (!e) return;
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &e->frames_.head) {
    rtc_list_del(&e->frames_, pos);
    stream_frame_destroy(list_entry(pos, stream_frame_t, node));
  }
  free(e);
}

void uninitialized_stream_cache_destroy(uninitialized_stream_cache_t *c) {
  if (!c) return;
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &c->cached_streams_.head)
      discard(c, list_entry(pos, uninitialized_stream_frames_t, node));
  list_for_each_safe(pos, n, &c->recent_destroyed_streams_.head) {
    rtc_list_del(&c->recent_destroyed_streams_, pos);
    free(list_entry(pos, destroyed_stream_t, node));
  }
  free(c);
}

// Dropped frames are not queued anywhere else. A recently destroyed id is checked first, so its
// late frames use no room and are not counted in refused_.
bool uninitialized_stream_cache_add_cache(uninitialized_stream_cache_t *c,
                                          const stream_frame_t *frame, kosu_ts_t now) {
  if (!c || !frame) return false;
  uint16_t id = frame->header_.stream_id;
  if (find_destroyed(c, id)) {
    RTC_LOGW(LM_BEX, "Stream[%u] already destroyed, drop stream frame\n", id);
    return false;
  }
  size_t bytes = frame_bytes(frame);
  uninitialized_stream_frames_t *e = find(c, id);
  // A frame may fill the byte bound exactly: with 262000 bytes cached, 144 more fit and 145 are
  // refused. The stream bound applies only to a new id, so with 64 entries present an existing one
  // still accepts frames.
  if (c->cached_bytes_ + bytes > BEX_UNINITIALIZED_MAX_BYTES ||
      (!e && c->cached_streams_.count >= BEX_UNINITIALIZED_MAX_STREAMS)) {
    c->refused_++;
    RTC_LOGW(LM_BEX, "Uninitialized stream cache full, drop stream frame of stream[%u]\n", id);
    return false;
  }
  if (!e) {
    e = static_cast<uninitialized_stream_frames_t *>(calloc(1, sizeof(*e)));
    if (!e) {
      RTC_LOGE(LM_BEX, "Malloc uninitialized stream frames failed\n");
      return false;
    }
    // The age runs from the first frame; later frames do not renew it.
    e->construct_time_ = now;
    e->stream_id = id;
    rtc_list_init(&e->frames_);
    rtc_list_add_tail(&c->cached_streams_, &e->node);
    RTC_LOGD(LM_BEX, "Create uninitialized_stream frames success\n");
  }
  stream_frame_t *copy = stream_frame_create(id);
  if (!copy) {
    RTC_LOGE(LM_BEX, "Stream frame created failed\n");
    return false;
  }
  copy->header_.flags = frame->header_.flags;
  if ((frame->meta_.count && !stream_frame_set_meta(copy, &frame->meta_)) ||
      (frame->opt_.count && !stream_frame_set_opt(copy, &frame->opt_)) ||
      (frame->payload_.count &&
       !stream_frame_set_payload(copy, frame->payload_.values, frame->payload_.count))) {
    RTC_LOGE(LM_BEX, "Stream frame created failed\n");
    stream_frame_destroy(copy);
    return false;
  }
  rtc_list_add_tail(&e->frames_, &copy->node);
  // Charged only once the copy is linked, and with the same number in both places, so that
  // removing the entry later subtracts exactly what was added.
  e->bytes_ += bytes;
  c->cached_bytes_ += bytes;
  return true;
}

uninitialized_stream_frames_t *uninitialized_stream_cache_take_cache(
    uninitialized_stream_cache_t *c, uint16_t id) {
  if (!c) return nullptr;
  uninitialized_stream_frames_t *e = find(c, id);
  if (!e) return nullptr;
  // The room is free again as soon as the entry is unlinked, although the frames live on until the
  // caller passes the entry to uninitialized_stream_frames_destroy.
  rtc_list_del(&c->cached_streams_, &e->node);
  c->cached_bytes_ -= e->bytes_;
  return e;
}

// Forgets an earlier destruction of the same id; otherwise add_cache would go on refusing frames
// for the reused id.
void uninitialized_stream_cache_on_incoming_stream_created(uninitialized_stream_cache_t *c,
                                                           uint16_t id) {
  if (!c) return;
  destroyed_stream_t *d = find_destroyed(c, id);
  if (!d) return;
  rtc_list_del(&c->recent_destroyed_streams_, &d->node);
  free(d);
}

void uninitialized_stream_cache_on_incoming_stream_destroyed(uninitialized_stream_cache_t *c,
                                                             uint16_t id, kosu_ts_t now) {
  if (!c) return;
  uninitialized_stream_frames_t *e = find(c, id);
  if (e) discard(c, e);
  destroyed_stream_t *d = find_destroyed(c, id);
  if (d) {
    // A repeated destruction restarts the keep time instead of adding a record, which keeps one
    // record per id and lets the created call remove it with a single lookup.
    d->destroy_time = now;
    return;
  }
  d = static_cast<destroyed_stream_t *>(calloc(1, sizeof(*d)));
  if (!d) {
    RTC_LOGE(LM_BEX, "Malloc destroyed_stream_t failed\n");
    return;
  }
  d->stream_id = id;
  d->destroy_time = now;
  rtc_list_add_tail(&c->recent_destroyed_streams_, &d->node);
}

void uninitialized_stream_cache_on_timer(uninitialized_stream_cache_t *c, kosu_ts_t now) {
  if (!c) return;
  // However often it is called, the lists are scanned at most about once a second, so an entry can
  // outlive its limit by roughly that interval.
  if (c->last_check_time_ && now < c->last_check_time_ + kCheckIntervalMs) return;
  c->last_check_time_ = now;
  int64_t rtt = rtt_of(c);
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &c->recent_destroyed_streams_.head) {
    auto *d = list_entry(pos, destroyed_stream_t, node);
    // With a round trip of 100 ms the id is remembered for 5 * 100 + 2000 = 2500 ms.
    if (now >= d->destroy_time + (kosu_ts_t)(5 * rtt + kDestroyedKeepMs)) {
      rtc_list_del(&c->recent_destroyed_streams_, pos);
      free(d);
    }
  }
  bool any = false;
  list_for_each_safe(pos, n, &c->cached_streams_.head) {
    auto *e = list_entry(pos, uninitialized_stream_frames_t, node);
    // With the same 100 ms an entry goes once it is older than 5100 ms. The first test keeps an
    // entry stamped at or after now from being subtracted into a bogus age.
    if (now > e->construct_time_ && (int64_t)(now - e->construct_time_) > rtt + kExpireMs) {
      discard(c, e);
      any = true;
    }
  }
  if (any) RTC_LOGW(LM_BEX, "On uninitialized stream expired\n");
}
