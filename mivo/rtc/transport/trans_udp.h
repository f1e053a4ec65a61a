/*
 * trans_udp.h: the UDP transport kind (called through transport.h only).
 * Service thread only.
 */
#ifndef MIVO_RTC_TRANS_UDP_H
#define MIVO_RTC_TRANS_UDP_H

#include "net_udp.h"
#include "transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kind's half of transport_*: 0 or -1 (logged); sends return the bytes taken or -1. */
int trans_udp_create(rtc_transport_t *transport, const transport_config_t *config);
int trans_udp_connect_addr(rtc_transport_t *transport, const kosu_sk_addr_t *addr);
int trans_udp_connect(rtc_transport_t *transport);
void trans_udp_disconnect(rtc_transport_t *transport);
ssize_t trans_udp_send_data(rtc_transport_t *transport, const kosu_sk_addr_t *to,
                            const uint8_t *data, uint32_t len);
void trans_udp_destroy(rtc_transport_t *transport);

void trans_on_udp_data(udp_client_t *client, void *data, size_t len, const kosu_sk_addr_t *from);
void trans_on_udp_event(udp_client_t *client, int event);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_TRANS_UDP_H */
