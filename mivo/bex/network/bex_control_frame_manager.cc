// Control frames from creation to acknowledgement; a window update supersedes the held one of
// its stream, lost frames are offered again before unsent ones.
#include "bex_control_frame_manager.h"

#include "kosu_mm.h"
#include "rtc_log.h"

// Keeps each control frame on one list in creation order and moves it from unsent to unacked to
// acked, or through lost back to unacked. Writing a frame queues it and offers the unsent ones to
// the delegate at once; lost ones wait for control_frame_manager_on_can_write. A frame can also be
// linked into a packet through a second node, and trimming waits until that link is gone.
typedef control_frame_manager_t cfm_t;

static control_frame_t *of(struct list_head *n) {
  return list_entry(n, control_frame_t, manager_node);
}

cfm_t *control_frame_manager_create(const control_frame_manager_config_t *cfg) {
  if (!cfg) return nullptr;
  cfm_t *m = (cfm_t *)kosu_calloc(1, sizeof(*m));
  m->context = cfg->context;
  m->delegate_ = cfg->delegate;
  m->stats_ = cfg->stats;
  rtc_list_init(&m->control_frames_);
  return m;
}

// Takes the frame off both lists before freeing it.
static void release(cfm_t *m, control_frame_t *f) {
  rtc_list_del(&m->control_frames_, &f->manager_node);
  // A frame still linked in a packet is unlinked so the packet does not reach freed memory.
  if (!list_empty(&f->node)) list_del_init(&f->node);
  control_frame_destroy(f);
}

void control_frame_manager_destroy(cfm_t *m) {
  if (!m) return;
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &m->control_frames_.head) release(m, of(pos));
  kosu_free(m);
}

// Acknowledged frames that no packet carries any more leave from the front.
static void trim_front(cfm_t *m, size_t keep) {
  // Stops at the first frame that is not acknowledged or is still in a packet, so acknowledged
  // frames behind it wait. keep is therefore a target, not a hard cap.
  while (m->control_frames_.count > keep) {
    control_frame_t *f = of(m->control_frames_.head.next);
    if (f->state_ != kControlFrameAcked || !list_empty(&f->node)) break;
    release(m, f);
  }
}

// False means that the delegate refused a frame; true also covers finding none in that state. The
// walk reads the frame's link after the delegate returns, so the delegate must not get that frame
// released.
static bool offer(cfm_t *m, control_frame_state state) {
  struct list_head *pos;
  list_for_each(pos, &m->control_frames_.head) {
    control_frame_t *f = of(pos);
    if (f->state_ != state) continue;
    if (!m->delegate_.on_need_to_send_control_frame ||
        !m->delegate_.on_need_to_send_control_frame(m->context, f)) {
      RTC_LOGW(LM_BEX, "Connection is write blocked\n");
      return false;
    }
    f->state_ = kControlFrameUnacked;
    if (m->stats_) {
      uint32_t size = (uint32_t)control_frame_serialize_size(f);
      if ((unsigned)f->control_frame_type_ < kControlFrameTypeCount)
        m->stats_->control_frame_bytes_sent[f->control_frame_type_] += size;
      m->stats_->control_frame_bytes_sent[BEX_CONTROL_FRAME_STATS - 1] += size;
    }
  }
  return true;
}

void control_frame_manager_write_or_buffer_control_frame(cfm_t *m, control_frame_t *frame) {
  if (!m || !frame) {
    control_frame_destroy(frame);
    return;
  }
  // One match is enough: each new update retires the one before it, and an acknowledged frame
  // never changes state again.
  if (frame->control_frame_type_ == kWindowUpdateFrame) {
    struct list_head *pos;
    list_for_each(pos, &m->control_frames_.head) {
      control_frame_t *f = of(pos);
      if (f->control_frame_type_ == kWindowUpdateFrame && f->stream_id_ == frame->stream_id_ &&
          f->state_ != kControlFrameAcked) {
        f->state_ = kControlFrameAcked;  // superseded: never sent again
        break;
      }
    }
  }
  frame->control_frame_id_ = m->next_control_frame_id_++;
  frame->state_ = kControlFrameUnsent;
  rtc_list_add_tail(&m->control_frames_, &frame->manager_node);
  trim_front(m, CONTROL_FRAME_MANAGER_MAX_HELD);
  offer(m, kControlFrameUnsent);
}

bool control_frame_manager_on_control_frame_acked(cfm_t *m, control_frame_t *frame) {
  if (!m || !frame) return false;
  // If the frame is at the front and in no packet, the trim frees it, so the caller must not use
  // it afterwards.
  frame->state_ = kControlFrameAcked;
  trim_front(m, 0);
  return true;
}

void control_frame_manager_on_control_frame_lost(cfm_t *m, control_frame_t *frame) {
  if (!m || !frame || frame->state_ == kControlFrameAcked) return;
  frame->state_ = kControlFrameLost;
}

void control_frame_manager_on_can_write(cfm_t *m) {
  if (!m) return;
  // A refused lost frame also holds back the unsent ones.
  if (offer(m, kControlFrameLost)) offer(m, kControlFrameUnsent);
}
