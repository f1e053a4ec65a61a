/*
 * ap_client.h: the access-point client. Sends the in-call address request (peer-to-peer and
 * messaging servers) on the service's "ap_comm" transport, handles the access-point replies
 * the service routes through ap_packet_service_handlers, and maps access-point and dispatch
 * result codes to SDK error codes. Service thread only.
 */
#ifndef AP_CLIENT_H
#define AP_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_psb.h"
#include "kosu_time.h"
#include "rtc_service.h"
#include "wev_ap.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ap_res_code_t;

/* Address requests remembered for their answers, the longest a request waits for one, and the
 * channel-name length compared. */
#define AP_CLIENT_RECENT_REQUESTS 16
#define AP_CLIENT_ANSWER_WAIT_MS 30000
#define AP_CLIENT_CNAME_MAX 256

/* The SDK error code (positive) for an access-point or dispatch result code. */
int ap_res_code_2_zeltu_code(ap_res_code_t code);

/* Sends one PGetAPAddrsReq8 (uri 69) to the access point in use; callers repeat it from their
 * own timers. */
void ap_require_in_call_address_request(rtc_service_t *service, const char *cname,
                                        const char *uname, uint32_t uid, const char *token,
                                        uint32_t flag, const kosu_ts_t *now_p);

/* Fills the access-point rows of ap_packet_service_handlers (uris 64, 70, 73, 75). */
void ap_client_register_handlers(void);

void handle_PGetReportAPAddrsRes_packet(rtc_service_t *service, const char *ip_str,
                                        const kosu_sk_addr_t *from, kosu_psb_t *psb,
                                        const kosu_ts_t *now);
void handle_PGetAPAddrsRes8_packet(rtc_service_t *service, const char *ip_str,
                                   const kosu_sk_addr_t *from, kosu_psb_t *psb,
                                   const kosu_ts_t *now);
void handle_PRegisterUserNameRes_packet(rtc_service_t *service, const char *ip_str,
                                        const kosu_sk_addr_t *from, kosu_psb_t *psb,
                                        const kosu_ts_t *now);
void handle_PApGenericResponse_packet(rtc_service_t *service, const char *ip_str,
                                      const kosu_sk_addr_t *from, kosu_psb_t *psb,
                                      const kosu_ts_t *now);

/* The messaging-server port for a port of an address reply: 9120 + port % 10 over reliable UDP,
 * 9136 + port % 10 over encrypted TCP, 9130 + port % 10 over plain TCP. */
uint16_t ap_rtm_server_port(uint16_t port, bool reliable_udp, bool tcp_encrypted);

/* Whether an address answer with flag from the access point ap answers a request still waiting
 * there, with that flag and, unless cname is NULL, for that channel name; true takes that
 * request, the oldest such, off the waiting ones. */
bool ap_client_take_answer(const kosu_sk_addr_t *ap, uint32_t flag, const char *cname,
                           kosu_ts_t now);
/* Forgets every waiting request (tests). */
void ap_client_forget_requests(void);

#ifdef __cplusplus
}
#endif

#endif /* AP_CLIENT_H */
