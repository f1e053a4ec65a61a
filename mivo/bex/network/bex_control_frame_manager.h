/* bex_control_frame_manager.h: holds control frames (window update, blocked, finish, option)
 * until acknowledged and offers lost ones again.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_CONTROL_FRAME_MANAGER_H
#define BEX_CONTROL_FRAME_MANAGER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_connection_stats.h"
#include "bex_control_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONTROL_FRAME_MANAGER_MAX_HELD 1000
#define CONTROL_FRAME_MAX_PREDICTED_SIZE 16

typedef struct control_frame_manager_delegate {
  /* true when the frame went into a packet */
  bool (*on_need_to_send_control_frame)(void *context, control_frame_t *frame);
} control_frame_manager_delegate_t;

typedef struct control_frame_manager_config {
  void *context;
  control_frame_manager_delegate_t delegate;
  connection_stats_t *stats; /* control-frame bytes sent; may be none */
} control_frame_manager_config_t;

typedef struct control_frame_manager {
  void *context;
  rtc_list_t control_frames_; /* owned, creation order, through manager_node */
  uint16_t next_control_frame_id_;
  control_frame_manager_delegate_t delegate_;
  connection_stats_t *stats_;
} control_frame_manager_t;

control_frame_manager_t *control_frame_manager_create(const control_frame_manager_config_t *config);
void control_frame_manager_destroy(control_frame_manager_t *manager);
/* Takes the frame. */
void control_frame_manager_write_or_buffer_control_frame(control_frame_manager_t *manager,
                                                         control_frame_t *frame);
bool control_frame_manager_on_control_frame_acked(control_frame_manager_t *manager,
                                                  control_frame_t *frame);
void control_frame_manager_on_control_frame_lost(control_frame_manager_t *manager,
                                                 control_frame_t *frame);
void control_frame_manager_on_can_write(control_frame_manager_t *manager);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CONTROL_FRAME_MANAGER_H */
