/*
 * trans_bex.h: the reliable-UDP transport kind. Declared here for the transport's
 * dispatch; it is built with the reliable UDP transport.
 * Service thread only.
 */
#ifndef MIVO_RTC_TRANS_BEX_H
#define MIVO_RTC_TRANS_BEX_H

#include "transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kind's half of transport_*: 0 or -1 (logged); sends return the bytes taken or -1. */
int trans_bex_create(rtc_transport_t *transport, const transport_config_t *config);
int trans_bex_connect(rtc_transport_t *transport);
int trans_bex_connect_addr(rtc_transport_t *transport, const kosu_sk_addr_t *addr);
/* data (copied) rides in the handshake. */
int trans_bex_connect_with_early_data(rtc_transport_t *transport, const kosu_sk_addr_t *addr,
                                      uint8_t *data, size_t len);
void trans_bex_disconnect(rtc_transport_t *transport);
ssize_t trans_bex_send_data(rtc_transport_t *transport, const kosu_sk_addr_t *to,
                            const uint8_t *data, uint32_t len, int stream_type);
void trans_bex_destroy(rtc_transport_t *transport);
/* The client's meta data and bit rates; -1 without a client. */
int trans_bex_set_meta_data(rtc_transport_t *transport, kosu_dynamic_array_t *meta);
int trans_bex_set_bitrate(rtc_transport_t *transport, int64_t start_bps, int64_t min_bps,
                          int64_t max_bps);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_TRANS_BEX_H */
