/* bex_stream_options.h: the per-stream option set, a var-int key/value block on the wire.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_STREAM_OPTIONS_H
#define BEX_STREAM_OPTIONS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BEX_STREAM_OPTION_MAX 8

typedef struct stream_options {
  uint8_t is_set_map;
  size_t opt_cnt_; /* key slots, below 8 */
  size_t serialized_size_;
  uint64_t option[]; /* opt_cnt_ values */
} stream_options_t;

stream_options_t *stream_opt_create(size_t count);
void stream_opt_destroy(stream_options_t *set);
bool stream_opt_set_option(stream_options_t *set, uint64_t key, uint64_t value);
bool stream_opt_get_option(const stream_options_t *set, uint64_t key, uint64_t *value);
bool stream_opt_serialize_to(const stream_options_t *set, wev_bytes_t *out);
bool stream_opt_serialize_from(stream_options_t *set, const uint8_t *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* BEX_STREAM_OPTIONS_H */
