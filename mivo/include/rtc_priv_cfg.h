/*
 * rtc_priv_cfg.h: the SDK's private settings, one process-wide record and one per channel,
 * changed by the "rtc." JSON parameters.
 * Service thread, and a preset's caller before init; the packetizers read atomic fields.
 */
#ifndef RTC_PRIV_CFG_H
#define RTC_PRIV_CFG_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_marshalling.h"
#include "rtc_net_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOCAL_AP_LIST_MAX 5
#define LOCAL_AP_PORT 8004
#define DEK_LIST_MAX 5

typedef enum local_proxy_mode_e {
  ConnectivityFirst = 0,
  LocalOnly = 1,
} local_proxy_mode_e;

/* Owns its address and domain texts. */
typedef struct local_ap_config {
  bool is_set;
  uint16_t port;
  char *ip_list[LOCAL_AP_LIST_MAX];
  int ip_list_size;
  char *domain_list[LOCAL_AP_LIST_MAX];
  int domain_list_size;
  local_proxy_mode_e mode;
} local_ap_config_t;

typedef struct rtc_global_priv_cfg {
  bool is_seted; /* the record holds values (defaults or later) */
  network_type_t network_type;
  network_ip_type_e network_ip_type; /* IP_TYPE_NONE: derived from the routes */
  int zeltu_net_mtu;
  int network_delay;
  bool data_crypto;
  int ext_pkt_hdr_len;
  bool tls_enable;
  bool enable_bex_encryption;
  int rtm_link_type;
  bool rtm_enable_compression;
  local_ap_config_t local_ap;
  kosu_dynamic_array_t dek_list; /* wev_vector_t of kosu_sk_addr_t */
  bool pacer_enable;
  bool pacer_drop;
  bool accelerate_key_frame;
  int video_retrans_cnt;
  int audio_snd_queue_size;
  int audio_rcv_queue_size;
} rtc_global_priv_cfg_t;

typedef struct rtc_channel_priv_cfg {
  int zeltu_cc_ver;
  bool rdt_crypto_enable;
  bool rdt_auto_connect;
  uint32_t rdt_queue_bytes_max;
  uint32_t p2p_loss_threshold;
  bool enable_data_stream_encryption;
  bool interop_webchat;
} rtc_channel_priv_cfg_t;

/* Service init: the defaults, keeping a network IP type preset before the service existed. */
void rtc_global_priv_cfg_init(void);
/* Service teardown: releases the edge-server list and the access-point texts, then defaults. */
void rtc_global_priv_cfg_fini(void);
rtc_global_priv_cfg_t *rtc_global_priv_cfg_get(void);
void rtc_global_priv_cfg_set_default_if_needed(void);

void rtc_channel_priv_cfg_init(rtc_channel_priv_cfg_t *cfg);
void rtc_channel_priv_cfg_fini(rtc_channel_priv_cfg_t *cfg);

/* Replaces dst by copies of src's texts (dst's old texts released); 0 or -1. */
int local_ap_config_copy(local_ap_config_t *dst, const local_ap_config_t *src);
/* Releases the texts and zeroes the record. */
void local_ap_config_reset(local_ap_config_t *cfg);

#ifdef __cplusplus
}
#endif

#endif /* RTC_PRIV_CFG_H */
