// The optional-settings record's wire form: six members as a handshake option block.
#include "bex_config.h"

#include "bex_base.h"
#include "bex_options.h"
#include "rtc_log.h"

// Converts the optional settings to and from an option block. Writing adds just the members marked
// as set; reading marks each of the six as set or not by its presence in the block. Units differ
// between record and wire: the ack delay travels in whole milliseconds and the jitter gain in
// hundredths, so a round trip can lose the remainder. Numbers that do not fit are refused or held
// at a limit in several places, so that they do not turn into another valid setting.
int bex_config_serialize_to(const bex_config_t *config, wev_bytes_t *out) {
  if (!config || !out) {
    RTC_LOGE(LM_BEX, "Invalid args\n");
    return -1;
  }
  // Earlier contents of out are dropped before anything is built, so a later failure does not
  // leave an old block behind.
  bex_bytes_free(out);
  options_t opts = {};
  if (config->congestion_control_type.is_set) {
    // Sign-extended, so the invalid type is refused by the set and not sent.
    opt_set_option(&opts, kConfigestionControlType,
                   (uint64_t)(int64_t)config->congestion_control_type.value);
    RTC_LOGD(LM_BEX, "Set bex config kConfigestionControlType[%u]\n",
             (unsigned)config->congestion_control_type.value);
  }
  if (config->congestion_control_priv_flag.is_set) {
    opt_set_option(&opts, kConfigestionControlPrivFlag, config->congestion_control_priv_flag.value);
    RTC_LOGD(LM_BEX, "Set bex config kConfigestionControlPrivFlag[%u]\n",
             config->congestion_control_priv_flag.value);
  }
  if (config->handshake_protection_rate.is_set) {
    opt_set_option(&opts, kHandshakeProtectionRate, config->handshake_protection_rate.value);
    RTC_LOGD(LM_BEX, "Set bex config kHandshakeProtectionRate %zu\n",
             (size_t)config->handshake_protection_rate.value);
  }
  if (config->default_ack_delay.is_set) {
    // The division drops the part below a millisecond: 25400 us is sent as 25 and read back as
    // 25000, and 999 us is sent as 0.
    int64_t ms = config->default_ack_delay.value / 1000;
    opt_set_option(&opts, kDefaultAckDelay, (uint64_t)ms);
    RTC_LOGD(LM_BEX, "Set bex config kDefaultAckDelay[%llu]ms\n", (unsigned long long)ms);
  }
  if (config->loss_detection_type.is_set) {
    // Sign-extended like the congestion control type: -1 becomes 2^64 - 1, not a plausible 32-bit
    // number.
    opt_set_option(&opts, kLossDetectionType, (uint64_t)(int64_t)config->loss_detection_type.value);
    RTC_LOGD(LM_BEX, "Set bex config kLossDetectionType[%u]\n",
             (unsigned)config->loss_detection_type.value);
  }
  if (config->congestion_window_compensation_jitter_gain.is_set) {
    float g = config->congestion_window_compensation_jitter_gain.value * 100.0f;
    // Negative, NaN or huge gains cannot be sent as an unsigned integer.
    uint64_t v = (g >= 0.0f && g < 4.0e18f) ? (uint64_t)g : (1ULL << 62);
    opt_set_option(&opts, kCongestionWindowCompensationJitterGain, v);
    RTC_LOGD(LM_BEX, "Set bex config kCongestionWindowCompensationJitterGain[%llu]\n",
             (unsigned long long)v);
  }
  if (!opt_serialize_to(&opts, out)) return -1;
  RTC_LOGD(LM_BEX, "Bex config serialized size[%zu]\n", (size_t)out->count);
  return 0;
}

// A number too large for any enumerator is held as INT32_MAX, which every consumer's range
// refuses, rather than cut to its low bits, which could name a valid one.
static int32_t enum_value_of(uint64_t v) {
  // For example, 4294967297 would be cut to 1; here it becomes INT32_MAX.
  return v > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)v;
}

bool bex_config_serialize_from(bex_config_t *config, const uint8_t *data, size_t len) {
  if (!config || !data) return false;
  // Parsing goes into a local set first, so a malformed block returns false with config unchanged.
  options_t opts = {};
  if (!opt_serialize_from(&opts, data, len)) {
    RTC_LOGE(LM_BEX, "Opt serialize from data failed\n");
    return false;
  }
  uint64_t v = 0;
  // v is shared by all the reads below and is used only when the option was found. An absent
  // option clears is_set but leaves the old value in place, so readers must check is_set first.
  config->congestion_control_type.is_set = opt_get_option(&opts, kConfigestionControlType, &v);
  if (config->congestion_control_type.is_set) {
    config->congestion_control_type.value = enum_value_of(v);
    RTC_LOGD(LM_BEX, "Serialize from data, congestion control type[%u] set\n", (uint32_t)v);
  } else {
    RTC_LOGD(LM_BEX, "Serialize from data, congestion control type not set\n");
  }
  config->congestion_control_priv_flag.is_set =
      opt_get_option(&opts, kConfigestionControlPrivFlag, &v);
  if (config->congestion_control_priv_flag.is_set)
    config->congestion_control_priv_flag.value = (uint32_t)v;
  RTC_LOGD(LM_BEX, "kConfigestionControlPrivFlag %s\n",
           config->congestion_control_priv_flag.is_set ? "set" : "not set");
  config->handshake_protection_rate.is_set = opt_get_option(&opts, kHandshakeProtectionRate, &v);
  if (config->handshake_protection_rate.is_set) {
    // Held at the maximum instead of cut: 2^32 + 5 becomes UINT32_MAX, not 5.
    config->handshake_protection_rate.value = v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
    RTC_LOGD(LM_BEX, "kHandshakeProtectionRate set %u\n", config->handshake_protection_rate.value);
  } else {
    RTC_LOGD(LM_BEX, "kHandshakeProtectionRate not set\n");
  }
  // The ack delay arrives in ms; the record holds us.
  config->default_ack_delay.is_set = opt_get_option(&opts, kDefaultAckDelay, &v);
  if (config->default_ack_delay.is_set) {
    // The limit is tested before multiplying, since the product could overflow int64_t. 25 ms
    // becomes 25000 us, and anything above INT64_MAX / 1000 becomes INT64_MAX.
    config->default_ack_delay.value =
        v > (uint64_t)(INT64_MAX / 1000) ? INT64_MAX : (int64_t)v * 1000;
    RTC_LOGD(LM_BEX, "kDefaultAckDelay[%u] set\n", (uint32_t)v);
  } else {
    RTC_LOGD(LM_BEX, "kDefaultAckDelay not set\n");
  }
  config->loss_detection_type.is_set = opt_get_option(&opts, kLossDetectionType, &v);
  if (config->loss_detection_type.is_set) {
    config->loss_detection_type.value = enum_value_of(v);
    RTC_LOGD(LM_BEX, "kLossDetectionType[%u] set\n", (uint32_t)v);
  } else {
    RTC_LOGD(LM_BEX, "kLossDetectionType not set\n");
  }
  config->congestion_window_compensation_jitter_gain.is_set =
      opt_get_option(&opts, kCongestionWindowCompensationJitterGain, &v);
  if (config->congestion_window_compensation_jitter_gain.is_set) {
    // Undoes the scaling by 100 on the sending side: 125 becomes 1.25.
    config->congestion_window_compensation_jitter_gain.value = (float)(uint32_t)v / 100.0f;
    RTC_LOGD(LM_BEX, "kCongestionWindowCompensationJitterGain[%u] set\n", (uint32_t)v);
  } else {
    RTC_LOGD(LM_BEX, "kCongestionWindowCompensationJitterGain not set\n");
  }
  // A block that parses but holds none of the six options also succeeds, with every member marked
  // as not set.
  return true;
}
