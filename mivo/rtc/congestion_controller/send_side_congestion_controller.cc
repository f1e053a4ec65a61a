// Send-side congestion controller: the channel's entry point into the congestion-control
// stack (network controller and control handler).
#include "send_side_congestion_controller.h"

#include <limits.h>
#include <stdlib.h>

#include "control_handler.h"
#include "network_controller.h"
#include "kosu_time.h"
#include "rtc_log.h"

// Binds one network controller and one control handler to a channel and carries results from the
// first to the second. An event entry point checks that both parts exist, packs its arguments, and
// calls the controller's slot if that is filled. Where the slot returns an update, it is posted to
// the handler, which applies a changed rate to the channel before the entry point returns. The
// object owns both parts, while the context and ops stay the caller's and must outlive it.
struct SendSideCongestionController {
  CongestionControlType type;
  void *context_;
  const cc_channel_ops_t *ops;
  ControlHandler *control_handler_;
  NetworkControllerInterface *controller_;
  bool initial_config_is_set;
  NetworkControllerConfig initial_config_;
};

namespace {

bool complete(const SendSideCongestionController *self) {
  if (!self) {
    RTC_CHECK_LOG("self");
    return false;
  }
  if (!self->controller_ || !self->control_handler_) {
    RTC_CHECK_LOG("self->controller_ && self->control_handler_");
    return false;
  }
  return true;
}

// This time reaches the combining step, which subtracts the estimators' last message times from
// it, so the channel's clock and the feedback times need the same base.
int64_t now_ms(const SendSideCongestionController *self) {
  if (self->ops && self->ops->now_ms) return self->ops->now_ms(self->context_);
  return (int64_t)kosu_tick_now();
}

// Most events bring no new estimate; such updates stop here and leave the handler's stored target
// as it was.
void post(SendSideCongestionController *self, const NetworkControlUpdate &u) {
  if (u.is_set) ControlHandler_PostUpdates(self->control_handler_, &u);
}

OptionalRate rate(bool is_set, int bps) { return OptionalRate{is_set, (int64_t)bps}; }

}  // namespace

extern "C" {

// Reports a missing config or context by returning null. The checks matter because the two parts
// created below abort the process on the same condition.
SendSideCongestionController *SendSideCongestionController_Create(
    SendSideCongestionControllerConfig *config) {
  if (!config) {
    RTC_CHECK_LOG("config");
    return nullptr;
  }
  if (!config->context) {
    RTC_CHECK_LOG("config && config->context");
    return nullptr;
  }
  auto *self = (SendSideCongestionController *)calloc(1, sizeof(SendSideCongestionController));
  if (!self) return nullptr;
  self->type = (CongestionControlType)config->type;
  self->context_ = config->context;
  self->ops = config->ops;
  NetworkControllerConfig nc{};
  nc.type = self->type;
  nc.context = config->context;
  nc.ops = config->ops;
  // Without is_set all three constraints stay unset, and the controller starts with no bounds from
  // the application.
  if (config->is_set) {
    nc.constraints.min_data_rate = rate(config->min_bps_is_set, config->min_bps);
    nc.constraints.max_data_rate = rate(config->max_bps_is_set, config->max_bps);
    nc.constraints.starting_rate = rate(config->start_bps_is_set, config->start_bps);
    self->initial_config_is_set = true;
    self->initial_config_ = nc;
  }
  self->controller_ = NetworkControllerInterface_Create(&nc);
  if (!self->controller_) {
    RTC_LOGE(LM_BWE, "network_control_interface_create failed\n");
  } else {
    ControlHandlerConfig hc{config->context, config->ops};
    self->control_handler_ = ControlHandler_Create(&hc);
    if (!self->control_handler_) RTC_LOGE(LM_BWE, "ControlHandler_Create failed\n");
  }
  // One exit for a failure of either part; the handler is not even tried when the controller is
  // missing.
  if (!self->controller_ || !self->control_handler_) {
    RTC_LOGE(LM_BWE, "Create SendSideCongestionController %p failed!\n", (void *)self);
    SendSideCongestionController_Destroy(self);
    return nullptr;
  }
  RTC_LOGI(LM_BWE, "Create SendSideCongestionController %p success.\n", (void *)self);
  return self;
}

void SendSideCongestionController_Destroy(SendSideCongestionController *self) {
  if (!self) return;  // a channel destroys its controller before it has made one
  RTC_LOGI(LM_BWE, "Destroy SendSideCongestionController %p\n", (void *)self);
  // Create also comes here with a half-built object, so either part may be null; the handler's
  // destroy is a plain free, which accepts null.
  if (self->controller_) NetworkControllerInterface_Destroy(self->controller_);
  ControlHandler_Destroy(self->control_handler_);
  free(self);
}

// Only the estimators are reset. The handler keeps its targets, so GetCurrentTarget goes on
// returning the last estimate.
void SendSideCongestionController_Reset(SendSideCongestionController *self) {
  if (!complete(self)) return;
  NetworkControllerInterface_Reset(self->controller_);
}

void SendSideCongestionController_SetBweBitrates(SendSideCongestionController *self, int start_bps,
                                                 int min_bps, int max_bps) {
  if (!complete(self)) return;
  TargetRateConstraints c{};
  c.at_time = now_ms(self);
  // Zero or less means "no bound" for each argument, but is expressed differently. A minimum
  // becomes a set 0, which the controller raises to its floor; a maximum becomes INT64_MAX, which
  // replaces an earlier limit; a start is left unset, so the stored one remains. With start 0, min
  // 0 and max 2000000, only the maximum limits anything beyond the floor.
  c.min_data_rate = OptionalRate{true, min_bps > 0 ? (int64_t)min_bps : 0};
  c.max_data_rate = OptionalRate{true, max_bps > 0 ? (int64_t)max_bps : INT64_MAX};
  c.starting_rate = OptionalRate{start_bps > 0, start_bps > 0 ? (int64_t)start_bps : 0};
  NetworkControllerBase &b = self->controller_->interface;
  if (b.OnTargetRateConstraints) post(self, b.OnTargetRateConstraints(self->controller_, &c));
}

void SendSideCongestionController_OnBexNetworkParametersReceived(SendSideCongestionController *self,
                                                                 int64_t target_bps,
                                                                 uint32_t rtt_ms, float loss) {
  if (!complete(self)) return;
  NetworkControllerBase &b = self->controller_->interface;
  // Checked before the clock is read, so a controller without this slot makes the whole call a
  // no-op.
  if (!b.OnNetworkParametersReceived) return;
  NetworkParameters p{now_ms(self), target_bps, loss, rtt_ms};
  post(self, b.OnNetworkParametersReceived(self->controller_, &p));
}

void SendSideCongestionController_RemoveUser(SendSideCongestionController *self, uint32_t uid) {
  if (!complete(self)) return;
  NetworkControllerBase &b = self->controller_->interface;
  // No update comes back, so nothing is posted and the rate in force stays until a later event
  // changes it.
  if (b.OnUserLeft) b.OnUserLeft(self->controller_, uid);
}

void SendSideCongestionController_OnSentFrame(SendSideCongestionController *self, SentFrame frame) {
  if (!complete(self)) return;
  NetworkControllerBase &b = self->controller_->interface;
  // The frame is this call's own copy, so the slot may use the pointer only until it returns.
  if (b.OnSentFrame) post(self, b.OnSentFrame(self->controller_, &frame));
}

void SendSideCongestionController_OnSentPacket(SendSideCongestionController *self,
                                               SentPacket packet) {
  if (!complete(self)) return;
  NetworkControllerBase &b = self->controller_->interface;
  if (b.OnSentPacket) b.OnSentPacket(self->controller_, &packet);
}

void SendSideCongestionController_OnRecvPacket(SendSideCongestionController *self,
                                               RecvPacket packet) {
  if (!complete(self)) return;
  NetworkControllerBase &b = self->controller_->interface;
  if (b.OnRecvPacket) b.OnRecvPacket(self->controller_, &packet);
}

// Returns 0 once the message has been handed over, even if the controller ignored it, as for an
// offline user. The message is not const because the controller sets a flag in it.
int SendSideCongestionController_OnZeltuFeedback(SendSideCongestionController *self,
                                                 ZeltuFeedback *msg) {
  if (!complete(self)) return -1;
  if (!msg) {
    RTC_CHECK_LOG("msg");
    return -1;
  }
  NetworkControllerBase &b = self->controller_->interface;
  if (b.OnZeltuFeedback) post(self, b.OnZeltuFeedback(self->controller_, msg));
  return 0;
}

bool SendSideCongestionController_GetCurrentTarget(const SendSideCongestionController *self,
                                                   TargetTransferRate *out, int *type) {
  // Unlike the other entry points this stays quiet on an incomplete controller. Before the first
  // estimate it still returns true, with a target of all zeros, so a bandwidth of 0 means none has
  // arrived yet.
  if (!self || !self->control_handler_ || !out) return false;
  *out = self->control_handler_->current_target_rate_msg_;
  // The type is optional; pass null if only the target is wanted.
  if (type) *type = self->type;
  return true;
}

}  // extern "C"
