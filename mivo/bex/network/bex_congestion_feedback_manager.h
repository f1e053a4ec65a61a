/* bex_congestion_feedback_manager.h: composes the periodic congestion feedback frame and
 * takes in the peer's.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_CONGESTION_FEEDBACK_MANAGER_H
#define BEX_CONGESTION_FEEDBACK_MANAGER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_connection_stats.h"
#include "bex_congestion_feedback_frame.h"
#include "bex_data_packet.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CFM_DEFAULT_INTERVAL_MS 200
#define CFM_COMPOSE_SLACK_MS 100
#define CFM_PEER_SILENCE_MAX_MS 10000
#define CFM_RESEND_WINDOW_MS 500

typedef struct congestion_feedback_manager_delegate {
  /* true when the frame was taken (into a packet) */
  bool (*on_composed_congestion_feedback)(void *context, congestion_feedback_frame_t *frame);
} congestion_feedback_manager_delegate_t;

typedef struct congestion_feedback_manager_config {
  void *context;
  congestion_feedback_manager_delegate_t delegate;
  connection_stats_t *stats;
  uint8_t feedback_with_ts;
  kosu_ts_t now; /* the connection's start */
} congestion_feedback_manager_config_t;

typedef struct congestion_feedback_manager {
  congestion_feedback_manager_delegate_t delegate_;
  connection_stats_t *connection_stats_;
  kosu_ts_t connection_begin_time_;
  kosu_ts_t last_generate_congestion_feedback_time_;
  kosu_ts_t last_received_congestion_feedback_time_;
  uint32_t last_received_delta_from_begin_ms_;
  uint32_t last_delta_from_begin_ms_;
  rtc_list_t received_packet_times_;
  uint8_t feedback_with_ts_;
  uint8_t enable_;
  int64_t feedback_interval_;
  void *context;
} congestion_feedback_manager_t;

congestion_feedback_manager_t *congestion_feedback_manager_create(
    const congestion_feedback_manager_config_t *config);
void congestion_feedback_manager_destroy(congestion_feedback_manager_t *manager);
void cfm_maybe_generate_congestion_feedback(congestion_feedback_manager_t *manager,
                                            const kosu_ts_t *now);
/* true when the frame is newer than the last one and was taken in. */
bool cfm_on_congestion_feedback_received(congestion_feedback_manager_t *manager,
                                         const congestion_feedback_frame_t *frame,
                                         const kosu_ts_t *now);
/* true when the frame was offered again and taken; otherwise the caller destroys it. */
bool cfm_on_congestion_feedback_lost(congestion_feedback_manager_t *manager, const kosu_ts_t *now,
                                     congestion_feedback_frame_t *frame);
void cfm_on_data_packet_received(congestion_feedback_manager_t *manager, const data_pkt_t *packet,
                                 const kosu_ts_t *now);
size_t cfm_predict_serialized_size_at_most(const congestion_feedback_manager_t *manager);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CONGESTION_FEEDBACK_MANAGER_H */
