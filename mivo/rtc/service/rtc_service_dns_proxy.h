/*
 * rtc_service_dns_proxy.h: the process-wide list of host names the server selectors want
 * resolved. Each request is started on the service's host resolver (netc_resolve_host_async),
 * its answer comes back on the service thread and goes to the owner's callback, and a request
 * without an answer is retried by the service timer until it succeeds or is withdrawn.
 * Service thread only; nothing is locked.
 */
#ifndef RTC_SERVICE_DNS_PROXY_H
#define RTC_SERVICE_DNS_PROXY_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_list.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "rtc_list.h"
#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SERVICE_DNS_RESOLVE_INTERVAL_MS 2000
#define SERVICE_DNS_MAX_ADDRS 4
/* A resolution unanswered this long counts as lost; the timer starts it again. */
#define SERVICE_DNS_ANSWER_TIMEOUT_MS 30000

/* destroyed is false for an answer (count 0 when nothing was found) and true for the
 * destruction notice of an mgrmem request (count 0, addrs NULL). addrs lives only during
 * the call. */
typedef void (*service_dns_callback)(bool destroyed, uint32_t req_id, const char *host, int count,
                                     const kosu_sk_addrinfo_t *addrs, uintptr_t argc,
                                     uintptr_t *argv);

/* The owner's description of a request; copied at registration. */
typedef struct dns_session_cfg {
  char *tag;  /* label for log lines; NULL: empty */
  char *host; /* must be non-empty */
  uint16_t port;
  service_dns_callback callback;
  bool oneshot; /* withdrawn after its first answer */
  bool mgrmem;  /* callback also told of the destruction; only with oneshot */
  int interval; /* 0 becomes 2000 for requests that are not one-shot */
} dns_session_cfg_t;

typedef struct dns_session {
  struct list_head node;
  uint32_t req_id;
  dns_session_cfg_t cfg; /* own copies of tag and host */
  uintptr_t argc;
  uintptr_t *argv;
  bool success;    /* an answer with addresses arrived */
  bool response;   /* an answer arrived */
  bool requesting; /* a resolution is in flight */
  kosu_ts_t last_req_at;
} dns_session_t;

typedef struct service_dns_proxy {
  rtc_list_t req_list; /* dns_session_t, in registration order */
  uint32_t req_id_inc;
  uint32_t resolve_dns_interval; /* ms */
} service_dns_proxy_t;

service_dns_proxy_t *service_dns_proxy_create(void);
void service_dns_proxy_destroy(service_dns_proxy_t *proxy);

/* The process-wide proxy (service init and teardown). Without one every call below does
 * nothing and registration returns 0. */
int service_dns_proxy_init(void); /* 0, or -1 with no proxy */
void service_dns_proxy_fini(void);

/* The request id, 0 on failure. The argc further word-sized arguments are copied and passed
 * back with every callback. */
uint32_t service_dns_proxy_register(const dns_session_cfg_t *cfg, uintptr_t argc, ...);
/* Withdraws a request; id 0 or unknown: nothing. An answer still in flight is freed quietly. */
void service_dns_proxy_unregister(uint32_t req_id);
/* Forgets the request's success and resolves it again now. */
void service_dns_proxy_restart(uint32_t req_id);
dns_session_t *service_dns_proxy_find(uint32_t req_id);
bool service_dns_proxy_exist(uint32_t req_id);
bool service_dns_proxy_requesting(uint32_t req_id);

/* Service timer step (every 500 ms): while the network is available
 * (service_is_network_available), restarts requests without success whose last start is
 * 2000 ms back, and those whose answer is overdue (SERVICE_DNS_ANSWER_TIMEOUT_MS). */
void service_dns_proxy_on_timer(const kosu_ts_t *now);
void service_dns_proxy_on_network_changed(const netchg_info_t *info);

#ifdef __cplusplus
}
#endif

#endif /* RTC_SERVICE_DNS_PROXY_H */
