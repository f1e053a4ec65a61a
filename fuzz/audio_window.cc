/* Drives a remote and a local audio frame window with hostile sequence numbers: each
 * 3-byte record is an operation and a 16-bit sequence number. Whatever arrives, every held
 * frame lies in [min, max], the count matches, and the process never aborts.
 * The eight windows (four sizes, remote or local) are made once and reset between inputs:
 * allocating and zeroing a 16384-slot window cost more than most inputs. */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "audio_stream.h"
#include "kosu_mm.h"

namespace {

int16_t diff16(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b); }

struct Window {
  user_audio_stream s{};
  std::vector<bool> seen;      // slots this input may have filled
  std::vector<uint16_t> used;  // their indexes, so a check costs what the input did
};

// The harness's own checks are not coverage: left out, they stay cheap.
__attribute__((no_sanitize("coverage"))) void check_slot(const rtc_audio_frames_t *q, int i,
                                                         int *held) {
  const audio_packet *p = &q->audio_frames[i];
  if (!p->data.values) return;
  (*held)++;
  if (p->seq % q->capacity != i) abort();
  if (diff16(p->seq, q->min_seq) < 0 || diff16(p->seq, q->max_seq) > 0) abort();
}

// Frames enter only at the slot of their sequence number, so the slots this input named are
// the only ones that can be held; the end of each input checks all of them.
__attribute__((no_sanitize("coverage"))) void check(Window &w, bool all) {
  rtc_audio_frames_t *q = &w.s.audio_frames_q;
  int held = 0;
  if (all) {
    for (int i = 0; i < q->capacity; i++) check_slot(q, i, &held);
  } else {
    for (uint16_t i : w.used) check_slot(q, i, &held);
  }
  if (held != q->count) abort();
  if (q->count && (!audio_frames_q_get_min_seq_packet(q) || !audio_frames_q_get_max_seq_packet(q)))
    abort();
}

void touch(Window &w, uint16_t seq) {
  const uint16_t i = (uint16_t)(seq % (unsigned)w.s.audio_frames_q.capacity);
  if (w.seen[i]) return;
  w.seen[i] = true;
  w.used.push_back(i);
}

void insert(Window &w, uint16_t seq) {
  user_audio_stream *s = &w.s;
  touch(w, seq);
  audio_packet p{};
  p.seq = seq;
  p.data.values = kosu_malloc(1);
  p.data.count = p.data.allocated = 1;
  audio_packet *slot = audio_stream_insert_audio_packet2(s, &p);
  if (p.data.values) abort();
  if (!s->remote) return;
  if (s->frm_seq == AUDIO_SEQ_NONE) audio_stream_frm_seq_move_forward(s, seq);
  if (slot && slot->seq == (uint16_t)s->frm_seq) audio_stream_frm_seq_auto_forward(s, slot);
}

Window *make_window(bool remote, int cap) {
  Window *w = new Window;
  w->s.remote = remote;
  audio_stream_init_window(&w->s, cap);
  w->seen.assign((size_t)w->s.audio_frames_q.capacity, false);
  return w;
}

// Back to what audio_stream_init_window left: the window emptied, its counters and expected
// sequence numbers as new. Slot fields other than the payload mean nothing once it is gone.
void reset(Window &w) {
  user_audio_stream *s = &w.s;
  audio_stream_reset(s, false);
  rtc_audio_frames_t *q = &s->audio_frames_q;
  q->min_seq = q->max_seq = q->min_ts = q->max_ts = q->max_cnt = 0;
  s->frm_seq = s->pkt_seq = s->remote ? AUDIO_SEQ_NONE : 0;
  for (uint16_t i : w.used) w.seen[i] = false;
  w.used.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 30000) return 0;
  static const int caps[4] = {1, 10, 1000, 16384};
  // Lives for the whole run, as the fuzzer exits without tearing down.
  static Window *windows[8];
  Window *&slot = windows[data[0] & 7];
  if (!slot) slot = make_window(!(data[0] & 4), caps[data[0] & 3]);
  Window &w = *slot;
  user_audio_stream *s = &w.s;
  for (size_t i = 1; i + 3 <= size; i += 3) {
    const uint16_t seq = (uint16_t)(data[i + 1] | data[i + 2] << 8);
    audio_packet *p;
    switch (data[i] % 6) {
      case 0:
      case 1:
        insert(w, seq);
        break;
      case 2:
        if ((p = audio_frames_q_get_min_seq_packet(&s->audio_frames_q)))
          audio_stream_remove_packet(s, p);
        break;
      case 3:
        if ((p = audio_frames_q_get_max_seq_packet(&s->audio_frames_q)))
          audio_stream_remove_packet(s, p);
        break;
      case 4:
        if ((p = audio_stream_find_packet(s, seq))) audio_stream_remove_packet(s, p);
        audio_stream_frm_seq_move_forward(s, seq);
        break;
      default:
        audio_stream_reset(s, seq & 1);
        break;
    }
    check(w, false);
  }
  check(w, true);
  reset(w);
  return 0;
}
