/* bex_simple_meta_frame_writer.h: puts a stream's option block and meta into its frames until
 * the peer acknowledges one (the stream's opening handshake).
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_SIMPLE_META_FRAME_WRITER_H
#define BEX_SIMPLE_META_FRAME_WRITER_H

#include "bex_stream_cache.h"
#include "bex_stream_visitor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BEX_META_MAX_INFLIGHT 5
#define BEX_META_MIN_RESEND_MS 1000

typedef struct simple_meta_frame_writer {
  void *context; /* the stream */
  const stream_base_visitor_t *stream_delegate_;
  size_t meta_frame_size_;
  kosu_ts_t meta_frame_last_sent_ts_;
  uint32_t inflight_meta_count_;
  wev_bytes_t meta_;
  wev_bytes_t opt_;
  uint16_t stream_id_;
} simple_meta_frame_writer_t;

simple_meta_frame_writer_t *simple_meta_frame_writer_create(void *stream,
                                                            const stream_base_visitor_t *delegate,
                                                            const wev_bytes_t *meta,
                                                            const stream_options_t *option,
                                                            uint16_t stream_id);
void simple_meta_frame_writer_destroy(simple_meta_frame_writer_t *w);
bool smfw_willing_to_write_meta_frame(simple_meta_frame_writer_t *w, const cached_frame_t *frame,
                                      kosu_ts_t now);
stream_frame_t *smfw_compose_meta_frame(simple_meta_frame_writer_t *w, const cached_frame_t *frame);
void smfw_on_meta_frame_sent(simple_meta_frame_writer_t *w, const stream_frame_t *frame,
                             kosu_ts_t now);
bool smfw_on_meta_frame_lost(simple_meta_frame_writer_t *w, const stream_frame_t *frame);
size_t smfw_get_additional_meta_frame_size(const simple_meta_frame_writer_t *w);

#ifdef __cplusplus
}
#endif

#endif /* BEX_SIMPLE_META_FRAME_WRITER_H */
