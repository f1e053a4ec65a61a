/*
 * net_bex.h: the reliable-UDP socket client. Only what the common client code calls
 * is declared here so far; the client itself comes with the reliable UDP transport.
 */
#ifndef MIVO_RTC_NET_BEX_H
#define MIVO_RTC_NET_BEX_H

#include "net_client/net_client.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bex_client bex_client_t;

void net_bex_destroy(bex_client_t *client);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_NET_BEX_H */
