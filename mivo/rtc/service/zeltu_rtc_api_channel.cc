// The public calls that manage connections, join and leave channels, renew tokens, mute,
// report network changes, read connection and user information and set up logging.
// Checks run on the caller's thread; the bodies (__do_*) run on the service thread.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "audio_codec.h"
#include "crypt_mgr.h"
#include "dek_session.h"
#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "kosu_time.h"
#include "rtc_service_on.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtc_log_service.h"
#include "rtc_service.h"
#include "rtc_service_sock.h"
#include "zeltu_rtc_api_internal.h"
#include "user_account_mgr.h"
#include "zeltu_rtc_api.h"

namespace {

// The limit is on channels already in the service's list: with count at 1023 one more is created,
// with count at 1024 the request is refused.
constexpr uint32_t kMaxChannels = 1024;
// Text limits count characters without the terminator and are inclusive: a 64-character name
// passes and a 65-character one does not, and a token may have 32 to 512 characters. The checks
// call strnlen with the limit plus one, so an overlong text is recognised without being read to
// its end.
constexpr size_t kChannelNameMax = 64;
constexpr size_t kTokenMin = 32;
constexpr size_t kTokenMax = 512;
constexpr size_t kAccountMax = 255;

// Bodies that report a result get the address of the caller's local variable in argv[0]. They
// mostly write it only on failure, so the caller must set it to 0 before the call; a success path
// that leaves it alone then reads as success.
int *result_of(uintptr_t *argv) { return reinterpret_cast<int *>(argv[0]); }

const char *or_null(const char *s) { return s ? s : "null"; }

// ---- Connections ----

void __do_create_connection(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  // The new id goes straight into the caller's variable and is written only on success. Both
  // pointers are used here on the service thread, so the caller has to stay blocked until this
  // body has finished.
  int *result = result_of(argv);
  auto *conn_id = reinterpret_cast<connection_id_t *>(argv[1]);
  rtc_service_t *service = service_current();
  if (api_body_dropped(robj) || !service) {
    *result = -ERR_CALL_FAILED;
    return;
  }
  // Checked before creating anything, so a refusal at the limit leaves nothing to undo.
  if (service->channels.count >= kMaxChannels) {
    RTC_LOGE(LM_API, "Exceed maximum concurrent channels\n");
    *result = -ERR_FAILED;
    return;
  }
  rtc_channel_t *ch = service_create_channel(service);
  if (!ch) {
    RTC_LOGE(LM_API, "can't create channel\n");
    *result = -ERR_FAILED;
    return;
  }
  *conn_id = ch->conn_id;
}

void __do_destroy_connection(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  int *result = result_of(argv);
  auto conn_id = static_cast<connection_id_t>(argv[1]);
  rtc_service_t *service = service_current();
  if (api_body_dropped(robj) || !service) {
    *result = -ERR_CALL_FAILED;
    return;
  }
  rtc_channel_t *ch = api_find_channel(service, conn_id);
  if (!ch) {
    *result = -ERR_NOT_EXIST_CONNECTION;
    return;
  }
  // Only a channel that has reached the joined state quits its dek session. This comes before the
  // unlinking and deletion because it still needs the complete channel.
  if (ch->join.state == cst_joined) channel_quit_dek(ch);
  RTC_LOGN(LM_API, "do destroy connection: conn_id=%u\n", conn_id);
  // Unlink before deleting: the list node is a member of the channel itself, so the list must let
  // go of it while the channel still exists.
  rtc_list_del(&service->channels, &ch->node);
  service_delete_channel(service, ch);
}

void __do_get_connection_info(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  int *result = result_of(argv);
  auto conn_id = static_cast<connection_id_t>(argv[1]);
  auto *info = reinterpret_cast<connection_info_t *>(argv[2]);
  rtc_service_t *service = service_current();
  if (api_body_dropped(robj) || !service) {
    *result = -ERR_CALL_FAILED;
    return;
  }
  rtc_channel_t *ch = api_find_channel(service, conn_id);
  if (!ch) {
    *result = -ERR_NOT_EXIST_CONNECTION;
    return;
  }
  // The record is cleared first so that a channel without a join name gives an empty channel_name
  // instead of whatever the caller's memory held.
  memset(info, 0, sizeof(*info));
  info->conn_id = conn_id;
  info->uid = ch->join.uid;
  // A name longer than the field is cut, and the text is terminated either way.
  if (ch->join.name) snprintf(info->channel_name, sizeof(info->channel_name), "%s", ch->join.name);
}

// argv: result, conn_id, key (account text or uid), user record, by_account.
void api_channel_do_get_user_info(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t,
                                  uintptr_t *argv) {
  // Works in both directions: the key in argv[2] is either an account pointer or a plain uid,
  // depending on argv[4]. Whichever half is missing comes from the channel's account manager. The
  // user record is touched only after the look-up has succeeded, so a failed call leaves the
  // caller's record as it was.
  int *result = result_of(argv);
  auto conn_id = static_cast<connection_id_t>(argv[1]);
  auto *user = reinterpret_cast<user_info_t *>(argv[3]);
  bool by_account = argv[4] != 0;
  rtc_service_t *service = service_current();
  if (api_body_dropped(robj) || !service) {
    *result = -ERR_CALL_FAILED;
    return;
  }
  rtc_channel_t *ch = api_find_channel(service, conn_id);
  if (!ch) {
    *result = -ERR_NOT_EXIST_CONNECTION;
    return;
  }
  // Without an account manager on the channel there is no mapping to search, which is reported as
  // a wrong state and not as an unknown user.
  if (!ch->join.ua_mgr) {
    *result = -ERR_INVALID_STATE;
    return;
  }
  uint32_t uid;
  const char *account;
  if (by_account) {
    account = reinterpret_cast<const char *>(argv[2]);
    uid = user_account_mgr_get_uid(ch->join.ua_mgr, account);
    // Here uid 0 stands for "account not found", so it can't be returned as a user.
    if (uid == 0) {
      *result = -ERR_INVALID_PARAM;
      return;
    }
  } else {
    uid = static_cast<uint32_t>(argv[2]);
    account = user_account_mgr_get_uname(ch->join.ua_mgr, uid);
    if (!account) {
      *result = -ERR_INVALID_PARAM;
      return;
    }
  }
  memset(user, 0, sizeof(*user));
  user->uid = uid;
  snprintf(user->user_account, sizeof(user->user_account), "%s", account);
}

// Shared path of the two public look-ups. The key travels as one integer wide enough for a pointer
// or a uid, and by_account must agree with what was put in, since the body casts the key according
// to it. The account text isn't copied: the call waits, so the caller's string stays usable while
// the body reads it.
int get_user_info(connection_id_t conn_id, uintptr_t key, user_info_t *user, bool by_account) {
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  // Account names are in use only when the service was set up with string uids; otherwise the
  // look-up is refused before anything is queued.
  if (!service_current()->use_string_uid) return -ERR_INVALID_STATE;
  int result = 0;
  const char *name =
      by_account ? "__do_get_user_info_by_user_account" : "__do_get_user_info_by_uid";
  if (service_call_wait(name, api_channel_do_get_user_info, 5, (uintptr_t)&result,
                        (uintptr_t)conn_id, key, (uintptr_t)user, (uintptr_t)by_account) != 0) {
    RTC_LOGE(LM_API, "mpq call failed\n");
    return -ERR_CALL_FAILED;
  }
  if (result != 0) RTC_LOGE(LM_API, "mpq call error, call_err=%d\n", result);
  return result;
}

// ---- Join and leave ----

struct join_copies {
  // Heap copies of the join arguments, moved from the caller's thread to the service thread. There
  // is no destructor, so each path that still owns them must call release() itself. account is set
  // only with string uids and token only when one was given; otherwise they stay null.
  char *name = nullptr;
  char *account = nullptr;
  char *token = nullptr;
  rtc_channel_options_t *options = nullptr;
  // Frees what is still held and then resets the pointers, so a second call can't free the same
  // memory twice. A text that has been handed on must be set to null first, as the join body does.
  void release() {
    kosu_free(name);
    kosu_free(account);
    kosu_free(token);
    kosu_free(options);
    *this = join_copies();
  }
};

// Used when the caller passes no options. Fields not set below stay zero from the memset. These
// values go to the join body directly, without the option checks that a caller's own options have
// to pass.
void default_channel_options(rtc_channel_options_t *o) {
  memset(o, 0, sizeof(*o));
  o->auto_subscribe_audio = true;
  o->auto_subscribe_video = true;
  o->audio_codec_opt.audio_codec_type = AUDIO_CODEC_DISABLED;
  o->audio_codec_opt.pcm_sample_rate = 16000;
  o->audio_codec_opt.pcm_channel_num = 1;
  o->audio_codec_opt.pcm_duration = 20;
}

// argv: result, conn_id, name, uid, account, token, options, taken flag (the body owns the
// copies from its start).
void __do_join_channel(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  // The taken flag is set next, ahead of the checks that can end the body early. From then on each
  // exit must release the copies or hand them on, because the caller no longer frees them once the
  // flag is true.
  int *result = result_of(argv);
  *reinterpret_cast<bool *>(argv[7]) = true;
  auto conn_id = static_cast<connection_id_t>(argv[1]);
  join_copies c;
  c.name = reinterpret_cast<char *>(argv[2]);
  auto uid = static_cast<uint32_t>(argv[3]);
  c.account = reinterpret_cast<char *>(argv[4]);
  c.token = reinterpret_cast<char *>(argv[5]);
  c.options = reinterpret_cast<rtc_channel_options_t *>(argv[6]);
  rtc_service_t *service = service_current();
  if (api_body_dropped(robj) || !service) {
    c.release();
    *result = -ERR_CALL_FAILED;
    return;
  }
  rtc_channel_t *ch = api_find_channel(service, conn_id);
  if (!ch) {
    c.release();
    *result = -ERR_NOT_EXIST_CONNECTION;
    return;
  }
  // A second join on a channel that has left its initial state is not an error: the new copies are
  // dropped, the running join keeps its own values, and the caller gets 0.
  if (ch->join.state != cst_init) {
    RTC_LOGW(LM_API, "[%s] In Call already.\n", ch->name_id);
    c.release();
    *result = 0;
    return;
  }
  // The channel takes the texts over, whatever the preparation's result.
  int r = channel_join_prepare(ch, c.name, uid, c.account, c.token, c.options);
  // Clearing these three keeps release() below from freeing texts that now belong to the channel.
  // The options stay here and are freed at the end, so the channel must not keep that pointer
  // after the preparation and join calls return.
  c.name = c.account = c.token = nullptr;
  if (r < 0) {
    RTC_LOGE(LM_API, "channel join prepare failed\n");
    *result = -ERR_FAILED;
  } else {
    // Reached only after a successful preparation. The caller's 0 means that the join was started
    // here; this body doesn't wait for the channel to reach the joined state.
    channel_join(ch, "api-join");
  }
  c.release();
}

// Common to both public joins: it validates the arguments on the caller's thread, copies them to
// the heap and waits for the join body. The numeric variant passes no account and the account
// variant passes uid 0, and the service's use_string_uid setting decides which of the two is
// acceptable.
int __join_channel_common(connection_id_t conn_id, const char *channel_name, uint32_t uid,
                          const char *user_account, const char *token,
                          rtc_channel_options_t *options) {
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  rtc_service_t *service = service_current();
  // The flag is read atomically because this runs on the caller's thread, outside the service
  // thread. Relaxed order is enough, as no other data is read on the strength of it.
  if (__atomic_load_n(&service->is_banned, __ATOMIC_RELAXED)) {
    RTC_LOGE(LM_API, "Service is banned, should reinit sdk again\n");
    return -ERR_CLIENT_IS_BANNED_BY_SERVER;
  }
  // An empty token counts as no token: it skips the length check and the channel gets a null
  // pointer. The log shows only whether a token was given, never its text.
  bool has_token = token && token[0];
  // Starts empty so that the options line below can be logged even when no options were passed.
  char opt_text[SERVICE_OPTION_TEXT_LEN] = "";
  if (options) rtc_channel_options_to_string(options, opt_text, sizeof(opt_text));
  RTC_LOGN(LM_API, "[ch:%u] join channel: channel=%s uid=%u user_account=%s token=%s options=%p\n",
           conn_id, or_null(channel_name), uid, or_null(user_account), has_token ? "yes" : "no",
           (void *)options);
  RTC_LOGN(LM_API, "[ch:%u] join channel options=%s\n", conn_id, opt_text);

  // An empty name would join a channel no peer can name.
  if (!channel_name || !channel_name[0] ||
      strnlen(channel_name, kChannelNameMax + 1) > kChannelNameMax)
    return -ERR_INVALID_PARAM;
  size_t token_len = has_token ? strnlen(token, kTokenMax + 1) : 0;
  // For example, 31 characters are refused and 32 accepted. At the upper end strnlen stops at 513,
  // which is enough to tell that 512 was exceeded.
  if (has_token && (token_len < kTokenMin || token_len > kTokenMax)) return -ERR_INVALID_PARAM;
  bool string_uid = service->use_string_uid;
  // With string uids an account of 1 to 255 characters is required, so the numeric join fails here
  // because it passes none. Without them a non-empty account is refused, so that a caller's
  // account name is not silently ignored.
  if (string_uid) {
    if (!user_account || !user_account[0] || strnlen(user_account, kAccountMax + 1) > kAccountMax)
      return -ERR_INVALID_PARAM;
  } else if (user_account && user_account[0]) {
    return -ERR_INVALID_PARAM;
  }

  // Copies start only after the plain argument checks, so those can return directly. From here on,
  // a failing return has to release them.
  join_copies c;
  c.name = kosu_strdup(channel_name);
  if (string_uid) c.account = kosu_strdup(user_account);
  if (has_token) c.token = kosu_strdup(token);
  c.options = static_cast<rtc_channel_options_t *>(kosu_malloc(sizeof(rtc_channel_options_t)));
  if (options) {
    // The checks run on the caller's own options; the private copy is filled only once the codec,
    // downlink and crypto checks have all passed. Codec and downlink failures share the audio
    // error code, while a crypto failure is reported as an invalid parameter.
    audio_codec_option_t *ao = &options->audio_codec_opt;
    if (!audio_codec_option_check(ao)) {
      RTC_LOGE(LM_API,
               "check audio codec option failed! codec=%d sample_rate=%d channel_num=%d "
               "duration=%d\n",
               (int)ao->audio_codec_type, ao->pcm_sample_rate, ao->pcm_channel_num,
               ao->pcm_duration);
      c.release();
      return -ERR_AUDIO_INVALID_CODEC_PARAM;
    }
    if (!audio_codec_downlink_3a_options_validated(options->enable_audio_downlink_aec, ao)) {
      RTC_LOGE(LM_API, "downlink 3a audio_codec_type=%d invalid, must be audio_codec_type_e\n",
               (int)ao->audio_codec_type);
      c.release();
      return -ERR_AUDIO_INVALID_CODEC_PARAM;
    }
    if (!crypt_mgr_check_crypto_option(&options->crypto_opt)) {
      RTC_LOGE(LM_API, "check crypto option error\n");
      c.release();
      return -ERR_INVALID_PARAM;
    }
    memcpy(c.options, options, sizeof(*c.options));
  } else {
    RTC_LOGN(LM_API, "channel options is not set, use default value\n");
    default_channel_options(c.options);
  }

  int result = 0;
  // result and taken live in this stack frame and the body writes to both through their addresses.
  // That is why the join uses the waiting call and not api_queue, which returns without waiting
  // for the body.
  bool taken = false;
  if (service_call_wait("__do_join_channel", __do_join_channel, 8, (uintptr_t)&result,
                        (uintptr_t)conn_id, (uintptr_t)c.name, (uintptr_t)uid, (uintptr_t)c.account,
                        (uintptr_t)c.token, (uintptr_t)c.options, (uintptr_t)&taken) != 0) {
    // A failed call can mean that the body never started or that it had already begun. Only in the
    // first case are the copies still owned here; freeing them in the second would free them
    // twice.
    if (!taken) c.release();
    return -ERR_CALL_FAILED;
  }
  if (result != 0) RTC_LOGE(LM_API, "do join channel failed, callerr=%d\n", result);
  return result;
}

// There is no result slot: the public call has already returned once the request was queued, so an
// unknown connection shows up only in the log.
void __do_leave_channel(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto conn_id = static_cast<connection_id_t>(argv[0]);
  rtc_service_t *service = service_current();
  if (api_body_dropped(robj) || !service) return;
  rtc_channel_t *ch = api_find_channel(service, conn_id);
  if (!ch) return;
  const kosu_ts_t now = kosu_tick_now();
  channel_leave(ch, &now);
}

// ---- Token, network, mute ----

void __do_renew_token(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  // Owns the token copy from here on and frees it on each path, including a dropped call and an
  // unknown channel. As the copy is gone when this body ends, the channel has to keep its own text
  // if it needs the token later.
  auto conn_id = static_cast<connection_id_t>(argv[0]);
  auto *token = reinterpret_cast<char *>(argv[1]);
  auto len = static_cast<size_t>(argv[2]);
  rtc_service_t *service = service_current();
  if (!api_body_dropped(robj) && service) {
    rtc_channel_t *ch = api_find_channel(service, conn_id);
    // The queued length includes the terminator and the channel gets the length without it: a
    // 32-character token arrives as 33 and is passed on as 32.
    if (ch) channel_renew_token(ch, token, len - 1);
  }
  kosu_free(token);
}

void __do_notify_network_event(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto event = static_cast<network_event_e>(argv[1]);
  rtc_service_t *service = service_current();
  if (api_body_dropped(robj) || !service) return;
  // A copy of the default routes, so the handlers get a stable set even if the service's own
  // def_rt changes while they run.
  kosu_def_rt_t routes = service->def_rt;
  if (service->net_monitored) return;  // the platform monitor reports the changes itself
  // A change of network is passed on each time and leaves net_available alone; only up and down
  // events are compared with the stored state.
  if (event == NETWORK_EVENT_CHANGE) {
    service_on_network_changed(service, &routes);
    return;
  }
  bool up = event == NETWORK_EVENT_UP;
  // Repeated events are ignored: with net_available already true, another "up" stops here, while a
  // "down" stores false and runs the net-down handling once.
  if (__atomic_load_n(&service->net_available, __ATOMIC_ACQUIRE) == up) {
    RTC_LOGC(LM_API, "Ignore, The current state is already in state=%d\n", (int)up);
    return;
  }
  // Stored before the handler runs, so code called from it already sees the new state.
  __atomic_store_n(&service->net_available, up, __ATOMIC_RELEASE);
  if (up)
    __service_handle_net_up(service, &routes);
  else
    __service_handle_net_down(service);
}

// argv: conn_id, mute, video.
void api_channel_do_mute_local(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto conn_id = static_cast<connection_id_t>(argv[0]);
  bool mute = argv[1] != 0;
  bool video = argv[2] != 0;
  rtc_service_t *service = service_current();
  if (api_body_dropped(robj) || !service) return;
  // The audio or video choice sits in one place so that the single-channel and all-channel paths
  // below can't drift apart.
  auto apply = [&](rtc_channel_t *ch) {
    if (video)
      channel_mute_local_video(ch, mute);
    else
      channel_mute_local_audio(ch, mute);
  };
  // Connection id 0 addresses all channels of the service. The safe form of the loop fetches the
  // next entry in advance, so it also survives the current channel being unlinked.
  if (conn_id == 0) {
    rtc_channel_t *ch, *tmp;
    list_for_each_entry_safe(ch, tmp, &service->channels.head, node) apply(ch);
    return;
  }
  rtc_channel_t *ch = api_find_channel(service, conn_id);
  if (ch) apply(ch);
}

// argv: conn_id, remote_uid, mute, video.
void api_channel_do_mute_remote(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto conn_id = static_cast<connection_id_t>(argv[0]);
  auto remote_uid = static_cast<uint32_t>(argv[1]);
  bool mute = argv[2] != 0;
  bool video = argv[3] != 0;
  rtc_service_t *service = service_current();
  if (api_body_dropped(robj) || !service) return;
  auto apply = [&](rtc_channel_t *ch) {
    // The comparison is made per channel, since the local uid can differ between channels. With
    // connection id 0, a channel where remote_uid is the local user is logged and skipped, and the
    // loop goes on with the others.
    if (remote_uid == ch->join.uid) {
      if (video)
        RTC_LOGE(LM_API, "[%s] mute/numute remote video remote_uid is the same as local_uid %u\n",
                 ch->name_id, ch->join.uid);
      else
        RTC_LOGE(LM_API, "[%s] remote_uid is the same as local_uid %u\n", ch->name_id,
                 ch->join.uid);
      return;
    }
    if (video)
      channel_mute_remote_video(ch, remote_uid, mute);
    else
      channel_mute_remote_audio(ch, remote_uid, mute);
  };
  if (conn_id == 0) {
    rtc_channel_t *ch, *tmp;
    list_for_each_entry_safe(ch, tmp, &service->channels.head, node) apply(ch);
    return;
  }
  rtc_channel_t *ch = api_find_channel(service, conn_id);
  if (ch) apply(ch);
}

// Returns 0 once the request is queued, not when the mute has taken effect; a channel that is gone
// by then is only logged by the body.
int mute_local(connection_id_t conn_id, bool mute, bool video) {
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  if (video)
    RTC_LOGN(LM_API, "[ch:%u] %s local videe\n", conn_id, mute ? "mute" : "unmute");
  else
    RTC_LOGN(LM_API, "[ch:%u] %s local audio\n", conn_id, mute ? "mute" : "unmute");
  if (api_queue(video ? "__do_mute_local_video" : "__do_mute_local_audio",
                api_channel_do_mute_local, 3, (uintptr_t)conn_id, (uintptr_t)mute,
                (uintptr_t)video) != 0)
    return -ERR_CALL_FAILED;
  return 0;
}

// Works like mute_local: 0 means queued. That remote_uid is the local user can't be reported to
// the caller, because it is found out later on the service thread.
int mute_remote(connection_id_t conn_id, uint32_t remote_uid, bool mute, bool video) {
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  RTC_LOGN(LM_API, "[ch:%u] %s remote %s for uid: %u\n", conn_id, mute ? "mute" : "unmute",
           video ? "video" : "audio", remote_uid);
  if (api_queue(video ? "__do_mute_remote_video" : "__do_mute_remote_audio",
                api_channel_do_mute_remote, 4, (uintptr_t)conn_id, (uintptr_t)remote_uid,
                (uintptr_t)mute, (uintptr_t)video) != 0)
    return -ERR_CALL_FAILED;
  return 0;
}

// ---- Log settings ----

void api_channel_do_set_log_level(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t,
                                  uintptr_t *argv) {
  if (api_body_dropped(robj)) return;
  service_set_log_level(static_cast<int>(argv[0]));
}

void api_channel_do_set_module_log_level(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t,
                                         uintptr_t *argv) {
  if (api_body_dropped(robj)) return;
  // Used as an array index without a check here, so the public call must have limited it to below
  // LM_MAX before queueing.
  auto mod = static_cast<int>(argv[0]);
  auto level = static_cast<uint8_t>(argv[1]);
  // Atomic because log statements on other threads may read the level at the same moment; no other
  // data depends on it, hence relaxed order.
  __atomic_store_n(&g_log_mod_arr[mod].m_level, level, __ATOMIC_RELAXED);
}

void api_channel_do_config_log(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  if (api_body_dropped(robj)) return;
  service_config_log(static_cast<int>(argv[0]), static_cast<int>(argv[1]));
}

}  // namespace

// ---- Shared by the API files ----

bool api_service_ready(void) {
  // Both a service and a usable queue are needed. The values -1 and 0 each count as "no queue",
  // the same test that queue_args makes before posting.
  kosu_mpq_t q = rtc_service_queue();
  return service_current() != nullptr && q != -1 && q != 0;
}

namespace {

// Chooses the posting variant and reduces its outcome to 0 or -1. On the callback thread the
// non-waiting variant wins even when here is set. args is used up by the one variant that is
// called, so it must not be read again afterwards.
int queue_args(bool here, const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc,
               va_list args) {
  kosu_mpq_t q = rtc_service_queue();
  if (q == -1 || q == 0) return -1;
  // From an event handler never wait for room: the service thread may be waiting for room
  // in the callback queue this thread is draining.
  int r = service_on_callback_thread() ? kosu_mpq_try_queue_args(q, -1, -1, f_name, f, argc, args)
          : here                       ? kosu_mpq_queue_here_args(q, -1, f_name, f, argc, args)
                                       : kosu_mpq_queue_args(q, -1, -1, f_name, f, argc, args);
  // errno is looked at right after the failed call, before anything else can overwrite it. Only a
  // refusal for lack of room is logged; other failures reach the caller just as -1.
  if (r != 0 && errno == EAGAIN)
    RTC_LOG_RATELIMITED(LM_API, RTC_LOG_WARNING, 1000, 3,
                        "service queue full, %s refused on the callback thread\n", f_name);
  return r == 0 ? 0 : -1;
}

}  // namespace

// Posts a body without waiting for it. argc must match the number of extra arguments, and each has
// to be cast to uintptr_t: a variadic call doesn't widen a bool or int to that type, and the
// bodies read argv as uintptr_t. Addresses of the caller's locals must not be passed, since the
// body may run after the caller has returned.
int api_queue(const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = queue_args(false, f_name, f, argc, args);
  va_end(args);
  return r;
}

int api_queue_here(const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = queue_args(true, f_name, f, argc, args);
  va_end(args);
  return r;
}

// Logs the miss itself, so callers need only handle the null. For use on the service thread, like
// the channel list it searches.
rtc_channel_t *api_find_channel(rtc_service_t *service, connection_id_t conn_id) {
  rtc_channel_t *ch = service_find_channel_by_conn_id(service, conn_id);
  if (!ch) RTC_LOGW(LM_API, "connection is not exist, conn_id=%u\n", conn_id);
  return ch;
}

// ---- Public calls ----

int zeltu_rtc_get_memory_used(void) { return -ERR_NOT_SUPPORTED; }
int zeltu_rtc_dump_memory_info(void) { return -ERR_NOT_SUPPORTED; }
// The output arguments are left untouched.
int zeltu_rtc_dump_memory_info_r(int *, char *, int) { return -ERR_NOT_SUPPORTED; }

int zeltu_rtc_create_connection(connection_id_t *conn_id) {
  if (!conn_id) {
    RTC_LOGE(LM_API, "Invalid param\n");
    return -ERR_INVALID_PARAM;
  }
  API_CHECK_INITED();
  RTC_LOGN(LM_API, "Create connection p_conn_id=%p\n", (void *)conn_id);
  int result = 0;
  // result and *conn_id are both filled in by the body while this thread waits; *conn_id holds a
  // valid id only when 0 is returned.
  if (service_call_wait("__do_create_connection", __do_create_connection, 2, (uintptr_t)&result,
                        (uintptr_t)conn_id) != 0) {
    RTC_LOGE(LM_API, "Call create_connection failed, p_conn_id=%p\n", (void *)conn_id);
    return -ERR_CALL_FAILED;
  }
  if (result != 0) {
    RTC_LOGE(LM_API, "Create connnection error, p_conn_id=%p err=%d\n", (void *)conn_id, result);
    return result;
  }
  RTC_LOGN(LM_API, "Create connection success, p_conn_id=%p conn_id=%u\n", (void *)conn_id,
           *conn_id);
  return 0;
}

int zeltu_rtc_destroy_connection(connection_id_t conn_id) {
  API_CHECK_CONN_ID(conn_id);
  API_CHECK_INITED();
  RTC_LOGN(LM_API, "Destroy connection conn_id=%u\n", conn_id);
  int result = 0;
  if (service_call_wait("__do_destroy_connection", __do_destroy_connection, 2, (uintptr_t)&result,
                        (uintptr_t)conn_id) != 0) {
    RTC_LOGE(LM_API, "mpq call destroy_conntion failed\n");
    return -ERR_CALL_FAILED;
  }
  if (result != 0) RTC_LOGE(LM_API, "mpq call destroy_conntion error, call_err=%d\n", result);
  return result;
}

int zeltu_rtc_get_connection_info(connection_id_t conn_id, connection_info_t *conn_info) {
  if (conn_id == 0 || !conn_info) {
    RTC_LOGE(LM_API, "Invalid param\n");
    return -ERR_INVALID_PARAM;
  }
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  int result = 0;
  if (service_call_wait("__do_get_connection_info", __do_get_connection_info, 3, (uintptr_t)&result,
                        (uintptr_t)conn_id, (uintptr_t)conn_info) != 0) {
    RTC_LOGE(LM_API, "mpq call failed\n");
    return -ERR_CALL_FAILED;
  }
  if (result != 0) RTC_LOGE(LM_API, "mpq call error, call_err=%d\n", result);
  return result;
}

int zeltu_rtc_get_user_info_by_user_account(connection_id_t conn_id, const char *user_account,
                                            user_info_t *user) {
  if (conn_id == 0 || !user_account || !user) {
    RTC_LOGE(LM_API, "Invalid param\n");
    return -ERR_INVALID_PARAM;
  }
  return get_user_info(conn_id, (uintptr_t)user_account, user, true);
}

int zeltu_rtc_get_user_info_by_uid(connection_id_t conn_id, uint32_t uid, user_info_t *user) {
  if (conn_id == 0 || uid == 0 || !user) {
    RTC_LOGE(LM_API, "Invalid param\n");
    return -ERR_INVALID_PARAM;
  }
  // A uid fits in the key as a plain number, so nothing has to stay alive for it. Uid 0 was
  // refused above because the account manager uses it for "not found".
  return get_user_info(conn_id, (uintptr_t)uid, user, false);
}

int zeltu_rtc_join_channel(connection_id_t conn_id, const char *channel_name, uint32_t uid,
                           const char *token, rtc_channel_options_t *options) {
  return __join_channel_common(conn_id, channel_name, uid, nullptr, token, options);
}

int zeltu_rtc_join_channel_with_user_account(connection_id_t conn_id, const char *channel_name,
                                             const char *user_account, const char *token,
                                             rtc_channel_options_t *options) {
  return __join_channel_common(conn_id, channel_name, 0, user_account, token, options);
}

int zeltu_rtc_leave_channel(connection_id_t conn_id) {
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  RTC_LOGN(LM_API, "[ch:%u] leave channel\n", conn_id);
  return api_queue("__do_leave_channel", __do_leave_channel, 1, (uintptr_t)conn_id);
}

int zeltu_rtc_renew_token(connection_id_t conn_id, const char *token) {
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  RTC_LOGN(LM_API, "[ch:%u] renew token, token=%s\n", conn_id, token ? "yes" : "null");
  size_t len = token ? strnlen(token, kTokenMax + 1) : 0;
  if (!token || len < kTokenMin || len > kTokenMax) return -ERR_INVALID_PARAM;
  // The request outlives this call, so the body needs its own copy of the token. The length check
  // has shown that the text ends within the limit, so copying len + 1 bytes includes the
  // terminator.
  char *copy = static_cast<char *>(kosu_malloc(len + 1));
  memcpy(copy, token, len + 1);
  if (api_queue("__do_renew_token", __do_renew_token, 3, (uintptr_t)conn_id, (uintptr_t)copy,
                (uintptr_t)(len + 1)) != 0) {
    // A refused request never reaches the body that would free the copy, so it is freed here.
    kosu_free(copy);
    return -ERR_CALL_FAILED;
  }
  return 0;
}

int zeltu_rtc_notify_network_event(network_event_e event) {
  API_CHECK_INITED();
  RTC_LOGC(LM_API, "notify_network_event: event=%d\n", (int)event);
  // The cast turns a negative value into a very large one, so a single comparison rejects both
  // ends of the range.
  if ((unsigned)event > NETWORK_EVENT_CHANGE) return -ERR_INVALID_PARAM;
  if (api_queue("__do_notify_network_event", __do_notify_network_event, 2,
                (uintptr_t)service_current(), (uintptr_t)event) != 0)
    return -ERR_CALL_FAILED;
  return 0;
}

int zeltu_rtc_mute_local_audio(connection_id_t conn_id, bool mute) {
  return mute_local(conn_id, mute, false);
}

int zeltu_rtc_mute_local_video(connection_id_t conn_id, bool mute) {
  return mute_local(conn_id, mute, true);
}

int zeltu_rtc_mute_remote_audio(connection_id_t conn_id, uint32_t remote_uid, bool mute) {
  return mute_remote(conn_id, remote_uid, mute, false);
}

int zeltu_rtc_mute_remote_video(connection_id_t conn_id, uint32_t remote_uid, bool mute) {
  return mute_remote(conn_id, remote_uid, mute, true);
}

int zeltu_rtc_set_log_level(rtc_log_level_e level) {
  RTC_LOGC(LM_API, "set log level to %d\n", (int)level);
  // The range is checked before queueing because the body applies the level as it gets it. When
  // there is no queue, queue_args refuses the request and the call returns -1.
  if ((int)level < RTC_LOG_EMERG || (int)level > RTC_LOG_DEBUG) return -ERR_INVALID_PARAM;
  return api_queue("__do_set_log_level", api_channel_do_set_log_level, 1, (uintptr_t)level);
}

int zeltu_rtc_set_module_log_level(log_mod_id mod, int level) {
  RTC_LOGN(LM_API, "set log level to %d for module %d\n", level, (int)mod);
  // Guards the array index used later in the body: as an unsigned number a negative module is far
  // above LM_MAX and is refused too. The level limits also keep the body's narrowing to uint8_t
  // from changing the value.
  if ((unsigned)mod >= LM_MAX || level < RTC_LOG_EMERG || level > RTC_LOG_DEBUG)
    return -ERR_INVALID_PARAM;
  return api_queue("__do_set_module_log_level", api_channel_do_set_module_log_level, 2,
                   (uintptr_t)mod, (uintptr_t)level);
}

int zeltu_rtc_config_log(int per_logfile_size, int logfile_roll_count) {
  RTC_LOGN(LM_API, "config log file size %d, roll count %d\n", per_logfile_size,
           logfile_roll_count);
  // Negative sizes and counts become huge as unsigned numbers and fail the same comparison as
  // values that are too large; zero passes for both.
  if ((unsigned)per_logfile_size > RTC_LOG_FILE_SIZE_MAX ||
      (unsigned)logfile_roll_count > RTC_LOG_ROLL_COUNT_MAX)
    return -ERR_INVALID_PARAM;
  return api_queue("__do_config_log", api_channel_do_config_log, 2, (uintptr_t)per_logfile_size,
                   (uintptr_t)logfile_roll_count);
}
