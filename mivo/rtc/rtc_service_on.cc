// Event delivery: raisers on the service thread, deliverers on the callback thread.
#include "rtc_service_on.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "rtc_channel.h"
#include "rtc_channel_video.h"
#include "audio_stream.h"
#include "rtc_channel_rdt.h"
#include "rtc_log.h"
#include "rtc_user.h"
#include "rtm_manager.h"
#include "user_account_mgr.h"
#include "video_stream.h"

namespace {

// Carries events from the service to the application's functions. A raiser checks that the handler
// is set, fills a small record that begins with the function pointer and queues a byte copy; the
// matching deliverer checks the record and calls the function between watchdog_begin and
// watchdog_end. Payloads travel as pointers that belong to the job once it is queued: the
// deliverer frees them after the call, the raiser when queueing fails. Packet hooks skip the queue
// and are called directly. The watchdog needs service_cb_watchdog_init first; until then its calls
// do nothing.
callback_record_t g_cb_record_current = {nullptr, nullptr, 0};
kosu_ts_t s_next_watchdog_check_at = 0;  // process-wide; first due at the first tick
// Holds -1 until service_cb_queue_bind stores the queue. It is read and written with atomics,
// because threads other than the service's ask for it.
kosu_mpq_t s_cb_qid = -1;                // read from any thread

using cb_fn_t = void (*)();

// Raiser lines: module cb, then the channel's name id as a further group.
#define CB_LOG(level, name_id, fmt, ...)                                                  \
  do {                                                                                    \
    if (rtc_log_enabled(LM_CB, (level)))                                                  \
      zeltu_rtc_log((level), "[%s][%s][%s:%u][%s] " fmt, rtc_log_level_name(level),       \
                    g_log_mod_arr[LM_CB].m_name, __func__, (unsigned)__LINE__, (name_id), \
                    ##__VA_ARGS__);                                                       \
  } while (0)

#define CB_LOG_SHORT(level, name_id, fmt, ...)                                            \
  do {                                                                                    \
    if (rtc_log_enabled(LM_MIN, (level)))                                                 \
      zeltu_rtc_log((level), "[%s][%s:%u][%s] " fmt, rtc_log_level_name(level), __func__, \
                    (unsigned)__LINE__, (name_id), ##__VA_ARGS__);                        \
  } while (0)

// ---- records: each begins with the application's function ----

struct on_join_channel_success_args {
  // The function is copied when the event is raised, so the deliverer does not look at the
  // service's handler table and a later change there does not touch events already queued. The
  // raisers fill these records by position, so a changed field order must be matched there.
  void (*fn)(connection_id_t, uint32_t, int);
  int elapsed;
  connection_id_t conn_id;
  uint32_t uid;
};
using on_rejoin_channel_success_args = on_join_channel_success_args;

struct on_reconnecting_args {
  void (*fn)(connection_id_t);
  connection_id_t conn_id;
};
using on_connection_lost_args = on_reconnecting_args;

struct on_error_args {
  void (*fn)(connection_id_t, int, const char *);
  int error;
  connection_id_t conn_id;
  // The text follows the record in the same queued block, so this record varies in length and
  // sizeof does not include the text.
  char msg[];
};

struct on_user_joined_args {
  void (*fn)(connection_id_t, uint32_t, int);
  uint32_t uid;
  int elapsed;
  connection_id_t conn_id;
};

struct on_user_offline_args {
  void (*fn)(connection_id_t, uint32_t, int);
  uint32_t uid;
  int reason;
  connection_id_t conn_id;
};

struct on_user_account_args {  // joined and offline with user account
  void (*fn)(connection_id_t, const user_info_t *, int);
  connection_id_t conn_id;
  // Held by value: the account name travels inside the record and there is nothing to free.
  user_info_t user;
  // One record serves two events: it holds the elapsed time for a join and the reason for an
  // offline.
  int elapsed_or_reason;
};

struct on_user_info_update_args {
  void (*fn)(connection_id_t, const user_info_t *);
  connection_id_t conn_id;
  user_info_t user;
};

struct on_token_privilege_will_expire_args {
  void (*fn)(connection_id_t, const char *);
  connection_id_t conn_id;
  // A copy made by the raiser. The record is copied as bytes, so this pointer must be freed
  // exactly once, by the deliverer or on the raiser's failure path.
  char *token;  // owned
};

struct on_user_mute_args {
  void (*fn)(connection_id_t, uint32_t, bool);
  uint32_t uid;
  bool muted;
  connection_id_t conn_id;
};

struct on_mixed_audio_data_args {
  void (*fn)(connection_id_t, const void *, size_t, const audio_frame_info_t *);
  connection_id_t conn_id;
  // A private copy of the caller's samples, freed by the deliverer after the application returns.
  void *data;  // owned
  size_t len;
  audio_frame_info_t info;
};

struct on_target_bitrate_args {
  void (*fn)(connection_id_t, uint32_t);
  uint32_t bps;
  connection_id_t conn_id;
};

struct on_rtc_stats_args {
  void (*fn)(connection_id_t, rtc_stats_t);
  connection_id_t conn_id;
  // Copied whole when raised, so the application sees the figures of that moment even if the
  // channel updates them before delivery.
  rtc_stats_t stats;
};

struct on_media_ctrl_args {
  void (*fn)(connection_id_t, uint32_t, const void *, size_t);
  uint32_t uid;
  char *payload;  // owned
  size_t length;
  connection_id_t conn_id;
};

struct on_rdt_state_args {
  void (*fn)(connection_id_t, uint32_t, rdt_state_e);
  uint32_t uid;
  rdt_state_e state;
  connection_id_t conn_id;
};

struct on_rdt_msg_args {
  void (*fn)(connection_id_t, uint32_t, rdt_stream_type_e, const void *, size_t);
  uint32_t uid;
  rdt_stream_type_e type;
  connection_id_t conn_id;
  // Either a copy or the caller's own block taken over, as service_on_rdt_msg decides; the
  // deliverer frees it in both cases.
  void *msg;  // owned
  size_t msg_len;
};

struct on_stream_message_args {
  void (*fn)(connection_id_t, uint32_t, int, const char *, size_t, uint64_t);
  connection_id_t conn_id;
  uint32_t uid;
  int stream_id;
  char *data;  // owned
  size_t length;
  uint64_t sent_ts;
};

struct on_audio_data_args {
  void (*fn)(connection_id_t, uint32_t, uint16_t, const void *, size_t, const audio_frame_info_t *);
  uint32_t uid;
  uint16_t sent_ts;
  // The frame buffer itself, not a copy: the raiser received ownership and passes it on.
  void *data;  // owned
  size_t len;
  connection_id_t conn_id;
  audio_frame_info_t info;
};

struct on_video_data_args {
  void (*fn)(connection_id_t, uint32_t, uint16_t, const void *, size_t, const video_frame_info_t *);
  uint32_t uid;
  uint16_t sent_ts;
  // const for the application's sake only; the deliverer casts that away to free it.
  const void *data;  // owned
  size_t len;
  connection_id_t conn_id;
  video_frame_info_t info;
};

struct on_key_frame_gen_req_args {
  void (*fn)(connection_id_t, uint32_t, video_stream_type_e);
  uint32_t requested_uid;
  video_stream_type_e stream_type;
  connection_id_t conn_id;
};

// Each record travels as bytes in one queued call: it must copy as bytes and fit.
template <typename... T>
constexpr bool queued_records_fit =
    ((std::is_trivially_copyable_v<T> && sizeof(T) <= KOSU_MPQ_MAX_DATA) && ...);
// A new record type must be added to this list, or nothing checks that it may be copied as bytes.
// For on_error_args only the fixed part is checked here; service_on_error limits the text itself.
static_assert(queued_records_fit<on_audio_data_args, on_video_data_args, on_key_frame_gen_req_args,
                                 on_join_channel_success_args, on_reconnecting_args, on_error_args,
                                 on_user_joined_args, on_user_offline_args, on_user_account_args,
                                 on_user_info_update_args, on_token_privilege_will_expire_args,
                                 on_user_mute_args, on_mixed_audio_data_args,
                                 on_target_bitrate_args, on_rtc_stats_args, on_media_ctrl_args,
                                 on_rdt_state_args, on_rdt_msg_args, on_stream_message_args>);
#if UINTPTR_MAX == UINT64_MAX
// The LP64 sizes, so a change of a record shows in review.
static_assert(sizeof(on_audio_data_args) == 40);
static_assert(sizeof(on_video_data_args) == 56);
// The fields need 8 + 4 + 4 + 4 = 20 bytes, and the pointer's alignment rounds the size up to 24.
static_assert(sizeof(on_key_frame_gen_req_args) == 24);
static_assert(sizeof(on_join_channel_success_args) == 24);
static_assert(sizeof(on_reconnecting_args) == 16);
// 8 + 4 + 4 bytes: the flexible msg array adds nothing, which the size arithmetic in
// service_on_error and the length check in cbq_on_error rely on.
static_assert(sizeof(on_error_args) == 16);
static_assert(sizeof(on_user_joined_args) == 24);
static_assert(sizeof(on_user_offline_args) == 24);
// Function and connection take 12 bytes, the user info 260 and the last int 4, which makes 276,
// rounded up to 280.
static_assert(sizeof(on_user_account_args) == 280);
static_assert(sizeof(on_user_info_update_args) == 272);
static_assert(sizeof(on_token_privilege_will_expire_args) == 24);
// The one-byte flag is followed by 3 bytes of padding before conn_id: 8 + 4 + 1 + 3 + 4 = 20,
// rounded up to 24.
static_assert(sizeof(on_user_mute_args) == 24);
static_assert(sizeof(on_mixed_audio_data_args) == 40);
static_assert(sizeof(on_target_bitrate_args) == 16);
static_assert(sizeof(on_rtc_stats_args) == 32);
static_assert(sizeof(on_media_ctrl_args) == 40);
static_assert(sizeof(on_rdt_state_args) == 24);
// Three 4-byte fields after the function end at 20, so 4 bytes of padding come before the msg
// pointer: 8 + 12 + 4 + 8 + 8 = 40.
static_assert(sizeof(on_rdt_msg_args) == 40);
static_assert(sizeof(on_stream_message_args) == 48);
#endif

// ---- watchdog ----

void watchdog_begin(const char *name) {
  // No lock means that the watchdog is not set up; the callback then simply runs unwatched.
  kosu_lock_t lock = g_cb_record_current.lock;
  if (!lock) return;
  kosu_lock_lock(lock);
  // Only the pointer is kept, and the check may log it after releasing the lock, so name must be
  // static text such as __func__ or a literal.
  g_cb_record_current.name = name;
  g_cb_record_current.ts = kosu_tick_now();
  kosu_lock_unlock(lock);
}

void watchdog_end(const char *name) {
  kosu_lock_t lock = g_cb_record_current.lock;
  if (!lock) return;
  // Read before the lock is taken, so time spent waiting for the lock is not charged to the
  // callback.
  kosu_ts_t now = kosu_tick_now();
  kosu_lock_lock(lock);
  kosu_ts_t elapsed = now - g_cb_record_current.ts;
  // A cleared name and time tell service_cb_watchdog_check that no callback is running.
  g_cb_record_current.name = nullptr;
  g_cb_record_current.ts = 0;
  kosu_lock_unlock(lock);
  // The log hook is application code: never called under the lock.
  if (elapsed >= CB_TIMEOUT_MS)
    RTC_LOG(LM_CB, RTC_LOG_CRIT | RTC_LOG_STDOUT, "callback timeout %llu ms for %s\n",
            (unsigned long long)elapsed, name);
}

// ---- queueing ----

connection_id_t conn_id_of(rtc_channel_t *ch) { return ch ? ch->conn_id : 0; }

// Queues a copy of the record; a full queue blocks the service thread until there is room.
int queue_record(rtc_service_t *service, const char *name, kosu_mpq_func_data_t deliverer,
                 void *record, size_t size) {
  // Reported in the same way as a queue failure, by -1 and errno, so the raisers need just one
  // error path.
  if (!service) {
    errno = EINVAL;
    return -1;
  }
  return kosu_mpq_queue_data(service->cb_q, -1, -1, name, deliverer, size, record);
}

#define QUEUE_EVENT(service, deliverer, rec) \
  queue_record((service), #deliverer, deliverer, &(rec), sizeof(rec))
// A job named otherwise than its deliverer: the name is a text the logs and the watchdog
// show.
#define QUEUE_EVENT_AS(service, name, deliverer, rec) \
  queue_record((service), (name), deliverer, &(rec), sizeof(rec))

// A robj of 1 marks a job whose target no longer exists. Deliverers then skip the application's
// function, but those that own memory still free it. A null robj is not this mark and the event is
// delivered.
bool gone(kosu_refobj_t robj) { return robj == reinterpret_cast<kosu_refobj_t>(1); }

template <typename T>
T *record_of(size_t len, void *data) {
  // Accepts longer data as well, because an on_error record has its text behind the fixed part.
  // Shorter or missing data gives nullptr and the job is dropped.
  return (data && len >= sizeof(T)) ? static_cast<T *>(data) : nullptr;
}

// Runs the application's function under the watchdog.
template <typename F>
void deliver(const char *name, F &&call) {
  // The application's function runs on the calling thread between the two marks and outside the
  // watchdog's lock, so a slow callback does not block the check that looks for it.
  watchdog_begin(name);
  call();
  watchdog_end(name);
}

// ---- deliverers ----

void __cbq_on_join_channel_success(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_join_channel_success_args>(len, data);
  if (!r || gone(robj)) return;
  RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_join_channel_success uid=%u\n", r->conn_id,
          r->uid);
  // __func__ is evaluated here, outside the lambda, so the watchdog is given the deliverer's name
  // and not that of the lambda's call operator.
  deliver(__func__, [&] { r->fn(r->conn_id, r->uid, r->elapsed); });
}

void cbq_on_rejoin_channel_success(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_rejoin_channel_success_args>(len, data);
  if (!r || gone(robj)) return;
  RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_rejoin_channel_success uid=%u\n", r->conn_id,
          r->uid);
  deliver(__func__, [&] { r->fn(r->conn_id, r->uid, r->elapsed); });
}

void cbq_on_reconnecting(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_reconnecting_args>(len, data);
  if (!r || gone(robj)) return;
  RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_reconnecting\n", r->conn_id);
  deliver(__func__, [&] { r->fn(r->conn_id); });
}

void cbq_on_connection_lost(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_connection_lost_args>(len, data);
  if (!r || gone(robj)) return;
  RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_connection_lost\n", r->conn_id);
  deliver(__func__, [&] { r->fn(r->conn_id); });
}

void cbq_on_error(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_error_args>(len, data);
  // A record of exactly the fixed size has no room for even the terminator, so it is dropped. An
  // empty message arrives one byte longer and is delivered.
  if (!r || gone(robj) || len == sizeof(on_error_args)) return;
  // Writes the last byte of the queued copy, whatever it held, so that the log line and the
  // application cannot read past the block.
  static_cast<char *>(data)[len - 1] = '\0';  // the text ends inside the record
  RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_error error=%d msg=%s\n", r->conn_id, r->error,
          r->msg);
  deliver(__func__, [&] { r->fn(r->conn_id, r->error, r->msg); });
}

void cbq_on_user_joined(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_user_joined_args>(len, data);
  if (!r || gone(robj)) return;
  RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_user_joined uid %u\n", r->conn_id, r->uid);
  deliver(__func__, [&] { r->fn(r->conn_id, r->uid, r->elapsed); });
}

void cbq_on_user_offline(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_user_offline_args>(len, data);
  if (!r || gone(robj)) return;
  RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_user_offline uid %u\n", r->conn_id, r->uid);
  deliver(__func__, [&] { r->fn(r->conn_id, r->uid, r->reason); });
}

void __cbq_on_user_joined_with_user_account(const kosu_ts_t *, kosu_refobj_t robj, size_t len,
                                            void *data) {
  auto *r = record_of<on_user_account_args>(len, data);
  if (!r || gone(robj)) return;
  // The fixed array is terminated again on arrival. copy_account already leaves a zero there, so a
  // name from the raiser is not shortened by this.
  r->user.user_account[sizeof(r->user.user_account) - 1] = '\0';
  RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_user_joined uname=%s uid=%u\n", r->conn_id,
          r->user.user_account, r->user.uid);
  deliver(__func__, [&] { r->fn(r->conn_id, &r->user, r->elapsed_or_reason); });
}

void __cbq_on_user_offline_with_user_account(const kosu_ts_t *, kosu_refobj_t robj, size_t len,
                                             void *data) {
  auto *r = record_of<on_user_account_args>(len, data);
  if (!r || gone(robj)) return;
  r->user.user_account[sizeof(r->user.user_account) - 1] = '\0';
  RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_user_offline uname=%s uid=%u\n", r->conn_id,
          r->user.user_account, r->user.uid);
  deliver(__func__, [&] { r->fn(r->conn_id, &r->user, r->elapsed_or_reason); });
}

void cbq_on_user_info_updated(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_user_info_update_args>(len, data);
  if (!r || gone(robj)) return;
  r->user.user_account[sizeof(r->user.user_account) - 1] = '\0';
  RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_user_info_updated uname=%s uid=%u\n", r->conn_id,
          r->user.user_account, r->user.uid);
  deliver(__func__, [&] { r->fn(r->conn_id, &r->user); });
}

void cbq_on_token_privilege_will_expire(const kosu_ts_t *, kosu_refobj_t robj, size_t len,
                                        void *data) {
  auto *r = record_of<on_token_privilege_will_expire_args>(len, data);
  if (!r) return;
  // The function is skipped for a vanished target, but the free below stays outside this test;
  // returning early here would leak the token.
  if (!gone(robj)) {
    RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_token_privilege_will_expire\n", r->conn_id);
    deliver(__func__, [&] { r->fn(r->conn_id, r->token); });
  }
  // The application gets the token only for the length of its callback and must copy it to keep
  // it.
  kosu_free(r->token);
}

void cbq_on_user_mute_audio(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_user_mute_args>(len, data);
  if (!r || gone(robj)) return;
  RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_user_mute_audio uid=%u muted=%d\n", r->conn_id,
          r->uid, r->muted);
  deliver(__func__, [&] { r->fn(r->conn_id, r->uid, r->muted); });
}

void cbq_on_user_mute_video(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_user_mute_args>(len, data);
  if (!r || gone(robj)) return;
  RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_user_mute_video uid=%u muted=%d\n", r->conn_id,
          r->uid, r->muted);
  deliver(__func__, [&] { r->fn(r->conn_id, r->uid, r->muted); });
}

void cbq_on_mixed_audio_data(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_mixed_audio_data_args>(len, data);
  if (!r) return;
  if (!gone(robj)) {
    RTC_LOG(LM_API, RTC_LOG_INFO, "[ch:%u] cb mixed audio data: data_type %u, len %u\n", r->conn_id,
            (unsigned)r->info.data_type, (unsigned)r->len);
    deliver(__func__, [&] { r->fn(r->conn_id, r->data, r->len, &r->info); });
  }
  // Runs after the callback has returned, so the samples and the info inside the record are valid
  // only during the call.
  kosu_free(r->data);
}

void __cbq_on_target_bitrate(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_target_bitrate_args>(len, data);
  if (!r || gone(robj)) return;
  RTC_LOG(LM_API, RTC_LOG_INFO, "[ch:%u] cb on_target_bitrate bps=%u\n", r->conn_id, r->bps);
  deliver(__func__, [&] { r->fn(r->conn_id, r->bps); });
}

void cbq_on_rtc_stats(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_rtc_stats_args>(len, data);
  if (!r || gone(robj)) return;
  // The stats go to the application by value, so it may keep them after the record is gone.
  // Nothing is logged here, unlike in the neighbouring deliverers.
  deliver(__func__, [&] { r->fn(r->conn_id, r->stats); });
}

void cbq_on_media_ctrl_msg(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_media_ctrl_args>(len, data);
  if (!r) return;
  if (!gone(robj)) {
    RTC_LOG(LM_API, RTC_LOG_INFO, "[ch:%u] cb on_media_ctl_msg uid=%u len=%u\n", r->conn_id, r->uid,
            (unsigned)r->length);
    deliver(__func__, [&] { r->fn(r->conn_id, r->uid, r->payload, r->length); });
  }
  // Freed whether or not the callback ran. The raiser allocates a block even for an empty payload,
  // so length 0 needs no case of its own.
  kosu_free(r->payload);
}

void cbq_on_rdt_state(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_rdt_state_args>(len, data);
  if (!r || gone(robj)) return;
  RTC_LOG(LM_API, RTC_LOG_NOTICE, "[ch:%u] cb on_rdt_state uid=%u state=%d\n", r->conn_id, r->uid,
          (int)r->state);
  deliver(__func__, [&] { r->fn(r->conn_id, r->uid, r->state); });
}

void cbq_on_rdt_msg(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_rdt_msg_args>(len, data);
  if (!r) return;
  if (!gone(robj)) {
    // Messages can come in quickly, so at most three lines per 1000 ms are written; the delivery
    // below is not limited.
    RTC_LOG_RATELIMITED(LM_API, RTC_LOG_INFO, 1000, 3,
                        "[ch:%u] cb on_rdt_msg uid=%u type=%d len=%d\n", r->conn_id, r->uid,
                        (int)r->type, (int)r->msg_len);
    deliver(__func__, [&] { r->fn(r->conn_id, r->uid, r->type, r->msg, r->msg_len); });
  }
  // The block may be the one that the raiser took from its caller, who has given it up, so this is
  // its only free.
  kosu_free(r->msg);
}

void __cbq_on_stream_message(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_stream_message_args>(len, data);
  if (!r) return;
  if (!gone(robj)) {
    // Every message at debug; at info three a second, the suppressed count on the next line.
    if (rtc_log_enabled(LM_API, RTC_LOG_DEBUG))
      RTC_LOG(LM_API, RTC_LOG_DEBUG, "[ch:%u] cb on_stream_message uid=%u len=%u\n", r->conn_id,
              r->uid, (unsigned)r->length);
    else
      RTC_LOG_RATELIMITED(LM_API, RTC_LOG_INFO, 1000, 3,
                          "[ch:%u] cb on_stream_message uid=%u len=%u\n", r->conn_id, r->uid,
                          (unsigned)r->length);
    deliver(__func__,
            [&] { r->fn(r->conn_id, r->uid, r->stream_id, r->data, r->length, r->sent_ts); });
  }
  // Stands outside the test above, so the copy is released for a vanished target too.
  kosu_free(r->data);
}

void cbq_on_audio_data(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_audio_data_args>(len, data);
  if (!r) return;
  if (!gone(robj)) {
    RTC_LOG(LM_API, RTC_LOG_INFO, "[ch:%u] cb audio data: uid %u sent_ts %u data_type %d len %u\n",
            r->conn_id, r->uid, (unsigned)r->sent_ts, (int)r->info.data_type, (unsigned)r->len);
    // The application sees r->info by address inside the queued record, so the frame and its info
    // both end with the call.
    deliver(__func__, [&] { r->fn(r->conn_id, r->uid, r->sent_ts, r->data, r->len, &r->info); });
  }
  kosu_free(r->data);
}

void cbq_on_video_data(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_video_data_args>(len, data);
  if (!r) return;
  if (!gone(robj)) {
    RTC_LOG(LM_API, RTC_LOG_INFO,
            "[ch:%u] cb video data: uid %u sent_ts %u data_type %d stream_type %d frame_type %d "
            "len %zu\n",
            r->conn_id, r->uid, (unsigned)r->sent_ts, (int)r->info.data_type,
            (int)r->info.stream_type, (int)r->info.frame_type, r->len);
    deliver(__func__, [&] { r->fn(r->conn_id, r->uid, r->sent_ts, r->data, r->len, &r->info); });
  }
  // The cast removes the const that was added for the application; the buffer is the one given to
  // service_on_video_data.
  kosu_free(const_cast<void *>(r->data));
}

void cbq_on_key_frame_gen_req(const kosu_ts_t *, kosu_refobj_t robj, size_t len, void *data) {
  auto *r = record_of<on_key_frame_gen_req_args>(len, data);
  if (!r || gone(robj)) return;
  RTC_LOG(LM_API, RTC_LOG_INFO, "[ch:%u] cb on_key_frame_gen_req uid=%u stream_type=%d\n",
          r->conn_id, r->requested_uid, (int)r->stream_type);
  deliver(__func__, [&] { r->fn(r->conn_id, r->requested_uid, r->stream_type); });
}

// Downlink processing time: now - receive start when given and positive, else 0.
uint32_t process_cost(const kosu_ts_t *now, const kosu_ts_t *receive_start_ms) {
  // The test comes before the subtraction, so a start later than now gives 0 instead of wrapping.
  // A start of 1480 and a now of 1500 give 20, and equal times give 0.
  if (!now || !receive_start_ms || *now <= *receive_start_ms) return 0;
  return (uint32_t)(*now - *receive_start_ms);
}

void copy_account(user_info_t *user, uint32_t uid, const char *uname) {
  // Clearing the whole struct also supplies the terminator: the copy below stops at least one byte
  // before the end of the array.
  memset(user, 0, sizeof(*user));
  user->uid = uid;
  if (uname) {
    // Names too long for the array are cut to its size minus one. Without a name the account stays
    // empty and only the uid is set.
    size_t n = strnlen(uname, sizeof(user->user_account) - 1);
    memcpy(user->user_account, uname, n);
  }
}

void *dup_bytes(const void *src, size_t len) {
  // Length 0 still asks for one byte, so an empty payload has a block of its own and deliverers
  // free it like any other.
  void *p = kosu_malloc(len ? len : 1);
  // Skipped for length 0, where the raisers allow src to be NULL.
  if (len) memcpy(p, src, len);
  return p;
}

}  // namespace

// ---- watchdog ----

void service_cb_watchdog_init(void) {
  // Repeated calls keep the first lock, so a second init neither leaks it nor replaces one in use.
  if (!g_cb_record_current.lock) g_cb_record_current.lock = kosu_lock_create(0);
}

void service_cb_watchdog_fini(void) {
  kosu_lock_t lock = g_cb_record_current.lock;
  // Taken out of the record before it is destroyed, so watchdog calls made afterwards find no lock
  // and return at once.
  g_cb_record_current.lock = nullptr;
  if (lock) kosu_lock_destroy(lock);
  g_cb_record_current.name = nullptr;
  g_cb_record_current.ts = 0;
}

void service_cb_watchdog_begin(const char *name) { watchdog_begin(name); }
void service_cb_watchdog_end(const char *name) { watchdog_end(name); }

// Reports a callback that is still running, while watchdog_end reports one that has finished late.
// A long stall is thus logged again at each check period and once more when it ends.
void service_cb_watchdog_check(const kosu_ts_t *now_p) {
  kosu_lock_t lock = g_cb_record_current.lock;
  if (!lock || !now_p) return;
  kosu_ts_t now = *now_p;
  if (now < s_next_watchdog_check_at) return;
  // Moved on before the check, from the time passed in, so ticks that come more often than
  // CB_WATCHDOG_PERIOD_MS cost just a comparison.
  s_next_watchdog_check_at = now + CB_WATCHDOG_PERIOD_MS;
  const char *name = nullptr;
  kosu_ts_t elapsed = 0;
  kosu_lock_lock(lock);
  // The limit is added to the start instead of subtracting the start from now. now was taken by
  // the caller and may lie before the callback's start, in which case a difference would be
  // meaningless.
  if (g_cb_record_current.name && g_cb_record_current.ts != 0 &&
      now >= g_cb_record_current.ts + CB_TIMEOUT_MS) {
    name = g_cb_record_current.name;
    elapsed = now - g_cb_record_current.ts;
  }
  kosu_lock_unlock(lock);
  // Logged from copies after the unlock, for the reason given in watchdog_end: the log hook may
  // run application code.
  if (name)
    RTC_LOG(LM_CB, RTC_LOG_CRIT | RTC_LOG_STDOUT, "callback timeout long %llu ms for %s\n",
            (unsigned long long)elapsed, name);
}

// The release store pairs with the acquire loads below, so a thread that sees the new queue id
// also sees what was written before it was bound.
void service_cb_queue_bind(kosu_mpq_t qid) { __atomic_store_n(&s_cb_qid, qid, __ATOMIC_RELEASE); }

void service_nudge_callbacks(void) {
  kosu_mpq_t cb = __atomic_load_n(&s_cb_qid, __ATOMIC_ACQUIRE);
  // Before a queue is bound the id is -1 and the call does nothing.
  if (KOSU_ID_VALID(cb)) kosu_mpq_nudge(cb);
}

bool service_on_callback_thread(void) {
  kosu_mpq_t cb = __atomic_load_n(&s_cb_qid, __ATOMIC_ACQUIRE);
  kosu_mpq_t self = kosu_mpq_this();
  // Both ids must be valid before they are compared. Otherwise a thread without a queue could
  // match a callback queue that is not bound yet, since both would hold an invalid id.
  return KOSU_ID_VALID(cb) && KOSU_ID_VALID(self) && self == cb;
}

// ---- raisers ----

void service_on_join_channel_success(rtc_service_t *service, rtc_channel_t *ch, int elapsed) {
  if (!service || !ch || !service->handler.on_join_channel_success) return;
  // The uid is read from the channel now, so a later change of the channel does not alter this
  // event.
  on_join_channel_success_args rec{service->handler.on_join_channel_success, elapsed, ch->conn_id,
                                   ch->join.uid};
  CB_LOG(RTC_LOG_NOTICE, ch->name_id, "cb join channel success, uid %u\n", ch->join.uid);
  if (QUEUE_EVENT(service, __cbq_on_join_channel_success, rec) < 0)
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
}

void service_on_rejoin_channel_success(rtc_service_t *service, rtc_channel_t *ch, int elapsed) {
  if (!service || !ch || !service->handler.on_rejoin_channel_success) return;
  on_rejoin_channel_success_args rec{service->handler.on_rejoin_channel_success, elapsed,
                                     ch->conn_id, ch->join.uid};
  CB_LOG(RTC_LOG_NOTICE, ch->name_id, "cb rejoin channel success, uid %u\n", ch->join.uid);
  // The queued name keeps a spelling that differs from the function's, so it is given as text;
  // watchdog_begin later gets the deliverer's __func__ instead.
  if (QUEUE_EVENT_AS(service, "__cbq_on_rejoin_channel_success", cbq_on_rejoin_channel_success,
                     rec) < 0)
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, ": %d\n", errno);
}

void service_on_reconnecting(rtc_service_t *service, rtc_channel_t *ch) {
  if (!service || !ch) return;
  // Done before the handler is looked at: the connection timeout must start again for an
  // application that does not listen to this event too.
  channel_rearm_con_timeout(ch, kosu_tick_now());
  if (service->handler.on_reconnecting) {
    on_reconnecting_args rec{service->handler.on_reconnecting, ch->conn_id};
    CB_LOG(RTC_LOG_NOTICE, ch->name_id, "cb on_reconnecting\n");
    if (QUEUE_EVENT_AS(service, "__cbq_on_reconnecting", cbq_on_reconnecting, rec) < 0)
      CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
  }
  // Also independent of the handler, and after the event is queued, so that anything it raises on
  // the same queue comes behind on_reconnecting.
  channel_rdt_notify_pending(ch);
}

void service_on_connection_lost(rtc_service_t *service, rtc_channel_t *ch) {
  if (!service || !ch || !service->handler.on_connection_lost) return;
  on_connection_lost_args rec{service->handler.on_connection_lost, ch->conn_id};
  CB_LOG(RTC_LOG_NOTICE, ch->name_id, "cb connection lost\n");
  if (QUEUE_EVENT_AS(service, "__cbq_on_connection_lost", cbq_on_connection_lost, rec) < 0)
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
}

void service_on_error(rtc_service_t *service, rtc_channel_t *ch, int error, const char *msg) {
  if (!service || !service->handler.on_error) return;
  if (!msg) msg = "";
  // An error may concern no channel at all; ch is then NULL and the application gets connection id
  // 0.
  connection_id_t conn_id = conn_id_of(ch);
  // The record travels in one queued block: keep the text within its limit.
  size_t text_max = KOSU_MPQ_MAX_DATA - sizeof(on_error_args) - 1;
  // Stops at the limit, so a long message is cut instead of making the record too big for the
  // queue.
  size_t text_len = strnlen(msg, text_max);
  // Allocated because the text length varies. With LP64 sizes the text "abc" gives 16 + 3 + 1 = 20
  // bytes and an empty text 17, which still passes the deliverer's length check.
  size_t size = sizeof(on_error_args) + text_len + 1;
  auto *rec = static_cast<on_error_args *>(kosu_malloc(size));
  rec->fn = service->handler.on_error;
  rec->error = error;
  rec->conn_id = conn_id;
  memcpy(rec->msg, msg, text_len);
  rec->msg[text_len] = '\0';
  RTC_LOG_SHORT(RTC_LOG_ERROR, "[ch:%u] cb on error %d, err_msg %s\n", conn_id, error, rec->msg);
  if (queue_record(service, "__cbq_on_error", cbq_on_error, rec, size) < 0)
    RTC_LOG_SHORT(RTC_LOG_ERROR, "%d\n", errno);
  // Freed on success as well: the queue holds its own copy, and this record has no owned pointer
  // to hand over.
  kosu_free(rec);
}

void service_on_user_joined(rtc_service_t *service, rtc_channel_t *ch, const char *uname,
                            uint32_t uid, int elapsed) {
  if (!service || !ch) return;
  // The two join handlers are independent. An application that sets both gets two events, first
  // the one with the uid and then the one with the account.
  if (service->handler.on_user_joined) {
    on_user_joined_args rec{service->handler.on_user_joined, uid, elapsed, ch->conn_id};
    CB_LOG(RTC_LOG_NOTICE, ch->name_id, "cb user joined, uid=%u\n", uid);
    if (QUEUE_EVENT_AS(service, "__cbq_on_user_joined", cbq_on_user_joined, rec) < 0)
      CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
  }
  // The account event needs a name and a service working with string uids; with numeric uids it is
  // silently left out.
  if (service->handler.on_user_joined_with_user_account && uname && service->use_string_uid) {
    on_user_account_args rec{
        service->handler.on_user_joined_with_user_account, ch->conn_id, {}, elapsed};
    // The user part was zeroed by the {} above and is filled here, cut to the size of the array.
    // The log then prints the cut name, just as it will be delivered.
    copy_account(&rec.user, uid, uname);
    CB_LOG(RTC_LOG_NOTICE, ch->name_id, "cb user joined, uname=%s uid=%u\n", rec.user.user_account,
           uid);
    if (QUEUE_EVENT(service, __cbq_on_user_joined_with_user_account, rec) < 0)
      CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
  }
}

void service_on_user_offline(rtc_service_t *service, rtc_channel_t *ch, const char *uname,
                             uint32_t uid, int reason) {
  if (!service || !ch) return;
  if (service->handler.on_user_offline) {
    on_user_offline_args rec{service->handler.on_user_offline, uid, reason, ch->conn_id};
    CB_LOG(RTC_LOG_NOTICE, ch->name_id, "cb user offline, uid=%d\n", (int)uid);
    if (QUEUE_EVENT_AS(service, "__cbq_on_user_offline", cbq_on_user_offline, rec) < 0)
      CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
  }
  // Has the same conditions as the join, so an application sees account events for both or for
  // neither, as far as its handlers and the name allow.
  if (service->handler.on_user_offline_with_user_account && uname && service->use_string_uid) {
    on_user_account_args rec{
        service->handler.on_user_offline_with_user_account, ch->conn_id, {}, reason};
    copy_account(&rec.user, uid, uname);
    CB_LOG(RTC_LOG_NOTICE, ch->name_id, "cb user offline, uname=%s uid=%d\n", rec.user.user_account,
           (int)uid);
    if (QUEUE_EVENT(service, __cbq_on_user_offline_with_user_account, rec) < 0)
      CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
  }
}

void service_on_user_info_updated(rtc_service_t *service, rtc_channel_t *ch, const char *uname,
                                  uint32_t uid) {
  if (!service || !ch || !service->handler.on_user_info_updated) return;
  // Sent without looking at use_string_uid, unlike the account events for join and offline. A NULL
  // name is delivered as an empty account.
  on_user_info_update_args rec{service->handler.on_user_info_updated, ch->conn_id, {}};
  copy_account(&rec.user, uid, uname);
  CB_LOG(RTC_LOG_NOTICE, ch->name_id, "cb on_user_info_updated uname=%s uid=%u\n",
         rec.user.user_account, uid);
  if (QUEUE_EVENT_AS(service, "__cbq_on_user_info_updated", cbq_on_user_info_updated, rec) < 0)
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
}

void service_on_token_privilege_will_expire(rtc_service_t *service, rtc_channel_t *ch,
                                            char *token) {
  if (!service || !ch || !service->handler.on_token_privilege_will_expire) return;
  // The token is copied because the caller's string need not outlive this call. NULL becomes an
  // empty string, so the application is handed text in either case.
  on_token_privilege_will_expire_args rec{service->handler.on_token_privilege_will_expire,
                                          ch->conn_id, kosu_strdup_impl(token ? token : "")};
  if (QUEUE_EVENT_AS(service, "__cbq_on_token_privilege_will_expire",
                     cbq_on_token_privilege_will_expire, rec) < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "%d\n", errno);
    // Nothing was queued, so no deliverer will free the copy and it must go here.
    kosu_free(rec.token);
  }
}

void service_on_user_mute_audio(rtc_service_t *service, rtc_channel_t *ch, uint32_t muter_uid,
                                int muted) {
  if (!service || !ch || !service->handler.on_user_mute_audio) return;
  // The int flag is reduced to true or false, so a value such as 2 reaches the application as
  // muted.
  on_user_mute_args rec{service->handler.on_user_mute_audio, muter_uid, muted != 0, ch->conn_id};
  CB_LOG_SHORT(RTC_LOG_NOTICE, ch->name_id, "cb user mute audio, uid %d, muted %d\n",
               (int)muter_uid, muted);
  if (QUEUE_EVENT_AS(service, "__cbq_on_user_mute_audio", cbq_on_user_mute_audio, rec) < 0)
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
}

void service_on_user_mute_video(rtc_service_t *service, rtc_channel_t *ch, uint32_t muter_uid,
                                int muted) {
  if (!service || !ch || !service->handler.on_user_mute_video) return;
  on_user_mute_args rec{service->handler.on_user_mute_video, muter_uid, muted != 0, ch->conn_id};
  CB_LOG_SHORT(RTC_LOG_NOTICE, ch->name_id, "cb user mute video, uid %d, muted %d\n",
               (int)muter_uid, muted);
  if (QUEUE_EVENT_AS(service, "__cbq_on_user_mute_video", cbq_on_user_mute_video, rec) < 0)
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
}

void service_on_mixed_audio_data(rtc_service_t *service, rtc_channel_t *ch, char *data,
                                 size_t data_len) {
  if (!service || !ch || !service->handler.on_mixed_audio_data) return;
  // A NULL buffer is accepted only with length 0; otherwise dup_bytes would read from it.
  if (!data && data_len) {
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "Check (%s) error\n", "data_new");
    return;
  }
  // The samples are copied and the caller keeps its buffer. The copy is made after the handler
  // check, so nothing is copied when nobody listens.
  on_mixed_audio_data_args rec{service->handler.on_mixed_audio_data,
                               ch->conn_id,
                               dup_bytes(data, data_len),
                               data_len,
                               {AUDIO_DATA_TYPE_PCM}};
  if (QUEUE_EVENT_AS(service, "__cbq_on_mixed_audio_data", cbq_on_mixed_audio_data, rec) < 0)
    kosu_free(rec.data);
}

void service_on_target_bw_changed(rtc_service_t *service, rtc_channel_t *ch, uint32_t target_bps) {
  if (!service || !ch || !service->handler.on_target_bitrate_changed) return;
  on_target_bitrate_args rec{service->handler.on_target_bitrate_changed, target_bps, ch->conn_id};
  CB_LOG(RTC_LOG_NOTICE, ch->name_id, "cb target_bw_changed %u\n", target_bps);
  if (QUEUE_EVENT(service, __cbq_on_target_bitrate, rec) < 0)
    RTC_LOG_SHORT(RTC_LOG_ERROR, "%d\n", errno);
}

void service_on_media_ctrl_msg(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid,
                               const char *payload, size_t length) {
  if (!service || !ch || !service->handler.on_media_ctrl_msg) return;
  if (!payload && length) {
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "Malloc failed.\n");
    return;
  }
  // The copy belongs to the record from here on: it is freed below when queueing fails, else by
  // the deliverer.
  on_media_ctrl_args rec{service->handler.on_media_ctrl_msg, uid,
                         static_cast<char *>(dup_bytes(payload, length)), length, ch->conn_id};
  CB_LOG_SHORT(RTC_LOG_NOTICE, ch->name_id, "cb custom message, uid %d, payload length %d\n",
               (int)uid, (int)length);
  if (QUEUE_EVENT_AS(service, "__cbq_on_media_ctrl_msg", cbq_on_media_ctrl_msg, rec) < 0) {
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "uid=%u errno=%d\n", uid, errno);
    kosu_free(rec.payload);
  }
}

void service_on_rtc_stats(rtc_service_t *service, rtc_channel_t *ch) {
  if (!service || !ch || !service->handler.on_rtc_stats) return;
  // Copies the channel's last computed stats and does no computing of its own, so they must be up
  // to date before this call.
  on_rtc_stats_args rec{service->handler.on_rtc_stats, ch->conn_id, ch->stats.rtc_stats};
  if (QUEUE_EVENT_AS(service, "__cbq_on_rtc_stats", cbq_on_rtc_stats, rec) < 0)
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
}

void service_on_stream_message(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid,
                               int stream_id, const char *data, size_t length, uint64_t sent_ts) {
  if (!service || !ch || !service->handler.on_stream_message) return;
  if (!data && length) {
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "Malloc failed.\n");
    return;
  }
  // The fields are given by position and the copy is made in the initialiser, so the caller may
  // reuse data as soon as this returns.
  on_stream_message_args rec{
      service->handler.on_stream_message,           ch->conn_id, uid,    stream_id,
      static_cast<char *>(dup_bytes(data, length)), length,      sent_ts};
  // Queued before the log line is written, so the write is not on the message's path.
  if (QUEUE_EVENT(service, __cbq_on_stream_message, rec) < 0) {
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "uid=%u errno=%d\n", uid, errno);
    // The early return that follows also skips the notice line, so it is written only for messages
    // that were really queued.
    kosu_free(rec.data);
    return;
  }
  // A line per message would cost the service thread more than the message itself.
  RTC_LOG_RATELIMITED(LM_CB, RTC_LOG_NOTICE, 1000, 3,
                      "[%s] cb stream message, uid %d, payload length %d\n", ch->name_id, (int)uid,
                      (int)length);
}

void service_on_rdt_state(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int state) {
  if (!service || !ch || !service->handler.on_rdt_state) return;
  on_rdt_state_args rec{service->handler.on_rdt_state, uid, static_cast<rdt_state_e>(state),
                        ch->conn_id};
  CB_LOG(RTC_LOG_NOTICE, ch->name_id, "cb rdt_state, uid=%u state=%d\n", uid, state);
  if (QUEUE_EVENT_AS(service, "__cbq_on_rdt_state", cbq_on_rdt_state, rec) < 0)
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
}

void service_on_rdt_msg(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int type,
                        rtc_bytes_t *bytes) {
  // Returning here leaves bytes untouched, so the caller still owns its block when there is no
  // handler.
  if (!service || !ch || !bytes || !service->handler.on_rdt_msg) return;
  void *msg;
  // A nonzero allocated means that bytes owns its block, which can then change hands without a
  // copy. With 0 it only refers to someone else's memory, so the content must be copied.
  if (bytes->allocated != 0) {
    msg = bytes->values;  // taken over: the caller must not free it
    // Zeroing allocated is what tells the caller that the block is gone. count and values stay
    // set, and count is still used below.
    bytes->allocated = 0;
  } else {
    if (!bytes->values && bytes->count) {
      CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "Check (%s) error\n", "args->msg");
      return;
    }
    msg = dup_bytes(bytes->values, bytes->count);
  }
  on_rdt_msg_args rec{service->handler.on_rdt_msg,
                      uid,
                      static_cast<rdt_stream_type_e>(type),
                      ch->conn_id,
                      msg,
                      bytes->count};
  RTC_LOG_RATELIMITED(LM_API, RTC_LOG_INFO, 1000, 3,
                      "[%s] cb on_rdt_msg, uid=%u type=%d msg_len=%u\n", ch->name_id, uid, type,
                      (unsigned)bytes->count);
  if (QUEUE_EVENT_AS(service, "__cbq_on_rdt_msg", cbq_on_rdt_msg, rec) < 0) {
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
    // Covers both cases, the copy and the block taken over. The caller has already given the
    // latter up, so it would otherwise be lost.
    kosu_free(msg);
  }
}

// Takes ownership of data on every path: it is freed here when it cannot be delivered, and
// otherwise by the deliverer. The caller must not touch it after the call.
void service_on_audio_data(rtc_service_t *service, struct user_audio_stream *stream,
                           audio_data_type_e data_type, uint16_t sent_ts, void *data,
                           size_t data_len, const kosu_ts_t *now,
                           const kosu_ts_t *receive_start_ms) {
  auto *ch = static_cast<rtc_channel_t *>(stream ? stream->owner : nullptr);
  if (!service || !stream || !ch || !service->handler.on_audio_data) {
    kosu_free(data);
    return;
  }
  // Total cost and frame count grow together, so that an average can be formed. A frame without
  // usable times adds 0 to the cost but still counts.
  stream->stat.downlink_process_total_cost_ms += process_cost(now, receive_start_ms);
  stream->stat.downlink_frame_total++;
  ch->stats.usage.dek_n_audio_rx_orig_bytes += (uint32_t)data_len;
  // A stream that is not remote has no peer, so its frames are delivered under uid 0.
  uint32_t uid = stream->remote ? stream->peer_uid : 0;
  on_audio_data_args rec{
      service->handler.on_audio_data, uid, sent_ts, data, data_len, ch->conn_id, {data_type}};
  if (QUEUE_EVENT_AS(service, "__cbq_on_audio_data", cbq_on_audio_data, rec) < 0) {
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "uid=%u errno=%d\n", uid, errno);
    kosu_free(data);
  }
}

// Owns data from the start, like the audio call. It differs in keeping the receive statistics and
// the picture size before it looks for a handler.
void service_on_video_data(rtc_service_t *service, struct user_video_stream *stream,
                           video_data_type_e data_type, uint8_t stream_id, int is_key_frame,
                           uint32_t frame_seq, uint16_t sent_ts, const void *data, size_t data_len,
                           const kosu_ts_t *now, const kosu_ts_t *receive_start_ms) {
  auto *ch = static_cast<rtc_channel_t *>(stream ? stream->owner : nullptr);
  if (!service || !stream || !ch) {
    kosu_free(const_cast<void *>(data));
    return;
  }
  // The stream's receive statistics are kept whether or not the application wants frames.
  if (now) jitter_calculator_update(&stream->jitter_calculator, sent_ts, now);
  if (stream->lost_calculator)
    seq_lost_calculator_update(stream->lost_calculator, (uint16_t)(frame_seq & 0xFFFF));
  stream->stat.downlink_process_total_cost_ms += process_cost(now, receive_start_ms);
  stream->stat.downlink_frame_total++;
  // The size is looked up on key frames only, so between them the stream keeps the last size
  // found.
  if (is_key_frame && data) {
    int height = 0, width = 0;
    // The parse stays within the frame, so it may see all of it: an SPS can lie past 56 bytes.
    int n = data_len < INT32_MAX ? (int)data_len : INT32_MAX;
    // A failed parse leaves width and height as they were instead of storing the zeros above. The
    // function takes height before width.
    if (get_video_resolution(static_cast<const char *>(data), n, &height, &width, data_type) >= 0) {
      stream->height = (uint32_t)height;
      stream->width = (uint32_t)width;
    }
  }
  if (!service->handler.on_video_data) {
    // The frame was needed up to this point for the resolution parse, so it may not be freed any
    // earlier.
    kosu_free(const_cast<void *>(data));
    return;
  }
  uint32_t uid = stream->remote ? stream->peer_uid : 0;
  // Value-initialised, so fields of the info that are not set below reach the application as zero.
  video_frame_info_t info{};
  info.data_type = data_type;
  info.stream_type = static_cast<video_stream_type_e>(stream_id);
  info.frame_type = is_key_frame ? VIDEO_FRAME_KEY : VIDEO_FRAME_DELTA;
  on_video_data_args rec{
      service->handler.on_video_data, uid, sent_ts, data, data_len, ch->conn_id, info};
  if (QUEUE_EVENT_AS(service, "__cbq_on_video_data", cbq_on_video_data, rec) < 0) {
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "uid=%u errno=%d\n", uid, errno);
    // With no job queued, the buffer is still this call's to free.
    kosu_free(const_cast<void *>(data));
  }
}

void service_on_key_frame_gen_req(rtc_service_t *service, rtc_channel_t *ch, uint32_t requested_uid,
                                  uint8_t stream_id) {
  if (!service || !ch) return;
  // An application may start its encoder only when asked: the stream need not exist yet.
  user_video_stream *stream =
      stream_id <= VIDEO_STREAM_LOW ? video_streams_get_local(ch, stream_id, 1) : nullptr;
  // Reached for an id above VIDEO_STREAM_LOW, which is never looked up, and for a lookup that gave
  // nothing. The request is dropped with a warning and does not count.
  if (!stream) {
    CB_LOG_SHORT(RTC_LOG_WARNING, ch->name_id, "User %u requested invalid stream %u\n",
                 requested_uid, (unsigned)stream_id);
    return;
  }
  // Counted before the handler check, so the statistic shows requests received and not requests
  // delivered.
  stream->stat.n_key_req_recv++;
  if (!service->handler.on_key_frame_gen_req) return;
  on_key_frame_gen_req_args rec{service->handler.on_key_frame_gen_req, requested_uid,
                                static_cast<video_stream_type_e>(stream_id), ch->conn_id};
  CB_LOG_SHORT(RTC_LOG_NOTICE, ch->name_id, "cb key frame requested\n");
  if (QUEUE_EVENT_AS(service, "__cbq_on_key_frame_gen_req", cbq_on_key_frame_gen_req, rec) < 0)
    CB_LOG_SHORT(RTC_LOG_ERROR, ch->name_id, "%d\n", errno);
}

// ---- packet hooks ----

int service_on_packet_hook(rtc_channel_t *ch, bool is_in, rtc_packet_t *pkt) {
  rtc_service_t *service = ch ? ch->service : nullptr;
  if (!service || !pkt) return -1;
  // Called directly on the current thread, because the packet cannot go on until the hook has
  // answered. A return of -1 means no replacement was made; 0 means that the packet now carries
  // the hook's bytes.
  auto hook =
      is_in ? service->handler.on_packet_input_hook : service->handler.on_packet_output_hook;
  // The output buffer belongs to the service and is shared by both directions, so calls must not
  // overlap.
  if (!hook || !service->hook_data_buff.values) return -1;
  bool took_payload = false;
  // With no separate rtc payload, the plain payload is shown to the hook instead. Both fields then
  // point at one block, which took_payload remembers for the end of the function.
  if (pkt->rtc_payload.count == 0) {
    pkt->rtc_payload.count = pkt->payload.count;
    pkt->rtc_payload.allocated = pkt->payload.allocated;
    pkt->rtc_payload.values = static_cast<uint8_t *>(pkt->payload.values);
    took_payload = true;
  }
  int hdr = service->cfg ? service->cfg->ext_pkt_hdr_len : 0;
  // The hook may enlarge the packet by the configured header room: a payload of 1200 with 16 bytes
  // of room gives 1216. A negative setting counts as 0.
  size_t out_buf_size = (size_t)pkt->rtc_payload.count + (size_t)(hdr > 0 ? hdr : 0);
  // The second limit is there because the hook takes its lengths as uint16_t; a larger size would
  // be cut by the casts below.
  if (!(out_buf_size <= service->hook_data_buff.allocated) || out_buf_size > 0xFFFF) {
    RTC_CHECK_LOG("out_buf_size <= service->hook_data_buff.allocated");
    return -1;
  }
  static const char kName[] = "service_on_packet_hook";
  watchdog_begin(kName);
  int r = hook(ch->conn_id, pkt->type, pkt->rtc_payload.values, (uint16_t)pkt->rtc_payload.count,
               service->hook_data_buff.values, (uint16_t)out_buf_size);
  watchdog_end(kName);
  // Zero counts as a failure just like a negative result, so a hook cannot empty a packet this
  // way.
  if (r <= 0) {
    RTC_LOG_RATELIMITED(LM_CB, RTC_LOG_WARNING, 1000, 3, "hook return invalid %d\n", r);
    return -1;
  }
  // A result beyond the room given is the application's error: never read past it.
  size_t n = std::min((size_t)r, out_buf_size);
  // Copied to a block of its own because the service's buffer is written again for the next
  // packet.
  auto *bytes = static_cast<uint8_t *>(kosu_malloc(n));
  memcpy(bytes, service->hook_data_buff.values, n);
  // The old block is freed only if the packet owned it, and only after the hook has finished
  // reading it as its input.
  if (pkt->rtc_payload.allocated != 0) kosu_free(pkt->rtc_payload.values);
  pkt->rtc_payload.count = (uint32_t)n;
  pkt->rtc_payload.allocated = (uint32_t)n;
  pkt->rtc_payload.values = bytes;
  // payload still points at the block that was just released or replaced, so it must follow to the
  // new one. n is at most 0xFFFF by the check above, so the uint16_t casts lose nothing.
  if (took_payload) {
    pkt->payload.count = (uint16_t)n;
    pkt->payload.allocated = (uint16_t)n;
    pkt->payload.values = bytes;
  }
  return 0;
}
