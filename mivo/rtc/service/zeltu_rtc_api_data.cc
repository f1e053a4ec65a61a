// The public calls that carry data: data streams, reliable per-user data and JSON parameters.
// They wait for their bodies, which read the caller's buffers in place meanwhile.
#include <string.h>

#include "kosu_mpq.h"
#include "rtc_channel_rdt.h"
#include "rtc_channel.h"
#include "rtc_data_stream.h"
#include "rtc_log.h"
#include "rtc_params.h"
#include "rtc_service.h"
#include "zeltu_rtc_api_internal.h"
#include "zeltu_rtc_api.h"

namespace {

// Public calls check their arguments on the caller's thread, pack them into uintptr_t slots and
// have a body run against the channel of the connection id. Slot 0 holds the address of an int on
// the caller's stack where the body puts its outcome, while the return value of the service call
// only tells whether the body was carried at all. The stream and reliable-data bodies look for the
// channel first and then for its stream manager or session. The parameter call also owns a parsed
// set, and has to learn from the body whether that set was already released before freeing it.
constexpr size_t kStreamMessageMax = 1024;
constexpr size_t kRdtCmdMax = 256;
constexpr size_t kRdtDataMax = 131072;

// The slot holds an address in the caller's frame, which stays valid only because the caller waits
// for the body. A body queued without waiting could not report this way.
int *result_of(uintptr_t *argv) { return reinterpret_cast<int *>(argv[0]); }

// Common head of the bodies: the channel, or NULL with the result set.
rtc_channel_t *body_channel(kosu_refobj_t robj, int *result, connection_id_t conn_id) {
  rtc_service_t *service = service_current();
  // A dropped body still has to write an error: the caller starts its result at 0, so a silent
  // return would read as success.
  if (api_body_dropped(robj) || !service) {
    *result = -ERR_CALL_FAILED;
    return nullptr;
  }
  rtc_channel_t *ch = api_find_channel(service, conn_id);
  // The result is written on failure only; with a channel found it keeps the caller's 0 until the
  // body sets it.
  if (!ch) *result = -ERR_NOT_EXIST_CONNECTION;
  return ch;
}

// ---- Data streams ----

// argv: result, conn_id, stream_id, reliable, ordered.
void api_data_do_create_data_stream(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t,
                                    uintptr_t *argv) {
  int *result = result_of(argv);
  rtc_channel_t *ch = body_channel(robj, result, static_cast<connection_id_t>(argv[1]));
  if (!ch) return;
  // A channel can exist without a stream manager, so this is reported as a wrong state and not as
  // a missing connection.
  if (!ch->join.dsm) {
    RTC_LOGW(LM_API, "not have dsm\n");
    *result = -ERR_INVALID_STATE;
    return;
  }
  *result = data_stream_mgr_create_stream(ch->join.dsm, reinterpret_cast<int *>(argv[2]),
                                          argv[3] != 0, argv[4] != 0);
}

// argv: result, conn_id, stream_id, data, length.
void api_data_do_send_stream_message(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t,
                                     uintptr_t *argv) {
  // The public call has already limited length to kStreamMessageMax and refused null data, so
  // neither is tested again here.
  int *result = result_of(argv);
  rtc_channel_t *ch = body_channel(robj, result, static_cast<connection_id_t>(argv[1]));
  if (!ch) return;
  if (!ch->join.dsm) {
    RTC_LOGW(LM_API, "not have dsm\n");
    *result = -ERR_INVALID_STATE;
    return;
  }
  *result = data_stream_mgr_send_msg(ch->join.dsm, static_cast<int>(argv[2]),
                                     reinterpret_cast<const char *>(argv[3]),
                                     static_cast<size_t>(argv[4]));
}

// ---- Reliable per-user data ----

// argv: result, conn_id, peer_uid, type, msg, length.
void __do_send_rdt_msg(const kosu_ts_t *now_p, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  int *result = result_of(argv);
  rtc_channel_t *ch = body_channel(robj, result, static_cast<connection_id_t>(argv[1]));
  if (!ch) return;
  auto peer_uid = static_cast<uint32_t>(argv[2]);
  auto type = static_cast<rdt_stream_type_e>(argv[3]);
  struct rdt_session *session = channel_find_rdt_session(ch, peer_uid);
  if (!session) {
    *result = -ERR_RDT_USER_NOT_EXIST;
    return;
  }
  rdt_state_e state = rdt_session_get_state(session);
  // A blocked session passes this test on purpose, because being blocked holds back just one
  // message type, which the next test sorts out.
  if (!rdt_session_is_established(session) ||
      (state != RDT_STATE_OPENED && state != RDT_STATE_BLOCKED)) {
    *result = -ERR_RDT_USER_NOT_READY;
    return;
  }
  // In RDT_STATE_BLOCKED an RDT_STREAM_DATA message ends here, while an RDT_STREAM_CMD message
  // still goes on to the session.
  if (type == RDT_STREAM_DATA && state == RDT_STATE_BLOCKED) {
    *result = -ERR_RDT_DATA_BLOCKED;
    return;
  }
  // The time handed to the body is optional: with a null now_p the tick clock is read instead.
  int r = rdt_session_send_data(session, type, reinterpret_cast<const void *>(argv[4]),
                                static_cast<size_t>(argv[5]), now_p ? *now_p : kosu_tick_now());
  // The session's own codes become public ones, and a value not listed passes through unchanged. A
  // -2 gives the same error as the blocked test above, so the caller sees one code whether the
  // block was known beforehand or met while sending.
  switch (r) {
    case -2:
      RTC_LOGW(LM_RDT, "[%s] rdt blocked for uid=%u\n", ch->name_id, peer_uid);
      *result = -ERR_RDT_DATA_BLOCKED;
      break;
    case -3:
      *result = -ERR_RDT_CMD_EXCEED_LIMIT;
      break;
    case -4:
      *result = -ERR_ENCRYPTION;
      break;
    case -5:
      *result = -ERR_RDT_DATA_EXCEED_LIMIT;
      break;
    default:
      *result = r;
      break;
  }
}

// argv: result, conn_id, remote_uid, info.
void api_data_do_get_rdt_status_info(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t,
                                     uintptr_t *argv) {
  int *result = result_of(argv);
  rtc_channel_t *ch = body_channel(robj, result, static_cast<connection_id_t>(argv[1]));
  if (!ch) return;
  struct rdt_session *session = channel_find_rdt_session(ch, static_cast<uint32_t>(argv[2]));
  if (!session) {
    *result = -ERR_RDT_USER_NOT_EXIST;
    return;
  }
  // Success writes nothing to result: the caller's initial 0 stands and info is filled in place.
  rdt_session_get_status_info(session, reinterpret_cast<rdt_status_info_t *>(argv[3]));
}

// ---- Parameters ----

// Runs the handlers of a parsed set; true when they ran (the body then owns the set).
bool apply_params(connection_id_t conn_id, rtc_param_helper_parsed_t *parsed, int *result) {
  rtc_service_t *service = service_current();
  // A nonzero id runs the handlers for that one connection, whether or not an entry is marked
  // global. Zero runs global entries once and the others for every channel.
  if (conn_id != 0) {
    if (!service) {
      RTC_LOGE(LM_API, "service not init\n");
      *result = -ERR_NOT_INITIALIZED;
      return false;
    }
    if (!api_find_channel(service, conn_id)) {
      *result = -ERR_NOT_EXIST_CONNECTION;
      return false;
    }
    for (int i = 0; i < parsed->helper_cnt; i++) {
      rtc_param_helper_t *h = &parsed->helper_arr[i];
      if (!h->handler) continue;
      // A failing handler does not stop the loop, and result keeps the last failure: returns of
      // -3, 0 and -7 leave -7. The function still returns true, as that only tells that the
      // handlers ran.
      int r = h->handler(conn_id, h);
      if (r < 0) {
        RTC_LOGE(LM_API, "handle %s failed\n", h->cfg_key);
        *result = r;
      }
    }
    return true;
  }
  for (int i = 0; i < parsed->helper_cnt; i++) {
    rtc_param_helper_t *h = &parsed->helper_arr[i];
    if (!h->handler) continue;
    // Global entries get id 0 and need no service, so they also work before one exists.
    if (h->global) {
      int r = h->handler(0, h);
      if (r < 0) {
        RTC_LOGE(LM_API, "handle %s failed\n", h->cfg_key);
        *result = r;
      }
      continue;
    }
    // Without a service there are no channels to visit, so the entry is passed over and does not
    // count as a failure.
    if (!service) continue;
    rtc_channel_t *ch, *tmp;
    // The safe form of the loop remembers the next node in tmp, so a handler may unlink the
    // current channel without breaking the walk.
    list_for_each_entry_safe(ch, tmp, &service->channels.head, node) {
      int r = h->handler(ch->conn_id, h);
      if (r < 0) {
        RTC_LOGW(LM_API, "[%s] handle %s failed\n", ch->name_id, h->cfg_key);
        *result = r;
      }
    }
  }
  return true;
}

// argv: result, conn_id, parsed, taken (set when the body released the set).
void __do_set_params(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  int *result = result_of(argv);
  auto conn_id = static_cast<connection_id_t>(argv[1]);
  auto *parsed = reinterpret_cast<rtc_param_helper_parsed_t *>(argv[2]);
  bool *taken = reinterpret_cast<bool *>(argv[3]);
  // taken stays false here, which leaves the set with the waiting caller to free.
  if (api_body_dropped(robj)) {
    *result = -ERR_CALL_FAILED;
    return;
  }
  // The set is freed and taken raised together. When apply_params returns false, for instance for
  // an unknown connection, neither happens and the caller keeps ownership, so each path frees the
  // set once.
  if (apply_params(conn_id, parsed, result)) {
    param_helper_parsed_free(parsed);
    *taken = true;
  }
}

}  // namespace

int zeltu_rtc_create_data_stream(connection_id_t conn_id, int *stream_id, bool reliable,
                                 bool ordered) {
  // This is tested before the service state, so the combination is refused even when nothing is
  // initialised. The other three combinations pass.
  if (reliable && !ordered) {
    RTC_LOGE(LM_MIN, "create data stream not support reliable + unordered, conn_id=%u\n", conn_id);
    return -ERR_NOT_SUPPORTED;
  }
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  if (!stream_id) return -ERR_INVALID_PARAM;  // the body writes the new id through it
  RTC_LOGN(LM_API, "[ch:%u] create data stream, reliable %d, ordered %d\n", conn_id, reliable,
           ordered);
  int result = 0;
  if (service_call_wait("__do_create_data_stream", api_data_do_create_data_stream, 5,
                        (uintptr_t)&result, (uintptr_t)conn_id, (uintptr_t)stream_id,
                        (uintptr_t)reliable, (uintptr_t)ordered) != 0)
    return -ERR_CALL_FAILED;
  return result;
}

int zeltu_rtc_send_stream_message(connection_id_t conn_id, int stream_id, const char *data,
                                  size_t length) {
  if (!data) return -ERR_INVALID_PARAM;
  // A message of 1024 bytes passes and one of 1025 is refused. A length of 0 is left to the stream
  // manager.
  if (length > kStreamMessageMax) return -ERR_DATA_STREAM_SIZE_TOO_LARGE;
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  int result = 0;
  // A message's latency is mostly thread wake-ups: the body runs here when the service sleeps.
  if (service_call_here("__do_send_stream_message", api_data_do_send_stream_message, 5,
                        (uintptr_t)&result, (uintptr_t)conn_id, (uintptr_t)stream_id,
                        (uintptr_t)data, (uintptr_t)length) != 0)
    return -ERR_CALL_FAILED;
  return result;
}

int zeltu_rtc_send_rdt_msg(connection_id_t conn_id, uint32_t peer_uid, rdt_stream_type_e type,
                           const void *msg, size_t length) {
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  // The pointer is required even when length is 0.
  if (!msg) {
    RTC_LOGE(LM_MIN, "There is not any payload for rdt msg\n");
    return -ERR_FAILED;
  }
  // The limit depends on the type: a 300-byte command is refused while 300 bytes of data pass. A
  // type outside the enum matches neither half and is caught by the next test.
  if ((type == RDT_STREAM_CMD && length > kRdtCmdMax) ||
      (type == RDT_STREAM_DATA && length > kRdtDataMax)) {
    RTC_LOGE(LM_API, "msg too long, %u > %u\n", (unsigned)length, (unsigned)kRdtDataMax);
    return -ERR_INVALID_PARAM;
  }
  // The unsigned cast turns a negative type into a large number, so one comparison covers both
  // ends of the range.
  if ((unsigned)type >= RDT_STREAM_COUNT) {
    RTC_LOGE(LM_API, "error type\n");
    return -ERR_INVALID_PARAM;
  }
  RTC_LOG_RATELIMITED(LM_API, RTC_LOG_NOTICE, 1000, 10,
                      "[ch:%u] send rdt msg, peer_uid=%u type=%d len=%u\n", conn_id, peer_uid,
                      (int)type, (unsigned)length);
  int result = 0;
  // As for stream messages: the body runs here when the service sleeps.
  if (service_call_here("__do_send_rdt_msg", __do_send_rdt_msg, 6, (uintptr_t)&result,
                        (uintptr_t)conn_id, (uintptr_t)peer_uid, (uintptr_t)type, (uintptr_t)msg,
                        (uintptr_t)length) != 0)
    return -ERR_CALL_FAILED;
  return result;
}

int zeltu_rtc_get_rdt_status_info(connection_id_t conn_id, uint32_t remote_uid,
                                  rdt_status_info_t *info) {
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  if (remote_uid == 0 || !info) return -ERR_INVALID_PARAM;
  int result = 0;
  if (service_call_wait("__do_get_rdt_status_info", api_data_do_get_rdt_status_info, 4,
                        (uintptr_t)&result, (uintptr_t)conn_id, (uintptr_t)remote_uid,
                        (uintptr_t)info) != 0)
    return -ERR_CALL_FAILED;
  return result;
}

int zeltu_rtc_set_params(connection_id_t conn_id, const char *params) {
  if (!params) {
    RTC_LOGE(LM_API, "[ch:%u] Set params %s failed\n", conn_id, "null");
    return -ERR_INVALID_PARAM;
  }
  RTC_LOGN(LM_API, "[ch:%u] set params: %s\n", conn_id, params);
  param_helper_set_default_if_needed();
  rtc_param_helper_parsed_t *parsed = param_helper_parse(conn_id, params);
  // Declared without a value ahead of the first goto, since C++ forbids jumping over an
  // initialised variable in the same scope. Each jump to the label sets it first.
  int rval;
  if (!parsed) {
    RTC_LOGE(LM_PARAM, "Parse params %s failed\n", params);
    rval = -ERR_INVALID_PARAM;
    goto failed;
  }
  if (param_helper_parsed_check(parsed) < 0) {
    RTC_LOGE(LM_PARAM, "Check params failed\n");
    rval = -ERR_INVALID_PARAM;
    goto failed;
  }
  // With no service there is no thread to carry a body to, so the handlers run on the caller's
  // thread. This path frees the set itself and returns without passing through the failed label.
  if (!service_current() && param_helper_parsed_can_preset(parsed)) {
    // The handlers' results are not returned here: with no service nothing else can fail.
    int result = 0;
    apply_params(conn_id, parsed, &result);
    param_helper_parsed_free(parsed);
    RTC_LOGN(LM_API, "[ch:%u] Set params %s success\n", conn_id, params);
    return 0;
  }
  if (!api_service_ready()) {
    RTC_LOGE(LM_API, "service has not been inited\n");
    rval = -ERR_NOT_INITIALIZED;
    goto failed;
  }
  if (conn_id == API_INVALID_CONN_ID) {
    RTC_LOGE(LM_API, "Invalid conn_id: %u\n", conn_id);
    rval = -ERR_INVALID_PARAM;
    goto failed;
  }
  {
    // The enclosing braces end the scope of these initialised variables before the failed label;
    // without them the earlier gotos would not compile.
    int result = 0;
    bool taken = false;
    int r = service_call_wait("__do_set_params", __do_set_params, 4, (uintptr_t)&result,
                              (uintptr_t)conn_id, (uintptr_t)parsed, (uintptr_t)&taken);
    // The body has already freed the set, so the pointer is cleared before a jump to failed could
    // free it a second time. This comes before the tests of r and result because both can take
    // that jump.
    if (taken) parsed = nullptr;
    if (r != 0) {
      RTC_LOGE(LM_API, "mpq queue failed, ret=%d\n", r);
      rval = -ERR_CALL_FAILED;
      goto failed;
    }
    // A negative result can come with other parameters already applied: the remaining handlers ran
    // and nothing is rolled back.
    if (result < 0) {
      rval = result;
      goto failed;
    }
  }
  RTC_LOGN(LM_API, "[ch:%u] Set params %s success\n", conn_id, params);
  return 0;

failed:
  param_helper_parsed_free(parsed);
  RTC_LOGE(LM_API, "[ch:%u] Set params %s failed\n", conn_id, params);
  return rval;
}
