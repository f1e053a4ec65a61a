/*
 * video_receive.h: the receive pipeline of a remote user's video stream: one insert (a
 * decrypted packet and its receive time) and one pull (frames in order to the owner's
 * deliver call), with the key-frame and retransmission requests they make through the
 * stream's table of calls (video_stream_ops_t). Service thread only.
 */
#ifndef VIDEO_RECEIVE_H
#define VIDEO_RECEIVE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_time.h"
#include "video_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

struct PVideoData4;

/* A payload that borrows its bytes (from the datagram it was decoded from) given a copy of its
 * own; false, and b left empty, when memory runs out. */
bool video_payload_own(kosu_dynamic_bytes_t *b);

/* One received packet (original or a retransmission) of the stream; its payload may be
 * taken, and a borrowed one is copied before the call returns if it is kept. -1 when it is refused
 * before it counts (too short, unknown payload type), else 1 for the stream's first packet and 0
 * for the others. */
int video_receive_insert(user_video_stream *stream, struct PVideoData4 *video, bool is_original,
                         kosu_ts_t now);
/* Hands the frames now in order to the owner, gives up a stale blocking frame and the deltas
 * behind it, and asks for a key frame when one is awaited. */
void video_stream_pull(user_video_stream *stream, kosu_ts_t now);

/* One packet into the frame queue, in the order the sender numbered it (the reorder cache's
 * hand-over too). */
void video_stream_add_packet(user_video_stream *stream, struct PVideoData4 *video, bool is_original,
                             bool is_key_frame, kosu_ts_t now);
/* A key frame asked for when the round trip allows (the stream then waits for one). */
void video_stream_request_key_frame(user_video_stream *stream, kosu_ts_t now);
/* The retransmission requests due now, by the per-sequence schedule. */
void video_stream_ask_resend(user_video_stream *stream, kosu_ts_t now);
/* One key-frame request to the sender, unconditionally. */
void video_stream_send_intra(user_video_stream *stream);
/* One retransmission request for seqs to the stream's sender. */
void video_stream_send_rexfer_list(user_video_stream *stream, const uint16_t *seqs, uint32_t n,
                                   kosu_ts_t now);
/* Back to waiting for a key frame unless already waiting. */
void video_stream_reset_state(user_video_stream *stream);

/* One reassembled frame (packets without headers) to the owner: regrouped, counted, handed. */
void video_stream_deliver_frame(user_video_stream *stream, struct video_frame *frame,
                                kosu_ts_t now);
/* The delivery counters, freeze figures and timestamp ratio of one frame of size bytes. */
void video_stream_frame_stat(user_video_stream *stream, const struct video_frame *frame,
                             size_t size, kosu_ts_t now);

#ifdef __cplusplus
}
#endif

#endif /* VIDEO_RECEIVE_H */
