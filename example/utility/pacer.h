/* pacer.h: paces the frames of one audio and one video stream on fixed grids. */
#ifndef DEMO_UTILITY_PACER_H
#define DEMO_UTILITY_PACER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pacer {
  uint32_t audio_interval_us;
  uint32_t video_interval_us;
  int64_t next_audio_us; /* util_get_time_us clock; 0 = not yet scheduled */
  int64_t next_video_us;
} pacer_t;

pacer_t *pacer_create(uint32_t audio_interval_us, uint32_t video_interval_us);
void pacer_destroy(pacer_t *pacer);
/* Whether a frame is due now; schedules the next one on the grid, so a
 * sender that fell behind sends what it owes back to back. */
bool is_time_to_send_audio(pacer_t *pacer);
bool is_time_to_send_video(pacer_t *pacer);
void wait_before_next_send(pacer_t *pacer);

/* The same decisions at a given time (tests drive them on a fake clock). */
bool pacer_audio_due_at(pacer_t *pacer, int64_t now_us);
bool pacer_video_due_at(pacer_t *pacer, int64_t now_us);
/* Microseconds wait_before_next_send would sleep at now_us (0 when none). */
int64_t pacer_wait_us_at(const pacer_t *pacer, int64_t now_us);

#ifdef __cplusplus
}
#endif

#endif
