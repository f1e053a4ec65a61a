// The no-op send algorithm: it never holds back a packet and asks for no padding.
#include "bex_send_algorithm_interface.h"

#include <algorithm>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Frees self as the whole allocation. This works because base is the first member of
// send_algorithm_interface_t, so the pointer passed in is the one kosu_calloc returned.
void d_destroy(sab_t *self) { kosu_free(self); }
bool d_false(sab_t *) { return false; }
void d_u32(sab_t *, uint32_t) {}
void d_bw(sab_t *, bandwidth_t) {}
void d_event(sab_t *, bool, uint32_t, bex_time_t, const send_algorithm_congestion_packet_t *,
             size_t, const send_algorithm_congestion_packet_t *, size_t) {}
void d_sent(sab_t *, bex_time_t, uint32_t, pkt_num_t, uint32_t, bool) {}
void d_rto(sab_t *, bool) {}
void d_feedback(sab_t *, bandwidth_t, bandwidth_t, float, uint32_t) {}
void d_queue(sab_t *, bex_time_t, uint32_t) {}
bex_time_delta_t d_until(sab_t *, bex_time_t, uint32_t, bool) { return 0; }
bandwidth_t d_zero_bw(sab_t *) { return 0; }
uint32_t d_zero_u32(sab_t *) { return 0; }
void d_void(sab_t *) {}
// Reports kCongestionContorlInvalid whatever type was asked for, so the same-type check in
// connection_set_congestion_control_type does not match a request for a different value.
congestion_control_type_e d_type(sab_t *) { return kCongestionContorlInvalid; }
void d_adjust(sab_t *, bandwidth_t, bex_time_delta_t) {}
void d_app(sab_t *, bandwidth_t, bandwidth_t) {}
void d_private(sab_t *, const send_algorithm_private_config_t *) {}

// Reads both rates through the table, so an algorithm that replaces padding_rate or
// bandwidth_estimate can keep this slot. A source above the maximum is cut to it; a lower one is
// raised to the minimum, but not beyond the estimate. With source 100, minimum 300, maximum 500
// and estimate 200 the result is max(100, min(300, 200)) = 200. With the default zero rates it is
// 0 for any limits.
bandwidth_t d_limited_padding(sab_t *self) {
  bandwidth_t source = self->padding_rate(self);
  if (source > self->max_padding_bitrate_) return self->max_padding_bitrate_;
  return std::max(source, std::min(self->min_padding_bitrate_, self->bandwidth_estimate(self)));
}

// Stores both limits or neither, which keeps minimum <= maximum for d_limited_padding. Equal
// limits are accepted.
void d_padding_limits(sab_t *self, bandwidth_t min_padding, bandwidth_t max_padding) {
  if (max_padding < min_padding) {
    RTC_LOGW(LM_BEX, "Insane params in SetPaddingLimits, min: %u, max: %u\n", (unsigned)min_padding,
             (unsigned)max_padding);
    return;
  }
  self->min_padding_bitrate_ = min_padding;
  self->max_padding_bitrate_ = max_padding;
}

}  // namespace

// The initializers are positional and must follow the member order of send_algorithm_base. Several
// slots share a signature, so two swapped entries would still compile.
const send_algorithm_base_t g_send_algorithm_basa_default = {
    d_destroy,
    d_false,
    d_u32,
    d_bw,
    d_event,
    d_sent,
    d_rto,
    d_feedback,
    d_queue,
    d_u32,
    d_false,
    d_until,
    d_zero_bw,
    d_zero_bw,
    d_limited_padding,
    d_zero_bw,
    d_zero_u32,
    d_false,
    d_false,
    d_false,
    d_void,
    d_zero_u32,
    d_type,
    d_adjust,
    d_app,
    d_padding_limits,
    d_bw,
    d_private,
    0,
    0,
    kCongestionContorlInvalid,
};

static const char *const kTypeNames[] = {"CubicBytes", "RenoBytes",    "BBRv1",
                                         "BBRv2",      "WebRTCGoogCC", "WebRTCBBR",
                                         "WebRTCPCC",  "PCC",          "ZeltuCC"};

const char *congestion_control_type_name(int type) {
  return type >= 0 && type < (int)(sizeof(kTypeNames) / sizeof(kTypeNames[0])) ? kTypeNames[type]
                                                                               : "unknown type";
}

send_algorithm_interface_t *send_algorithm_interface_create(
    const send_algorithm_interface_config_t *cfg) {
  if (!cfg || !cfg->is_fake) return nullptr;
  send_algorithm_interface_t *a = (send_algorithm_interface_t *)kosu_calloc(1, sizeof(*a));
  // The table is copied by value, so each object has its own padding limits and leaves the shared
  // constant alone.
  a->base = g_send_algorithm_basa_default;
  a->is_fake = true;
  return a;
}

void send_algorithm_interface_destroy(send_algorithm_interface_t *algorithm) {
  if (algorithm && algorithm->base.destroy) algorithm->base.destroy(&algorithm->base);
}
