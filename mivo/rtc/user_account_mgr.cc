// A channel's account manager: announcements of the local account and the record of the
// accounts the channel's other users announce.
#include "user_account_mgr.h"

#include <string.h>

#include "kosu_mm.h"
#include "kosu_time.h"
#include "netc.h"
#include "rtc_channel_dek.h"
#include "rtc_log.h"
#include "rtc_user.h"
#include "timer_proxy_manager.h"
#include "user_account_cli.h"
#include "wev_base.h"

namespace {

int channel_send(void *ctx, const PStreamMessage *msg) {
  return ____channel_send_typed_req_to_peers(static_cast<rtc_channel_t *>(ctx), 1,
                                             URI_PStreamMessageUnreliable,
                                             &PStreamMessage_struct_type, msg, 1);
}
void channel_info_got(void *ctx, const char *uname, uint32_t uid, bool updated) {
  channel_on_user_info_got(static_cast<rtc_channel_t *>(ctx), uname, uid, updated);
}
bool channel_user_online(void *ctx, uint32_t uid) {
  return channel_find_online_rtc_user(static_cast<rtc_channel_t *>(ctx), uid) != nullptr;
}

constexpr user_account_mgr_ops_t kChannelOps = {channel_send, channel_info_got,
                                                channel_user_online};

void on_timer(kosu_timer_t, const kosu_ts_t *, uintptr_t, uintptr_t *argv) {
  user_account_mgr_broadcast(reinterpret_cast<user_account_mgr_t *>(argv[0]), false);
}

// A pair is held when its uid is the local user or a remote user who is still online:
// only the holder itself may give such an account or uid away.
bool is_held(user_account_mgr_t *mgr, uint32_t uid) {
  return uid == mgr->ch->join.uid || mgr->ops->is_user_online(mgr->ctx, uid);
}

// Makes room for one more pair by dropping one nobody holds; false when every pair is held.
bool make_room(user_account_mgr_t *mgr) {
  if (user_info_map_count(&mgr->map) < USER_ACCOUNT_MGR_MAX_USERS) return true;
  for (kosu_rb_node *rb = kosu_rb_first(&mgr->map.uid_map); rb; rb = kosu_rb_next(rb)) {
    const user_info_node_t *n = kosu_rb_entry(rb, user_info_node_t, node_uid);
    if (!is_held(mgr, n->uid)) return user_info_map_remove_uid(&mgr->map, n->uid);
  }
  return false;
}

// An account read from the wire: 1..255 bytes and no NUL inside, or it is not used.
bool account_of(const wev_string_t &s, char (&out)[USER_ACCOUNT_NAME_MAX + 1]) {
  if (s.count == 0 || s.count > USER_ACCOUNT_NAME_MAX || !s.values) return false;
  if (memchr(s.values, '\0', s.count)) return false;
  memcpy(out, s.values, s.count);
  out[s.count] = '\0';
  return true;
}

// Stores the sender's claim; the insertion result, or 0 when the claim is refused. The
// uid stored is always the sender's, so a claim can only move the sender's own uid; an
// account held by another online user (or by the local user) is not taken from it.
int store_claim(user_account_mgr_t *mgr, const char *uname, uint32_t sender) {
  const uint32_t holder = user_info_map_get_uid(&mgr->map, uname);
  if (holder != 0 && holder != sender && is_held(mgr, holder)) {
    RTC_LOG_RATELIMITED(LM_WEV, RTC_LOG_WARNING, 1000, 5,
                        "uid %u claims %s of online uid %u, ignored\n", sender, uname, holder);
    return 0;
  }
  if (holder == 0 && !user_info_map_find_by_uid(&mgr->map, sender) && !make_room(mgr)) {
    RTC_LOG_RATELIMITED(LM_WEV, RTC_LOG_WARNING, 1000, 5, "account map full, uid %u ignored\n",
                        sender);
    return 0;
  }
  return user_info_map_add(&mgr->map, uname, sender, true);
}

}  // namespace

extern "C" {

user_account_mgr_t *user_account_mgr_create_with_ops(rtc_channel_t *ch,
                                                     const user_account_mgr_ops_t *ops, void *ctx) {
  RTC_CHECK(ch, nullptr);
  auto *mgr = static_cast<user_account_mgr_t *>(kosu_calloc(1, sizeof(user_account_mgr_t)));
  if (!mgr) return nullptr;
  mgr->ch = ch;
  user_info_map_init(&mgr->map);
  mgr->ops = ops ? ops : &kChannelOps;
  mgr->ctx = ops ? ctx : ch;
  mgr->timer = -1;
  if (ch->join.timer_mgr)
    mgr->timer = timer_proxy_mgr_register(ch->join.timer_mgr, USER_ACCOUNT_MGR_TIMER_MS, on_timer,
                                          true, 1, reinterpret_cast<uintptr_t>(mgr));
  if (mgr->timer == -1) {
    RTC_LOG(LM_WEV, RTC_LOG_ERROR, "create timer failed\n");
    user_account_mgr_destroy(mgr);
    return nullptr;
  }
  return mgr;
}

user_account_mgr_t *user_account_mgr_create(rtc_channel_t *ch) {
  return user_account_mgr_create_with_ops(ch, nullptr, nullptr);
}

void user_account_mgr_destroy(user_account_mgr_t *mgr) {
  if (!mgr) return;
  if (mgr->timer != -1 && mgr->ch && mgr->ch->join.timer_mgr)
    timer_proxy_mgr_unregister(mgr->ch->join.timer_mgr, mgr->timer);
  user_info_map_fini(&mgr->map);
  kosu_free(mgr);
}

int user_account_mgr_add_user(user_account_mgr_t *mgr, const char *uname, uint32_t uid) {
  if (!mgr || !uname || uid == 0) return -1;
  return user_info_map_add(&mgr->map, uname, uid, false);
}

uint32_t user_account_mgr_get_uid(user_account_mgr_t *mgr, const char *account) {
  return mgr ? user_info_map_get_uid(&mgr->map, account) : 0;
}

const char *user_account_mgr_get_uname(user_account_mgr_t *mgr, uint32_t uid) {
  return mgr ? user_info_map_get_uname(&mgr->map, uid) : nullptr;
}

void user_account_mgr_broadcast(user_account_mgr_t *mgr, bool request) {
  if (!mgr) return;
  rtc_channel_t *ch = mgr->ch;
  if (request) mgr->seq = 0;
  // Before the login nobody would hear it; the login answer starts the announcements.
  if (ch->join.uid == 0 || !ch->join.uname || ch->join.state != cst_joined) return;
  i32_str_pair_vector_t pairs;
  kosu_init_typed_obj(&i32_str_pair_vector_t_type, &pairs);
  PStreamMessage msg;
  kosu_init_typed_obj(&PStreamMessage_struct_type, &msg);
  const uint32_t type = request ? USER_ACCOUNT_PAIR_REQUEST : USER_ACCOUNT_PAIR_INFO;
  if (i32_str_pair_vector_add(&pairs, type, ch->join.uname) != 0 ||
      netc_marshal(&i32_str_pair_vector_t_type, &pairs, &msg.payload) != 0) {
    RTC_LOG(LM_WEV, RTC_LOG_ERROR, "marshal failed!\n");
  } else {
    msg.cid = ch->join.cid;
    msg.uid = ch->join.uid;
    msg.stream_id = USER_ACCOUNT_STREAM_ID;
    msg.seq = mgr->seq++;
    msg.sent_ts = static_cast<uint32_t>(kosu_tick_now());
    mgr->ops->send(mgr->ctx, &msg);
  }
  kosu_fini_typed_obj(&PStreamMessage_struct_type, &msg);
  kosu_fini_typed_obj(&i32_str_pair_vector_t_type, &pairs);
}

void user_account_mgr_on_sync(user_account_mgr_t *mgr, uint32_t uid,
                              const kosu_dynamic_bytes_t *payload) {
  if (!mgr || !payload || uid == 0) return;
  // The server never sends our own messages back; one in our name is forged.
  if (uid == mgr->ch->join.uid) return;
  i32_str_pair_vector_t pairs;
  kosu_init_typed_obj(&i32_str_pair_vector_t_type, &pairs);
  if (netc_unmarshal(&i32_str_pair_vector_t_type, payload, &pairs) != 0 || pairs.count == 0) {
    kosu_fini_typed_obj(&i32_str_pair_vector_t_type, &pairs);
    return;
  }
  const auto *p = static_cast<const i32_str_pair_t *>(pairs.values);
  const uint16_t n =
      pairs.count < USER_ACCOUNT_MGR_MAX_PAIRS ? pairs.count : USER_ACCOUNT_MGR_MAX_PAIRS;
  char name[USER_ACCOUNT_NAME_MAX + 1];
  char last_name[USER_ACCOUNT_NAME_MAX + 1];
  int last = 0;
  bool answer = false;
  for (uint16_t i = 0; i < n; i++) {
    if (p[i].i32 != USER_ACCOUNT_PAIR_REQUEST && p[i].i32 != USER_ACCOUNT_PAIR_INFO) continue;
    if (p[i].i32 == USER_ACCOUNT_PAIR_REQUEST) answer = true;
    if (!account_of(p[i].str, name)) {
      last = 0;
      continue;
    }
    last = store_claim(mgr, name, uid);
    if (last > 0) memcpy(last_name, name, sizeof(name));
  }
  kosu_fini_typed_obj(&i32_str_pair_vector_t_type, &pairs);
  // One answer per announcement, however many requests it carries.
  if (answer) user_account_mgr_broadcast(mgr, false);
  if (last > 0)
    mgr->ops->on_user_info_got(mgr->ctx, last_name, uid, last == USER_INFO_MAP_REPLACED);
}

}  // extern "C"
