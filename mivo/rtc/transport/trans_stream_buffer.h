/*
 * trans_stream_buffer.h: cuts a byte stream into envelopes by their u16 little-endian
 * length (which counts itself), caching a partial envelope between reads.
 * Service thread only.
 */
#ifndef MIVO_RTC_TRANS_STREAM_BUFFER_H
#define MIVO_RTC_TRANS_STREAM_BUFFER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "cvector/cvector.h"
#include "transport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRANS_STREAM_BUFFER_DEFAULT_MAX 10485760 /* 10 MiB */
#define TRANS_STREAM_BUFFER_BEX_MAX 36864        /* 0x9000 */

typedef struct stream_buffer_cb {
  void (*on_packet)(rtc_transport_t *transport, void *data, size_t len, const kosu_sk_addr_t *addr);
} stream_buffer_cb_t;

/* Results of trans_stream_buffer_receive. */
typedef enum trans_stream_buffer_result_e {
  TSB_OK = 0,
  TSB_FRAMING_ERROR = -1, /* a length below the header size or above the cap */
  TSB_FAILED = -2,        /* bad arguments */
} trans_stream_buffer_result_e;

struct stream_buffer {
  size_t max_size_; /* cap on cached bytes */
  size_t pos_;      /* bytes cached */
  cvector_t buffer_;
  rtc_transport_t *trans_;
  stream_buffer_cb_t cb_;
  uint32_t reset_gen_;  /* bumped by reset, so a slice loop notices an owner's reset */
  uint32_t delivering_; /* inside receive: destroy is deferred to its end */
  bool destroy_pending_;
};

/* max_size 0 means the 10 MiB default. */
stream_buffer_t *trans_stream_buffer_create(rtc_transport_t *transport, size_t max_size,
                                            stream_buffer_cb_t cb);
/* 0, or a negative trans_stream_buffer_result_e. A framing error empties the cache:
 * the stream cannot be resynchronised, and the caller drops the connection. */
int trans_stream_buffer_receive(stream_buffer_t *buffer, void *data, size_t len);
void trans_stream_buffer_reset(stream_buffer_t *buffer);
/* Safe from within on_packet (the owner may destroy its transport there): the buffer
 * is then freed when the receive returns, and nothing more is delivered. */
void trans_stream_buffer_destroy(stream_buffer_t *buffer);

/* Hands out the whole envelopes at the front of data: bytes consumed, or -1 on a
 * framing error. */
ssize_t trans_stream_buffer_slice_data(stream_buffer_t *buffer, uint8_t *data, size_t len);
/* Appends what fits under the cap; bytes taken. */
size_t trans_stream_buffer_cache_data(stream_buffer_t *buffer, const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_TRANS_STREAM_BUFFER_H */
