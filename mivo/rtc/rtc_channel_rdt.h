/*
 * rtc_channel_rdt.h: the channel's side of the reliable data sessions: each remote user's
 * session is created with the channel's table and found by uid. Service thread only.
 */
#ifndef MIVO_RTC_CHANNEL_RDT_H
#define MIVO_RTC_CHANNEL_RDT_H

#include <stdint.h>

#include "kosu_time.h"
#include "rdt_session.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_channel;
struct rtc_user;

/* A new session with user (its handshake starts); NULL when it failed. */
rdt_session_t *channel_rdt_session_create(struct rtc_user *user, kosu_ts_t now);
/* The remote user's session, NULL without user or session. */
rdt_session_t *channel_find_rdt_session(struct rtc_channel *ch, uint32_t uid);
/* Established sessions go to PENDING (the channel lost its login). */
void channel_rdt_notify_pending(struct rtc_channel *ch);
/* Every established session of the channel goes to OPENED (after a login). */
void channel_rdt_remove_pending(struct rtc_channel *ch);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_CHANNEL_RDT_H */
