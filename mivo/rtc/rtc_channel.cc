// The channel: creation and release, join preparation, the join state machine, rejoin and
// the channel timer. Service thread only.
#include "rtc_channel.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "audio_codec.h"
#include "audio_mixer.h"
#include "average.h"
#include "send_side_congestion_controller.h"
#include "crypt_mgr.h"
#include "crypt_obj.h"
#include "dek_session.h"
#include "kosu_mm.h"
#include "kosu_os.h"
#include "mabe_client.h"
#include "p2p.h"
#include "pacer.h"
#include "rtc_pelmo_report.h"
#include "rtc_channel_broadcast.h"
#include "rtc_channel_dek.h"
#include "rtc_channel_p2p.h"
#include "rtc_channel_video.h"
#include "rtc_service_on.h"
#include "rtc_log.h"
#include "rtc_service_sock.h"
#include "rtc_data_stream.h"
#include "timer_proxy_manager.h"
#include "transport.h"
#include "ap_selector.h"
#include "user_account_cli.h"
#include "user_account_mgr.h"
#include "video_stream.h"

namespace {

// Limit on deleted channel records kept for reuse. With 31 on the free list service_delete_channel
// adds the next one; with 32 it frees the record instead.
constexpr uint32_t kFreeChannelsMax = 32;
// Timer periods in milliseconds. The two waiting states share this one, so going from the dispatch
// answer to the login answer leaves the running timer undisturbed.
constexpr uint32_t kPeriodWaitReply = 1000;
constexpr uint32_t kPeriodJoined = 20;
constexpr uint32_t kPeriodRejoin = 2000;

// Indexed by the numeric value of cst_t, so the order has to follow the enum, and a new state also
// needs the upper bound in state_name raised.
const char *const kStateNames[] = {"INIT", "CALL", "WAIT_CCGA_RES", "WAIT_LOGIN_RES", "JOINED"};

// Gives a constant string for a known state and otherwise formats the number into buf, so value 7
// prints as ST.7. The result may point into buf: two names in one log line need two buffers.
const char *state_name(cst_t st, char *buf, size_t n) {
  const int v = static_cast<int>(st);
  if (v >= 0 && v <= 4) return kStateNames[v];
  snprintf(buf, n, "ST.%d", v);
  return buf;
}

// Values are freed only when the array owns them; the reinitialised array can then be filled again
// by the next join.
void free_bytes(wev_bytes_t *b) {
  if (b->allocated) kosu_free(b->values);
  kosu_dynamic_array_init(b);
}

// A cancelled timer forgets its period, so the next state switch always re-arms it.
void cancel_timer(rtc_channel_t *ch) {
  // Cancelled rather than killed: the id stays on the channel, so a later state switch can
  // reschedule the same timer.
  if (KOSU_ID_VALID(ch->join.timer)) kosu_mpq_cancel_timer(ch->join.timer);
  ch->join.timer_interval = 0;
}

// The account manager; the uid too when the account is registered already (else it
// arrives with the registration answer).
int prepare_user_account(rtc_channel_t *ch) {
  // The channel owns the manager, and channel_cleanup destroys it. A uid still 0 at the end is not
  // a failure: 0 is returned, and channel_can_join holds the join back until the uid is known.
  ch->join.ua_mgr = user_account_mgr_create(ch);
  if (!ch->join.ua_mgr) return -1;
  if (ch->join.uid == 0)
    ch->join.uid =
        user_account_cli_register(ch->service->ua_cli, ch->join.session_uuid, ch->join.uname);
  if (ch->join.uid) user_account_mgr_add_user(ch->join.ua_mgr, ch->join.uname, ch->join.uid);
  return 0;
}

// Parks the channel with the service until it can join. The period is forgotten so that the next
// switch to a waiting state reschedules the timer even if the period is the same as before.
void add_pending(rtc_channel_t *ch) {
  ch->join.timer_interval = 0;
  service_add_pending_channel(ch);
}

// argv[0] is the bare channel pointer, so the timer has to be killed before the record is freed or
// reused; channel_cleanup does that.
void __channel_on_timer(kosu_timer_t, const kosu_ts_t *now_p, uintptr_t argc, uintptr_t *argv) {
  if (argc < 1 || !now_p) return;
  channel_on_timer(reinterpret_cast<rtc_channel_t *>(argv[0]), *now_p);
}

// Creates just what is missing, so prepare, join and rejoin can all call it. A failure is logged
// and leaves the pointer null, which makes the next channel_join try again.
void create_sockets(rtc_channel_t *ch) {
  if (!ch->join.mabe_client) {
    mabe_client_cfg_t cfg;
    cfg.context = ch;
    ch->join.mabe_client = mabe_client_create(&cfg);
    if (!ch->join.mabe_client) RTC_LOG_SHORT(RTC_LOG_ERROR, "create mabe_client failed\n");
  }
  if (!ch->join.trans) {
    char name[64];
    snprintf(name, sizeof(name), "dek-%s", ch->name_id);
    transport_config_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.name = name;
    cfg.sock_type = kSockUdp;
    cfg.is_direct = false;
    cfg.context = ch;
    cfg.callback.on_data = __channel_on_data;
    cfg.callback.on_error = __channel_on_error;
    cfg.callback.on_connect = __channel_on_connect;
    cfg.callback.on_network_changed = __channel_on_network_changed;
    ch->join.trans = transport_create(&cfg);
    if (!ch->join.trans) RTC_LOG_SHORT(RTC_LOG_CRIT, "transport_create for channel failed.\n");
  }
}

// The pointers are cleared because create_sockets takes a non-null one as still usable.
void destroy_sockets(rtc_channel_t *ch) {
  if (ch->join.mabe_client) mabe_client_destroy(ch->join.mabe_client);
  ch->join.mabe_client = nullptr;
  if (ch->join.trans) transport_destroy(ch->join.trans);
  ch->join.trans = nullptr;
}

// The crypto manager of the join's option; false when encryption is asked for and the
// manager cannot be built, which fails the join rather than sending in the clear.
bool crypt_mgr_init_with_option(rtc_channel_t *ch, const crypto_option_t *opt) {
  int failed = 0;
  ch->join.crypt_mgr = crypt_mgr_create_with_option(opt, ch->name_id, &failed);
  return !failed;
}

// Needs crypt_mgr to be set up first, as keys, salt and mode are read from it. A null manager
// means there is nothing to encrypt with: that counts as success, crypt_obj stays null and
// channel_is_media_crypto answers false.
bool crypt_obj_init(rtc_channel_t *ch) {
  rtc_crypt_mgr_t *mgr = ch->join.crypt_mgr;
  if (!mgr) return true;
  crypt_obj_config_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.enable = mgr->m_enable;
  cfg.mode_s = mgr->m_mode;
  cfg.mode_e = crypto_mode_string_to_enum(mgr->m_mode);
  cfg.salt = mgr->m_salt;
  cfg.salt_type = mgr->m_salt_type;
  cfg.master_keys = mgr->m_keys;
  cfg.app_id = ch->service ? ch->service->app_id : "";
  cfg.channel_name = ch->join.name;
  cfg.call_context = ch;
  ch->join.crypt_obj = crypt_obj_create(&cfg);
  // A time base learnt before this object was made (a join prepared again) still holds.
  if (ch->join.crypt_obj && ch->join.server_ts)
    crypt_obj_set_time_base(ch->join.crypt_obj, ch->join.server_ts, ch->join.local_ts);
  // cfg was zeroed above, so this is allocated only if crypt_obj_create filled it in. It is
  // released here whether or not the object was made.
  if (cfg.regen_master_key.allocated) kosu_free(cfg.regen_master_key.values);
  return ch->join.crypt_obj != nullptr;
}

// Reverse order of creation: the object was configured from the manager's keys and salt, so it
// goes first.
void destroy_crypto(rtc_channel_t *ch) {
  if (ch->join.crypt_obj) crypt_obj_destroy(ch->join.crypt_obj);
  ch->join.crypt_obj = nullptr;
  if (ch->join.crypt_mgr) crypt_mgr_destroy(ch->join.crypt_mgr);
  ch->join.crypt_mgr = nullptr;
}

// The event's text: why, whose packets (uid 0: users beyond the ones followed), how many.
void raise_decrypt_failed(rtc_channel_t *ch, const decrypt_alarm_event_t &ev) {
  char msg[96];
  snprintf(msg, sizeof(msg), "%s, uid=%u refused=%u", ev.text, ev.uid, ev.refused);
  service_on_error(ch->service, ch, ERR_DECRYPTION_FAILED, msg);
}

// Refusals counted within a user's quiet second are told once it is over.
void flush_decrypt_failed(rtc_channel_t *ch, kosu_ts_t now) {
  // One slot for each followed user and one more for the uid 0 entry that gathers the others.
  decrypt_alarm_event_t ev[DECRYPT_ALARM_USERS + 1];
  const int n = decrypt_alarm_due(&ch->join.decrypt_alarm, now, ev, DECRYPT_ALARM_USERS + 1);
  for (int i = 0; i < n; i++) raise_decrypt_failed(ch, ev[i]);
}

// Ids run from 1 to 0xFFFFFFFE and then start at 1 again, so neither 0 nor 0xFFFFFFFF is ever
// handed out: 0xFFFFFFFD gives 0xFFFFFFFE, which gives 1.
connection_id_t next_conn_id(connection_id_t id) { return id >= 0xFFFFFFFEu ? 1 : id + 1; }

// argv: service, conn_id. A channel left (or prepared again) since has dropped the flag.
void rtc_channel_do_rejoin(const kosu_ts_t *, kosu_refobj_t, uintptr_t argc, uintptr_t *argv) {
  if (argc < 2) return;
  auto *service = reinterpret_cast<rtc_service_t *>(argv[0]);
  rtc_channel_t *ch =
      service_find_channel_by_conn_id(service, static_cast<connection_id_t>(argv[1]));
  if (!ch || !(ch->join.flags & RTC_CHANNEL_F_REJOIN_QUEUED)) return;
  // Copied to the stack because channel_rejoin_now clears the queued flag, after which another
  // rtc_channel_rejoin may overwrite rejoin_reason while this text is still being logged.
  char reason[sizeof(ch->join.rejoin_reason)];
  snprintf(reason, sizeof(reason), "%s", ch->join.rejoin_reason);
  channel_rejoin_now(ch, reason);
}

}  // namespace

extern "C" {

// Starts one past the last id given and rescans the whole list after each clash: with 7 given last
// and channels 8 and 9 alive, the answer is 10. Skipping live ids is what lets a queued rejoin
// find its own channel by id after the counter has wrapped.
connection_id_t service_next_conn_id(rtc_service_t *service) {
  connection_id_t id = next_conn_id(service->conn_id_inc);
  for (;;) {
    bool used = false;
    rtc_channel_t *c;
    list_for_each_entry(c, &service->channels.head, node) {
      if (c->conn_id == id) {
        used = true;
        break;
      }
    }
    if (!used) break;
    id = next_conn_id(id);
  }
  service->conn_id_inc = id;
  return id;
}

// Takes a record from the free list or the heap and brings either to the same blank state, linked
// into the service's channels. Returns null without a service or memory. The channel still has to
// go through channel_join_prepare before it can join.
rtc_channel_t *service_create_channel(rtc_service_t *service) {
  if (!service) return nullptr;
  rtc_channel_t *ch = nullptr;
  if (!list_empty(&service->free_channels.head)) {
    ch = list_first_entry(&service->free_channels.head, rtc_channel_t, node);
    rtc_list_del(&service->free_channels, &ch->node);
  } else {
    ch = static_cast<rtc_channel_t *>(kosu_malloc(sizeof(rtc_channel_t)));
    if (!ch) {
      RTC_LOG_SHORT(RTC_LOG_ERROR, "alloc_channel_obj failed\n");
      return nullptr;
    }
  }
  // A recycled record must carry nothing over. The wipe also clears the list links, so the record
  // has to be off the free list by now.
  memset(ch, 0, sizeof(*ch));
  // The uid index is most of a channel's size: kept apart so the record stays small.
  ch->users.users_by_uid = static_cast<rtc_uid_index_t *>(kosu_calloc(2, sizeof(rtc_uid_index_t)));
  if (!ch->users.users_by_uid) {
    kosu_free(ch);
    RTC_LOG_SHORT(RTC_LOG_ERROR, "alloc_channel_obj failed\n");
    return nullptr;
  }
  ch->service = service;
  ch->conn_id = service_next_conn_id(service);
  snprintf(ch->name_id, sizeof(ch->name_id), "ch:%u", ch->conn_id);
  // Pointing to itself means the channel is not on the pending list; channel_cleanup tests this
  // before unlinking.
  INIT_LIST_HEAD(&ch->node2);
  rtc_list_init(&ch->mabe.dek_servers);
  rtc_list_init(&ch->users.rtc_users);
  rtc_list_init(&ch->users.rtc_users_offline);
  // The wipe left 0 here, so the no-timer mark has to be written before anything asks
  // KOSU_ID_VALID.
  ch->join.timer = static_cast<kosu_timer_t>(-1);
  channel_dek_reset_sync_version(ch);
  ch->opt.fec_config.enable = true;
  ch->opt.fec_config.ratio = -1;
  mabe_client_reset_country(ch);
  rtc_channel_priv_cfg_init(&ch->priv_cfg);
  rtc_list_add_tail(&service->channels, &ch->node);
  channel_publish_media_gate(ch);
  return ch;
}

// The caller must already have taken ch->node off service->channels. It is not unlinked here, and
// the record is about to join another list through the same node or be freed.
void service_delete_channel(rtc_service_t *service, rtc_channel_t *ch) {
  if (!ch) return;
  channel_cleanup(ch);
  // After channel_cleanup, because the cleanup publishes the gate once more. The gate is dropped
  // by connection id, which must still be the one this channel was created with.
  channel_unpublish_media_gate(ch->conn_id);
  // Freed even when the record is kept, since service_create_channel wipes the pointer and
  // allocates a new index.
  kosu_free(ch->users.users_by_uid);
  ch->users.users_by_uid = nullptr;
  if (service && service->free_channels.count < kFreeChannelsMax)
    rtc_list_add_tail(&service->free_channels, &ch->node);
  else
    kosu_free(ch);
}

// Gives the channel a fresh session uuid for each prepared join; channel_rejoin_now does not call
// it, so a reconnect goes on under the same one. No uuid means no identity for the session, and
// the process is aborted.
void channel_regen_sid(rtc_channel_t *ch) {
  if (!ch) return;
  if (kosu_get_uuid(ch->join.session_uuid, sizeof(ch->join.session_uuid)) < 0) {
    RTC_LOG_SHORT(RTC_LOG_CRIT, "kosu_get_uuid: errno %d\n", errno);
    abort();
  }
  ch->join.session_uuid_is_seted = true;
  RTC_LOG_SHORT(RTC_LOG_INFO, "Channel session uuid[%s]\n", ch->join.session_uuid);
}

// Sets the timeouts and retry limits, scaled up for a configured network delay in milliseconds. A
// delay of 2000 gives con_timeout 12000, dek_timeout 6000, 10 dispatch tries and 12 login tries.
// The result for dek_timeout always stays below con_timeout: a delay of 12000 caps con_timeout at
// 30000 and dek_timeout at 29999.
void channel_apply_network_delay(rtc_channel_t *ch, int network_delay) {
  ch->join.dek_timeout = 4000;
  ch->join.con_timeout = 10000;
  ch->join.mabe_req_max_try_count = 5;
  ch->join.dek_login_max_try_count = 6;
  if (network_delay > 0) {
    ch->join.con_timeout = std::min<uint32_t>(6u * static_cast<uint32_t>(network_delay), 30000u);
    ch->join.dek_timeout =
        std::min<uint32_t>(3u * static_cast<uint32_t>(network_delay), ch->join.con_timeout - 1);
    ch->join.mabe_req_max_try_count = static_cast<uint8_t>((network_delay / 1000) * 5);
    ch->join.dek_login_max_try_count = static_cast<uint8_t>((network_delay / 1000) * 6);
  }
}

// Takes over name, account and token on every path, so they must come from the kosu heap and the
// caller must not touch them afterwards. Name and account stay on the record until
// channel_cleanup, the token is copied and freed. A failure after the argument check ends in
// channel_cleanup, which copes with a half-built channel. Success means ready in cst_call; nothing
// has been asked of a server until channel_join.
int channel_join_prepare(rtc_channel_t *ch, char *name, uint32_t uid, char *account, char *token,
                         const rtc_channel_options_t *options) {
  if (!ch || !name) {
    kosu_free(name);
    kosu_free(account);
    kosu_free(token);
    return -1;
  }
  // No options mean what an application giving none gets: nothing of an earlier join's
  // options may stay on the record.
  rtc_channel_options_t defaults;
  if (!options) {
    memset(&defaults, 0, sizeof(defaults));
    defaults.auto_subscribe_audio = true;
    defaults.auto_subscribe_video = true;
    audio_codec_option_get_default(&defaults.audio_codec_opt);
    options = &defaults;
  }
  rtc_service_t *service = ch->service;
  const kosu_ts_t now = kosu_tick_now();
  rtc_global_priv_cfg_t *gcfg = rtc_global_priv_cfg_get();
  const int network_delay = gcfg ? gcfg->network_delay : 0;

  ch->join.create_ts = now;
  channel_apply_network_delay(ch, network_delay);
  // Deadline for the whole attempt across retries. channel_on_timer reports the connection lost
  // once it passes, and channel_arm_joined_deadlines clears it.
  ch->join.con_timeout_at = now + ch->join.con_timeout;
  ch->join.first_join = 1;
  ch->join.first_video_frame = 1;
  ch->join.name = name;
  ch->join.name_len = static_cast<int>(strlen(name));
  ch->join.cid = 0;
  ch->join.uid = uid;
  ch->join.uname = account;
  // Assigned directly, because channel_switch_to_next_state has no transition from cst_init to
  // cst_call and would refuse it.
  ch->join.state = cst_call;
  // The channel's own bits (all-remote mutes, renewal, a queued rejoin) start clear whatever
  // the service carries; local mutes live apart in local_mute.
  ch->join.flags =
      service ? service->flags & ~(RTC_CHANNEL_F_OWN_MASK | RTC_CHANNEL_F_REJOIN_QUEUED) : 0;
  channel_media_reset_local_mute(ch);
  channel_publish_media_gate(ch);
  mabe_client_reset_country(ch);
  free_bytes(&ch->join.token);
  if (token) {
    const size_t n = strlen(token) + 1;
    kosu_dynamic_bytes_copy_data(&ch->join.token, token, n);
    kosu_free(token);
  } else if (service && service->app_id) {
    kosu_dynamic_bytes_copy_data(&ch->join.token, service->app_id, strlen(service->app_id));
  }
  free_bytes(&ch->dek.renewing_token);
  ch->opt.ch_profile = CHANNEL_PROFILE_LIVE_BROADCASTING;
  ch->opt.ch_role = CLIENT_ROLE_BROADCASTER;
  channel_dek_reset_rtt(ch);
  channel_regen_sid(ch);
  ch->opt.audio_bitrate = 128;
  ch->opt.video_bitrate = 1024;
  // A maximum of 0 means no limits were given yet. Values stored by channel_set_bwe_params before
  // the join are kept.
  if (ch->opt.bwe_max_bps == 0) {
    ch->opt.bwe_min_bps = 50000;
    ch->opt.bwe_max_bps = 6564000;
    ch->opt.bwe_start_bps = 500000;
  }
  channel_media_reset_subscriptions(ch, options->auto_subscribe_audio,
                                    options->auto_subscribe_video);
  ch->opt.subscribe_local_user = false;
  ch->opt.audio_codec_opt = options->audio_codec_opt;
  // The device's echo canceller takes one channel.
  if (options->enable_audio_downlink_aec) ch->opt.audio_codec_opt.pcm_channel_num = 1;
  // Nobody would hear the mix without the application's mixed-audio callback.
  ch->opt.enable_audio_mixer =
      options->enable_audio_mixer && service && service->handler.on_mixed_audio_data;
  ch->opt.enable_audio_jitter_buffer =
      options->enable_audio_jitter_buffer || ch->opt.enable_audio_mixer;
  ch->opt.enable_audio_decode = options->enable_audio_decode || ch->opt.enable_audio_mixer ||
                                ch->opt.enable_audio_jitter_buffer;
  ch->opt.enable_audio_downlink_aec = options->enable_audio_downlink_aec;
  ch->opt.enable_audio_ai_qos = options->enable_audio_ai_qos;
  ch->opt.enable_rdt = options->enable_rdt;
  ch->opt.enable_lan_accelerate = options->enable_lan_accelerate;
  channel_media_prepare(ch, options);
  channel_media_reset_targets(ch);
  ch->join.last_joined_ts = 0;
  // Due already, so billing is reported on the first joined tick unless channel_set_billing_due
  // has moved it by then.
  ch->due.should_report_next_billing_at = now;
  channel_dek_arm_renew(ch, now);
  ch->due.next_pelmo_counter_at_per_6s = now + 6000;
  ch->due.next_pelmo_counter_at_per_2s = now + 2000;
  ch->due.next_pelmo_jusp_at = now + 2000;

  // Made before the data streams and the p2p controller, which register on it; channel_cleanup
  // takes them down in the opposite order.
  ch->join.timer_mgr = timer_proxy_mgr_create(ch, static_cast<kosu_timer_t>(-1), false);
  if (!ch->join.timer_mgr) {
    RTC_LOG_SHORT(RTC_LOG_CRIT, "Create timer_mgr failed\n");
    channel_cleanup(ch);
    return -1;
  }
  ch->join.dsm = data_stream_mgr_create(ch);
  if (!ch->join.dsm) {
    RTC_LOG_SHORT(RTC_LOG_CRIT, "Create data stream mgr failed\n");
    channel_cleanup(ch);
    return -1;
  }
  // Without its own socket the channel still works through the edge server.
  channel_p2p_prepare(ch);
  if (service && service->use_string_uid && prepare_user_account(ch) != 0) {
    channel_cleanup(ch);
    return -1;
  }
  decrypt_alarm_reset(&ch->join.decrypt_alarm);
  if (options && options->crypto_opt.enable) {
    // The manager comes first because crypt_obj_init reads it, and would report success if it
    // found none.
    if (!crypt_mgr_init_with_option(ch, &options->crypto_opt) || !crypt_obj_init(ch)) {
      RTC_LOG_SHORT(RTC_LOG_ERROR, "[%s] packet encryption unavailable, join refused\n",
                    ch->name_id);
      channel_cleanup(ch);
      return -1;
    }
    // Peers talk that way, so it stays the default; but nobody expects it of an encrypted
    // channel.
    if (!ch->priv_cfg.enable_data_stream_encryption)
      RTC_LOG_SHORT(RTC_LOG_WARNING,
                    "[%s] data stream messages of this encrypted channel go in the clear: set "
                    "rtc.enable_data_stream_encryption on every peer before the join\n",
                    ch->name_id);
  }
  ch->join.audio_average = average_init(10);
  if (!ch->join.audio_average) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "average init failed\n");
    channel_cleanup(ch);
    return -1;
  }
  // A channel that already has a timer keeps it; after channel_cleanup the id is invalid and a new
  // one is made.
  if (!KOSU_ID_VALID(ch->join.timer)) {
    // Created idle; the first state switch arms it with its period.
    ch->join.timer = kosu_mpq_create_timer(kPeriodWaitReply, __channel_on_timer, nullptr, 1,
                                           reinterpret_cast<uintptr_t>(ch));
    if (!KOSU_ID_VALID(ch->join.timer)) {
      RTC_LOG_SHORT(RTC_LOG_CRIT, "create timer: %d\n", errno);
      channel_cleanup(ch);
      return -1;
    }
  }
  // Zero equals no state's period, so the first switch, to a period of 1000, is sure to reschedule
  // the timer.
  ch->join.timer_interval = 0;
  // With the network down the sockets are left out and the join is still prepared; channel_join
  // creates them when it finds them missing.
  if (service_is_network_available()) {
    RTC_LOG_SHORT(RTC_LOG_INFO, "Channel create sockets according to def routes\n");
    create_sockets(ch);
  }
  // Edge servers fixed by the configuration are listed up front, before any dispatch answer.
  if (gcfg) {
    const auto *addrs = static_cast<const kosu_sk_addr_t *>(gcfg->dek_list.values);
    for (uint16_t i = 0; i < gcfg->dek_list.count; i++)
      channel_find_or_add_dek_server(ch, &addrs[i], nullptr, SERVER_TYPE_CFG_IP);
  }
  service_on_start_join_channel(service);
  pelmo_report_session_event(ch, &now);
  return 0;
}

// Tells whether a request could go out now: the uid must be known when the service uses string
// accounts, the dispatch address must have a family set, and the network must be up. A false
// answer sends channel_join to the pending list.
bool channel_can_join(rtc_channel_t *ch) {
  if (!ch || !ch->service) return false;
  if (ch->service->use_string_uid && ch->join.uid == 0) return false;
  const kosu_sk_addr_t *mabe = service_get_cur_mabe_addr(ch->service);
  if (!mabe || mabe->sa.sa_family == 0) return false;
  return service_is_network_available();
}

// Serves the first attempt and the timer's retries alike: the state decides which request is sent,
// the dispatch query or the login. Returns -1 for a null channel or when no access point can be
// selected. A channel put on the pending list because channel_can_join said no still returns 0, so
// 0 does not mean that a request went out.
int channel_join(rtc_channel_t *ch, const char *reason) {
  if (!ch) return -1;
  kosu_ts_t now = kosu_tick_now();
  char sb[16];
  const char *why = reason ? reason : "";
  RTC_LOG_SHORT(RTC_LOG_NOTICE,
                "-------- Start channel_join, state %s, counter %u, reason: %.63s --------\n",
                state_name(ch->join.state, sb, sizeof(sb)), ch->join.trying_counter, why);
  // Missing when the network was down during prepare or when an earlier creation failed.
  if (!ch->join.trans || !ch->join.mabe_client) create_sockets(ch);
  rtc_service_t *service = ch->service;
  // Selection is tried only when no access point is in use yet. If that finds none either, there
  // is nobody to ask, and the channel waits on the pending list.
  if (service && service->ap_selector && !ap_selector_get_used(service->ap_selector) &&
      !ap_selector_select(service->ap_selector)) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "join channel failed, no avaliable ap\n");
    add_pending(ch);
    return -1;
  }
  if (channel_can_join(ch)) {
    // Comes before the tests below so that a fresh join sends its dispatch query in this same
    // call. The switch also zeroes trying_counter, so the increment after the request leaves it at
    // 1.
    if (ch->join.state == cst_call) channel_switch_to_next_state(ch, cst_w_mabe_ccga_res);
    if (ch->join.state == cst_w_dek_login_res)
      channel_login_dek(ch, &now);
    else if (ch->join.state == cst_w_mabe_ccga_res && ch->join.mabe_client)
      mabe_client_get_dek_addr(ch->join.mabe_client);
    p2p_controller_get_stun_addr(ch->join.p2p_controller, &now);
    ch->join.trying_counter++;
  } else {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "Can't join because: [%.63s], add to pending list\n", why);
    add_pending(ch);
  }
  RTC_LOG_SHORT(RTC_LOG_NOTICE,
                "-------- End channel_join, state %s, counter %u, reason: %.63s --------\n",
                state_name(ch->join.state, sb, sizeof(sb)), ch->join.trying_counter, why);
  return 0;
}

// Puts the rejoin on the current queue instead of running it here, because channel_rejoin_now
// destroys the sockets and the server list, which callers further up the stack may still be using.
// The reason is formatted at once, while its arguments are alive. Without a queue or a service the
// rejoin runs inside this call, and the caller must expect the sockets to be replaced on return.
void rtc_channel_rejoin(rtc_channel_t *ch, const char *reason_fmt, ...) {
  if (!ch || ch->join.state == cst_init) return;
  char reason[sizeof(ch->join.rejoin_reason)];
  va_list ap;
  va_start(ap, reason_fmt);
  if (reason_fmt)
    vsnprintf(reason, sizeof(reason), reason_fmt, ap);
  else
    reason[0] = '\0';
  va_end(ap);
  const kosu_mpq_t q = kosu_mpq_this();
  if (!KOSU_ID_VALID(q) || !ch->service) {
    channel_rejoin_now(ch, reason);
    return;
  }
  // Several requests before the queue runs collapse into one rejoin, logged with the first reason.
  if (ch->join.flags & RTC_CHANNEL_F_REJOIN_QUEUED) {
    RTC_LOG_SHORT(RTC_LOG_INFO, "rejoin already queued (%s), also: %s\n", ch->join.rejoin_reason,
                  reason);
    return;
  }
  // The channel may be gone when the call runs: it is found again by its connection id.
  if (kosu_mpq_queue(q, -1, -1, "__do_channel_rejoin", rtc_channel_do_rejoin, 2,
                     reinterpret_cast<uintptr_t>(ch->service),
                     static_cast<uintptr_t>(ch->conn_id)) != 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "can't queue the rejoin (%s); the channel timer retries\n",
                  reason);
    return;
  }
  // Set only after queueing succeeded. Set earlier, a failed attempt would leave the flag standing
  // and later requests would be taken for duplicates.
  ch->join.flags |= RTC_CHANNEL_F_REJOIN_QUEUED;
  snprintf(ch->join.rejoin_reason, sizeof(ch->join.rejoin_reason), "%s", reason);
}

// Starts the join over on the same session: name, token, crypto objects and timer manager stay,
// while servers, sockets, timings and rate estimates begin anew. The state is written directly
// because a rejoin may come from a waiting state, and channel_switch_to_next_state enters cst_call
// only from cst_joined.
void channel_rejoin_now(rtc_channel_t *ch, const char *reason) {
  if (!ch || ch->join.state == cst_init) return;
  if (!reason) reason = "";
  ch->join.flags &= ~RTC_CHANNEL_F_REJOIN_QUEUED;
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "rejoin channel \"%s\", reason: %s\n",
                ch->join.name ? ch->join.name : "", reason);
  // Must read the state before it is overwritten below: the application hears of reconnecting only
  // if it had been connected.
  if (ch->join.state == cst_joined) service_on_reconnecting(ch->service, ch);
  ch->join.flags &= ~RTC_CHANNEL_F_RENEWING_TOKEN;
  ch->join.trying_counter = 0;
  ch->join.state = cst_call;
  channel_publish_media_gate(ch);
  // No tick comes until channel_join switches to a waiting state, which reschedules the timer
  // because its period was forgotten.
  cancel_timer(ch);
  ch->due.next_channel_timer_should_at = 0;
  ch->join.start_join_ts = ch->join.end_joined_ts = ch->join.join_spend_time = 0;
  channel_cleanup_dek_servers(ch);
  destroy_sockets(ch);
  if (ch->join.audio_average) average_reset(ch->join.audio_average);
  audio_mixer_reset(ch->media.audio_mixer);
  if (ch->media.send_side_cc_) SendSideCongestionController_Reset(ch->media.send_side_cc_);
  // The channel then rests in cst_call without sockets and with its timer cancelled, so it does
  // not retry by itself; another channel_join or rejoin has to start it.
  if (!service_is_network_available()) return;
  service_on_start_join_channel(ch->service);
  create_sockets(ch);
  channel_join(ch, reason);
}

// The two times describe the same moment on the server's clock and on ours. They are kept even
// without a crypto object, so that crypt_obj_init can apply them to one made later; a server_ts of
// 0 counts there as not learnt yet.
void channel_set_server_time(rtc_channel_t *ch, kosu_ts_t server_ts, kosu_ts_t local_ts) {
  if (!ch) return;
  ch->join.server_ts = server_ts;
  ch->join.local_ts = local_ts;
  if (ch->join.crypt_obj) crypt_obj_set_time_base(ch->join.crypt_obj, server_ts, local_ts);
}

// The quit message and the report go first, because the cleanup destroys the transport and clears
// the uid, cid and session uuid. A channel that never reached cst_joined is just cleaned up.
void channel_leave(rtc_channel_t *ch, const kosu_ts_t *now) {
  if (!ch) return;
  if (ch->join.state == cst_joined) {
    channel_quit_dek(ch);
    pelmo_report_quit_event(ch, now);
  }
  channel_cleanup(ch);
}

// Takes the channel back to cst_init and releases what a join built. Pointers and ids are reset
// after release, so it can follow a prepare that failed halfway or an earlier cleanup. The record
// itself, its conn_id and the uid index remain, and the channel can be prepared again.
void channel_cleanup(rtc_channel_t *ch) {
  if (!ch) return;
  channel_statistic_fini(&ch->stats.stat);
  ch->join.flags &= ~(RTC_CHANNEL_F_RENEWING_TOKEN | RTC_CHANNEL_F_REJOIN_QUEUED);
  ch->join.trying_counter = 0;
  ch->join.state = cst_init;
  channel_publish_media_gate(ch);
  ch->join.timer_interval = 0;
  ch->due.next_channel_timer_should_at = 0;
  ch->join.start_join_ts = ch->join.end_joined_ts = ch->join.join_spend_time = 0;
  // Unlinked only while it is on the pending list. The null test covers a node that was zeroed but
  // never initialised.
  if (ch->node2.next && !list_empty(&ch->node2) && ch->service) {
    rtc_list_del(&ch->service->channels_need_to_join, &ch->node2);
  }
  INIT_LIST_HEAD(&ch->node2);
  // Killed before the rest is torn down, so that no tick is left holding this channel's pointer.
  if (KOSU_ID_VALID(ch->join.timer)) kosu_mpq_kill_timer(ch->join.timer);
  ch->join.timer = static_cast<kosu_timer_t>(-1);
  kosu_free(ch->join.name);
  ch->join.name = nullptr;
  ch->join.name_len = 0;
  kosu_free(ch->join.uname);
  ch->join.uname = nullptr;
  ch->join.cid = 0;
  ch->join.uid = 0;
  free_bytes(&ch->mabe.app_cert);
  free_bytes(&ch->join.token);
  free_bytes(&ch->dek.renewing_token);
  if (ch->join.audio_average) average_fini(&ch->join.audio_average);
  ch->join.audio_average = nullptr;
  channel_destroy_all_rtc_users(ch);  // before the timer manager their timers are on
  channel_media_cleanup(ch);
  video_streams_cleanup(ch->media.local_video_streams, true);
  data_stream_mgr_destroy(ch->join.dsm);  // before the timer manager it is registered on
  user_account_mgr_destroy(ch->join.ua_mgr);
  ch->join.ua_mgr = nullptr;
  ch->join.dsm = nullptr;
  p2p_controller_destroy(ch->join.p2p_controller);  // before the timer manager it is registered on
  ch->join.p2p_controller = nullptr;
  if (ch->join.timer_mgr) timer_proxy_mgr_destroy(ch->join.timer_mgr);
  ch->join.timer_mgr = nullptr;
  // Private settings last for one join: they return to their initial values here and have to be
  // given again before the next prepare.
  rtc_channel_priv_cfg_init(&ch->priv_cfg);
  channel_cleanup_dek_servers(ch);
  destroy_sockets(ch);
  destroy_crypto(ch);
  memset(ch->join.session_uuid, 0, sizeof(ch->join.session_uuid));
  ch->join.session_uuid_is_seted = false;
}

// Allowed moves are call, dispatch wait, login wait, joined and back to call, plus any state to
// cst_init. Any other move returns -1 and changes nothing. Asking for the current state returns 0
// without touching the timer or the try count.
int channel_switch_to_next_state(rtc_channel_t *ch, cst_t next) {
  if (!ch) return -1;
  if (next == ch->join.state) return 0;
  char a[16], b[16];
  if (next == cst_init) {
    ch->join.state = cst_init;
    channel_publish_media_gate(ch);
    cancel_timer(ch);
    return 0;
  }
  const kosu_ts_t now = kosu_tick_now();
  uint32_t period = 0;
  const cst_t from = ch->join.state;
  if (from == cst_call && next == cst_w_mabe_ccga_res) {
    ch->join.start_join_ts = now;
    ch->join.end_joined_ts = 0;
    period = kPeriodWaitReply;
  } else if (from == cst_w_mabe_ccga_res && next == cst_w_dek_login_res) {
    period = kPeriodWaitReply;
  } else if (from == cst_w_dek_login_res && next == cst_joined) {
    ch->join.end_joined_ts = now;
    // Measured from the switch out of cst_call, retries included: started at 5000 and joined at
    // 5320 gives 320.
    ch->join.join_spend_time = now - ch->join.start_join_ts;
    RTC_LOG_SHORT(RTC_LOG_CRIT, "join_spend_time=%llu\n",
                  static_cast<unsigned long long>(ch->join.join_spend_time));
    period = kPeriodJoined;
  } else if (from == cst_joined && next == cst_call) {
    // Callers that join again at once go straight on to the shorter waiting period, so this one
    // takes effect only when that join is put off.
    period = kPeriodRejoin;
  } else {
    RTC_LOG_SHORT(RTC_LOG_INFO, "switch state failed, %s => %s\n", state_name(from, a, sizeof(a)),
                  state_name(next, b, sizeof(b)));
    return -1;
  }
  ch->join.state = next;
  // Published after the state is stored, since the gate is worked out from the channel alone.
  channel_publish_media_gate(ch);
  // Tries are counted per state, so the login wait gets its full allowance however many dispatch
  // queries came before.
  ch->join.trying_counter = 0;
  // An equal period leaves the timer's rhythm alone, as between the two waits of 1000. From login
  // to joined it drops to 20 and the timer is rescheduled, which also replaces a one-shot tick
  // still outstanding.
  if (period != ch->join.timer_interval) {
    if (KOSU_ID_VALID(ch->join.timer)) kosu_mpq_resched_timer(ch->join.timer, period);
    ch->join.timer_interval = period;
    ch->join.timer_moved = false;
  }
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "switch state %s => %s\n", state_name(from, a, sizeof(a)),
                state_name(next, b, sizeof(b)));
  return 0;
}

// Shifts the joined tick so that it falls in step with the incoming audio. tick_phase_on_arrival
// works out whether a move is wanted and when the next tick should fire.
void channel_on_audio_arrival(rtc_channel_t *ch, kosu_ts_t now) {
  if (!ch || ch->join.state != cst_joined) return;
  kosu_ts_t expire = 0;
  // Asked first so that it sees the arrivals even while a move is outstanding; timer_moved then
  // prevents a second move before the first one has fired.
  if (!tick_phase_on_arrival(&ch->join.tick_phase, now, ch->join.timer_interval, &expire) ||
      ch->join.timer_moved || !KOSU_ID_VALID(ch->join.timer))
    return;
  // A new timer: the old one's record of slack that ran out would keep it off the slack.
  const kosu_timer_t moved = kosu_mpq_set_oneshot_timer(expire, __channel_on_timer, nullptr, 1,
                                                        reinterpret_cast<uintptr_t>(ch));
  // The old timer is killed only once the new one exists, so a failure here leaves the channel
  // ticking as before.
  if (!KOSU_ID_VALID(moved)) return;
  kosu_mpq_kill_timer(ch->join.timer);
  ch->join.timer = moved;
  // Tells channel_on_timer that this timer fires once and has to be made periodic again; otherwise
  // the ticks would stop after it.
  ch->join.timer_moved = true;
  RTC_LOG_SHORT(RTC_LOG_INFO, "[%s] tick moved onto the audio arrivals\n", ch->name_id);
}

// Milliseconds since channel_join_prepare, or -1 without a channel or a time. A time before
// create_ts gives 0 instead of a huge unsigned difference: created at 1000, 1500 gives 500 and 900
// gives 0.
int64_t channel_elapsed(const rtc_channel_t *ch, const kosu_ts_t *now_p) {
  if (!ch || !now_p) return -1;
  return *now_p > ch->join.create_ts ? static_cast<int64_t>(*now_p - ch->join.create_ts) : 0;
}

bool channel_is_media_crypto(const rtc_channel_t *ch) {
  return ch && ch->join.crypt_obj && ch->join.crypt_obj->m_enable;
}

// decrypt_alarm_note decides whether this refusal is reported now or just counted. Counted ones
// are reported later by flush_decrypt_failed from the joined tick.
void channel_on_decrypt_failed(rtc_channel_t *ch, uint32_t uid, const char *text, kosu_ts_t now) {
  decrypt_alarm_event_t ev;
  if (ch && decrypt_alarm_note(&ch->join.decrypt_alarm, uid, text, now, &ev))
    raise_decrypt_failed(ch, ev);
}

// The channel's heartbeat, about once a second while waiting for an answer and every 20 ms once
// joined. Before the join it watches the overall deadline and repeats the request of the current
// state. After it, each periodic job runs when its own deadline has come.
void channel_on_timer(rtc_channel_t *ch, kosu_ts_t now) {
  if (!ch) return;
  if (ch->join.timer_moved) {
    // The moved tick fired: periodic again from here.
    ch->join.timer_moved = false;
    if (KOSU_ID_VALID(ch->join.timer) && ch->join.timer_interval)
      kosu_mpq_resched_timer(ch->join.timer, ch->join.timer_interval);
  }
  if (ch->join.state == cst_joined)
    tick_phase_on_tick(&ch->join.tick_phase, now, ch->join.timer_interval);
  // Tolerates up to two periods of lateness: at a period of 20 with a tick expected at 1000, the
  // warning starts at 1041.
  if (ch->due.next_channel_timer_should_at &&
      now > ch->due.next_channel_timer_should_at + 2ull * ch->join.timer_interval)
    RTC_LOG_SHORT(RTC_LOG_WARNING, "cpu response time is bad, interval: %u delay: %llu ms\n",
                  ch->join.timer_interval,
                  static_cast<unsigned long long>(now - ch->due.next_channel_timer_should_at));
  ch->due.next_channel_timer_should_at = now + ch->join.timer_interval;
  // Runs in every state and before the state is tested, so a change made by one of its callbacks
  // already counts in this tick.
  if (ch->join.timer_mgr) timer_proxy_mgr_check(ch->join.timer_mgr, &now);
  if (ch->join.state != cst_joined) {
    if (ch->join.con_timeout_at && now > ch->join.con_timeout_at) {
      // Cleared before the callback so that the loss is reported once. The retries below carry on,
      // and channel_rearm_con_timeout can start a new deadline.
      ch->join.con_timeout_at = 0;
      service_on_connection_lost(ch->service, ch);
    }
    switch (ch->join.state) {
      case cst_init:
        RTC_LOG_SHORT(RTC_LOG_CRIT, "There should be no timer in INIT\n");
        break;
      case cst_call:
        break;
      case cst_w_mabe_ccga_res:
        // With a limit of 5, the first request and five repeats go to one access point, which
        // brings the count to 6; the next tick moves to another one and counts from 0 again.
        if (ch->join.trying_counter > ch->join.mabe_req_max_try_count) {
          ch->join.trying_counter = 0;
          service_try_next_ap(ch->service);
        }
        // Unanswered servers are otherwise silent until on_connection_lost.
        RTC_LOG_SHORT(RTC_LOG_WARNING,
                      "[%s] no answer from the dispatch server, asking again (attempt %u)\n",
                      ch->name_id, (unsigned)ch->join.trying_counter + 1);
        channel_join(ch, "channel timer");
        break;
      case cst_w_dek_login_res:
        // With a limit of 6, counts up to 3 repeat the login as before, 4 and 5 first turn to the
        // next server, and 6 starts over from the dispatch query. The count is left as it is, so
        // if the rejoin cannot be queued the next tick comes back here.
        if (ch->join.trying_counter >= ch->join.dek_login_max_try_count) {
          RTC_LOG_SHORT(RTC_LOG_ERROR, "tried %u times login, no response, rejoin\n",
                        ch->join.dek_login_max_try_count);
          rtc_channel_rejoin(ch, "W_Login_Res");
        } else {
          if (ch->join.trying_counter > ch->join.dek_login_max_try_count / 2)
            channel_try_next_dek(ch);
          RTC_LOG_SHORT(RTC_LOG_WARNING,
                        "[%s] no login answer from the edge server, trying again (attempt %u)\n",
                        ch->name_id, (unsigned)ch->join.trying_counter + 1);
          channel_join(ch, "channel timer");
        }
        break;
      default:
        break;
    }
    return;
  }
  channel_expire_send_caches(ch, now);
  // Lighter than rtc_channel_rejoin: the sockets and the server list are kept, and the join starts
  // again through the state machine within this tick. The return matters, because the work below
  // is meant for a joined channel.
  if (ch->dek.dek_timeout_at && now > ch->dek.dek_timeout_at) {
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "dek timeout, rejoin...\n");
    channel_switch_to_next_state(ch, cst_call);
    char reason[64];
    snprintf(reason, sizeof(reason), "%u ms no response from dek", ch->join.dek_timeout);
    channel_join(ch, reason);
    service_on_reconnecting(ch->service, ch);
    return;
  }
  if (now >= ch->dek.next_ping_should_at) channel_ping_dek(ch, &now);
  video_paced_sender_send(ch->media.video_paced_sender, &now);
  if (now >= ch->due.next_statistic_update_at) channel_statistic_update(ch, &now);
  flush_decrypt_failed(ch, now);
  if (now >= ch->due.next_broadcast_self_state_at) {
    // Moved on before the broadcast and counted from the actual tick, so a late tick delays the
    // following ones rather than causing a burst.
    ch->due.next_broadcast_self_state_at = now + BROADCAST_STATE_PERIOD_MS;
    channel_broadcast_self_state(ch);
    channel_boradcast_audio_nosupport(ch, &now);
  }
  if (now >= ch->due.next_broadcast_touch_peer_at) {
    // For a short span after the join the state goes out at the faster rate, so that peers learn
    // it soon. After the span the deadline becomes the largest value, which switches this off
    // until channel_arm_joined_deadlines sets it again.
    ch->due.next_broadcast_touch_peer_at =
        now - ch->join.last_joined_ts <= BROADCAST_STATE_FAST_SPAN_MS
            ? now + BROADCAST_STATE_FAST_MS
            : ~0ull;
    channel_broadcast_self_state(ch);
  }
  if ((ch->join.flags & RTC_CHANNEL_F_RENEWING_TOKEN) && now >= ch->dek.next_renew_token_at)
    channel_send_renew_token(ch, &now);
  // The deadlines of these reports are not moved here. The called function has to set the next
  // one, for which the setters at the end exist; otherwise it would run again on every tick.
  if (now >= ch->due.should_report_next_billing_at) channel_report_billing(ch, &now);
  if (now >= ch->due.next_pelmo_jusp_at) pelmo_report_jusp(ch, &now);
  if (now >= ch->due.next_pelmo_counter_at_per_6s) pelmo_report_counters_per_6s(ch, &now);
  if (now >= ch->due.next_pelmo_counter_at_per_2s) pelmo_report_counters_per_2s(ch, &now);
  // The users' timers above added this tick's frames.
  channel_deliver_mixed_audio(ch);
  if (now >= ch->due.next_rtc_stats_cb_at) {
    ch->due.next_rtc_stats_cb_at = now + 2000;
    ch->stats.rtc_stats.user_count = ch->users.rtc_users.count;
    // Half the round trip stands for one way: 80 ms gives 40.
    ch->stats.rtc_stats.lastmile_delay = ch->dek.ms_dek_rtt / 2;
    ch->stats.rtc_stats.tx_audio_kbitrate = ch->media.rates.tx_audio_kbps;
    ch->stats.rtc_stats.tx_video_kbitrate = ch->media.rates.tx_video_kbps;
    // What the application handed in, before FEC and resends.
    const user_video_stream *high = video_streams_get_local(ch, 0, 0);
    // Zero when there is no such local stream. The field holds 16 bits, so 70000 is reported as
    // 65535 and a negative value as 0.
    const int32_t input = high ? high->stat.kbps_input : 0;
    ch->stats.rtc_stats.tx_video_input_kbitrate =
        static_cast<uint16_t>(std::clamp<int32_t>(input, 0, UINT16_MAX));
    ch->stats.rtc_stats.rx_audio_kbitrate = ch->media.rates.rx_audio_kbps;
    ch->stats.rtc_stats.rx_video_kbitrate = ch->media.rates.rx_video_kbps;
    ch->stats.rtc_stats.lan_accelerate_state = channel_is_p2p_ready(ch);
    service_on_rtc_stats(ch->service, ch);
  }
}

}  // extern "C"

// Starts the joined phase: the connection deadline is switched off, both state broadcasts fall due
// on the next tick, and the reports wait one full period. last_joined_ts is also where the fast
// broadcast span begins.
extern "C" void channel_arm_joined_deadlines(rtc_channel_t *ch, kosu_ts_t now) {
  ch->join.con_timeout_at = 0;
  ch->join.last_joined_ts = now;
  ch->due.next_broadcast_self_state_at = now;
  ch->due.next_broadcast_touch_peer_at = now;
  ch->due.next_pelmo_counter_at_per_6s = now + 6000;
  ch->due.next_pelmo_counter_at_per_2s = now + 2000;
  ch->due.next_pelmo_jusp_at = now + 2000;
  ch->due.next_statistic_update_at = now + 1000;
  // One joined period ahead, matching kPeriodJoined, so that the first joined tick is not judged
  // against the mark left by the slower waiting period.
  ch->due.next_channel_timer_should_at = now + 20;
}

// This setter and the four after it let the reporting code choose its next run. channel_on_timer
// starts the job on the first joined tick at or after the given time.
extern "C" void channel_set_billing_due(rtc_channel_t *ch, kosu_ts_t at) {
  ch->due.should_report_next_billing_at = at;
}

extern "C" void channel_set_pelmo_jusp_due(rtc_channel_t *ch, kosu_ts_t at) {
  ch->due.next_pelmo_jusp_at = at;
}

extern "C" void channel_set_pelmo_6s_due(rtc_channel_t *ch, kosu_ts_t at) {
  ch->due.next_pelmo_counter_at_per_6s = at;
}

extern "C" void channel_set_pelmo_2s_due(rtc_channel_t *ch, kosu_ts_t at) {
  ch->due.next_pelmo_counter_at_per_2s = at;
}

extern "C" void channel_set_statistic_due(rtc_channel_t *ch, kosu_ts_t at) {
  ch->due.next_statistic_update_at = at;
}

// Stores the state and nothing more: the gate, the timer and the try count stay as they were.
// Moves that need those go through channel_switch_to_next_state.
extern "C" void channel_set_state(rtc_channel_t *ch, cst_t state) { ch->join.state = state; }

// Gives the current state its full number of attempts again, for instance when a different server
// is about to be asked.
extern "C" void channel_reset_tries(rtc_channel_t *ch) { ch->join.trying_counter = 0; }

extern "C" void channel_set_cid(rtc_channel_t *ch, uint32_t cid) { ch->join.cid = cid; }

// For a service with string accounts a uid other than 0 is what lets channel_can_join pass.
extern "C" void channel_set_uid(rtc_channel_t *ch, user_id_t uid) { ch->join.uid = uid; }

// Allows a full con_timeout from now, so 10000 set at 3000 expires at 13000. It also brings back
// the loss report that channel_on_timer switched off after giving it.
extern "C" void channel_rearm_con_timeout(rtc_channel_t *ch, kosu_ts_t now) {
  ch->join.con_timeout_at = now + ch->join.con_timeout;
}

extern "C" void channel_first_login_done(rtc_channel_t *ch) { ch->join.first_join = 0; }

extern "C" void channel_first_video_frame_done(rtc_channel_t *ch) {
  ch->join.first_video_frame = 0;
}

// Bits outside the mask are kept: flags of 5 with bits 4 turned off become 1.
extern "C" void channel_set_flag_bits(rtc_channel_t *ch, uint32_t bits, bool on) {
  if (on)
    ch->join.flags |= bits;
  else
    ch->join.flags &= ~bits;
}

// The channel owns the controller from here, and channel_cleanup destroys it. A previous one is
// not released by this call.
extern "C" void channel_set_p2p_controller(rtc_channel_t *ch, struct p2p_controller *c) {
  ch->join.p2p_controller = c;
}

// The values are stored before they are applied, so they also hold for a channel without a
// congestion controller yet; the next prepare leaves a non-zero maximum alone.
extern "C" void channel_set_bwe_params(rtc_channel_t *ch, uint32_t min_bps, uint32_t max_bps,
                                       uint32_t start_bps) {
  if (!ch) return;
  ch->opt.bwe_min_bps = min_bps;
  ch->opt.bwe_max_bps = max_bps;
  ch->opt.bwe_start_bps = start_bps;
  channel_config_bwe_params(ch);
}

extern "C" void channel_set_fec_config(rtc_channel_t *ch, bool enable, int ratio) {
  if (!ch) return;
  ch->opt.fec_config.enable = enable;
  ch->opt.fec_config.ratio = ratio;
  channel_reset_fec_ratio(ch);
}

// Hands the stored rates to the congestion controller if there is one. The maximum must be above 0
// and not below the minimum or the start rate. A maximum of 400000 with a start of 500000 is
// refused with a log entry, and the controller keeps the rates it had.
extern "C" void channel_config_bwe_params(rtc_channel_t *ch) {
  if (!ch) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[%s][%s:%u] Check (%s) error\n", "ERROR", __func__, __LINE__,
                  "ch");
    return;
  }
  RTC_LOG_SHORT(RTC_LOG_CRIT, "config bwe params: start=%lld min=%lld max=%lld\n",
                static_cast<long long>(ch->opt.bwe_start_bps),
                static_cast<long long>(ch->opt.bwe_min_bps),
                static_cast<long long>(ch->opt.bwe_max_bps));
  if (!(ch->opt.bwe_max_bps >= ch->opt.bwe_min_bps && ch->opt.bwe_max_bps > 0 &&
        ch->opt.bwe_max_bps >= ch->opt.bwe_start_bps))
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Check bwe param failed!\n");
  else if (ch->media.send_side_cc_)
    SendSideCongestionController_SetBweBitrates(
        ch->media.send_side_cc_, static_cast<int>(ch->opt.bwe_start_bps),
        static_cast<int>(ch->opt.bwe_min_bps), static_cast<int>(ch->opt.bwe_max_bps));
}
