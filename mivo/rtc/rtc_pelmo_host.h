/*
 * rtc_pelmo_host.h: the service's side of quality reporting: the tables through which the
 * report selector and the report sender reach the service. Service thread only.
 */
#ifndef RTC_PELMO_HOST_H
#define RTC_PELMO_HOST_H

#include "pelmo_host.h"
#include "pelmo_service.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtc_service rtc_service_t;

/* The selector's host on this service: its network, DNS proxy, access points and transports. */
void service_pelmo_host(rtc_service_t *service, pelmo_host_t *out);
/* The sender's ops on this service: the "pelmo" transport, the vid and the payload limit. */
void service_pelmo_sender_ops(rtc_service_t *service, pelmo_service_ops_t *out);

#ifdef __cplusplus
}
#endif

#endif /* RTC_PELMO_HOST_H */
