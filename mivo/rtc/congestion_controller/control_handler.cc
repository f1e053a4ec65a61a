// Control handler: applies a changed estimate (target bitrate and FEC ratio) to the channel.
#include "control_handler.h"

#include <stdlib.h>

#include "rtc_log.h"

extern "C" {

// Keeps the current and the previously handled target for one channel and passes a target on only
// when it differs. Posting an update stores it, compares it with the last one, copies it over that
// one and, on a difference, calls the channel's apply_target in the same call. Create aborts
// without a config or channel but returns null when allocation fails.
ControlHandler *ControlHandler_Create(const ControlHandlerConfig *config) {
  if (!config || !config->ch) {
    RTC_CHECK_LOG("config && config->ch");
    abort();
  }
  ControlHandler *self = (ControlHandler *)calloc(1, sizeof(ControlHandler));
  if (!self) return nullptr;
  self->ch = config->ch;
  self->ops = config->ops;
  return self;
}

void ControlHandler_Destroy(ControlHandler *self) { free(self); }

bool ControlHandler_HasNetworkParametersChanged(const ControlHandler *self) {
  const NetworkEstimate &a = self->current_target_rate_msg_.network_estimate;
  const NetworkEstimate &b = self->last_target_rate_msg_.network_estimate;
  if (a.bandwidth != b.bandwidth) return true;
  // A new FEC level counts only while there is bandwidth: with 0 bit/s on both sides, a step from
  // 10 to 20 is no change.
  return a.bandwidth != 0 && a.fec_level != b.fec_level;
}

void ControlHandler_OnNetworkInvalidation(ControlHandler *self) {
  if (!self) {
    RTC_CHECK_LOG("self");
    return;
  }
  bool changed = ControlHandler_HasNetworkParametersChanged(self);
  // Must follow the comparison, since after this copy the two messages are equal.
  self->last_target_rate_msg_ = self->current_target_rate_msg_;
  if (changed) ControlHandler_OnNetworkChanged(self);
}

void ControlHandler_PostUpdates(ControlHandler *self, const NetworkControlUpdate *update) {
  if (!self || !update) {
    RTC_CHECK_LOG("self && update");
    return;
  }
  if (!update->is_set) return;
  self->current_target_rate_msg_ = update->target_rate;
  ControlHandler_OnNetworkInvalidation(self);
}

void ControlHandler_OnNetworkChanged(ControlHandler *self) {
  const NetworkEstimate &e = self->current_target_rate_msg_.network_estimate;
  bool enable = false;
  int ratio = 0;
  if (self->ops && self->ops->fec_config) self->ops->fec_config(self->ch, &enable, &ratio);
  // A ratio of -1 takes the estimate's own level; otherwise the channel's ratio wins, so a
  // configured 30 stays 30 whatever the estimate says.
  uint8_t fec_ratio = !enable ? 0 : ratio == -1 ? e.fec_level : (uint8_t)ratio;
  uint32_t bps = (uint32_t)e.bandwidth;
  if (self->ops && self->ops->apply_target) self->ops->apply_target(self->ch, bps, fec_ratio);
  RTC_LOGI(LM_BWE, "bwe-changed: bwe_kbps=%u fec_ratio=%u\n", bps / 1000, fec_ratio);
}

}  // extern "C"
