/* Drives a remote and a local audio frame window with hostile sequence numbers: each
 * 3-byte record is an operation and a 16-bit sequence number. Whatever arrives, every held
 * frame lies in [min, max], the count matches, and the process never aborts. */
#include <stdlib.h>
#include <string.h>

#include "audio_stream.h"
#include "kosu_mm.h"

namespace {

int16_t diff16(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b); }

void check(user_audio_stream *s) {
  rtc_audio_frames_t *q = &s->audio_frames_q;
  int held = 0;
  for (int i = 0; i < q->capacity; i++) {
    const audio_packet *p = &q->audio_frames[i];
    if (!p->data.values) continue;
    held++;
    if (p->seq % q->capacity != i) abort();
    if (diff16(p->seq, q->min_seq) < 0 || diff16(p->seq, q->max_seq) > 0) abort();
  }
  if (held != q->count) abort();
  if (q->count && (!audio_frames_q_get_min_seq_packet(q) || !audio_frames_q_get_max_seq_packet(q)))
    abort();
}

void insert(user_audio_stream *s, uint16_t seq) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 30000) return 0;
  static const int caps[4] = {1, 10, 1000, 16384};
  user_audio_stream s{};
  s.remote = !(data[0] & 4);
  audio_stream_init_window(&s, caps[data[0] & 3]);
  for (size_t i = 1; i + 3 <= size; i += 3) {
    const uint16_t seq = (uint16_t)(data[i + 1] | data[i + 2] << 8);
    audio_packet *p;
    switch (data[i] % 6) {
      case 0:
      case 1:
        insert(&s, seq);
        break;
      case 2:
        if ((p = audio_frames_q_get_min_seq_packet(&s.audio_frames_q)))
          audio_stream_remove_packet(&s, p);
        break;
      case 3:
        if ((p = audio_frames_q_get_max_seq_packet(&s.audio_frames_q)))
          audio_stream_remove_packet(&s, p);
        break;
      case 4:
        if ((p = audio_stream_find_packet(&s, seq))) audio_stream_remove_packet(&s, p);
        audio_stream_frm_seq_move_forward(&s, seq);
        break;
      default:
        audio_stream_reset(&s, seq & 1);
        break;
    }
    check(&s);
  }
  audio_stream_cleanup(&s);
  return 0;
}
