/*
 * pelmo_selector.h: report-server discovery and selection: built-in report hosts resolved
 * through the host's DNS look-ups (type 1) and the report look-up answer (type 2), ranked by
 * type, with a 1000 ms timer that asks the look-up while it has given nothing. The owner is
 * met through its host table (pelmo_host.h). Service thread only.
 */
#ifndef PELMO_SELECTOR_H
#define PELMO_SELECTOR_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_list.h"
#include "kosu_marshalling.h"
#include "kosu_mpq_timer.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "pelmo_host.h"
#include "rtc_list.h"
#include "wev_base.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PELMO_SEL_REPORT_PORT 8000
#define PELMO_SEL_TIMER_MS 1000
#define PELMO_SEL_LBS_INTERVAL_MS 2000
#define PELMO_SEL_LBS_MAX_TRIES 5

typedef struct pelmo_lbs_client pelmo_lbs_client_t;
typedef struct timer_proxy_mgr_s timer_proxy_mgr_t;

typedef struct pelmo_server {
  struct list_head link; /* in all_servers */
  struct list_head node; /* in avails; self-linked when not there */
  server_type_t type;
  network_ip_type_e ip_type;
  kosu_sk_addr_t addr; /* the report server's socket address */
  wev_ticket_t ticket;
} pelmo_server_t;

typedef struct pelmo_selector pelmo_selector_t;

struct pelmo_selector {
  pelmo_host_t host; /* copied at create; calls left NULL do nothing */
  timer_proxy_mgr_t *timers;
  pelmo_server_t *used;   /* the server in use, or NULL */
  int req_lbs_try_cnt;    /* reset after each access-point selection */
  rtc_list_t all_servers; /* pelmo_server_t through link, arrival order; owns them */
  rtc_list_t avails;      /* pelmo_server_t through node; by type, highest first */
  int all_cnts[SERVER_TYPE_CNT];
  wev_vector_t dns_req; /* uint32 ids of the host's DNS look-ups */
  pelmo_lbs_client_t *pelmo_lbs;
  kosu_ts_t next_req_lbs_at;
  kosu_timer_t timer_id;
};

/* Built-in report hosts resolved through the host (NULL: none); the 1000 ms timer on
 * timers (NULL: none, the owner calls pelmo_selector_on_timer). NULL on failure. */
pelmo_selector_t *pelmo_selector_create(const pelmo_host_t *host, timer_proxy_mgr_t *timers);
void pelmo_selector_destroy(pelmo_selector_t *selector);
/* Sends the report-server look-up request now (over "pelmo_lbs"). */
void pelmo_selector_request_lbs(pelmo_selector_t *selector);
/* A network notice: only a change counts; the family staying the same keeps the servers. */
void pelmo_selector_on_network_changed(pelmo_selector_t *selector, network_event_e event,
                                       network_ip_type_e old_type, network_ip_type_e new_type);
/* The report server in use, or NULL. */
kosu_sk_addr_t *pelmo_selector_get_used(pelmo_selector_t *selector);
/* Moves to the next available server (or selects one); the selector then tells the host
 * (on_select). */
pelmo_server_t *pelmo_selector_select_next(pelmo_selector_t *selector);
pelmo_server_t *pelmo_selector_select(pelmo_selector_t *selector);
void pelmo_selector_reinit(pelmo_selector_t *selector);
void pelmo_selector_init(pelmo_selector_t *selector);
void pelmo_selector_clear(pelmo_selector_t *selector);
/* Adds one server of the given type (NULL when ignored or known) and updates the selection. */
pelmo_server_t *pelmo_selector_add(pelmo_selector_t *selector, const kosu_sk_addr_t *addr,
                                   const wev_ticket_t *ticket, server_type_t type);
/* What the 1000 ms timer does now: nothing, ask the look-up, or move the access point on and
 * then ask. Advances next_req_lbs_at and req_lbs_try_cnt as it decides. */
typedef enum pelmo_lbs_step {
  PELMO_LBS_WAIT = 0,
  PELMO_LBS_REQUEST = 1,
  PELMO_LBS_NEXT_AP_AND_REQUEST = 2,
} pelmo_lbs_step_t;
pelmo_lbs_step_t pelmo_selector_lbs_step(pelmo_selector_t *selector, kosu_ts_t now,
                                         bool network_available, bool has_ap);
void pelmo_selector_on_timer(kosu_timer_t timer, const kosu_ts_t *now_p, uintptr_t argc,
                             uintptr_t *argv);
/* The report look-up's answer from the server from (checked against the requests still
 * outstanding). */
void pelmo_lbs_on_PGetReportAPAddrsRes(pelmo_selector_t *selector, const char *ip_str,
                                       const kosu_sk_addr_t *from, PGetReportAPAddrsRes *res,
                                       const kosu_ts_t *now_p);

#ifdef __cplusplus
}
#endif

#endif /* PELMO_SELECTOR_H */
