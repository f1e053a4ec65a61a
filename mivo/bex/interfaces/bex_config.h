/* bex_config.h: the optional-settings record of a reliable UDP connection and its wire form
 * (the handshake option block).
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_CONFIG_H
#define BEX_CONFIG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_type.h"
#include "kosu_marshalling.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t bex_tag_t;
typedef int64_t bandwidth_t;
typedef kosu_dynamic_bytes_t wev_bytes_t;

/* Owned byte strings: free, and replace with a copy (0 or -1). */
void bex_bytes_free(wev_bytes_t *b);
int bex_bytes_assign(wev_bytes_t *b, const void *data, size_t len);

/* Each member: is_set false leaves the default in force; zero-filled configures nothing. */
typedef struct bex_opt_tag {
  bool is_set;
  bex_tag_t value;
} bex_opt_tag_t;
typedef struct bex_opt_u32 {
  bool is_set;
  uint32_t value;
} bex_opt_u32_t;
typedef struct bex_opt_i64 {
  bool is_set;
  int64_t value;
} bex_opt_i64_t;
typedef struct bex_opt_size {
  bool is_set;
  size_t value;
} bex_opt_size_t;
typedef struct bex_opt_bool {
  bool is_set;
  bool value;
} bex_opt_bool_t;
typedef struct bex_opt_float {
  bool is_set;
  float value;
} bex_opt_float_t;
/* Enumerated members hold plain integers: a peer may send any value, consumers range-check. */
typedef struct bex_opt_loss_detection {
  bool is_set;
  int32_t value; /* loss_detection_type_e */
} bex_opt_loss_detection_t;
typedef struct bex_opt_congestion_control {
  bool is_set;
  int32_t value; /* congestion_control_type_e */
} bex_opt_congestion_control_t;
typedef struct bex_opt_priority_type {
  bool is_set;
  int32_t value; /* priority_info_type_e */
} bex_opt_priority_type_t;

typedef struct crypto_config {
  bex_opt_tag_t authenticated_encryption_algorithm; /* AESG */
  bex_opt_tag_t key_exchange_algorithm;             /* P256 */
} crypto_config_t;

typedef struct bex_config {
  bex_opt_u32_t mtu_discover_target;
  /* Copies of each handshake packet sent. */
  bex_opt_u32_t handshake_protection_rate;
  /* Set: the handshake negotiates packet protection. */
  bool crypto_config_is_set;
  crypto_config_t crypto_config;
  bex_opt_u32_t max_packet_size;
  bex_opt_i64_t padding_bandwidth;
  bex_opt_i64_t ping_interval;
  bex_opt_i64_t congestion_feedback_interval;
  bex_opt_i64_t remote_timeout;
  bex_opt_i64_t debug_stats_interval;
  bex_opt_i64_t default_ack_delay; /* us; sent in whole ms */
  bex_opt_bool_t enable_dynamic_ack_delay;
  bex_opt_loss_detection_t loss_detection_type;
  bex_opt_size_t min_reordering_threshold;
  bex_opt_size_t max_reordering_threshold;
  bex_opt_congestion_control_t congestion_control_type;
  bex_opt_u32_t congestion_control_priv_flag;
  bex_opt_bool_t enable_congestion_control_limit;
  bex_opt_i64_t initial_bandwidth_estimation;
  bex_opt_bool_t enable_connection_migration;
  bex_opt_priority_type_t priority_type;
  bex_opt_float_t congestion_window_compensation_jitter_gain;
} bex_config;
typedef bex_config bex_config_t;

/* 0, or -1 for a missing argument; out is emptied first and stays empty when nothing is set. */
int bex_config_serialize_to(const bex_config_t *config, wev_bytes_t *out);
/* Sets the six wire members present in the block and clears the absent ones; false (record
 * untouched) when the block cannot be decoded. */
bool bex_config_serialize_from(bex_config_t *config, const uint8_t *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CONFIG_H */
