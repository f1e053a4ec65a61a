// The flow controller: send credit from the peer's window updates, and a receive window that
// is announced when half of it is used and doubles when updates come close together.
#include "bex_flow_controller.h"

#include <stdlib.h>

#include "rtc_log.h"

// Keeps byte credit for both directions as absolute stream positions rather than increments.
// Sending adds to bytes_sent_ and is measured against the highest offset the peer has granted.
// Receiving adds to bytes_consumed_, and once less than half the window is left, a new limit is
// computed and passed to the delegate. The controller keeps the delegate and context pointers it
// is given, so both must outlive it.
flow_controller_t *flow_controller_create(const flow_controller_cfg_t *cfg) {
  if (!cfg) {
    RTC_LOGE(LM_BEX, "Flow controller config is NULL\n");
    return nullptr;
  }
  // Zeroed memory starts the sent, consumed and highest-received totals at 0 and marks the update
  // time as not yet set.
  flow_controller_t *fc = static_cast<flow_controller_t *>(calloc(1, sizeof(flow_controller_t)));
  if (!fc) {
    RTC_LOGE(LM_BEX, "Malloc flow controller failed\n");
    return nullptr;
  }
  fc->context = cfg->context;
  fc->stream_delegate_ = cfg->delegate;
  fc->id_ = cfg->id;
  fc->is_connection_flow_controller_ = cfg->is_connection_flow_controller;
  fc->send_window_offset_ = cfg->send_window_offset;
  fc->receive_window_offset_ = cfg->receive_window_offset;
  // Nothing has been consumed yet, so the first offset is also the window's size.
  fc->receive_window_size_ = (uint32_t)cfg->receive_window_offset;
  fc->receive_window_size_limit_ = cfg->receive_window_size_limit;
  fc->auto_tune_receive_window_ = cfg->should_auto_tune_receive_window;
  RTC_LOGD(LM_BEX,
           "Create flow controller stream id[%u], initial RWND offset[%llu], max RWND[%llu], max "
           "RWND[%llu], "
           "SWND offset[%llu]\n",
           fc->id_, (unsigned long long)fc->receive_window_offset_,
           (unsigned long long)fc->receive_window_size_,
           (unsigned long long)fc->receive_window_size_limit_,
           (unsigned long long)fc->send_window_offset_);
  return fc;
}

void flow_controller_destroy(flow_controller_t *fc) { free(fc); }

// The subtraction is unsigned, so the case of bytes sent reaching or passing the limit is answered
// with 0 first; otherwise it would wrap to a huge credit.
uint64_t flow_controller_send_window_size(const flow_controller_t *fc) {
  if (!fc || fc->send_window_offset_ <= fc->bytes_sent_) return 0;
  return fc->send_window_offset_ - fc->bytes_sent_;
}

// An exact fit is not blocked: with 100 bytes of credit, 100 pass and 101 do not. A null
// controller blocks nothing, although its window size reads as 0.
bool flow_controller_is_blocked(const flow_controller_t *fc, uint64_t n) {
  return fc && flow_controller_send_window_size(fc) < n;
}

void flow_controller_add_bytes_sent(flow_controller_t *fc, uint64_t n) {
  if (fc) fc->bytes_sent_ += n;
}

// The limit only rises. A repeated or late update with an equal or smaller offset is ignored and
// returns false, so credit already granted is not taken back.
bool flow_controller_update_send_window_offset(flow_controller_t *fc, uint64_t offset) {
  if (!fc || offset <= fc->send_window_offset_) return false;
  RTC_LOGD(
      LM_BEX,
      "UpdateSendWindowOffset, with new offset[%llu], current offset[%llu], bytes_sent[%llu]\n",
      (unsigned long long)offset, (unsigned long long)fc->send_window_offset_,
      (unsigned long long)fc->bytes_sent_);
  fc->send_window_offset_ = offset;
  return true;
}

// Keeps the maximum position seen. Duplicates and data arriving out of order return false and
// change nothing.
bool flow_controller_update_highest_received_offset(flow_controller_t *fc, uint64_t offset) {
  if (!fc) return false;
  if (offset <= fc->highest_received_byte_offset_) {
    RTC_LOGD(LM_BEX, "No need to update, new offset[%llu], old offset[%llu]\n",
             (unsigned long long)offset, (unsigned long long)fc->highest_received_byte_offset_);
    return false;
  }
  RTC_LOGD(LM_BEX, "Highest byte offset increased from %llu to %llu\n",
           (unsigned long long)fc->highest_received_byte_offset_, (unsigned long long)offset);
  fc->highest_received_byte_offset_ = offset;
  return true;
}

// Announces the receive offset as it stands without moving it, so calling it again repeats the
// same limit.
void flow_controller_send_window_update(flow_controller_t *fc) {
  if (!fc) return;
  if (!fc->context || !fc->stream_delegate_) {
    RTC_LOGE(LM_BEX, "Flow controller context, stream is NULL\n");
    return;
  }
  if (fc->stream_delegate_->send_window_update)
    fc->stream_delegate_->send_window_update(fc->stream_delegate_->session, fc->id_,
                                             fc->receive_window_offset_);
}

// Call this as the application takes data, not as it arrives. With a window and offset of 1000,
// consuming 500 leaves 500 and sends nothing; consuming 600 leaves 400, below the threshold of
// 500, and moves the offset to 1600.
void flow_controller_add_bytes_consumed(flow_controller_t *fc, uint64_t n) {
  if (!fc) return;
  fc->bytes_consumed_ += n;
  RTC_LOGD(LM_BEX, "Flow controller consumed %llu bytes\n",
           (unsigned long long)fc->bytes_consumed_);
  uint32_t available = fc->receive_window_offset_ > fc->bytes_consumed_
                           ? (uint32_t)(fc->receive_window_offset_ - fc->bytes_consumed_)
                           : 0;
  uint32_t threshold = fc->receive_window_size_ / 2;
  kosu_ts_t now = stream_delegate_now(fc->stream_delegate_);
  // The first consumption starts the clock. If that same call already crosses the threshold, the
  // interval counts as 0 and the window may grow at once.
  if (fc->prev_window_update_time_ == 0) fc->prev_window_update_time_ = now;
  if (available >= threshold) {
    RTC_LOGD(LM_BEX, "Not sending window update, available window[%u] >= threshold[%u]\n",
             available, threshold);
    return;
  }
  kosu_ts_t prev = fc->prev_window_update_time_;
  fc->prev_window_update_time_ = now;
  // Checked before the window is changed, so without a delegate the offset stays as it was and is
  // not raised unannounced.
  if (!fc->context || !fc->stream_delegate_) {
    RTC_LOGE(LM_BEX, "Flow controller context, stream is NULL\n");
    return;
  }
  if (fc->auto_tune_receive_window_ && fc->stream_delegate_->link_rtt) {
    int64_t rtt = fc->stream_delegate_->link_rtt(fc->stream_delegate_->session);
    // An update within two round trips of the previous one means the window is being used up
    // quickly. With a round trip of 50, updates 80 apart double it (80 < 100), and updates 120
    // apart do not. An rtt of 0 or less gives no growth.
    if (rtt > 0 && (int64_t)(now - prev) < 2 * rtt) {
      // Doubled in 64 bits so that the comparison with the limit happens before any 32-bit
      // overflow.
      uint64_t grown = 2ull * fc->receive_window_size_;
      fc->receive_window_size_ =
          (uint32_t)(grown < fc->receive_window_size_limit_ ? grown
                                                            : fc->receive_window_size_limit_);
    }
  }
  // Counted from what has been consumed, not from the old offset. After 600 bytes, a window grown
  // from 1000 to 2000 gives an offset of 2600.
  fc->receive_window_offset_ = fc->bytes_consumed_ + fc->receive_window_size_;
  RTC_LOGD(LM_BEX,
           "Sending WindowUpdate frame, consumed bytes[%llu], available window[%llu], "
           "threshold[%u], receive window "
           "size[%llu], new receive window offset[%llu]\n",
           (unsigned long long)fc->bytes_consumed_, (unsigned long long)available,
           fc->receive_window_size_ / 2, (unsigned long long)fc->receive_window_size_,
           (unsigned long long)fc->receive_window_offset_);
  flow_controller_send_window_update(fc);
}
