// The messaging manager's callbacks to the application: each is copied into a record, queued
// to the callback thread and delivered there under the callback watchdog.
#include <errno.h>
#include <string.h>

#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "rtc_service_on.h"
#include "rtc_log.h"
#include "rtm_manager.h"

namespace {

// Carries the handler pointer and its own copy of the id, so delivery on the callback thread does
// not have to touch the manager, which may be released by then.
struct rtm_event_rec {
  void (*fn)(const char *, rtm_event_type_e, rtm_err_code_e);
  rtm_event_type_e event;
  uint32_t code;
  char user_id[RTM_UID_MAX + 1];
};

// Unlike the other two records this one owns a heap buffer, so whoever ends up with the record has
// to free data exactly once.
struct rtm_data_rec {
  void (*fn)(const char *, const void *, size_t);
  uint8_t *data;  // owned, len + 1 bytes
  uint32_t len;
  char peer_id[RTM_UID_MAX + 1];
};

struct rtm_result_rec {
  void (*fn)(const char *, uint32_t, rtm_msg_state_e);
  uint64_t msg_id;
  rtm_msg_state_e state;
  char peer_id[RTM_UID_MAX + 1];
};

// The value 1 in place of an object reference marks a call that must not reach the application.
bool gone(kosu_refobj_t robj) { return robj == reinterpret_cast<kosu_refobj_t>(1); }

// strncpy leaves no NUL when the source fills the limit, hence the explicit one. A longer id is
// cut to RTM_UID_MAX characters and a null one becomes empty.
void copy_id(char *dst, const char *src) {
  strncpy(dst, src ? src : "", RTM_UID_MAX);
  dst[RTM_UID_MAX] = 0;
}

// The record owns no memory, so an undelivered one can simply be skipped.
void _on_rtm_event_callback(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = static_cast<rtm_event_rec *>(data);
  if (!r || len < sizeof(*r) || gone(robj)) return;
  RTC_LOGN(LM_RTM, "[cb] event_id=%u, event_code=%u\n", (unsigned)r->event, r->code);
  service_cb_watchdog_begin(__func__);
  r->fn(r->user_id, r->event, static_cast<rtm_err_code_e>(r->code));
  service_cb_watchdog_end(__func__);
}

// The body is freed after the handler returns, so an application that wants to keep the bytes has
// to copy them.
void _on_rtm_data_callback(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = static_cast<rtm_data_rec *>(data);
  if (!r || len < sizeof(*r)) return;
  if (!gone(robj)) {
    RTC_LOGN(LM_RTM, "[cb] peer=%s len=%u\n", r->peer_id, r->len);
    service_cb_watchdog_begin(__func__);
    r->fn(r->peer_id, r->data, r->len);
    service_cb_watchdog_end(__func__);
  }
  // Outside the test above on purpose: a message that is not delivered still owns its buffer,
  // which would leak otherwise.
  kosu_free(r->data);
}

void _on_rtm_send_msg_res(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = static_cast<rtm_result_rec *>(data);
  if (!r || len < sizeof(*r) || gone(robj)) return;
  RTC_LOGN(LM_RTM, "[cb] peer_id=%s msg_id=%llu state=%d\n", r->peer_id,
           (unsigned long long)r->msg_id, (int)r->state);
  service_cb_watchdog_begin(__func__);
  // The handler's id is 32 bits wide, so it gets the low half: 0x100000007 arrives as 7.
  r->fn(r->peer_id, static_cast<uint32_t>(r->msg_id), r->state);
  service_cb_watchdog_end(__func__);
}

void _rtm_wake_cb(const kosu_ts_t *, kosu_refobj_t, uintptr_t argc, uintptr_t *argv) {
  if (argc == 1) kosu_mpq_wake((kosu_mpq_t)argv[0]);
}

// Puts a record on the callback queue. While cb_wake_held is set the record is added quietly and a
// wake is noted as owed, so a batch of messages costs one wake, made later by rtm_wake_callbacks.
// A negative result means the record was not queued and the caller still owns what it points to.
int queue(rtm_manager_t *m, const char *name, kosu_mpq_func_data_t f, void *rec, size_t size) {
  // A detached manager has no service and therefore no callback queue.
  if (!m->rtm_context) {
    errno = EINVAL;
    return -1;
  }
  if (!m->cb_wake_held)
    return kosu_mpq_queue_data(m->rtm_context->cb_q, -1, -1, name, f, size, rec);
  const int r = kosu_mpq_queue_data_quiet(m->rtm_context->cb_q, -1, -1, name, f, size, rec);
  // A record that was not queued leaves no wake to be owed.
  if (r == 0) m->cb_wake_owed = true;
  return r;
}

}  // namespace

extern "C" {

// Without a handler nothing is queued. The handler pointer is taken now, so a handler replaced
// later does not affect events already waiting.
void rtm_queue_event(rtm_manager_t *m, const char *user_id, rtm_event_type_e event, uint32_t code) {
  if (!m->handler.on_rtm_event) return;
  RTC_LOGN(LM_RTM, "event_id=%u, event_code=%u\n", (unsigned)event, code);
  rtm_event_rec rec{m->handler.on_rtm_event, event, code, {}};
  copy_id(rec.user_id, user_id);
  if (queue(m, "_on_rtm_event_callback", _on_rtm_event_callback, &rec, sizeof(rec)) < 0)
    RTC_LOGE(LM_RTM, "add cb errno[%d]\n", errno);
}

// Copies the body because the caller's bytes belong to the received envelope. Once queued, the
// copy is freed by _on_rtm_data_callback; if queuing fails it is freed here.
void rtm_queue_data(rtm_manager_t *m, const char *peer_id, const uint8_t *data, uint32_t len) {
  if (!m->handler.on_rtm_data) return;
  // Every byte but the closing NUL is overwritten at once: zeroing a large body first only
  // doubles its writes.
  auto *copy = static_cast<uint8_t *>(kosu_malloc((size_t)len + 1));
  if (!copy) {
    RTC_LOGE(LM_RTM, "Malloc tmp buffer failed\n");
    return;
  }
  // The length test keeps a possibly null data pointer away from memcpy when the body is empty.
  if (len) memcpy(copy, data, len);
  // The extra NUL lets a handler treat the body as text; it is not included in the reported
  // length.
  copy[len] = 0;
  RTC_LOGN(LM_RTM, "peer=%s len=%u\n", peer_id, len);
  rtm_data_rec rec{m->handler.on_rtm_data, copy, len, {}};
  copy_id(rec.peer_id, peer_id);
  if (queue(m, "_on_rtm_data_callback", _on_rtm_data_callback, &rec, sizeof(rec)) < 0) {
    RTC_LOGE(LM_RTM, "add cb errno[%d]\n", errno);
    kosu_free(copy);
  }
}

// Makes the single wake owed for the records queued quietly. The flag is cleared first, so a
// second call does nothing until another record is queued.
void rtm_wake_callbacks(rtm_manager_t *m) {
  if (!m->cb_wake_owed) return;
  m->cb_wake_owed = false;
  if (!m->rtm_context) return;
  // From the service queue's next turn: the datagrams held while the socket's batch is read
  // leave first.
  const kosu_mpq_t self = kosu_mpq_this();
  // When this thread has no queue, or posting to it fails, the wake is made directly; without that
  // the quiet records could sit there unnoticed.
  if (!KOSU_ID_VALID(self) || kosu_mpq_queue(self, -1, -1, "_rtm_wake_cb", _rtm_wake_cb, 1,
                                             (uintptr_t)m->rtm_context->cb_q) != 0)
    kosu_mpq_wake(m->rtm_context->cb_q);
}

// The record keeps the full 64-bit id; it is narrowed only at delivery.
void rtm_queue_result(rtm_manager_t *m, const char *peer_id, uint64_t msg_id,
                      rtm_msg_state_e state) {
  if (!m->handler.on_rtm_send_data_result) return;
  RTC_LOGN(LM_RTM, "peer_id=%s msg_id=%u state=%d\n", peer_id, (unsigned)msg_id, (int)state);
  rtm_result_rec rec{m->handler.on_rtm_send_data_result, msg_id, state, {}};
  copy_id(rec.peer_id, peer_id);
  if (queue(m, "_on_rtm_send_msg_res", _on_rtm_send_msg_res, &rec, sizeof(rec)) < 0)
    RTC_LOGE(LM_RTM, "add cb errno[%d]\n", errno);
}

}  // extern "C"
