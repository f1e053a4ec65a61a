// The "rtc." JSON parameters: registry, parsing, checking and the per-key checkers/handlers.
#include "rtc_params.h"

#include <cjson/cJSON.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "kosu_mm.h"
#include "kosu_socket.h"
#include "rtc_log.h"
#include "rtc_priv_cfg.h"

// Turns a JSON text of "rtc." settings into changes to the process-wide or per-channel records.
// param_helper_parse looks up each key in a static table and copies the matching row beside its
// JSON value, param_helper_parsed_check runs the row's checker, and the row's handler stores the
// result. Checkers leave a prepared value in priv_data for their handler; rows without a checker
// have the handler read the JSON value itself. The table must be set up by
// param_helper_set_default_if_needed and param_helper_mod_init before service keys can be found.
// One parsed object owns the document, the row copies and the prepared values until
// param_helper_parsed_free.
static_assert(sizeof(kosu_sk_addr_t) == 128, "edge-server list elements are 128 bytes");
// param_helper_parse tests an item's type code against the row's mask with a bitwise AND, so the
// masks must have the same bits. The boolean mask joins two codes because the JSON library gives
// true and false a type each.
static_assert(PARAM_VAL_NUMBER == cJSON_Number && PARAM_VAL_ARRAY == cJSON_Array &&
                  PARAM_VAL_OBJECT == cJSON_Object && PARAM_VAL_STRING == cJSON_String &&
                  PARAM_VAL_BOOL == (cJSON_False | cJSON_True),
              "type masks are the JSON library's codes");

namespace {

// The service keys are shorter than this, so strncmp reaches their terminator and a mere prefix of
// a key does not match.
constexpr int kKeyCmpMax = 100;
constexpr int kDekAddrMax = 100;       // address text before the colon, exclusive
constexpr int kLocalApTextMax = 255;   // longer host texts are not names
constexpr int kExtPktHdrLenMax = 256;  // leaves payload room even at the smallest MTU
constexpr int kAudioQueueSizeMax = 65536;

// Truncated toward zero; values beyond int saturate instead of overflowing.
int json_int(const cJSON *item) {
  // 3.9 gives 3, -3.9 gives -3 and 1e12 gives INT_MAX. The limits are tested before the cast
  // because converting an out-of-range double to int is undefined, and NaN is handled first
  // because it fails both comparisons.
  double d = item->valuedouble;
  if (isnan(d)) return 0;
  if (d >= (double)INT_MAX) return INT_MAX;
  if (d <= (double)INT_MIN) return INT_MIN;
  return (int)d;
}

bool json_bool(const cJSON *item) { return cJSON_IsTrue(item); }

// Set by the host's thread, read by whichever thread applies a text.
std::atomic<const rtc_param_host_ops_t *> s_host_ops{nullptr};
std::atomic<void *> s_host{nullptr};

// The row's own context wins. The built-in row has none, so it falls back to the host given to
// param_helper_set_host, and the result is null when neither exists.
void *param_host(const rtc_param_helper_t *helper) {
  if (helper && helper->context) return helper->context;
  return s_host.load(std::memory_order_acquire);
}

const rtc_param_host_ops_t *host_ops() { return s_host_ops.load(std::memory_order_acquire); }

// Null when there is no host, no callback table or no channel_cfg callback, as well as when the
// callback itself returns null. PARAM_CHANNEL_CFG turns each of these into -8.
rtc_channel_priv_cfg_t *param_channel_cfg(const rtc_param_helper_t *helper,
                                          connection_id_t conn_id) {
  void *host = param_host(helper);
  const rtc_param_host_ops_t *ops = host_ops();
  return host && ops && ops->channel_cfg ? ops->channel_cfg(host, conn_id) : nullptr;
}

// Hands an int from a checker to its handler through priv_data, which the row copy then owns.
int set_priv_int(rtc_param_helper_t *helper, int value) {
  int *p = static_cast<int *>(kosu_malloc(sizeof(int)));
  if (!p) {
    RTC_LOGE(LM_PARAM, "Malloc failed\n");
    return -1;
  }
  *p = value;
  // The old value is freed only after the new allocation succeeded, so a failed malloc keeps it,
  // and checking the same row twice does not leak.
  kosu_free(helper->priv_data);
  helper->priv_data = p;
  return 0;
}

// A number within [lo, hi] prepared for the handler; "invalid val=%d" otherwise.
int check_int_range(rtc_param_helper_t *helper, int lo, int hi) {
  if (!cJSON_IsNumber(helper->cfg_val)) {
    RTC_LOGE(LM_PARAM, "field type is not int type\n");
    return -1;
  }
  // The range applies to the truncated number: with lo = 0, -0.5 becomes 0 and passes, while -1 is
  // refused.
  int v = json_int(helper->cfg_val);
  if (v < lo || v > hi) {
    RTC_LOGE(LM_PARAM, "invalid val=%d\n", v);
    return -1;
  }
  return set_priv_int(helper, v);
}

/* ---- rtc.network_ip_type ---- */

int check_network_ip_type(connection_id_t, rtc_param_helper_t *helper) {
  // The mask in the table already filters types during parsing; the test here keeps the checker
  // correct when it is called on its own.
  if (!cJSON_IsNumber(helper->cfg_val)) {
    RTC_LOGE(LM_PARAM, "field type is not int type\n");
    return -1;
  }
  int v = json_int(helper->cfg_val);
  // IP_TYPE_NONE, the default in the global record, is refused, so a text can choose a family but
  // not return to the unset state.
  if (v != IP_TYPE_IPV4 && v != IP_TYPE_IPV6) {
    RTC_LOGE(LM_PARAM, "invalid\n");
    return -2;
  }
  // The different negative codes only matter to a direct caller, as param_helper_parsed_check
  // treats each negative result as a failure.
  return set_priv_int(helper, v) == 0 ? 0 : -11;
}

// Works with or without a host: the record is always updated, and a later service start picks the
// value up from there.
int handle_network_ip_type(connection_id_t, rtc_param_helper_t *helper) {
  RTC_CHECK(helper && helper->priv_data, -1);
  const network_ip_type_e type = (network_ip_type_e) * static_cast<int *>(helper->priv_data);
  rtc_global_priv_cfg_get()->network_ip_type = type;
  void *host = param_host(helper);
  const rtc_param_host_ops_t *ops = host_ops();
  // The host is told only when its current type differs, so applying the same value again causes
  // no network change. The record is written first, so code run by the callback already sees the
  // new type.
  if (host && ops && ops->ip_type(host) != type) ops->network_changed(host, ops->def_rt(host));
  return 0;
}

/* ---- rtc.dek_list ---- */

struct dek_list_priv {
  int count;
  kosu_sk_addr_t addrs[DEK_LIST_MAX];
};

int parse_dek_item(const cJSON *item, kosu_sk_addr_t *addr) {
  if (!cJSON_IsString(item)) {
    RTC_LOGE(LM_PARAM, "Check obj type not string\n");
    return -1;
  }
  const char *s = item->valuestring;
  if (!s) {
    RTC_LOGE(LM_PARAM, "Check str_item null\n");
    return -1;
  }
  // Exactly one colon is accepted. A second one means IPv6 text or a malformed entry, and the
  // whole item is refused.
  const char *colon = strchr(s, ':');
  if (s[0] == '\0' || !colon || strchr(colon + 1, ':')) {
    RTC_LOGE(LM_PARAM, "Invalid ip:port format. ps:we support config ipv4 only!\n");
    return -1;
  }
  const size_t ip_len = (size_t)(colon - s);
  const char *port_text = colon + 1;
  const size_t port_len = strlen(port_text);
  // At most ten digits are accepted, which always fit in 64 bits, so strtoull cannot overflow. The
  // digit loop also keeps out the signs and leading spaces that strtoull would take.
  bool port_ok = port_len > 0 && port_len <= 10;
  for (size_t i = 0; port_ok && i < port_len; i++)
    port_ok = port_text[i] >= '0' && port_text[i] <= '9';
  // The address may have at most 99 characters, which leaves one byte of the 100-byte buffer for
  // the terminator.
  if (ip_len == 0 || ip_len >= (size_t)kDekAddrMax || !port_ok) {
    RTC_LOGE(LM_PARAM, "Invalid ip:port format.\n");
    return -1;
  }
  char ip[kDekAddrMax];
  memcpy(ip, s, ip_len);
  ip[ip_len] = '\0';
  // The port is reduced to 16 bits: 8080 stays 8080, and 65537 becomes 1.
  const uint16_t port = (uint16_t)(strtoull(port_text, nullptr, 10) % 65536);
  // The return value is compared with the IPv4 structure size, so a conversion that yields another
  // address length counts as a failure.
  if (kosu_ip_sk_addr_from_string(addr, ip, port) != (int)sizeof(struct sockaddr_in)) {
    RTC_LOGE(LM_PARAM, "Convert strip to sk_addr failed\n");
    return -1;
  }
  return 0;
}

// All or nothing: one bad element refuses the list. An empty array passes with count 0, and
// applying it clears the configured servers.
int check_dek_list(connection_id_t, rtc_param_helper_t *helper) {
  const cJSON *arr = helper->cfg_val;
  if (!cJSON_IsArray(arr)) {
    RTC_LOGE(LM_PARAM, "Invalid type, should be array\n");
    return -1;
  }
  const int n = cJSON_GetArraySize(arr);
  // This must come before the loop, which writes addrs[count] without a bound of its own.
  if (n > DEK_LIST_MAX) {
    RTC_LOGE(LM_PARAM, "Array is langer than %u\n", (unsigned)DEK_LIST_MAX);
    return -1;
  }
  // The list is built on the stack and copied to the heap only once it is complete, so the early
  // returns have nothing to free and leave priv_data as it was.
  dek_list_priv list;
  memset(&list, 0, sizeof(list));
  const cJSON *item = nullptr;
  cJSON_ArrayForEach(item, arr) {
    if (parse_dek_item(item, &list.addrs[list.count]) != 0) return -1;
    list.count++;
  }
  auto *priv = static_cast<dek_list_priv *>(kosu_malloc(sizeof(dek_list_priv)));
  if (!priv) {
    RTC_LOGE(LM_PARAM, "Malloc priv failed\n");
    return -1;
  }
  *priv = list;
  kosu_free(helper->priv_data);
  helper->priv_data = priv;
  return 0;
}

// Puts a freshly initialised empty array in place of the current contents, so that appending
// starts from zero elements.
void dek_list_clear(kosu_dynamic_array_t *list) {
  kosu_dynamic_array_t empty;
  kosu_dynamic_array_init(&empty);
  kosu_dynamic_array_take(list, &empty);
}

int handle_dek_list(connection_id_t, rtc_param_helper_t *helper) {
  if (!helper || !helper->priv_data) {
    RTC_LOGE(LM_PARAM, "Invalid params\n");
    return -1;
  }
  const auto *priv = static_cast<const dek_list_priv *>(helper->priv_data);
  kosu_dynamic_array_t *list = &rtc_global_priv_cfg_get()->dek_list;
  // The new list replaces the old one rather than extending it.
  dek_list_clear(list);
  for (int i = 0; i < priv->count; i++) {
    if (kosu_dynamic_array_add_elems(list, &priv->addrs[i], sizeof(kosu_sk_addr_t), 1) != 0) {
      RTC_LOGE(LM_PARAM, "add elems failed\n");
      // A half-filled list is not kept: after a failed append the list is empty, and the earlier
      // servers are not restored.
      dek_list_clear(list);
      return -1;
    }
  }
  return 0;
}

/* ---- plain global values ---- */

int handle_network_delay(connection_id_t, rtc_param_helper_t *helper) {
  int v = json_int(helper->cfg_val);
  if (v < 3000 || v > 10000) {
    RTC_LOGE(LM_PARAM, "should in range [3000, 10000]\n");
    return -2;
  }
  rtc_global_priv_cfg_get()->network_delay = v;
  return 0;
}

int handle_pacer_enable(connection_id_t, rtc_param_helper_t *helper) {
  rtc_global_priv_cfg_get()->pacer_enable = json_bool(helper->cfg_val);
  return 0;
}

int handle_pacer_drop(connection_id_t, rtc_param_helper_t *helper) {
  rtc_global_priv_cfg_get()->pacer_drop = json_bool(helper->cfg_val);
  return 0;
}

// Channel rows that write the process-wide record (once per channel for connection 0).
int handle_accelerate_key_frame(connection_id_t, rtc_param_helper_t *helper) {
  rtc_global_priv_cfg_get()->accelerate_key_frame = json_bool(helper->cfg_val);
  return 0;
}

int handle_video_retrans_cnt(connection_id_t, rtc_param_helper_t *helper) {
  rtc_global_priv_cfg_get()->video_retrans_cnt = json_int(helper->cfg_val);
  return 0;
}

int handle_enable_bex_encryption(connection_id_t, rtc_param_helper_t *helper) {
  rtc_global_priv_cfg_t *cfg = rtc_global_priv_cfg_get();
  const bool v = json_bool(helper->cfg_val);
  // The comparison runs before the store, while the old value is still there to log; setting the
  // same value again stays silent.
  if (cfg->enable_bex_encryption != v)
    RTC_LOGN(LM_PARAM, "set enable_bex_encryption %d -> %d\n", cfg->enable_bex_encryption, v);
  cfg->enable_bex_encryption = v;
  return 0;
}

int check_net_mtu(connection_id_t, rtc_param_helper_t *helper) {
  if (!cJSON_IsNumber(helper->cfg_val)) {
    RTC_LOGE(LM_PARAM, "field type is not int type\n");
    return -1;
  }
  int v = json_int(helper->cfg_val);
  // Both ends are valid, so 576 and 1500 pass and 575 and 1501 fail. The default of 1400 lies
  // inside the range.
  if (v < 576 || v > 1500) {
    RTC_LOGE(LM_PARAM, "net_mtu config value is not in arrange\n");
    return -1;
  }
  return set_priv_int(helper, v);
}

int handle_net_mtu(connection_id_t, rtc_param_helper_t *helper) {
  RTC_CHECK(helper && helper->priv_data, -1);
  // The packetizers read it on the application's thread.
  __atomic_store_n(&rtc_global_priv_cfg_get()->zeltu_net_mtu,
                   *static_cast<int *>(helper->priv_data), __ATOMIC_RELAXED);
  return 0;
}

// The packet budget subtracts this from the MTU; beyond the limit nothing is left to send.
int check_ext_pkt_hdr_len(connection_id_t, rtc_param_helper_t *helper) {
  // At the lowest MTU that check_net_mtu accepts, the largest header still leaves 576 - 256 = 320
  // bytes.
  return check_int_range(helper, 0, kExtPktHdrLenMax);
}

int handle_ext_pkt_hdr_len(connection_id_t, rtc_param_helper_t *helper) {
  RTC_CHECK(helper && helper->priv_data, -1);
  // Stored atomically like the MTU. Relaxed order covers this one int and gives no ordering for
  // other fields of the record.
  __atomic_store_n(&rtc_global_priv_cfg_get()->ext_pkt_hdr_len,
                   *static_cast<int *>(helper->priv_data), __ATOMIC_RELAXED);
  return 0;
}

int handle_rtm_link_type(connection_id_t, rtc_param_helper_t *helper) {
  rtc_global_priv_cfg_get()->rtm_link_type = json_int(helper->cfg_val);
  return 0;
}

int handle_rtm_enable_compression(connection_id_t, rtc_param_helper_t *helper) {
  rtc_global_priv_cfg_get()->rtm_enable_compression = json_bool(helper->cfg_val);
  return 0;
}

// Queue capacities: slots are taken modulo the size, so 0 cannot work.
int check_audio_queue_size(connection_id_t, rtc_param_helper_t *helper) {
  // Both queue rows share this checker; 1 and 65536 are the extreme values that pass.
  return check_int_range(helper, 1, kAudioQueueSizeMax);
}

int handle_audio_snd_queue_size(connection_id_t, rtc_param_helper_t *helper) {
  RTC_CHECK(helper && helper->priv_data, -1);
  rtc_global_priv_cfg_t *cfg = rtc_global_priv_cfg_get();
  const int v = *static_cast<int *>(helper->priv_data);
  if (cfg->audio_snd_queue_size != v)
    RTC_LOGN(LM_PARAM, "%d -> %d\n", cfg->audio_snd_queue_size, v);
  cfg->audio_snd_queue_size = v;
  return 0;
}

int handle_audio_rcv_queue_size(connection_id_t, rtc_param_helper_t *helper) {
  RTC_CHECK(helper && helper->priv_data, -1);
  rtc_global_priv_cfg_t *cfg = rtc_global_priv_cfg_get();
  const int v = *static_cast<int *>(helper->priv_data);
  if (cfg->audio_rcv_queue_size != v)
    RTC_LOGN(LM_PARAM, "%d -> %d\n", cfg->audio_rcv_queue_size, v);
  cfg->audio_rcv_queue_size = v;
  return 0;
}

/* ---- rtc.local_ap_list ---- */

// The prepared record borrows its texts from the parsed document, which outlives it.
int take_text_list(const cJSON *arr, char **list, int *size) {
  const cJSON *item = nullptr;
  cJSON_ArrayForEach(item, arr) {
    // Entries skipped below do not use up a slot, so the limit counts accepted texts and later
    // valid entries move up. Further entries are dropped without an error.
    if (*size >= LOCAL_AP_LIST_MAX) break;
    if (!cJSON_IsString(item) || !item->valuestring || item->valuestring[0] == '\0') continue;
    // A text of 255 bytes is kept and one of 256 is skipped.
    if (strlen(item->valuestring) > (size_t)kLocalApTextMax) continue;
    list[(*size)++] = item->valuestring;
  }
  return 0;
}

// Prepares a record from "ipList", "domainList" and "mode", each of them optional. A list that is
// not an array fails the check, whereas a bad entry within a list, or a mode of the wrong type, is
// passed over.
int check_local_ap_list(connection_id_t, rtc_param_helper_t *helper) {
  void *priv_data = kosu_calloc(1, sizeof(local_ap_config_t));
  RTC_CHECK(priv_data, -1);
  kosu_free(helper->priv_data);
  // The record is attached before the lists are examined, so the early error returns can leave it
  // to param_helper_parsed_free. That frees only the record; it must not go through
  // local_ap_config_reset, which would free texts that belong to the JSON document.
  helper->priv_data = priv_data;
  auto *priv = static_cast<local_ap_config_t *>(priv_data);

  const cJSON *ips = cJSON_GetObjectItemCaseSensitive(helper->cfg_val, "ipList");
  if (ips) {
    if (!cJSON_IsArray(ips)) {
      RTC_LOGE(LM_PARAM, "ipList: not array\n");
      return -1;
    }
    take_text_list(ips, priv->ip_list, &priv->ip_list_size);
  }
  const cJSON *domains = cJSON_GetObjectItemCaseSensitive(helper->cfg_val, "domainList");
  if (domains) {
    if (!cJSON_IsArray(domains)) {
      RTC_LOGE(LM_PARAM, "domainList: not array\n");
      return -1;
    }
    take_text_list(domains, priv->domain_list, &priv->domain_list_size);
  }
  // An empty object, or lists whose entries were all skipped, gives is_set = false. The check
  // still passes, and applying it replaces any earlier list with an empty one.
  priv->is_set = priv->ip_list_size > 0 || priv->domain_list_size > 0;
  priv->port = LOCAL_AP_PORT;
  // LocalOnly holds when "mode" is absent or not a number. A number of 0 selects ConnectivityFirst
  // and any other integer LocalOnly; 0.5 truncates to 0 and so also gives ConnectivityFirst.
  priv->mode = LocalOnly;
  const cJSON *mode = cJSON_GetObjectItemCaseSensitive(helper->cfg_val, "mode");
  if (mode) {
    if (cJSON_IsNumber(mode))
      priv->mode = json_int(mode) != 0 ? LocalOnly : ConnectivityFirst;
    else
      RTC_LOGW(LM_PARAM, "error type for mode\n");
  }
  return 0;
}

int handle_local_ap_list(connection_id_t, rtc_param_helper_t *helper) {
  RTC_CHECK(helper && helper->priv_data, -1);
  const auto *prepared = static_cast<const local_ap_config_t *>(helper->priv_data);
  // A deep copy is needed because the prepared texts disappear with the document. If it fails, the
  // old configuration stays in force and the host is not notified.
  if (local_ap_config_copy(&rtc_global_priv_cfg_get()->local_ap, prepared) != 0) return -1;
  void *host = param_host(helper);
  const rtc_param_host_ops_t *ops = host_ops();
  if (host && ops) ops->local_ap_changed(host);
  return 0;
}

/* ---- per-channel values ---- */

// The failure log names the channel ("Check (ch) error").
#define PARAM_CHANNEL_CFG(helper, conn_id, cfg)                        \
  rtc_channel_priv_cfg_t *ch = param_channel_cfg((helper), (conn_id)); \
  RTC_CHECK(ch, -8);                                                   \
  rtc_channel_priv_cfg_t *cfg = ch

// Like the other channel handlers, this changes only the record of the given connection and
// returns -8 when no such record is found.
int handle_zeltu_cc_version(connection_id_t conn_id, rtc_param_helper_t *helper) {
  PARAM_CHANNEL_CFG(helper, conn_id, cfg);
  cfg->zeltu_cc_ver = json_int(helper->cfg_val);
  return 0;
}

int handle_enable_data_stream_encryption(connection_id_t conn_id, rtc_param_helper_t *helper) {
  PARAM_CHANNEL_CFG(helper, conn_id, cfg);
  const bool v = json_bool(helper->cfg_val);
  if (cfg->enable_data_stream_encryption != v)
    RTC_LOGN(LM_PARAM, "set enable_data_stream_encryption %d -> %d\n",
             cfg->enable_data_stream_encryption, v);
  cfg->enable_data_stream_encryption = v;
  return 0;
}

int handle_interop_webchat(connection_id_t conn_id, rtc_param_helper_t *helper) {
  PARAM_CHANNEL_CFG(helper, conn_id, cfg);
  const bool v = json_bool(helper->cfg_val);
  if (cfg->interop_webchat != v)
    RTC_LOGN(LM_PARAM, "set interop_webchat %d -> %d\n", cfg->interop_webchat, v);
  cfg->interop_webchat = v;
  return 0;
}

int check_rdt_queue_bytes_max(connection_id_t, rtc_param_helper_t *helper) {
  // The lower bound is inclusive and also rules out negative numbers, so the handler's cast to
  // uint32_t keeps the value.
  return check_int_range(helper, 10240, INT_MAX);
}

int handle_rdt_queue_bytes_max(connection_id_t conn_id, rtc_param_helper_t *helper) {
  RTC_CHECK(helper && helper->priv_data, -1);
  PARAM_CHANNEL_CFG(helper, conn_id, cfg);
  cfg->rdt_queue_bytes_max = (uint32_t) * static_cast<int *>(helper->priv_data);
  return 0;
}

int handle_rdt_crypto_enable(connection_id_t conn_id, rtc_param_helper_t *helper) {
  PARAM_CHANNEL_CFG(helper, conn_id, cfg);
  const bool v = json_bool(helper->cfg_val);
  if (cfg->rdt_crypto_enable != v)
    RTC_LOGN(LM_PARAM, "set rdt_crypto_enable %d -> %d\n", cfg->rdt_crypto_enable, v);
  cfg->rdt_crypto_enable = v;
  return 0;
}

int handle_rdt_auto_connect(connection_id_t conn_id, rtc_param_helper_t *helper) {
  PARAM_CHANNEL_CFG(helper, conn_id, cfg);
  const bool v = json_bool(helper->cfg_val);
  if (cfg->rdt_auto_connect != v) RTC_LOGN(LM_PARAM, "%d -> %d\n", cfg->rdt_auto_connect, v);
  cfg->rdt_auto_connect = v;
  return 0;
}

// A loss percentage: outside 0..100 the peer-to-peer switch could never trigger.
int check_loss_threshold(connection_id_t, rtc_param_helper_t *helper) {
  return check_int_range(helper, 0, 100);
}

int handle_loss_threshold(connection_id_t conn_id, rtc_param_helper_t *helper) {
  RTC_CHECK(helper && helper->priv_data, -1);
  PARAM_CHANNEL_CFG(helper, conn_id, cfg);
  // The checker's range makes this conversion lossless, and the casts back to int in the log are
  // exact for the same reason.
  const uint32_t v = (uint32_t) * static_cast<int *>(helper->priv_data);
  if (cfg->p2p_loss_threshold != v)
    RTC_LOGN(LM_PARAM, "%d -> %d\n", (int)cfg->p2p_loss_threshold, (int)v);
  cfg->p2p_loss_threshold = v;
  return 0;
}

/* ---- registry ---- */

constexpr rtc_param_helper_t row(const char *key, int val_type, bool global,
                                 rtc_param_func_t checker, rtc_param_func_t handler) {
  return rtc_param_helper_t{key,     nullptr, val_type, false,   global,
                            nullptr, checker, handler,  nullptr, nullptr};
}

// The only row in the initial table, and the one that may be preset before the service exists. Its
// position in slot 0 matters, because the preset count of 1 keeps exactly that slot when the
// service rows are dropped.
constexpr rtc_param_helper_t kBuiltinRow = {
    "rtc.network_ip_type",  nullptr, PARAM_VAL_NUMBER, true, true, nullptr, check_network_ip_type,
    handle_network_ip_type, nullptr, nullptr};

constexpr rtc_param_helper_t kServiceRows[] = {
    row("rtc.dek_list", PARAM_VAL_ARRAY, true, check_dek_list, handle_dek_list),
    row("rtc.network_delay", PARAM_VAL_NUMBER, true, nullptr, handle_network_delay),
    row("rtc.zeltu_cc_version", PARAM_VAL_NUMBER, false, nullptr, handle_zeltu_cc_version),
    row("rtc.pacer_enable", PARAM_VAL_BOOL, true, nullptr, handle_pacer_enable),
    row("rtc.pacer_drop", PARAM_VAL_BOOL, true, nullptr, handle_pacer_drop),
    row("rtc.accelerate_key_frame", PARAM_VAL_BOOL, false, nullptr, handle_accelerate_key_frame),
    row("rtc.video_retrans_cnt", PARAM_VAL_NUMBER, false, nullptr, handle_video_retrans_cnt),
    row("rtc.local_ap_list", PARAM_VAL_OBJECT, true, check_local_ap_list, handle_local_ap_list),
    row("rtc.enable_bex_encryption", PARAM_VAL_BOOL, true, nullptr, handle_enable_bex_encryption),
    row("rtc.enable_data_stream_encryption", PARAM_VAL_BOOL, false, nullptr,
        handle_enable_data_stream_encryption),
    row("rtc.interop_webchat", PARAM_VAL_BOOL, false, nullptr, handle_interop_webchat),
    row("rtc.net_mtu", PARAM_VAL_NUMBER, true, check_net_mtu, handle_net_mtu),
    row("rtc.ext_pkt_hdr_len", PARAM_VAL_NUMBER, true, check_ext_pkt_hdr_len,
        handle_ext_pkt_hdr_len),
    row("rtc.rtm_link_type", PARAM_VAL_NUMBER, true, nullptr, handle_rtm_link_type),
    row("rtc.rtm_enable_compression", PARAM_VAL_BOOL, true, nullptr, handle_rtm_enable_compression),
    row("rtc.rdt_queue_bytes_max", PARAM_VAL_NUMBER, false, check_rdt_queue_bytes_max,
        handle_rdt_queue_bytes_max),
    row("rtc.rdt_crypto_enable", PARAM_VAL_BOOL, false, nullptr, handle_rdt_crypto_enable),
    row("rtc.rdt_auto_connect", PARAM_VAL_BOOL, false, nullptr, handle_rdt_auto_connect),
    row("rtc.lan_accelerate_loss_threshold", PARAM_VAL_NUMBER, false, check_loss_threshold,
        handle_loss_threshold),
    row("rtc.audio_snd_queue_size", PARAM_VAL_NUMBER, true, check_audio_queue_size,
        handle_audio_snd_queue_size),
    row("rtc.audio_rcv_queue_size", PARAM_VAL_NUMBER, true, check_audio_queue_size,
        handle_audio_rcv_queue_size),
};
// Checked at build time, since param_helper_mod_register would otherwise abort the process while
// adding the last rows. The 1 stands for the built-in row.
static_assert(1 + sizeof(kServiceRows) / sizeof(kServiceRows[0]) <= PARAM_HELPER_MAX);

rtc_param_helper_t s_param_helper_list[PARAM_HELPER_MAX] = {kBuiltinRow};
// With -1 the search loop in find_row does not run, so no key is known until the defaults are set.
int s_param_helper_cnt = -1;
// The number of leading rows that survive init and fini.
int s_param_helper_preset_cnt = -1;
std::once_flag s_param_defaults_once;

// Returns the first match in table order, so a row registered later under an existing key is never
// found. The comparison is case-sensitive.
const rtc_param_helper_t *find_row(const char *key) {
  for (int i = 0; i < s_param_helper_cnt; i++)
    if (strncmp(key, s_param_helper_list[i].cfg_key, kKeyCmpMax) == 0)
      return &s_param_helper_list[i];
  return nullptr;
}

}  // namespace

void param_helper_set_default_if_needed(void) {
  // The first caller may be any application thread.
  std::call_once(s_param_defaults_once, [] {
    // The global record gets its defaults before the row becomes visible through the count, so a
    // handler does not write into a record that would then be overwritten.
    rtc_global_priv_cfg_set_default_if_needed();
    s_param_helper_cnt = 1;
    s_param_helper_preset_cnt = 1;
  });
}

// The row is copied by value but its key is still a pointer, so the key text must stay valid for
// as long as the row is registered.
int param_helper_mod_register(const rtc_param_helper_t *helper) {
  if (!helper) return -1;
  if (s_param_helper_cnt >= PARAM_HELPER_MAX) {
    RTC_LOGC(LM_PARAM, "helper cnt %d is overused\n", s_param_helper_cnt);
    abort();
  }
  s_param_helper_list[s_param_helper_cnt++] = *helper;
  return 0;
}

// Null marks the end, so a caller can count up from 0 until it gets null.
const char *param_helper_key(int i) {
  return i >= 0 && i < s_param_helper_cnt ? s_param_helper_list[i].cfg_key : nullptr;
}

// A null ops keeps the earlier callbacks, while a null host clears the stored one. The callbacks
// are published before the host, so a thread that reads the new host from s_host and then loads
// the callbacks does not miss them.
void param_helper_set_host(const rtc_param_host_ops_t *ops, void *host) {
  if (ops) s_host_ops.store(ops, std::memory_order_release);
  s_host.store(host, std::memory_order_release);
}

// Rebuilds the table as the preset rows followed by the service rows, each bound to this host. The
// table has no lock, so this must not overlap with a parse or a second init.
void param_helper_mod_init(void *host) {
  param_helper_set_default_if_needed();
  s_param_helper_cnt = s_param_helper_preset_cnt;  // a second init must not add twice
  for (const rtc_param_helper_t &r : kServiceRows) {
    rtc_param_helper_t h = r;
    h.context = host;
    param_helper_mod_register(&h);
  }
}

// Drops the service rows by shortening the count. Objects parsed earlier hold their own row
// copies, including the host pointer in context, so they must not be applied once the host is
// gone.
void param_helper_mod_fini(void *) {
  if (s_param_helper_preset_cnt >= 0) s_param_helper_cnt = s_param_helper_preset_cnt;
}

// Accepts a text only if each key is known and each value has a permitted type; otherwise the
// result is null and nothing is kept. Values are not range-checked here, and no setting changes.
// The caller owns the result.
rtc_param_helper_parsed_t *param_helper_parse(connection_id_t conn_id, const char *params) {
  if (!params) {
    RTC_LOGE(LM_PARAM, "Invalid arguments\n");
    return nullptr;
  }
  auto *parsed =
      static_cast<rtc_param_helper_parsed_t *>(kosu_calloc(1, sizeof(rtc_param_helper_parsed_t)));
  if (!parsed) {
    RTC_LOGE(LM_PARAM, "malloc for rtc_param_helper_parsed_t failed\n");
    RTC_LOGE(LM_PARAM, "alloc parsed failed\n");
    return nullptr;
  }
  const char *end = nullptr;
  // The last argument demands that the text ends after the JSON value, so trailing characters make
  // the parse fail. On failure, end points at the position of the error.
  cJSON *doc = cJSON_ParseWithOpts(params, &end, 1);
  if (!doc) {
    RTC_LOGE(LM_PARAM, "Json token failed, err:%s\n", end ? end : "");
    goto fail;
  }
  // Stored at once, so that each later jump to fail also releases the document.
  parsed->cfg_doc = doc;
  if (!cJSON_IsObject(doc) && !cJSON_IsArray(doc)) {
    RTC_LOGE(LM_PARAM, "Json type is error, jtype=%d\n", doc->type & 0xff);
    goto fail;
  }
  {
    // The inner block keeps this initialised variable out of scope at the fail label, as C++
    // forbids a goto past an initialisation into its scope. An empty object is refused, as is one
    // with more entries than the table can hold.
    const int n = cJSON_GetArraySize(doc);
    if (n < 1 || n > PARAM_HELPER_MAX) {
      RTC_LOGE(LM_PARAM, "json object len error, jdoc_type=%d,jdoc_len=%d\n", doc->type & 0xff, n);
      goto fail;
    }
    parsed->helper_arr =
        static_cast<rtc_param_helper_t *>(kosu_calloc((size_t)n, sizeof(rtc_param_helper_t)));
    if (!parsed->helper_arr) {
      RTC_LOGE(LM_PARAM, "Malloc for helper failed, jdoc_len %d\n", n);
      goto fail;
    }
    cJSON *item = nullptr;
    cJSON_ArrayForEach(item, doc) {
      // Array elements have no name, so a non-empty array passes the outer type test but fails at
      // its first element.
      const char *key = item->string;
      const rtc_param_helper_t *r = nullptr;
      if (!key) {
        RTC_LOGE(LM_PARAM, "Inval arguments\n");
      } else if (!(r = find_row(key))) {
        // The low byte is the type proper; the JSON library keeps flags in the higher bits.
        RTC_LOGE(LM_PARAM, "Not support cfg key %s\n", key);
      } else if (((item->type & 0xff) & r->val_type) == 0) {
        RTC_LOGE(LM_PARAM, "%s registed val_type is %d, but input is %d\n", key, r->val_type,
                 item->type & 0xff);
        r = nullptr;
      }
      if (!r) {
        RTC_LOGE(LM_PARAM, "Parse one %s failed\n", key ? key : "");
        goto fail;
      }
      // The count grows only when a row is filled, so cleanup after a later failure visits just
      // the filled ones. A key that occurs twice gets two entries, in document order.
      rtc_param_helper_t *h = &parsed->helper_arr[parsed->helper_cnt++];
      *h = *r;
      // Borrowed from the document, which must therefore live as long as the row copies.
      h->cfg_val = item;
      h->priv_data = nullptr;
    }
  }
  parsed->conn_id = conn_id;
  return parsed;
fail:
  param_helper_parsed_free(parsed);
  return nullptr;
}

// Runs the checkers in document order and stops at the first failure. Values prepared up to then
// stay attached and are released by param_helper_parsed_free. An object without rows counts as a
// failure.
int param_helper_parsed_check(rtc_param_helper_parsed_t *parsed) {
  if (!parsed || !parsed->helper_arr || parsed->helper_cnt <= 0) return -1;
  for (int i = 0; i < parsed->helper_cnt; i++) {
    rtc_param_helper_t *h = &parsed->helper_arr[i];
    if (!h->checker || h->checker(parsed->conn_id, h) >= 0) continue;
    char val[300];
    // Printing fails when the value does not fit in the buffer; the log then shows dots instead of
    // a partly written text.
    if (!cJSON_PrintPreallocated(h->cfg_val, val, (int)sizeof(val), 0)) strcpy(val, "...");
    RTC_LOGE(LM_PARAM, "Check (%s : %s) failed\n", h->cfg_key, val);
    return -1;
  }
  return 0;
}

// A single row that is not a preset makes the whole text unsuitable, so a mixed text is not
// applied in part.
bool param_helper_parsed_can_preset(const rtc_param_helper_parsed_t *parsed) {
  if (!parsed || !parsed->helper_arr || parsed->helper_cnt <= 0) return false;
  for (int i = 0; i < parsed->helper_cnt; i++)
    if (!parsed->helper_arr[i].preset) return false;
  return true;
}

// Also serves as the cleanup for a half-built object, where the row array or the document may
// still be null.
void param_helper_parsed_free(rtc_param_helper_parsed_t *parsed) {
  if (!parsed) return;
  for (int i = 0; parsed->helper_arr && i < parsed->helper_cnt; i++) {
    rtc_param_helper_t *h = &parsed->helper_arr[i];
    if (!h->priv_data) continue;
    // A row may bring its own release function for values that need more than one free; rows made
    // by row() leave it null.
    if (h->priv_free)
      h->priv_free(h);
    else
      kosu_free(h->priv_data);
    h->priv_data = nullptr;
  }
  kosu_free(parsed->helper_arr);
  // Deleted after the prepared values, since these can still point at its texts.
  if (parsed->cfg_doc) cJSON_Delete(parsed->cfg_doc);
  kosu_free(parsed);
}
