/*
 * zeltu_rtc_api_internal.h: what the public API's files share: the state checks of every
 * call, the carrying of bodies to the service thread and the connection look-up of a body.
 * The application's and callback threads; the bodies they carry run on the service thread.
 */
#ifndef ZELTU_RTC_API_INTERNAL_H
#define ZELTU_RTC_API_INTERNAL_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_mpq.h"
#include "kosu_refobj.h"
#include "rtc_log.h"
#include "rtc_service.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define API_INVALID_CONN_ID 0xFFFFFFFFu

/* The service record and its queue exist (read without a lock: they change only at start-up
 * and teardown). */
bool api_service_ready(void);

#define API_CHECK_INITED()                               \
  do {                                                   \
    if (!api_service_ready()) {                          \
      RTC_LOGE(LM_API, "service has not been inited\n"); \
      return -ERR_NOT_INITIALIZED;                       \
    }                                                    \
  } while (0)

#define API_CHECK_CONN_ID(conn_id)                                    \
  do {                                                                \
    if ((conn_id) == API_INVALID_CONN_ID) {                           \
      RTC_LOGE(LM_API, "Invalid conn_id: %u\n", (unsigned)(conn_id)); \
      return -ERR_INVALID_PARAM;                                      \
    }                                                                 \
  } while (0)

/* Queues f on the service thread without waiting: 0, or -1 when refused. On the callback
 * thread a full service queue refuses at once (errno EAGAIN) instead of blocking. */
int api_queue(const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc, ...);
/* As api_queue, but while the service thread sleeps with nothing queued the body runs on the
 * caller's thread at once, sparing that thread a wake-up. For short bodies sent often. */
int api_queue_here(const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc, ...);

/* The body's look-up: the channel of conn_id, or NULL after "connection is not exist". */
rtc_channel_t *api_find_channel(rtc_service_t *service, connection_id_t conn_id);

/* A queued or waited-for body whose target queue is gone only releases its arguments. */
static inline bool api_body_dropped(kosu_refobj_t robj) { return robj == KOSU_REFOBJ_GONE; }

#ifdef __cplusplus
}
#endif

#endif /* ZELTU_RTC_API_INTERNAL_H */
