/*
 * audio_receive.h: the receive pipeline of a remote user's audio stream: one insert (a
 * decrypted frame and its receive time), one pull (frames in order, decoded or as they came,
 * directly or through the jitter buffer, to the owner's deliver call) and the numbers of
 * lost frames due for a resend request now. Service thread only.
 */
#ifndef AUDIO_RECEIVE_H
#define AUDIO_RECEIVE_H

#include <stdbool.h>
#include <stdint.h>

#include "audio_stream.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

struct PAudioFrame;

/* Most numbers one resend request asks for. */
#define RTC_AUDIO_REXFER_REQ_MAX 101

/* One received frame of the stream's sender (ssrc 0: the old form without one); its payload
 * is taken. -1 when refused before it counts (an empty payload, a stray ssrc, a number
 * further ahead than the sender can have counted), else 1 when it is the stream's first
 * frame and 0 otherwise (kept or dropped as the window decides). */
int audio_stream_insert(user_audio_stream *stream, uint16_t ssrc, struct PAudioFrame *frame,
                        bool is_original, kosu_ts_t now);
/* Hands up to three queued frames in order (one waits 400 ms for a gap before it), then one
 * frame of the jitter buffer when the owner uses one. */
void audio_stream_pull(user_audio_stream *stream, kosu_ts_t now);
/* The lost frames due for a resend request now (at most RTC_AUDIO_REXFER_REQ_MAX into out),
 * by the per-frame schedule; rtt_ms is the edge-server round trip. */
uint16_t audio_stream_collect_rexfer_seqs(user_audio_stream *stream, kosu_ts_t rtt_ms,
                                          kosu_ts_t now, uint16_t *out);
/* An audio freeze that ends now (a frame handed over or taken from the jitter buffer). */
void audio_stream_calc_freeze_time(user_audio_stream *stream, kosu_ts_t now, bool update,
                                   bool added);

#ifdef __cplusplus
}
#endif

#endif /* AUDIO_RECEIVE_H */
