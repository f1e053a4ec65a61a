/*
 * rtc_channel.h: the channel (one per connection) as the service sees it, and the channel
 * and signalling calls the service makes. The channel layer completes the record and
 * replaces the failing definitions in rtc_channel_pending.cc.
 */
#ifndef RTC_CHANNEL_H
#define RTC_CHANNEL_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_list.h"
#include "kosu_mpq_timer.h"
#include "kosu_time.h"
#include "rtc_priv_cfg.h"
#include "service/rtc_service.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cst_t {
  cst_init = 0,
  cst_call = 1,
  cst_w_mabe_ccga_res = 2,
  cst_w_dek_login_res = 3,
  cst_joined = 4,
} cst_t;

struct p2p_controller;

/* The channel's usage counters; the channel layer adds the rest. */
typedef struct channel_usage_stat {
  uint32_t dek_n_audio_rx_orig_bytes;
} channel_usage_stat_t;

struct rtc_channel {
  struct list_head node;  /* in service->channels, or in free_channels while parked */
  struct list_head node2; /* in service->channels_need_to_join; self-linked otherwise */
  connection_id_t conn_id;
  uint32_t dek_timeout;
  uint32_t con_timeout; /* ms from join preparation to "connection lost" */
  kosu_ts_t dek_timeout_at;
  kosu_ts_t con_timeout_at;
  char *name;
  char name_id[50]; /* "ch:%u" */
  user_id_t uid;
  cst_t state;
  rtc_service_t *service;
  rtc_channel_priv_cfg_t priv_cfg;
  kosu_timer_t timer; /* -1: none */
  channel_usage_stat_t usage;
  rtc_stats_t rtc_stats;
  struct p2p_controller *p2p_controller;
  /* Read by the service sockets and look-ups. */
  uint32_t cid;                           /* cid_t: given by the dispatch reply */
  char *uname;                            /* local account in string-uid mode, else NULL */
  uint8_t first_video_frame;              /* set at join preparation */
  uint8_t trying_counter;                 /* sends made in the current state */
  struct mabe_client *mabe_client;        /* dispatch client with its own transport */
  struct user_account_manager_s *ua_mgr;  /* only in string-uid mode */
};

/* Channel and join state machine. */
void service_delete_channel(rtc_service_t *service, rtc_channel_t *ch);
bool channel_can_join(rtc_channel_t *ch);
int channel_join(rtc_channel_t *ch, const char *reason);
void rtc_channel_rejoin(rtc_channel_t *ch, const char *reason_fmt, ...)
    __attribute__((format(printf, 2, 3)));
int channel_switch_to_next_state(rtc_channel_t *ch, cst_t next);

/* Peer-to-peer path of a channel. */
void p2p_controller_on_network_changed(struct p2p_controller *self, const netchg_info_t *info);
/* Reliable per-user data: established sessions go to PENDING. */
void rdt_session_notify_pending(rtc_channel_t *ch);

/* Server discovery. */
predefine_ip_list_t *predefine_ip_list_create(uint32_t area_code, bool domain_limit);
void predefine_ip_list_destroy(predefine_ip_list_t *list);
ap_selector_t *ap_selector_create(rtc_service_t *service);
void ap_selector_destroy(ap_selector_t *selector);
void ap_selector_on_network_changed(ap_selector_t *selector, const netchg_info_t *info);

/* User accounts. */
struct user_account_client_s *user_account_cli_create(rtc_service_t *service);
void user_account_cli_destroy(struct user_account_client_s *cli);

/* Real-time messaging. */
int rtm_manager_fini(rtm_manager_t *manager);
void rtm_manager_on_network_changed(rtm_manager_t *manager, const netchg_info_t *info);

#ifdef __cplusplus
}
#endif

#endif /* RTC_CHANNEL_H */
