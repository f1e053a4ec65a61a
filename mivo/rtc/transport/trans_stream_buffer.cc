// Cutting a byte stream into envelopes. Whole envelopes are handed out in place from
// the bytes just read; only a partial envelope at the end of a read is copied, and it
// is completed from the next read before slicing goes back to the input.
//
// A length below the envelope header or above the cap can never be a real envelope:
// the stream has lost its framing and nothing later in it can be trusted, so it is
// reported as a framing error for the caller to drop the connection.
#include "trans_stream_buffer.h"

#include <string.h>

#include <algorithm>

#include "kosu_mm.h"
#include "netc.h"
#include "rtc_log.h"

namespace {

constexpr size_t kInitialCache = 2048;

inline uint16_t get_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline bool bad_length(const stream_buffer_t *b, size_t l) {
  return l < WEV_HEADER_SIZE || l > b->max_size_;
}

void framing_error(stream_buffer_t *b, size_t l) {
  RTC_LOGC(LM_TRANS, "slice data failed\n");
  RTC_LOGE(LM_TRANS, "[%s] bad envelope length %zu (cap %zu), cache dropped\n",
           b->trans_ && b->trans_->m_name ? b->trans_->m_name : "", l, b->max_size_);
  trans_stream_buffer_reset(b);
}

}  // namespace

extern "C" {

stream_buffer_t *trans_stream_buffer_create(rtc_transport_t *transport, size_t max_size,
                                            stream_buffer_cb_t cb) {
  stream_buffer_t *b = static_cast<stream_buffer_t *>(kosu_calloc(1, sizeof(stream_buffer_t)));
  if (!b) {
    RTC_LOGE(LM_TRANS, "Create tsb failed\n");
    return nullptr;
  }
  b->max_size_ = max_size ? max_size : TRANS_STREAM_BUFFER_DEFAULT_MAX;
  if (cvector_init(&b->buffer_, std::min(kInitialCache, b->max_size_), 1) != 0) {
    RTC_LOGE(LM_TRANS, "Create tsb failed\n");
    kosu_free(b);
    return nullptr;
  }
  b->trans_ = transport;
  b->cb_ = cb;
  return b;
}

void trans_stream_buffer_reset(stream_buffer_t *buffer) {
  if (!buffer) return;
  buffer->pos_ = 0;
  buffer->buffer_.size = 0;
  buffer->reset_gen_++;
}

void trans_stream_buffer_destroy(stream_buffer_t *buffer) {
  if (!buffer) return;
  if (buffer->delivering_) {
    // The transport is gone: stop the slice loop, free on the way out.
    buffer->destroy_pending_ = true;
    buffer->trans_ = nullptr;
    buffer->reset_gen_++;
    return;
  }
  cvector_fini(&buffer->buffer_);
  kosu_free(buffer);
}

size_t trans_stream_buffer_cache_data(stream_buffer_t *buffer, const void *data, size_t len) {
  if (!buffer || !data) return 0;
  if (buffer->pos_ >= buffer->max_size_) {
    RTC_LOGN(LM_TRANS, "full......\n");
    return 0;
  }
  size_t take = std::min(len, buffer->max_size_ - buffer->pos_);
  size_t need = buffer->pos_ + take;
  if (need > buffer->buffer_.capacity) {
    size_t want = std::min(std::max(need, buffer->buffer_.capacity * 2), buffer->max_size_);
    if (cvector_reserve(&buffer->buffer_, want) != 0) return 0;
  }
  memcpy(static_cast<uint8_t *>(buffer->buffer_.data) + buffer->pos_, data, take);
  buffer->pos_ = need;
  buffer->buffer_.size = need;
  return take;
}

ssize_t trans_stream_buffer_slice_data(stream_buffer_t *buffer, uint8_t *data, size_t len) {
  if (!buffer || !data) return -1;
  const uint32_t gen = buffer->reset_gen_;
  size_t off = 0;
  while (len - off >= WEV_LEN_SIZE) {
    size_t l = get_le16(data + off);
    if (bad_length(buffer, l)) {
      framing_error(buffer, l);
      return -1;
    }
    if (l > len - off) break;
    if (buffer->cb_.on_packet)
      buffer->cb_.on_packet(buffer->trans_, data + off, l, &buffer->trans_->m_dstaddr);
    off += l;
    if (buffer->reset_gen_ != gen) break;  // the owner reset the link from its callback
  }
  return static_cast<ssize_t>(off);
}

static int receive(stream_buffer_t *buffer, void *data, size_t len) {
  uint8_t *in = static_cast<uint8_t *>(data);
  const uint32_t gen = buffer->reset_gen_;
  while (len > 0) {
    if (buffer->pos_ == 0) {
      ssize_t used = trans_stream_buffer_slice_data(buffer, in, len);
      if (used < 0) return TSB_FRAMING_ERROR;
      if (buffer->reset_gen_ != gen) return TSB_OK;
      size_t rest = len - static_cast<size_t>(used);
      // What is left is shorter than its envelope, which the cap admits.
      if (rest && trans_stream_buffer_cache_data(buffer, in + used, rest) != rest) {
        RTC_LOGE(LM_TRANS, "cache data failed\n");
        trans_stream_buffer_reset(buffer);
        return TSB_FAILED;
      }
      return TSB_OK;
    }

    // Complete the cached envelope: its length first, then its remaining bytes.
    uint8_t *cache = static_cast<uint8_t *>(buffer->buffer_.data);
    size_t want = WEV_LEN_SIZE;
    if (buffer->pos_ >= WEV_LEN_SIZE) {
      want = get_le16(cache);
      if (bad_length(buffer, want)) {
        framing_error(buffer, want);
        return TSB_FRAMING_ERROR;
      }
    }
    size_t take = std::min(want - buffer->pos_, len);
    if (trans_stream_buffer_cache_data(buffer, in, take) != take) {
      RTC_LOGE(LM_TRANS, "cache data failed\n");
      trans_stream_buffer_reset(buffer);
      return TSB_FAILED;
    }
    in += take;
    len -= take;
    if (buffer->pos_ < want || want == WEV_LEN_SIZE) continue;  // need more, or now the length

    cache = static_cast<uint8_t *>(buffer->buffer_.data);
    // Emptied before the hand-out, so an owner that resets from its callback is obeyed.
    buffer->pos_ = 0;
    buffer->buffer_.size = 0;
    if (buffer->cb_.on_packet)
      buffer->cb_.on_packet(buffer->trans_, cache, want, &buffer->trans_->m_dstaddr);
    if (buffer->reset_gen_ != gen) return TSB_OK;
  }
  return TSB_OK;
}

int trans_stream_buffer_receive(stream_buffer_t *buffer, void *data, size_t len) {
  if (!buffer || !data) return TSB_FAILED;
  buffer->delivering_++;
  int r = receive(buffer, data, len);
  if (--buffer->delivering_ == 0 && buffer->destroy_pending_) {
    trans_stream_buffer_destroy(buffer);
    return TSB_OK;
  }
  return r;
}

}  // extern "C"
