/*
 * network_controller.h: the network controller behind the send-side controller: one
 * bandwidth estimator per remote user (and one for the uplink), their estimates combined.
 * Service thread only.
 */
#ifndef NETWORK_CONTROLLER_H
#define NETWORK_CONTROLLER_H

#include <stdbool.h>
#include <stdint.h>

#include "send_side_congestion_controller.h"
#include "zeltu_bw_est.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Remote estimators one controller keeps at most; feedback of further users is ignored. */
#define ZELTU_CC_MAX_REMOTE_ESTIMATORS 32

/* Lays out the data that passes through a network controller and the table of functions it is
   driven by. A caller creates one from a config, calls the slots in its base and gets estimates
   back as NetworkControlUpdate values. The concrete controller starts with that same base, which
   lets one pointer serve as either type. */
typedef struct NetworkParameters {
  int64_t receive_time;
  int64_t target_bitrate;
  float loss;
  uint32_t rtt;
} NetworkParameters;

typedef struct NetworkEstimate {
  int64_t at_time;
  int64_t bandwidth; /* bit/s */
  int64_t round_trip_time;
  /* Loss on a 0 to 255 scale; loss_ratio is this value over 255, so 51 becomes 0.2. */
  uint8_t fraction_loss;
  float loss_ratio;
  float smooth_loss_ratio;
  int64_t jitter;
  uint8_t fec_level;
  uint8_t cc_version;
  int64_t bwe_period;
} NetworkEstimate;

typedef struct TargetTransferRate {
  int64_t at_time;
  NetworkEstimate network_estimate;
  int64_t target_rate;
} TargetTransferRate;

typedef struct NetworkControlUpdate {
  /* When false, the rest of the update carries no estimate and the rate in force stays. */
  bool is_set;
  TargetTransferRate target_rate;
} NetworkControlUpdate;

typedef struct NetworkControllerConfig {
  CongestionControlType type;
  /* Must not be null, or creation aborts. It is handed back as ch to every ops callback. */
  void *context;
  const cc_channel_ops_t *ops;
  TargetRateConstraints constraints;
} NetworkControllerConfig;

struct NetworkControllerInterface;
/* A slot may be null when a controller has no use for the event; the send-side controller tests
   each one before calling it. */
typedef struct NetworkControllerBase {
  void (*OnSentPacket)(struct NetworkControllerInterface *self, const SentPacket *p);
  void (*OnRecvPacket)(struct NetworkControllerInterface *self, const RecvPacket *p);
  NetworkControlUpdate (*OnSentFrame)(struct NetworkControllerInterface *self, const SentFrame *f);
  NetworkControlUpdate (*OnTargetRateConstraints)(struct NetworkControllerInterface *self,
                                                  const TargetRateConstraints *c);
  NetworkControlUpdate (*OnZeltuFeedback)(struct NetworkControllerInterface *self,
                                          ZeltuFeedback *msg);
  NetworkControlUpdate (*OnNetworkParametersReceived)(struct NetworkControllerInterface *self,
                                                      const NetworkParameters *p);
  /* Returns no update, so a user's leaving does not by itself post a new rate. */
  void (*OnUserLeft)(struct NetworkControllerInterface *self, uint32_t uid);
  CongestionControlType type;
  /* Given to each new estimator; the maximum also caps the combined estimate. */
  TargetRateConstraints constraints;
} NetworkControllerBase;

typedef struct NetworkControllerInterface {
  NetworkControllerBase interface;
} NetworkControllerInterface;

typedef struct ZeltuCcNetworkController {
  /* Has to stay the first member, because pointers are cast between this struct and
     NetworkControllerInterface. */
  NetworkControllerBase interface;
  /* Owns its estimators, linked through their node member; each is unlinked before it is
     destroyed. */
  rtc_list_t zeltu_bwe_list_;
  void *ch;
  const cc_channel_ops_t *ops;
} ZeltuCcNetworkController;

NetworkControllerInterface *NetworkControllerInterface_Create(
    const NetworkControllerConfig *config);
void NetworkControllerInterface_Destroy(NetworkControllerInterface *self);
void NetworkControllerInterface_Reset(NetworkControllerInterface *self);

ZeltuCcNetworkController *ZeltuCcNetworkController_Create(const NetworkControllerConfig *config);
void ZeltuCcNetworkController_Destroy(ZeltuCcNetworkController *self);
void ZeltuCcNetworkController_Reset(ZeltuCcNetworkController *self);
/* More than a lookup: a remote found under a different cid is moved to the new one and reset. */
ZeltuBwEst *ZeltuCcNetworkController__FindZeltuBwEst(ZeltuCcNetworkController *self, uint32_t cid,
                                                     uint32_t uid);
ZeltuBwEst *ZeltuCcNetworkController__AddZeltuBwEst(ZeltuCcNetworkController *self, uint32_t cid,
                                                    uint32_t uid);
/* Leaves update untouched unless at least one estimator reports a change, so pass it in zeroed. */
void ZeltuCcNetworkController__MaybeTriggerOnNetworkChanged(ZeltuCcNetworkController *self,
                                                            NetworkControlUpdate *update,
                                                            int64_t at_time);

#ifdef __cplusplus
}
#endif

#endif /* NETWORK_CONTROLLER_H */
