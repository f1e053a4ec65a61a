/*
 * send_side_congestion_controller.h: a channel's send-side bandwidth estimation. Built by
 * the media pipeline; until then nothing can be created (media_pending.cc).
 */
#ifndef SEND_SIDE_CONGESTION_CONTROLLER_H
#define SEND_SIDE_CONGESTION_CONTROLLER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SendSideCongestionController SendSideCongestionController;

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
} SendSideCongestionControllerConfig;

typedef struct SentFrame {
  int64_t send_time;
  int64_t sequence_number;
} SentFrame;

typedef struct SentPacket {
  int64_t send_time;
  int64_t sequence_number;
} SentPacket;

SendSideCongestionController *SendSideCongestionController_Create(
    SendSideCongestionControllerConfig *config);
void SendSideCongestionController_Destroy(SendSideCongestionController *cc);
void SendSideCongestionController_Reset(SendSideCongestionController *cc);
void SendSideCongestionController_SetBweBitrates(SendSideCongestionController *cc, int start_bps,
                                                 int min_bps, int max_bps);
void SendSideCongestionController_OnBexNetworkParametersReceived(
    SendSideCongestionController *cc, int64_t target_bps, uint32_t rtt_ms, float loss);
void SendSideCongestionController_RemoveUser(SendSideCongestionController *cc, uint32_t uid);
void SendSideCongestionController_OnSentFrame(SendSideCongestionController *cc, SentFrame frame);
void SendSideCongestionController_OnSentPacket(SendSideCongestionController *cc,
                                               SentPacket packet);

#ifdef __cplusplus
}
#endif

#endif /* SEND_SIDE_CONGESTION_CONTROLLER_H */
