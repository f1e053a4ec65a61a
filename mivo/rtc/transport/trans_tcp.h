/*
 * trans_tcp.h: the TCP transport kind (called through transport.h only).
 * Service thread only.
 */
#ifndef MIVO_RTC_TRANS_TCP_H
#define MIVO_RTC_TRANS_TCP_H

#include "net_tcp.h"
#include "transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kind's half of transport_*: 0 or -1 (logged); sends return the bytes taken or -1. */
int trans_tcp_create(rtc_transport_t *transport, const transport_config_t *config);
int trans_tcp_connect_addr(rtc_transport_t *transport, const kosu_sk_addr_t *addr);
int trans_tcp_connect(rtc_transport_t *transport);
void trans_tcp_disconnect(rtc_transport_t *transport);
ssize_t trans_tcp_send_data(rtc_transport_t *transport, const uint8_t *data, uint32_t len);
void trans_tcp_destroy(rtc_transport_t *transport);

void trans_tcp_on_tcp_connect(tcp_client_t *client, int connected);
void trans_tcp_on_tcp_data(tcp_client_t *client, void *data, size_t len,
                           const kosu_sk_addr_t *addr);
void trans_tcp_on_event(tcp_client_t *client, int event);
void trans_tcp_on_packet(rtc_transport_t *transport, void *data, size_t len,
                         const kosu_sk_addr_t *addr);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_TRANS_TCP_H */
