/*
 * transport_mgr.h: the process-wide list of transports, held for its owner (the service).
 * Service thread only.
 */
#ifndef MIVO_RTC_TRANSPORT_MGR_H
#define MIVO_RTC_TRANSPORT_MGR_H

#include "kosu_netchg.h"
#include "rtc_list.h"
#include "transport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtc_transport_mgr {
  void *m_owner;
  rtc_list_t m_trans_list;
} rtc_transport_mgr_t;

/* 0, or -1 (logged) for NULL. */
int transport_mgr_init(void *owner);
void transport_mgr_fini(void *owner);
void transport_mgr_on_network_changed(kosu_net_ev_t ev);

/* The list while it exists, else NULL. */
rtc_transport_mgr_t *transport_mgr_get(void);
/* Links a new transport in (nothing without a list); unlinks on destroy. */
void transport_mgr_add(rtc_transport_t *transport);
void transport_mgr_remove(rtc_transport_t *transport);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_TRANSPORT_MGR_H */
