// The process-wide and per-channel private settings.
#include "rtc_priv_cfg.h"

#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Builds the values that init, fini and the first use copy into the live record. The memset covers
// the fields not named below, including the local AP lists. is_seted is already true here, so a
// copied record counts as initialised.
rtc_global_priv_cfg_t default_global_cfg() {
  rtc_global_priv_cfg_t c;
  memset(&c, 0, sizeof(c));
  c.is_seted = true;
  c.network_type = NETWORK_TYPE_UNKNOWN;
  c.network_ip_type = IP_TYPE_NONE;
  c.zeltu_net_mtu = 1400;
  c.network_delay = 0;
  c.data_crypto = false;
  c.ext_pkt_hdr_len = 0;
  c.tls_enable = true;
  c.enable_bex_encryption = true;
  c.rtm_link_type = 4;
  c.rtm_enable_compression = true;
  kosu_dynamic_array_init(&c.dek_list);
  c.pacer_enable = true;
  c.pacer_drop = true;
  c.accelerate_key_frame = false;
  c.video_retrans_cnt = 100;
  c.audio_snd_queue_size = 150;
  c.audio_rcv_queue_size = 1000;
  return c;
}

// Copied by plain assignment, so it must own no heap memory: its list is empty and its text
// pointers are null.
const rtc_global_priv_cfg_t s_rtc_global_cfg_default = default_global_cfg();
// Zeroed at program start, so is_seted stays false until defaults are copied in.
rtc_global_priv_cfg_t s_rtc_global_cfg;

void dek_list_release(kosu_dynamic_array_t *list) {
  kosu_dynamic_array_t empty;
  kosu_dynamic_array_init(&empty);
  kosu_dynamic_array_take(list, &empty);
}

}  // namespace

// Visits each slot whatever the sizes say, so unused slots must be null and the texts must belong
// to the record.
void local_ap_config_reset(local_ap_config_t *cfg) {
  RTC_CHECK_VOID(cfg);
  for (int i = 0; i < LOCAL_AP_LIST_MAX; i++) {
    kosu_free(cfg->ip_list[i]);
    kosu_free(cfg->domain_list[i]);
  }
  memset(cfg, 0, sizeof(*cfg));
}

// Copies into a temporary first, so a failed allocation leaves dst untouched. Copying onto itself
// is refused, because releasing dst would free the source texts.
int local_ap_config_copy(local_ap_config_t *dst, const local_ap_config_t *src) {
  RTC_CHECK(dst && src && dst != src, -1);
  local_ap_config_t tmp;
  memset(&tmp, 0, sizeof(tmp));
  tmp.is_set = src->is_set;
  tmp.port = src->port;
  tmp.mode = src->mode;
  const int nip = src->ip_list_size < 0 ? 0 : src->ip_list_size;
  const int ndom = src->domain_list_size < 0 ? 0 : src->domain_list_size;
  for (int i = 0; i < nip && i < LOCAL_AP_LIST_MAX; i++) {
    // Gaps are closed: texts in slots 0 and 2 end up in 0 and 1.
    if (!src->ip_list[i]) continue;
    if (!(tmp.ip_list[tmp.ip_list_size] = kosu_strdup(src->ip_list[i]))) goto fail;
    tmp.ip_list_size++;
  }
  for (int i = 0; i < ndom && i < LOCAL_AP_LIST_MAX; i++) {
    if (!src->domain_list[i]) continue;
    if (!(tmp.domain_list[tmp.domain_list_size] = kosu_strdup(src->domain_list[i]))) goto fail;
    tmp.domain_list_size++;
  }
  // The old texts go first; the assignment then hands those of tmp to dst.
  local_ap_config_reset(dst);
  *dst = tmp;
  return 0;
fail:
  local_ap_config_reset(&tmp);
  return -1;
}

void rtc_global_priv_cfg_init(void) {
  // A value set through the preset path before the service existed stays in force.
  const bool had_values = s_rtc_global_cfg.is_seted;
  const network_ip_type_e preset_ip_type = s_rtc_global_cfg.network_ip_type;
  // Owned memory is released before the assignment overwrites its pointers. Of the earlier values
  // only the IP type survives: after a preset of IPv6 it stays IPv6, while the MTU returns to
  // 1400.
  dek_list_release(&s_rtc_global_cfg.dek_list);
  local_ap_config_reset(&s_rtc_global_cfg.local_ap);
  s_rtc_global_cfg = s_rtc_global_cfg_default;
  if (had_values) s_rtc_global_cfg.network_ip_type = preset_ip_type;
}

// Unlike init, this also drops the IP type. is_seted stays true, so the next init carries over
// IP_TYPE_NONE, which equals the default.
void rtc_global_priv_cfg_fini(void) {
  dek_list_release(&s_rtc_global_cfg.dek_list);
  local_ap_config_reset(&s_rtc_global_cfg.local_ap);
  s_rtc_global_cfg = s_rtc_global_cfg_default;
}

// Returns the live record, so handlers change it in place.
rtc_global_priv_cfg_t *rtc_global_priv_cfg_get(void) { return &s_rtc_global_cfg; }

// Later calls keep values that are already set.
void rtc_global_priv_cfg_set_default_if_needed(void) {
  if (!s_rtc_global_cfg.is_seted) s_rtc_global_cfg = s_rtc_global_cfg_default;
}

// Sets only the fields named here and allocates nothing, which is why fini can simply call it
// again.
void rtc_channel_priv_cfg_init(rtc_channel_priv_cfg_t *cfg) {
  RTC_CHECK_VOID(cfg);
  cfg->zeltu_cc_ver = 1;
  cfg->rdt_crypto_enable = true;
  cfg->rdt_auto_connect = true;
  cfg->rdt_queue_bytes_max = 1048576;
  cfg->p2p_loss_threshold = 30;
  cfg->enable_data_stream_encryption = false;
  cfg->interop_webchat = false;
}

void rtc_channel_priv_cfg_fini(rtc_channel_priv_cfg_t *cfg) { rtc_channel_priv_cfg_init(cfg); }
