// Padding: the bytes the target rate allows since the last computation, less the stream bytes
// sent meanwhile, asked for in packets of at most the maximum size.
#include "bex_padding_generator.h"

#include <stdint.h>

#include "kosu_mm.h"
#include "rtc_log.h"

// Turns the gap between a target rate and the stream bytes reported as consumed into padding
// requests. Each generate call adds the budget earned since the last computation to
// left_padding_bytes_, then spends it through the delegate, which may refuse. Unspent bytes and
// debt both carry over to the next call.
typedef padding_generator_t pad_t;

pad_t *padding_generator_create(const padding_generator_config_t *cfg) {
  if (!cfg) return nullptr;
  pad_t *g = (pad_t *)kosu_calloc(1, sizeof(*g));
  g->context = cfg->context;
  g->delegate_ = cfg->delegate;
  g->max_padding_packet_size_ = cfg->max_padding_packet_size;
  g->target_bandwith_ = cfg->max_target_bandwidth;
  g->min_compute_interval_ = cfg->min_compute_interval;
  return g;
}

void padding_generator_destroy(pad_t *g) { kosu_free(g); }

void padding_generator_on_consumed_bytes(pad_t *g, uint32_t bytes) {
  // Saturates, since a wrapped counter would look like little traffic and ask for too much
  // padding.
  if (g) g->bytes_sent_ = bytes > UINT32_MAX - g->bytes_sent_ ? UINT32_MAX : g->bytes_sent_ + bytes;
}

static int32_t clamp32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : (int32_t)v);
}

// The result is negative when the streams sent more than the rate allows. At 800000 bits/s, 100 ms
// earn 10000 bytes; 4000 stream bytes sent meanwhile leave 6000.
static int32_t new_budget(pad_t *g, bex_time_t now, bandwidth_t bw) {
  if (bw <= 0) {
    RTC_LOGD(LM_BEX, "Target bandwidth is zero\n");
    return 0;
  }
  if (g->last_compute_time_ <= 0) {
    RTC_LOGD(LM_BEX, "Ignore first time padding\n");
    g->bytes_sent_ = 0;
    g->last_compute_time_ = now;
    return 0;
  }
  if (now <= g->last_compute_time_) return 0;
  // The clock and bytes_sent_ stay untouched, so the skipped time is counted at the next
  // computation.
  if (now - g->last_compute_time_ < g->min_compute_interval_) {
    RTC_LOGD(LM_BEX, "Generate padding bytes too offen\n");
    return 0;
  }
  // In double: a huge rate or gap must saturate, not wrap.
  double bytes =
      (double)(now - g->last_compute_time_) * ((double)bw / 8.0) / 1000.0 - (double)g->bytes_sent_;
  // Both restart together, or traffic would be set against the wrong interval.
  g->bytes_sent_ = 0;
  g->last_compute_time_ = now;
  return bytes >= (double)INT32_MAX ? INT32_MAX
                                    : (bytes <= (double)INT32_MIN ? INT32_MIN : (int32_t)bytes);
}

void padding_generator_maybe_generate_padding(pad_t *g, const bex_time_t *now, bandwidth_t bw) {
  if (!g || !now) return;
  if (!g->last_reset_buget_time_) g->last_reset_buget_time_ = *now;
  g->target_bandwith_ = bw;
  g->left_padding_bytes_ = clamp32((int64_t)g->left_padding_bytes_ + new_budget(g, *now, bw));
  if (g->left_padding_bytes_ <= 0) {
    RTC_LOGD(LM_BEX, "Left padding bytes[%d]\n", g->left_padding_bytes_);
  } else if (g->delegate_.time_to_send_padding) {
    uint32_t max = g->max_padding_packet_size_;
    // Without this check a maximum of 0 would loop without ever lowering the budget.
    bool go = max >= PADDING_MIN_PACKET;
    while (go && (uint32_t)g->left_padding_bytes_ > max) {
      if (!g->delegate_.time_to_send_padding(g->context, max))
        go = false;
      else
        g->left_padding_bytes_ -= (int32_t)max;
    }
    // The loop stops at exactly one full packet: 6000 bytes at a maximum of 1200 make four packets
    // there and the fifth here. A rest under 20 bytes waits for more budget.
    if (go && g->left_padding_bytes_ >= PADDING_MIN_PACKET &&
        g->delegate_.time_to_send_padding(g->context, (uint32_t)g->left_padding_bytes_))
      g->left_padding_bytes_ = 0;
  }
  if (*now - g->last_reset_buget_time_ > PADDING_BUDGET_RESET_MS) {
    g->last_reset_buget_time_ = *now;
    // The cap is three quarters of a second at the target rate: 800000 bits/s give 75000 bytes. A
    // larger backlog is dropped whole, so refused padding does not pile up; debt is kept.
    int64_t cap = (int64_t)(uint32_t)(g->target_bandwith_ / 8) * 3 / 4;
    if (g->left_padding_bytes_ > cap) g->left_padding_bytes_ = 0;
  }
}

void padding_generator_set_max_padding_packet_size(pad_t *g, uint32_t size) {
  if (g) g->max_padding_packet_size_ = size;
}

bandwidth_t padding_generator_padding_bandwidth(const pad_t *g) {
  return g ? g->target_bandwith_ : 0;
}
