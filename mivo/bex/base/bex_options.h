/* bex_options.h: the handshake option set, a var-int key/value block on the wire.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_OPTIONS_H
#define BEX_OPTIONS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum serializable_config_type {
  kConfigestionControlType = 0,
  kConfigestionControlPrivFlag = 1,
  kHandshakeProtectionRate = 2,
  kDefaultAckDelay = 3,
  kLossDetectionType = 4,
  kCongestionWindowCompensationJitterGain = 5,
  kSerializableConfigTypeCount = 6,
} serializable_config_type;

/* Zero-filled: an empty set. */
typedef struct options {
  uint8_t is_set_map;
  uint64_t option[kSerializableConfigTypeCount];
  size_t serialized_size_; /* exact bytes of the serialised block */
} options_t;

bool opt_set_option(options_t *options, uint64_t key, uint64_t value);
bool opt_get_option(const options_t *options, uint64_t key, uint64_t *value);
/* Empty set: out untouched, true. Otherwise out's old bytes are replaced by the block. */
bool opt_serialize_to(const options_t *options, wev_bytes_t *out);
/* Adds the pairs read; false when a key or value cannot be decoded (earlier pairs stay). */
bool opt_serialize_from(options_t *options, const uint8_t *data, size_t len);

/* Shared by both option sets: keys below count, ascending on the wire. */
bool bex_optblock_set(uint8_t *is_set_map, uint64_t *values, size_t count, size_t *size,
                      uint64_t key, uint64_t value);
bool bex_optblock_write(uint8_t is_set_map, const uint64_t *values, size_t count, size_t size,
                        wev_bytes_t *out);

#ifdef __cplusplus
}
#endif

#endif /* BEX_OPTIONS_H */
