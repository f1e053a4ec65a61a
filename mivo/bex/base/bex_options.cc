// The handshake option set and the key/value block code both option sets share.
#include "bex_options.h"

#include "bex_data_reader.h"
#include "bex_data_writer.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Stores numbered options in an array with a bit map of those set, and converts them to and from a
// block of key and value var-ints. Setting an option also keeps the serialized size up to date, so
// writing can allocate the exact buffer beforehand. Parsing goes through the same setter. The
// names are indexed by key and serve only the log.
static const char *const kConfigNames[kSerializableConfigTypeCount] = {
    "kConfigestionControlType", "kConfigestionControlPrivFlag",
    "kHandshakeProtectionRate", "kDefaultAckDelay",
    "kLossDetectionType",       "kCongestionWindowCompensationJitterGain",
};

// Keeps size equal to the encoded length of the set options. Key 3 with value 25 adds 1 + 1 = 2
// bytes; changing the value to 300 takes off 1 and adds 2, giving 3. The key's own length is
// counted only the first time.
bool bex_optblock_set(uint8_t *is_set_map, uint64_t *values, size_t count, size_t *size,
                      uint64_t key, uint64_t value) {
  if (key >= count || value >= BEX_VAR_INT62_LIMIT) return false;
  // The map has eight bits, so count must not exceed 8.
  uint8_t bit = (uint8_t)(1u << key);
  if (*is_set_map & bit) {
    *size -= data_writer_get_var_int62_len(values[key]);
  } else {
    *size += data_writer_get_var_int62_len(key);
    *is_set_map |= bit;
  }
  *size += data_writer_get_var_int62_len(value);
  values[key] = value;
  return true;
}

// With no option set this succeeds and leaves out as it was. Otherwise options are written in
// ascending key order, whatever order they were set in.
bool bex_optblock_write(uint8_t is_set_map, const uint64_t *values, size_t count, size_t size,
                        wev_bytes_t *out) {
  if (!is_set_map) {
    RTC_LOGD(LM_BEX, "No option is set\n");
    return true;
  }
  // The byte string's length is passed as 16 bits, so a larger block would be cut.
  if (size > 0xFFFF) return false;
  uint8_t *buf = (uint8_t *)kosu_malloc(size);
  data_writer_t w;
  data_writer_init_with(&w, buf, size);
  for (size_t k = 0; k < count; k++) {
    if (!(is_set_map & (1u << k))) continue;
    if (!data_writer_write_var_int62(&w, k) || !data_writer_write_var_int62(&w, values[k])) {
      kosu_free(buf);
      return false;
    }
    // The count tells which option set is being written; the names fit only this one.
    if (count == kSerializableConfigTypeCount)
      RTC_LOGD(LM_BEX, "key[%s] = value[%llu]\n", kConfigNames[k], (unsigned long long)values[k]);
    else
      RTC_LOGD(LM_BEX, "key[%u] = value[%llu]\n", (unsigned)k, (unsigned long long)values[k]);
  }
  // The old bytes are released only after every option was written, so a failure leaves out
  // untouched. buf then passes to out and is not freed here.
  bex_bytes_free(out);
  kosu_dynamic_array_init_with(out, buf, (uint16_t)w.length_);
  return true;
}

bool opt_set_option(options_t *options, uint64_t key, uint64_t value) {
  if (!options ||
      !bex_optblock_set(&options->is_set_map, options->option, kSerializableConfigTypeCount,
                        &options->serialized_size_, key, value)) {
    RTC_LOGE(LM_BEX, "Invalid args, options[%p], key[%llu], value[%llu]\n", (void *)options,
             (unsigned long long)key, (unsigned long long)value);
    return false;
  }
  return true;
}

bool opt_get_option(const options_t *options, uint64_t key, uint64_t *value) {
  if (!options || !value || key >= kSerializableConfigTypeCount) {
    RTC_LOGE(LM_BEX, "Invalid args, options[%p], key[%llu], value[%p]\n", (const void *)options,
             (unsigned long long)key, (void *)value);
    return false;
  }
  // An unset option is reported as a failure and value is not written, so the caller can keep its
  // default.
  if (!(options->is_set_map & (1u << key))) {
    RTC_LOGW(LM_BEX, "Option key[%llu] is not set yet\n", (unsigned long long)key);
    return false;
  }
  *value = options->option[key];
  return true;
}

bool opt_serialize_to(const options_t *options, wev_bytes_t *out) {
  if (!options || !out) return false;
  if (!bex_optblock_write(options->is_set_map, options->option, kSerializableConfigTypeCount,
                          options->serialized_size_, out)) {
    RTC_LOGE(LM_BEX, "Create data writer failed\n");
    return false;
  }
  return true;
}

// Adds to the options already set. If the data ends inside a pair it returns false, but the pairs
// read before stay applied. A repeated key takes its last value.
bool opt_serialize_from(options_t *options, const uint8_t *data, size_t len) {
  if (!options || (!data && len)) return false;
  data_reader_t r;
  data_reader_init(&r, data, len);
  while (!data_reader_is_done_reading(&r)) {
    uint64_t key, value;
    if (!data_reader_read_var_int62(&r, &key)) {
      RTC_LOGE(LM_BEX, "Data reader kind failed\n");
      return false;
    }
    if (!data_reader_read_var_int62(&r, &value)) {
      RTC_LOGE(LM_BEX, "Data reader value failed\n");
      return false;
    }
    RTC_LOGD(LM_BEX, "Set opt[%llu]=%llu\n", (unsigned long long)key, (unsigned long long)value);
    // The result is ignored on purpose of continuing: an unknown key is logged and skipped, and
    // the pairs after it are still read.
    opt_set_option(options, key, value);
  }
  return true;
}
