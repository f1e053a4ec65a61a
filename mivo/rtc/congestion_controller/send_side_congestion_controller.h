/*
 * send_side_congestion_controller.h: a channel's send-side bandwidth estimation, the only
 * entry point of the congestion-control stack.
 * Service thread only.
 */
#ifndef SEND_SIDE_CONGESTION_CONTROLLER_H
#define SEND_SIDE_CONGESTION_CONTROLLER_H

#include <stdbool.h>
#include <stdint.h>

#include "zeltu_bw_est.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SendSideCongestionController SendSideCongestionController;

typedef enum CongestionControlType {
  CONGESTION_CONTROLLER_TYPE_INVALID = -1,
  CONGESTION_CONTROLLER_TYPE_ZELTU_CC = 0,
  CONGESTION_CONTROLLER_TYPE_REMB = 1,
  CONGESTION_CONTROLLER_TYPE_TRANSPORT_CC = 2,
  CONGESTION_CONTROLLER_TYPE_BEX_CC = 3,
} CongestionControlType;

/* What the stack reads from and applies to its channel (the config's context); any slot may
 * be NULL: no name, no uplink estimator, version 1, no video stream, every user online, FEC
 * off, nothing applied, the tick clock. */
typedef struct cc_channel_ops {
  const char *(*name)(void *ch);
  bool (*uplink_enabled)(void *ch);
  int (*cc_version)(void *ch);
  int (*video_send_kbps)(void *ch); /* the first local video stream's rate, -1 none */
  bool (*user_online)(void *ch, uint32_t uid);
  void (*fec_config)(void *ch, bool *enable, int *ratio);
  /* channel_update_target_bw, the FEC target and the pacer's rate. */
  void (*apply_target)(void *ch, uint32_t bps, uint8_t fec_ratio);
  int64_t (*now_ms)(void *ch);
} cc_channel_ops_t;

typedef struct SendSideCongestionControllerConfig {
  int type;
  void *context;
  bool is_set;
  int start_bps;
  bool start_bps_is_set;
  int min_bps;
  bool min_bps_is_set;
  int max_bps;
  bool max_bps_is_set;
  const cc_channel_ops_t *ops;
} SendSideCongestionControllerConfig;

typedef struct SentFrame {
  int64_t send_time;
  int64_t sequence_number;
} SentFrame;

typedef struct SentPacket {
  int64_t send_time;
  int64_t sequence_number;
} SentPacket;

typedef struct RecvPacket {
  uint32_t cid;
  uint32_t uid;
  int64_t send_time;
  int64_t sequence_number;
} RecvPacket;

SendSideCongestionController *SendSideCongestionController_Create(
    SendSideCongestionControllerConfig *config);
void SendSideCongestionController_Destroy(SendSideCongestionController *cc);
void SendSideCongestionController_Reset(SendSideCongestionController *cc);
void SendSideCongestionController_SetBweBitrates(SendSideCongestionController *cc, int start_bps,
                                                 int min_bps, int max_bps);
void SendSideCongestionController_OnBexNetworkParametersReceived(SendSideCongestionController *cc,
                                                                 int64_t target_bps,
                                                                 uint32_t rtt_ms, float loss);
void SendSideCongestionController_RemoveUser(SendSideCongestionController *cc, uint32_t uid);
void SendSideCongestionController_OnSentFrame(SendSideCongestionController *cc, SentFrame frame);
void SendSideCongestionController_OnSentPacket(SendSideCongestionController *cc, SentPacket packet);
/* A received media packet; the only controller takes none (its slot is empty). */
void SendSideCongestionController_OnRecvPacket(SendSideCongestionController *cc, RecvPacket packet);
/* 0, or -1 when the controller is incomplete. */
int SendSideCongestionController_OnZeltuFeedback(SendSideCongestionController *cc,
                                                 ZeltuFeedback *msg);
/* The target-rate estimate the channel follows now and the controller's type (for the
 * reports); false for an incomplete controller. */
bool SendSideCongestionController_GetCurrentTarget(const SendSideCongestionController *cc,
                                                   struct TargetTransferRate *out, int *type);

#ifdef __cplusplus
}
#endif

#endif /* SEND_SIDE_CONGESTION_CONTROLLER_H */
