// The per-stream option set.
#include "bex_stream_options.h"

#include "bex_data_reader.h"
#include "bex_options.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Holds numeric options by key in an array sized at creation, with one bit per key telling set
// from unset. The bitmap has eight bits, and counts of 8 or more are refused. Setting and writing
// hand this state to the shared bex_optblock functions, while reading decodes key and value pairs
// and passes them to the same setter.
stream_options_t *stream_opt_create(size_t count) {
  if (count >= BEX_STREAM_OPTION_MAX) {
    RTC_LOGE(LM_BEX, "Invalid option size[%zu], should between 0 and %u\n", count,
             (unsigned)BEX_STREAM_OPTION_MAX);
    return nullptr;
  }
  stream_options_t *s =
      (stream_options_t *)kosu_calloc(1, sizeof(stream_options_t) + count * sizeof(uint64_t));
  // The zeroed allocation already means that no key is set and the serialised size is 0.
  s->opt_cnt_ = count;
  return s;
}

void stream_opt_destroy(stream_options_t *set) { kosu_free(set); }

bool stream_opt_set_option(stream_options_t *set, uint64_t key, uint64_t value) {
  if (!set || !bex_optblock_set(&set->is_set_map, set->option, set->opt_cnt_,
                                &set->serialized_size_, key, value)) {
    RTC_LOGE(LM_BEX, "Invalid args, options[%p], key[%llu], value[%llu]\n", (void *)set,
             (unsigned long long)key, (unsigned long long)value);
    return false;
  }
  return true;
}

bool stream_opt_get_option(const stream_options_t *set, uint64_t key, uint64_t *value) {
  if (!set || !value || key >= set->opt_cnt_) {
    RTC_LOGE(LM_BEX, "Invalid args, options[%p], key[%llu], value[%p]\n", (const void *)set,
             (unsigned long long)key, (void *)value);
    return false;
  }
  // The key check above keeps this shift inside the map. An unset key returns false and leaves
  // *value untouched.
  if (!(set->is_set_map & (1u << key))) {
    RTC_LOGW(LM_BEX, "Option key[%llu] is not set yet\n", (unsigned long long)key);
    return false;
  }
  *value = set->option[key];
  return true;
}

bool stream_opt_serialize_to(const stream_options_t *set, wev_bytes_t *out) {
  if (!set || !out) return false;
  if (!bex_optblock_write(set->is_set_map, set->option, set->opt_cnt_, set->serialized_size_,
                          out)) {
    RTC_LOGE(LM_BEX, "Create data writer failed\n");
    return false;
  }
  return true;
}

bool stream_opt_serialize_from(stream_options_t *set, const uint8_t *data, size_t len) {
  // Null data is accepted when len is 0, which reads as no pairs.
  if (!set || (!data && len)) return false;
  data_reader_t r;
  data_reader_init(&r, data, len);
  while (!data_reader_is_done_reading(&r)) {
    uint64_t key, value;
    if (!data_reader_read_var_int62(&r, &key)) {
      RTC_LOGE(LM_BEX, "Data reader kind failed\n");
      // Pairs stored before the broken one stay in the set.
      return false;
    }
    if (!data_reader_read_var_int62(&r, &value)) {
      RTC_LOGE(LM_BEX, "Data reader value failed\n");
      return false;
    }
    RTC_LOGD(LM_BEX, "Set opt[%llu]=%llu\n", (unsigned long long)key, (unsigned long long)value);
    // The result is ignored on purpose of decoding: a key the set refuses is logged and skipped,
    // and the pairs after it are still read.
    stream_opt_set_option(set, key, value);
  }
  return true;
}
