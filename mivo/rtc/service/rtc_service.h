/*
 * rtc_service.h: the SDK service, the one object that owns all SDK state.
 *
 * The record lives on the service queue "ZeltuRTC" and is touched only there, except the
 * look-ups marked "any thread". Events for the application go through rtc_service_on.h.
 */
#ifndef RTC_SERVICE_H
#define RTC_SERVICE_H

#include <stdbool.h>
#include <stdint.h>

#include "rtc_packet.h"
#include "kosu_lock.h"
#include "kosu_mpq.h"
#include "kosu_mpq_timer.h"
#include "kosu_netchg.h"
#include "net_client.h"
#include "rtc_list.h"
#include "rtc_net_types.h"
#include "rtc_priv_cfg.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtc_service rtc_service_t;
typedef struct rtc_channel rtc_channel_t;
typedef struct rtc_transport rtc_transport_t;
typedef struct timer_proxy_mgr_s timer_proxy_mgr_t;

/* Owned by the subsystems that build them; the service holds pointers only. */
typedef struct rtm_manager rtm_manager_t;
typedef struct predefine_ip_list predefine_ip_list_t;
typedef struct ap_selector ap_selector_t;
typedef struct pelmo_selector pelmo_selector_t;
typedef struct pelmo_service pelmo_service_t;
struct user_account_client_s;

typedef uint32_t vid_t;
typedef uint32_t user_id_t;

/* The network-change notice handed to every component the service informs. */
typedef struct netchg_info {
  network_event_e event;
  network_ip_type_e old;
  network_ip_type_e new_; /* "new" is reserved in C++ */
} netchg_info_t;

/* Service thread: raised by the channels' receive paths (an audio packet dropped on arrival,
 * a video frame given up, a media message that does not unmarshal), read and cleared by the
 * 6-second counter report. */
typedef struct rtc_service_stat {
  uint32_t n_audio_pkts_recent_dropped_recent;
  uint32_t n_video_frames_recent_dropped_recent;
  uint32_t n_recent_trivial_err;
} rtc_service_stat_t;

typedef void (*delay_destroy_func_f)(void *handle);

typedef struct delay_dtor_obj {
  void *handle;
  delay_destroy_func_f destroy;
} delay_dtor_obj_t;

typedef struct delay_dtor_node {
  struct list_head node;
  delay_dtor_obj_t obj;
} delay_dtor_node_t;

typedef struct service_delay_dtor_s {
  rtc_service_t *service;
  rtc_list_t dtor_list; /* delay_dtor_node_t */
} service_delay_dtor_t;

struct rtc_service {
  kosu_mpq_t cb_q; /* "RTCCB" */
  rtc_global_priv_cfg_t *cfg;
  rtc_service_stat_t stat;
  char service_uuid[33];
  char device_id[64];
  log_config_t log_cfg; /* log_path and log_tag are owned copies */
  const char *app_id;   /* owned copy */
  vid_t vid;
  user_id_t uid;
  bool use_string_uid; /* set by init, then read from any thread */
  uint32_t area;
  uint32_t flags;
  bool is_banned; /* read from any thread (the join call) */
  bool domain_limit;
  connection_id_t conn_id_inc;
  kosu_timer_t timer; /* 500 ms */
  timer_proxy_mgr_t *timer_mgr;
  service_delay_dtor_t *delay_dtor;
  network_type_t network_type;
  network_ip_type_e ip_type;
  kosu_def_rt_t def_rt;
  bool net_monitored;
  bool net_available; /* read from any thread: atomic access */
  zeltu_rtc_event_handler_t handler;
  rtc_transport_t *ap_common_trans;
  rtc_transport_t *pelmo_lbs_trans;
  rtc_transport_t *pelmo_trans;
  rtm_manager_t *rtm_manager_handle;
  predefine_ip_list_t *predef_ips;
  ap_selector_t *ap_selector;
  pelmo_selector_t *pelmo_selector;
  pelmo_service_t *pelmo;
  rtc_list_t channels;              /* rtc_channel_t through node */
  rtc_list_t channels_need_to_join; /* rtc_channel_t through node2 */
  struct user_account_client_s *ua_cli;
  rtc_bytes_t hook_data_buff; /* packet hooks' work buffer; only with a hook set */
  rtc_list_t free_channels;
};

/* Start and stop (zeltu_rtc_init / zeltu_rtc_fini): zeltu_rtc_init's codes (0, -1, -23);
 * the thread init 0 or -1 (no memory, or a part that did not start). */
int rtc_init_async(const char *app_id, const zeltu_rtc_event_handler_t *handler,
                   rtc_service_option_t *option);
int __rtc_service_thread_init(void *arg);
void __rtc_service_thread_fini(void *arg);
/* The service queue id while one exists, else -1 (0 while it is being created). */
kosu_mpq_t rtc_service_queue(void);
/* Takes the service queue id for teardown: the id, or -1 when there is none to take. */
kosu_mpq_t rtc_service_queue_take(void);
/* Gives a claimed queue id back after a failed creation, so a later init may start. */
void rtc_service_queue_release(void);

/* Timer and network (service thread). */
void __service_on_timer(kosu_timer_t timer, const kosu_ts_t *now, uintptr_t argc, uintptr_t *argv);
void rtc_service_handle_net_events(kosu_net_ev_t ev, void *arg, const kosu_def_rt_t *a,
                                   const kosu_def_rt_t *b);
void __service_handle_net_down(rtc_service_t *service);
void __service_handle_net_up(rtc_service_t *service, const kosu_def_rt_t *def_rt);
/* Reacts to changed routes or IP type: channels, transports and selectors follow. */
void service_on_network_changed(rtc_service_t *service, const kosu_def_rt_t *def_rt);

/* The host resolver of the DNS code: kSockTcp selects TCP, anything else UDP. */
typedef int (*netc_resolve_host_async_f)(const char *hostname, uint16_t port,
                                         kosu_sk_addrinfo_t *addrs, int max, kosu_mpq_t qid,
                                         kosu_mpq_func_argv_t f, uintptr_t argc, ...);
extern netc_resolve_host_async_f netc_resolve_host_async;
void service_set_dns_resolve_func(SocketType type);

/* Look-ups (any thread). */
rtc_service_t *service_current(void);
/* Queued calls of the service queue; 0 without one. */
int service_task_queue_num(void);
uint32_t service_audio_send_failed_num(void);
uint32_t service_video_send_failed_num(void);
bool service_is_network_available(void);
/* Raised by the media send calls on the application's threads. */
void service_count_audio_send_failed(void);
void service_count_video_send_failed(void);

/*
 * A waiting call of f on the service thread, for the API calls: 0 once f has run, -1 with
 * errno when there is no service queue or the call can't be carried out. From an event
 * handler it never waits on a service thread that waits for the callback thread: -1 with
 * EDEADLK when the callback queue is full.
 */
int service_call_wait(const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc, ...);
/* As service_call_wait, but from a thread without a queue of its own the body may run on the
 * caller's thread while the service thread sleeps (it then holds off until the body is done),
 * saving that thread's wake-up. For short bodies on a latency path. */
int service_call_here(const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc, ...);

/* Channels. */
void service_add_pending_channel(rtc_channel_t *ch);

/* Delayed destruction. */
service_delay_dtor_t *service_delay_dtor_create(rtc_service_t *service);
void service_delay_dtor_destroy(service_delay_dtor_t *list);
void service_delay_dtor_on_timer(service_delay_dtor_t *list, const kosu_ts_t *now);
/* 0, or -1 (logged) with no service, a NULL object or no memory. */
int service_delay_dtor_add(delay_dtor_obj_t *obj);

/* Field reads of the service and channel records for code that sees them only here. */
network_ip_type_e service_get_ip_type(const rtc_service_t *service);
const kosu_def_rt_t *service_get_def_rt(const rtc_service_t *service);
rtc_channel_priv_cfg_t *channel_get_priv_cfg(rtc_channel_t *ch);

#ifdef __cplusplus
}
#endif

#endif /* RTC_SERVICE_H */
