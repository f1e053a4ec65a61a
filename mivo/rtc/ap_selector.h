/*
 * ap_selector.h: the access-point selector. Collects candidate access points from the local
 * access-point configuration, the built-in addresses and the DNS answers for configured and
 * built-in host names, ranks them by origin, keeps a choice for at least 2000 ms, and derives
 * the access-point, dispatch (port 8000) and report look-up (port 9700) addresses from it.
 * Service thread only.
 */
#ifndef AP_SELECTOR_H
#define AP_SELECTOR_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_list.h"
#include "kosu_marshalling.h"
#include "kosu_mpq_timer.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "rtc_list.h"
#include "rtc_service.h"
#include "rtc_service_dns_proxy.h"
#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AP_SEL_MABE_PORT 8000
#define AP_SEL_PELMO_LBS_PORT 9700
#define AP_SEL_FREEZE_MS 2000
#define AP_SEL_TIMER_MS 1000

typedef struct ap_server {
  struct list_head link; /* in all_servers */
  struct list_head node; /* in avails; self-linked when not available */
  server_type_t type;
  network_ip_type_e ip_type;
  kosu_sk_addr_t addr;
} ap_server_t;

struct ap_selector {
  rtc_service_t *service;
  rtc_list_t all_servers; /* ap_server_t through link */
  rtc_list_t avails;      /* ap_server_t through node; by type, highest first */
  ap_server_t *used;
  kosu_sk_addr_t ap_comm;
  kosu_sk_addr_t ap_mabe;
  kosu_sk_addr_t ap_pelmo_lbs;
  int all_cnts[SERVER_TYPE_CNT];
  wev_vector_t dns_req; /* uint32 DNS-proxy request ids */
  kosu_timer_t timer_id;
  bool delay_used_change;
  kosu_ts_t last_used_at;
};

ap_selector_t *ap_selector_create(rtc_service_t *service);
void ap_selector_destroy(ap_selector_t *self);

ap_server_t *ap_selector_select(ap_selector_t *self);
ap_server_t *ap_selector_select_next(ap_selector_t *self);
ap_server_t *ap_selector_get_used(ap_selector_t *self);
const kosu_sk_addr_t *ap_selector_get_comm(ap_selector_t *self);
const kosu_sk_addr_t *ap_selector_get_mabe(ap_selector_t *self);
const kosu_sk_addr_t *ap_selector_get_pelmo_lbs(ap_selector_t *self);

void ap_selector_init(ap_selector_t *self);
void ap_selector_clear(ap_selector_t *self);
void ap_selector_reinit(ap_selector_t *self);
void ap_selector_restart(ap_selector_t *self);
void ap_selector_on_network_changed(ap_selector_t *self, const netchg_info_t *info);
void ap_selector_on_start_join_channel(ap_selector_t *self);
void ap_selector_on_timer(kosu_timer_t timer, const kosu_ts_t *now_p, uintptr_t argc,
                          uintptr_t *argv);

/* DNS-proxy answer for a registered host name; argv = {selector, origin}. */
void _ap_sel_dns_callback(bool destroyed, uint32_t req_id, const char *host, int count,
                          const kosu_sk_addrinfo_t *addrs, uintptr_t argc, uintptr_t *argv);

#ifdef __cplusplus
}
#endif

#endif /* AP_SELECTOR_H */
