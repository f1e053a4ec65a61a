/*
 * control_handler.h: applies a changed network estimate to the channel (target bitrate,
 * FEC ratio, pacer).
 * Service thread only.
 */
#ifndef CONTROL_HANDLER_H
#define CONTROL_HANDLER_H

#include <stdbool.h>

#include "network_controller.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the handler's state and steps; PostUpdates is the way in for a new target and runs the
   other steps itself, in order. */
typedef struct ControlHandlerConfig {
  void *ch;
  const cc_channel_ops_t *ops;
} ControlHandlerConfig;

typedef struct ControlHandler {
  void *ch;
  const cc_channel_ops_t *ops;
  /* Zeroed at creation, so the first update with any bandwidth counts as a change. The send-side
     controller also reads it directly to report the current target. */
  TargetTransferRate current_target_rate_msg_;
  TargetTransferRate last_target_rate_msg_;
} ControlHandler;

ControlHandler *ControlHandler_Create(const ControlHandlerConfig *config);
void ControlHandler_Destroy(ControlHandler *self);
void ControlHandler_PostUpdates(ControlHandler *self, const NetworkControlUpdate *update);
void ControlHandler_OnNetworkInvalidation(ControlHandler *self);
bool ControlHandler_HasNetworkParametersChanged(const ControlHandler *self);
void ControlHandler_OnNetworkChanged(ControlHandler *self);

#ifdef __cplusplus
}
#endif

#endif /* CONTROL_HANDLER_H */
