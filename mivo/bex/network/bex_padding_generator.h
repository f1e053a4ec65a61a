/* bex_padding_generator.h: a padding budget towards a target rate, spent in padding packets.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_PADDING_GENERATOR_H
#define BEX_PADDING_GENERATOR_H

#include <stdbool.h>
#include <stdint.h>

#include "bex_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PADDING_MIN_PACKET 20
#define PADDING_BUDGET_RESET_MS 3000

typedef struct padding_generator_delegate {
  /* true when a padding packet of that many bytes was sent */
  bool (*time_to_send_padding)(void *context, uint32_t bytes);
} padding_generator_delegate_t;

typedef struct padding_generator_config {
  void *context;
  padding_generator_delegate_t delegate;
  uint32_t max_padding_packet_size;
  bandwidth_t max_target_bandwidth;
  bex_time_delta_t min_compute_interval;
} padding_generator_config_t;

typedef struct padding_generator {
  void *context;
  padding_generator_delegate_t delegate_;
  uint32_t max_padding_packet_size_;
  bandwidth_t target_bandwith_;
  bex_time_delta_t min_compute_interval_;
  uint32_t bytes_sent_;
  int32_t left_padding_bytes_;
  bex_time_t last_compute_time_;
  bex_time_t last_reset_buget_time_;
} padding_generator_t;

padding_generator_t *padding_generator_create(const padding_generator_config_t *config);
void padding_generator_destroy(padding_generator_t *generator);
void padding_generator_on_consumed_bytes(padding_generator_t *generator, uint32_t bytes);
void padding_generator_maybe_generate_padding(padding_generator_t *generator, const bex_time_t *now,
                                              bandwidth_t padding_bandwidth);
void padding_generator_set_max_padding_packet_size(padding_generator_t *generator, uint32_t size);
bandwidth_t padding_generator_padding_bandwidth(const padding_generator_t *generator);

#ifdef __cplusplus
}
#endif

#endif /* BEX_PADDING_GENERATOR_H */
