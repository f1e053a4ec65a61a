/* bex_flow_controller.h: per-stream byte credit: a send window raised by the peer and a
 * receive window that announces itself and grows.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_FLOW_CONTROLLER_H
#define BEX_FLOW_CONTROLLER_H

#include "bex_stream_visitor.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct flow_controller {
  void *context; /* the stream */
  const stream_base_visitor_t *stream_delegate_;
  uint16_t id_;
  bool is_connection_flow_controller_;
  uint64_t bytes_sent_;
  uint64_t send_window_offset_;
  uint64_t bytes_consumed_;
  uint64_t highest_received_byte_offset_;
  uint64_t receive_window_offset_;
  uint32_t receive_window_size_;
  uint32_t receive_window_size_limit_;
  bool auto_tune_receive_window_;
  uint64_t last_blocked_send_window_offset_;
  kosu_ts_t prev_window_update_time_;
} flow_controller_t;

typedef struct flow_controller_config {
  void *context;
  const stream_base_visitor_t *delegate;
  uint16_t id;
  bool is_connection_flow_controller;
  uint64_t send_window_offset;
  uint64_t receive_window_offset;
  uint32_t receive_window_size_limit;
  bool should_auto_tune_receive_window;
} flow_controller_cfg_t;

flow_controller_t *flow_controller_create(const flow_controller_cfg_t *cfg);
void flow_controller_destroy(flow_controller_t *fc);
/* true when n more bytes do not fit the send window. */
bool flow_controller_is_blocked(const flow_controller_t *fc, uint64_t n);
uint64_t flow_controller_send_window_size(const flow_controller_t *fc);
void flow_controller_add_bytes_sent(flow_controller_t *fc, uint64_t n);
bool flow_controller_update_send_window_offset(flow_controller_t *fc, uint64_t offset);
bool flow_controller_update_highest_received_offset(flow_controller_t *fc, uint64_t offset);
void flow_controller_add_bytes_consumed(flow_controller_t *fc, uint64_t n);
void flow_controller_send_window_update(flow_controller_t *fc);

#ifdef __cplusplus
}
#endif

#endif /* BEX_FLOW_CONTROLLER_H */
