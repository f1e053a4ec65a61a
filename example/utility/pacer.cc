// Two-stream send pacer of the demo toolbox.
#include "pacer.h"

#include <stdlib.h>

#include "utility.h"

namespace {

bool due_at(int64_t *next, uint32_t interval, int64_t now) {
  // The first query is due at once and fixes the start of the grid.
  if (*next == 0) {
    *next = now + interval;
    return true;
  }
  // With interval 20000, next at 100000 and now at 145000, three calls in a row return true,
  // moving next to 160000; the fourth returns false.
  if (now < *next) return false;
  *next += interval;  // on the grid, not from now
  return true;
}

}  // namespace

extern "C" {

pacer_t *pacer_create(uint32_t audio_interval_us, uint32_t video_interval_us) {
  auto *p = static_cast<pacer_t *>(calloc(1, sizeof(pacer_t)));
  if (!p) return nullptr;
  p->audio_interval_us = audio_interval_us;
  p->video_interval_us = video_interval_us;
  return p;
}

void pacer_destroy(pacer_t *pacer) { free(pacer); }

// A null pacer is never due; the test also guards the field accesses after it.
bool pacer_audio_due_at(pacer_t *pacer, int64_t now_us) {
  return pacer && due_at(&pacer->next_audio_us, pacer->audio_interval_us, now_us);
}

bool pacer_video_due_at(pacer_t *pacer, int64_t now_us) {
  return pacer && due_at(&pacer->next_video_us, pacer->video_interval_us, now_us);
}

bool is_time_to_send_audio(pacer_t *pacer) { return pacer_audio_due_at(pacer, util_get_time_us()); }

bool is_time_to_send_video(pacer_t *pacer) { return pacer_video_due_at(pacer, util_get_time_us()); }

int64_t pacer_wait_us_at(const pacer_t *pacer, int64_t now_us) {
  if (!pacer) return 0;
  bool a = pacer->audio_interval_us != 0;
  bool v = pacer->video_interval_us != 0;
  int64_t target;
  // With both intervals set, or neither, the earlier time counts; otherwise the stream without an
  // interval is ignored. A stream not yet queried still has time 0, so the wait comes out as 0.
  if (a == v)
    target =
        pacer->next_audio_us < pacer->next_video_us ? pacer->next_audio_us : pacer->next_video_us;
  else
    target = a ? pacer->next_audio_us : pacer->next_video_us;
  int64_t d = target - now_us;
  return d > 0 ? d : 0;
}

// Only sleeps: the schedule moves on when the due functions are called.
void wait_before_next_send(pacer_t *pacer) {
  util_sleep_us(pacer_wait_us_at(pacer, util_get_time_us()));
}

}  // extern "C"
