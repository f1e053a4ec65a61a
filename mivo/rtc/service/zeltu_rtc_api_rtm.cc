// The public real-time-messaging calls: log in, log out and send a peer message. They name no
// connection and wait for their bodies on the service thread (a send may run its body here
// while that thread sleeps).
#include <string.h>

#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtm_manager.h"
#include "rtc_service.h"
#include "zeltu_rtc_api_internal.h"
#include "zeltu_rtc_api.h"

namespace {

// Each public call checks its arguments on the calling thread, then passes a body an array of
// uintptr_t whose slot 0 is the address of the caller's result. That result starts at 0 and a body
// writes it only to report an error or what the send returned. The bodies share one piece of
// state, the service's rtm_manager_handle: login fills it, send needs it present and running, and
// logout tears it down and clears it so that a later login is accepted.
constexpr size_t kRtmUidMax = 64;
// This is 31744 bytes; a message of exactly that size passes and one of 31745 is refused.
constexpr size_t kRtmMessageMax = 0x7C00;
constexpr int kRtmMessagesPerSecond = 60;

// The int lives in the caller's frame, so a body may write through this only while the caller is
// still waiting.
int *result_of(uintptr_t *argv) { return reinterpret_cast<int *>(argv[0]); }

// argv: result, uid copy, token copy or NULL, handler copy, taken flag. The copies are freed
// here, and the flag tells the caller so.
void __do_login_rtm(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  int *result = result_of(argv);
  auto *uid = reinterpret_cast<char *>(argv[1]);
  auto *token = reinterpret_cast<char *>(argv[2]);
  auto *handler = reinterpret_cast<zeltu_rtm_handler_t *>(argv[3]);
  rtc_service_t *service = service_current();
  // Refusals are branches of one if chain rather than early returns, so that each of them still
  // reaches the frees at the end.
  if (api_body_dropped(robj) || !service) {
    *result = -ERR_CALL_FAILED;
  } else if (service->rtm_manager_handle) {
    RTC_LOGE(LM_MIN, "RTM login before, can not login again\n");
    *result = -ERR_RTM_HAD_LOGINED;
  } else if (rtm_manager_init(service, handler, uid, token) < 0 || !service->rtm_manager_handle) {
    *result = -ERR_FAILED;
  } else {
    // Enabled only after init has succeeded and the handle is in place; the result keeps the
    // caller's 0.
    rtm_manager_set_enable(service->rtm_manager_handle, 1);
  }
  // These go even after a successful login, so the manager must not hold on to any of the three
  // pointers.
  kosu_free(uid);
  kosu_free(token);
  kosu_free(handler);
  *reinterpret_cast<bool *>(argv[4]) = true;
}

void __do_logout_rtm(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  int *result = result_of(argv);
  rtc_service_t *service = service_current();
  if (api_body_dropped(robj) || !service) {
    *result = -ERR_CALL_FAILED;
    return;
  }
  rtm_manager_t *m = service->rtm_manager_handle;
  // Logging out without a login is not an error: the result stays 0.
  if (!m) {
    RTC_LOGN(LM_MIN, "RTM handle is NULL\n");
    return;
  }
  // Disable and stop come before fini, which ends the manager's life. The handle is cleared last,
  // in the same body, so no later body finds a finished manager and the next login isn't refused
  // as a second one.
  rtm_manager_set_enable(m, 0);
  rtm_manager_stop(m, "Logout", 0);
  rtm_manager_fini(m);
  service->rtm_manager_handle = nullptr;
}

// argv: result, peer_id, data, data_len, msg_id.
void __do_send_through_rtm(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  int *result = result_of(argv);
  auto *peer_id = reinterpret_cast<const char *>(argv[1]);
  // The peer id and the data are the caller's own memory, not copies, and are good only until this
  // body returns.
  auto *data = reinterpret_cast<const void *>(argv[2]);
  auto data_len = static_cast<size_t>(argv[3]);
  auto msg_id = static_cast<uint32_t>(argv[4]);
  rtc_service_t *service = service_current();
  if (api_body_dropped(robj) || !service) {
    *result = -ERR_CALL_FAILED;
    return;
  }
  rtm_manager_t *m = service->rtm_manager_handle;
  if (!m) {
    RTC_LOGE(LM_MIN, "RTM is NULL\n");
    *result = -ERR_RTM_NOT_LOGINED;
    return;
  }
  // A manager that exists but isn't running gives the same error as no login at all.
  if (!rtm_manager_is_running(m)) {
    *result = -ERR_RTM_NOT_LOGINED;
    return;
  }
  const char *self = rtm_manager_get_uid(m);
  if (self && strcmp(self, peer_id) == 0) {
    RTC_LOGE(LM_API, "Can not send rtm data to yourself\n");
    *result = -ERR_RTM_SEND_TO_SELF;
    return;
  }
  // Size is tested after the login state, so an oversized message sent before login reports the
  // missing login instead.
  if (data_len > kRtmMessageMax) {
    RTC_LOGE(LM_MIN, "RTM message is too large[%zu], limit[%u]\n", data_len,
             (unsigned)kRtmMessageMax);
    *result = -ERR_RTM_EXCEED_MSG_SIZE;
    return;
  }
  // The comparison is strict: a count of 60 still sends, 61 is refused.
  if (rtm_manager_count_tx(m) > kRtmMessagesPerSecond) {
    RTC_LOGE(LM_MIN, "RTM messages qps over limit!\n");
    *result = -ERR_RTM_EXCEED_MSG_CNT;
    return;
  }
  *result = rtm_manager_send_peer_message(m, peer_id, msg_id, data, data_len);
}

}  // namespace

int zeltu_rtc_login_rtm(const char *rtm_uid, const char *rtm_token,
                        const zeltu_rtm_handler_t *event_handler) {
  // Only the presence of a token is logged, never its text; an empty token shows as "no".
  RTC_LOGN(LM_API, "Login rtm uid=%s token=%s handler=%p\n", rtm_uid ? rtm_uid : "null",
           rtm_token && rtm_token[0] ? "yes" : "no", (const void *)event_handler);
  if (!rtm_uid || !event_handler) return -ERR_INVALID_PARAM;
  API_CHECK_INITED();
  // Reads at most 65 bytes of the uid, even if it has no terminator: 64 characters pass, 65 are
  // refused.
  if (strnlen(rtm_uid, kRtmUidMax + 1) > kRtmUidMax) {
    RTC_LOGE(LM_API, "Length of rtm_uid should less than 64 bytes\n");
    return -ERR_INVALID_PARAM;
  }
  char *uid = kosu_strdup(rtm_uid);
  char *token = rtm_token ? kosu_strdup(rtm_token) : nullptr;
  auto *handler = static_cast<zeltu_rtm_handler_t *>(kosu_malloc(sizeof(zeltu_rtm_handler_t)));
  memcpy(handler, event_handler, sizeof(*handler));
  int result = 0;
  bool taken = false;
  // The body frees the copies once it has run; a refused call leaves them to us.
  if (service_call_wait("__do_login_rtm", __do_login_rtm, 5, (uintptr_t)&result, (uintptr_t)uid,
                        (uintptr_t)token, (uintptr_t)handler, (uintptr_t)&taken) != 0) {
    // The wait can report failure although the body has run. The copies are then already freed,
    // and freeing them again would be a double free.
    if (taken) return -ERR_CALL_FAILED;
    kosu_free(uid);
    kosu_free(token);
    kosu_free(handler);
    return -ERR_CALL_FAILED;
  }
  return result;
}

int zeltu_rtc_logout_rtm(void) {
  RTC_LOGN(LM_API, "Logout rtm\n");
  API_CHECK_INITED();
  int result = 0;
  if (service_call_wait("__do_logout_rtm", __do_logout_rtm, 1, (uintptr_t)&result) != 0)
    return -ERR_CALL_FAILED;
  return result;
}

int zeltu_rtc_send_rtm_data(const char *peer_id, const void *data, size_t data_len,
                            uint32_t msg_id) {
  RTC_LOGN(LM_API, "Send rtm data peer_id=%s msg_id=%u data_len=%u\n", peer_id ? peer_id : "null",
           msg_id, (unsigned)data_len);
  // An empty peer id or a zero length is refused here, without involving the service; the checks
  // that need the manager are left to the body.
  if (!peer_id || !peer_id[0] || !data || data_len == 0) {
    RTC_LOGE(LM_MIN, "peer_id[%p], data[%p], data_len[%zu]\n", (const void *)peer_id, data,
             data_len);
    return -ERR_INVALID_PARAM;
  }
  API_CHECK_INITED();
  int result = 0;
  // A message's latency is mostly thread wake-ups: the body runs here when the service sleeps.
  if (service_call_here("__do_send_through_rtm", __do_send_through_rtm, 5, (uintptr_t)&result,
                        (uintptr_t)peer_id, (uintptr_t)data, (uintptr_t)data_len,
                        (uintptr_t)msg_id) != 0)
    return -ERR_CALL_FAILED;
  return result;
}
