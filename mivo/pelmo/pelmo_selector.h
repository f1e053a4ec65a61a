/*
 * pelmo_selector.h: report-server discovery and selection, as the service and the report
 * look-up client use it. Built by the quality-reporting layer; until then every call
 * fails (pelmo_pending.cc).
 */
#ifndef PELMO_SELECTOR_H
#define PELMO_SELECTOR_H

#include <stdint.h>

#include "kosu_list.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "service/rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pelmo_server {
  struct list_head node;
  kosu_sk_addr_t addr; /* the report server's socket address */
} pelmo_server_t;

typedef struct pelmo_selector pelmo_selector_t;

/* Fields the service touches; the reporting layer adds its own after them. */
struct pelmo_selector {
  rtc_service_t *service;
  pelmo_server_t *used; /* the server in use, or NULL */
  int req_lbs_try_cnt;  /* reset after each access-point selection */
};

/* Built-in report hosts resolved through the service DNS proxy; NULL on failure. */
pelmo_selector_t *pelmo_selector_create(rtc_service_t *service);
void pelmo_selector_destroy(pelmo_selector_t *selector);
/* Sends the report-server look-up request now (over "pelmo_lbs"). */
void pelmo_selector_request_lbs(pelmo_selector_t *selector);
void pelmo_selector_on_network_changed(pelmo_selector_t *selector, const netchg_info_t *info);
/* The report server in use, or NULL. */
kosu_sk_addr_t *pelmo_selector_get_used(pelmo_selector_t *selector);
/* Moves to the next available server (or selects one); the selector then calls
 * service_on_select_pelmo. */
pelmo_server_t *pelmo_selector_select_next(pelmo_selector_t *selector);
void pelmo_selector_reinit(pelmo_selector_t *selector);

#ifdef __cplusplus
}
#endif

#endif /* PELMO_SELECTOR_H */
