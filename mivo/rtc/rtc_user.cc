// A channel's remote users: records, online and offline, the user timer, mute and peer
// state, and the user-account hooks. Service thread only.
#include "rtc_user.h"

#include <stdio.h>
#include <string.h>

#include "send_side_congestion_controller.h"
#include "kosu_mm.h"
#include "rtc_channel_audio.h"
#include "rtc_channel_video.h"
#include "p2p.h"
#include "rtc_pelmo_report.h"
#include "rtc_channel_rdt.h"
#include "rtc_service_on.h"
#include "rtc_log.h"
#include "rtc_service_sock.h"
#include "timer_proxy_manager.h"
#include "user_account_mgr.h"
#include "video_receive.h"
#include "webrtc_video_cache.h"

namespace {

// Audio has one bit in subscribed_streams and video has two. rtc_user_is_subscribe_video accepts
// either video bit, while the video mute code compares the pair as a whole.
constexpr uint32_t kSubAudio = 0x1u;
constexpr uint32_t kSubVideo = 0x6u;

const char *uname_of(const rtc_user_t *u) { return u->uname ? u->uname : "null"; }

rtc_user_t *walk(rtc_list_t *list, uint32_t uid) {
  rtc_user_t *u;
  list_for_each_entry(u, &list->head, node) {
    if (u->uid == uid) return u;
  }
  return nullptr;
}

// Every received packet looks its sender up: by the list's index, rebuilt only after a
// join, a leave or a move between the lists, not by a walk that grows with the channel.
rtc_user_t *find_in(rtc_channel_t *ch, rtc_list_t *list, uint32_t uid) {
  // A null head.next means the list head was never initialised, so walking it would dereference
  // null.
  if (!list->head.next) return nullptr;
  // A record not made by service_create_channel (a test's) has no index.
  if (!ch->users.users_by_uid) return walk(list, uid);
  // A pointer other than the online list's selects the second index, so list must be one of this
  // channel's own two lists.
  rtc_uid_index_t *x = &ch->users.users_by_uid[list == &ch->users.rtc_users ? 0 : 1];
  // The index holds raw record pointers. Any change to a list must therefore show in its gen or
  // count, or a lookup could return a record that was moved or freed.
  if (!rtc_uid_index_fresh(x, list->gen, list->count)) {
    rtc_uid_index_begin(x, list->gen, list->count);
    rtc_user_t *u;
    list_for_each_entry(u, &list->head, node) rtc_uid_index_add(x, u->uid, u);
  }
  // An index that could not be used is bypassed: the linear walk gives the same answer, just more
  // slowly.
  if (x->unusable) return walk(list, uid);
  return static_cast<rtc_user_t *>(rtc_uid_index_find(x, uid));
}

// Compares addresses, not uids, so the answer concerns this very record. Callers ask before
// unlinking, because removing a node from a list it is not on would spoil that list's links and
// count.
bool on_list(rtc_list_t *list, const rtc_user_t *user) {
  if (!list->head.next) return false;
  rtc_user_t *u;
  list_for_each_entry(u, &list->head, node) {
    if (u == user) return true;
  }
  return false;
}

// A last_active_at later than now counts as no silence; a plain subtraction would turn it into a
// huge value and make an active user look idle.
uint64_t silence_of(const rtc_user_t *u, kosu_ts_t now) {
  return now > u->last_active_at ? now - u->last_active_at : 0;
}

// One more record fits when the channel holds fewer than the cap. Else, in this order, a
// record gives way: an offline record that only remembers a departed user (not local, no
// subscription of its own), any other offline record, the online user silent longest if it
// is idle. When none can, the application hears of it through an error event.
bool make_room(rtc_channel_t *ch, uint32_t uid, kosu_ts_t now) {
  // Both lists count towards the one cap, so moving a record from online to offline frees no
  // place; one has to be destroyed.
  if (ch->users.rtc_users.count + ch->users.rtc_users_offline.count < RTC_USER_MAX_PER_CHANNEL)
    return true;
  rtc_user_t *u, *victim = nullptr;
  list_for_each_entry(u, &ch->users.rtc_users_offline.head, node) {
    // A record whose subscription equals the channel's loses nothing when dropped, since
    // rtc_user_create would give a new one the same mask. The first such record ends the search;
    // until then the first offline record is kept as second choice.
    if (!u->is_local && u->subscribed_streams == ch->media.subscribed_streams) {
      victim = u;
      break;
    }
    if (!victim) victim = u;
  }
  if (!victim) {
    list_for_each_entry(u, &ch->users.rtc_users.head, node) {
      // Among online users silent for at least RTC_USER_IDLE_MS, the oldest last_active_at wins.
      // With users silent for 9, 12 and 15 s, the first is not considered and the one at 15 s
      // goes.
      if (u->is_local || silence_of(u, now) < RTC_USER_IDLE_MS) continue;
      if (!victim || u->last_active_at < victim->last_active_at) victim = u;
    }
    // The user goes offline in the regular way first, so the application gets its offline event
    // and the streams are released. That leaves the record on the offline list, where the next
    // block removes it.
    if (victim) channel_offline_rtc_user(ch, victim, USER_OFFLINE_DROPPED, &now);
  }
  // channel_offline_rtc_user can return without moving the record, so its place is checked again
  // before it is unlinked from the offline list.
  if (victim && on_list(&ch->users.rtc_users_offline, victim)) {
    RTC_LOG(LM_USER, RTC_LOG_INFO, "[%s] user %u leaves the offline list for %u\n", ch->name_id,
            victim->uid, uid);
    rtc_list_del(&ch->users.rtc_users_offline, &victim->node);
    rtc_user_destroy(victim);
    return true;
  }
  RTC_LOG_RATELIMITED(LM_USER, RTC_LOG_WARNING, 1000, 3,
                      "[%s] %u remote users already, uid=%u dropped\n", ch->name_id,
                      ch->users.rtc_users.count + ch->users.rtc_users_offline.count, uid);
  if (!ch->users.users_full_reported_at ||
      now - ch->users.users_full_reported_at >= RTC_USER_FULL_EVENT_MS) {
    // Zero stands for "never reported", so a tick of 0 is stored as 1 to keep the period running.
    ch->users.users_full_reported_at = now ? now : 1;
    char text[96];
    snprintf(text, sizeof(text), "too many remote users (%u), uid %u not taken",
             static_cast<unsigned>(RTC_USER_MAX_PER_CHANNEL), uid);
    service_on_error(ch->service, ch, ERR_NO_MEMORY, text);
  }
  return false;
}

// argv[0] is the record's address as given when channel_online_rtc_user registered the timer. It
// stays valid because rtc_user_destroy unregisters the timer before freeing the record.
void __rtc_user_on_timer(kosu_timer_t, const kosu_ts_t *now_p, uintptr_t argc, uintptr_t *argv) {
  if (argc < 1 || !now_p) return;
  rtc_user_on_timer(reinterpret_cast<rtc_user_t *>(argv[0]), now_p);
}

// The application hears RDT_STATE_CLOSED only if the session was connected and notify is set. The
// pointer is cleared, so a record that went offline and is destroyed later does not end its
// session twice.
void fini_rdt_session(rtc_user_t *user, const char *reason, bool notify) {
  if (!user->rdt_session) return;
  rtc_channel_t *ch = user->ch;
  const bool connected = rdt_session_is_connected(user->rdt_session);
  RTC_LOG(LM_RDT, RTC_LOG_INFO, "[%s] rdt session of %u ends: %s\n", ch->name_id, user->uid,
          reason);
  if (connected && notify) service_on_rdt_state(ch->service, ch, user->uid, RDT_STATE_CLOSED);
  rdt_session_destroy(user->rdt_session);
  user->rdt_session = nullptr;
}

void reset_video_streams(rtc_user_t *user) {
  for (user_video_stream *s : user->video_streams)
    if (s) video_stream_reset(s, false);
}

// Also runs after a remote mute change and when a user comes online, when the mask passed on may
// be the same as before.
void sub_changed(rtc_user_t *user) {
  rtc_channel_t *ch = user->ch;
  if (ch && ch->join.p2p_controller)
    p2p_controller_on_sub_changed(ch->join.p2p_controller, user->uid, user->subscribed_streams);
}

}  // namespace

extern "C" {

// The new record is on no list and has no timer, streams or session. The caller must link it,
// either directly or through channel_online_rtc_user, or destroy it. The name is copied.
rtc_user_t *rtc_user_create(rtc_channel_t *ch, const char *uname, uint32_t uid) {
  if (!ch || uid == 0) {
    RTC_LOG(LM_USER, RTC_LOG_ERROR, "Invalid params, ch=%p uid=%u\n", static_cast<void *>(ch), uid);
    return nullptr;
  }
  auto *user = static_cast<rtc_user_t *>(kosu_calloc(1, sizeof(rtc_user_t)));
  char *name = uname ? kosu_strdup(uname) : nullptr;
  if (!user || (uname && !name)) {
    kosu_free(user);
    kosu_free(name);
    RTC_LOG(LM_USER, RTC_LOG_ERROR, "alloc rtc user failed\n");
    return nullptr;
  }
  INIT_LIST_HEAD(&user->node);
  user->ch = ch;
  user->uid = uid;
  user->uname = name;
  user->subscribed_streams = ch->media.subscribed_streams;
  // The zeroed allocation would leave 0 here, but the mark for "no timer" is -1, which
  // KOSU_ID_VALID tests for.
  user->timer = static_cast<kosu_timer_t>(-1);
  return user;
}

void rtc_user_destroy(rtc_user_t *user) {
  if (!user) return;
  // The timer goes first because its callback holds the bare record pointer. The channel and its
  // timer manager must therefore outlive the user records.
  if (KOSU_ID_VALID(user->timer) && user->ch && user->ch->join.timer_mgr)
    timer_proxy_mgr_unregister(user->ch->join.timer_mgr, user->timer);
  user->timer = static_cast<kosu_timer_t>(-1);
  kosu_free(user->uname);
  user->uname = nullptr;
  rtc_user_free_audio_stream(user);
  video_streams_cleanup(user->video_streams, true);
  // No closing event is sent from here; channel_offline_rtc_user has already sent it for a user
  // that left in the regular way.
  fini_rdt_session(user, "Leave", false);
  kosu_free(user);
}

// Looks online first, then offline. Unlike channel_get_rtc_user it never creates a record or moves
// one between the lists.
rtc_user_t *channel_find_rtc_user(rtc_channel_t *ch, uint32_t uid) {
  if (!ch) return nullptr;
  rtc_user_t *u = find_in(ch, &ch->users.rtc_users, uid);
  return u ? u : find_in(ch, &ch->users.rtc_users_offline, uid);
}

rtc_user_t *channel_find_online_rtc_user(rtc_channel_t *ch, uint32_t uid) {
  return ch ? find_in(ch, &ch->users.rtc_users, uid) : nullptr;
}

rtc_user_t *channel_get_rtc_user(rtc_channel_t *ch, uint32_t uid) {
  if (!ch || uid == 0 || ch->join.state != cst_joined) return nullptr;
  const char *uname = channel_get_peer_uname(ch, uid);
  // With string uids a user is not taken until its account is known. channel_on_user_info_got
  // calls this function again once the pair arrives.
  if (ch->service && ch->service->use_string_uid && !uname) return nullptr;
  const kosu_ts_t now = kosu_tick_now();

  // A uid that is local to this service gets a record on the offline list, muted both ways, so no
  // joined event is raised for it. A record found on either list is only marked local and
  // refreshed, and stays where it is.
  if (!ch->opt.subscribe_local_user && service_check_is_local_user(ch->service, uid)) {
    rtc_user_t *user = channel_find_rtc_user(ch, uid);
    if (user) {
      user->is_local = true;
      user->last_active_at = now;
      return user;
    }
    if (!make_room(ch, uid, now)) return nullptr;
    user = rtc_user_create(ch, uname, uid);
    if (!user) {
      RTC_LOG(LM_USER, RTC_LOG_ERROR, "Create rtc user failed\n");
      return nullptr;
    }
    user->is_local = true;
    // This record has no timer, as only channel_online_rtc_user registers one, so the silence
    // timeout does not free it. It leaves through make_room, an account conflict or the channel's
    // cleanup.
    rtc_list_add_tail(&ch->users.rtc_users_offline, &user->node);
    // The mute calls receive the uid, not the record, so the record is linked beforehand for a
    // lookup by uid to reach it.
    channel_mute_remote_audio(ch, uid, true);
    channel_mute_remote_video(ch, uid, true);
    user->last_active_at = now;
    return user;
  }

  rtc_user_t *user = find_in(ch, &ch->users.rtc_users, uid);
  // An online user is returned untouched: last_active_at is not refreshed on this path.
  if (user) return user;
  user = find_in(ch, &ch->users.rtc_users_offline, uid);
  if (user) {
    // Packets still in flight when a user leaves must not bring it straight back online. The gap
    // runs from the last activity, not from the move offline: last active at 50000, a packet at
    // 51500 gives 1500, below 2000, and is dropped, while one at 52000 revives the user. A record
    // still marked local needs 5000.
    const uint32_t diff = static_cast<uint32_t>(now - user->last_active_at);
    const uint32_t gap = user->is_local ? RTC_USER_LATE_GAP_LOCAL_MS : RTC_USER_LATE_GAP_MS;
    if (diff < gap) {
      RTC_LOG(LM_USER, RTC_LOG_WARNING,
              "Received late packet from peer=%u diff=%u gaps=%u, drop it\n", uid, diff, gap);
      RTC_LOG(LM_USER, RTC_LOG_ERROR, "Failed to get a valid rtc user\n");
      return nullptr;
    }
    if (!user->uname && uname) user->uname = kosu_strdup(uname);
    // The record has a single list node, so it must leave the offline list before
    // channel_online_rtc_user links it to the online one.
    rtc_list_del(&ch->users.rtc_users_offline, &user->node);
    channel_online_rtc_user(ch, user, &now);
    user->is_local = false;
    return user;
  }
  if (!make_room(ch, uid, now)) return nullptr;
  user = rtc_user_create(ch, uname, uid);
  if (!user) {
    RTC_LOG(LM_USER, RTC_LOG_ERROR, "Alloc rtc user failed\n");
    RTC_LOG(LM_USER, RTC_LOG_ERROR, "Failed to get a valid rtc user\n");
    return nullptr;
  }
  channel_online_rtc_user(ch, user, &now);
  user->is_local = false;
  return user;
}

// The user must be on no list when this is called. It is linked before service_on_user_joined
// runs, so a lookup made from that callback already finds it online.
void channel_online_rtc_user(rtc_channel_t *ch, rtc_user_t *user, const kosu_ts_t *now_p) {
  if (!ch || !user || !now_p) return;
  const kosu_ts_t now = *now_p;
  // Clearing both together drops the offline flag and any mutes from an earlier stay, and lets the
  // next nonzero peer state be applied as a change.
  user->peer_state = 0;
  user->user_flags = 0;
  // A returning user still has its timer, slowed to 30 s while offline, so it is only sped up to
  // 20 ms. A second registration would lose the first id and leave that timer pointing at the
  // record.
  if (KOSU_ID_VALID(user->timer))
    timer_proxy_mgr_resched(ch->join.timer_mgr, user->timer, RTC_USER_TIMER_ONLINE_MS);
  else if (ch->join.timer_mgr)
    user->timer =
        timer_proxy_mgr_register(ch->join.timer_mgr, RTC_USER_TIMER_ONLINE_MS, __rtc_user_on_timer,
                                 true, 1, reinterpret_cast<uintptr_t>(user));
  user->last_active_at = now;
  user->next_activity_check_shoud_at = now + RTC_USER_ACTIVITY_CHECK_MS;
  // The audio stream is made with the user's first frame (the receive path): a record
  // without media stays small.
  rtc_user_free_audio_stream(user);
  rtc_list_add_tail(&ch->users.rtc_users, &user->node);
  const int elapsed = static_cast<int>(static_cast<uint32_t>(now - ch->join.last_joined_ts));
  RTC_LOG(LM_USER, RTC_LOG_NOTICE, "user uname=%s uid=%u online, elapsed %dms, total %zu\n",
          uname_of(user), user->uid, elapsed, static_cast<size_t>(ch->users.rtc_users.count));
  service_on_user_joined(ch->service, ch, user->uname, user->uid, elapsed);
  pelmo_peer_online_data_t ev = {user->uid};
  pelmo_report_peer_online_status_event(ch, &ev, now_p);
  if (ch->opt.enable_rdt && !user->rdt_session)
    user->rdt_session = channel_rdt_session_create(user, now);
  sub_changed(user);
}

// Keeps the record, with its name and subscription, but releases streams and session. It changes
// lists before the application is told, so a lookup from the callback sees the user offline. The
// pointer remains on the offline list until the timer, make_room, an account conflict or cleanup
// destroys it.
void channel_offline_rtc_user(rtc_channel_t *ch, rtc_user_t *user, int reason,
                              const kosu_ts_t *now_p) {
  if (!ch || !user || !now_p) return;
  // A uid that already has an offline record is left alone, so one uid does not get two of them.
  if (find_in(ch, &ch->users.rtc_users_offline, user->uid)) return;
  if (!on_list(&ch->users.rtc_users, user)) return;  // a record of no list of this channel
  user->user_flags |= RTC_USER_F_OFFLINE;
  // The timer is slowed, not removed: it is what later frees the record after
  // RTC_USER_OFFLINE_FREE_MS.
  if (KOSU_ID_VALID(user->timer))
    timer_proxy_mgr_resched(ch->join.timer_mgr, user->timer, RTC_USER_TIMER_OFFLINE_MS);
  rtc_user_free_audio_stream(user);
  video_streams_cleanup(user->video_streams, true);
  rtc_list_del(&ch->users.rtc_users, &user->node);
  rtc_list_add_tail(&ch->users.rtc_users_offline, &user->node);
  RTC_LOG(LM_USER, RTC_LOG_NOTICE, "user uname=%s uid=%u offline, reason: %d, left %zu\n",
          uname_of(user), user->uid, reason, static_cast<size_t>(ch->users.rtc_users.count));
  service_on_user_offline(ch->service, ch, user->uname, user->uid, reason);
  pelmo_peer_offline_data_t ev = {user->uid, reason};
  pelmo_report_peer_offline_status_event(ch, &ev, now_p);
  fini_rdt_session(user, "Offline", true);
  if (ch->join.p2p_controller)
    p2p_controller_on_peer_offline(ch->join.p2p_controller, user->uid, reason);
  data_stream_mgr_on_peer_offline(ch->join.dsm, user->uid);
  if (ch->media.send_side_cc_)
    SendSideCongestionController_RemoveUser(ch->media.send_side_cc_, user->uid);
}

// No offline events are raised here; the records are simply released.
void channel_destroy_all_rtc_users(rtc_channel_t *ch) {
  if (!ch) return;
  struct Pass {
    rtc_list_t *list;
    const char *text;
  } passes[] = {{&ch->users.rtc_users, "online"}, {&ch->users.rtc_users_offline, "offline"}};
  for (const Pass &p : passes) {
    if (!p.list->head.next) continue;
    // Takes the first entry until none is left, because destroying a record frees the node an
    // ordinary iteration would step from.
    while (!list_empty(&p.list->head)) {
      rtc_user_t *u = list_first_entry(&p.list->head, rtc_user_t, node);
      RTC_LOG(LM_USER, RTC_LOG_NOTICE, "delete user \"%u\" from %s list\n", u->uid, p.text);
      rtc_list_del(p.list, &u->node);
      rtc_user_destroy(u);
    }
  }
}

// Runs every 20 ms online and every 30 s offline. An online tick does media work first; the
// activity check follows at most once per second. That check may destroy the user, so nothing may
// touch it afterwards, in here or in the caller.
void rtc_user_on_timer(rtc_user_t *user, const kosu_ts_t *now_p) {
  if (!user || !now_p || !user->ch) return;
  rtc_channel_t *ch = user->ch;
  const kosu_ts_t now = *now_p;
  if (!(user->user_flags & RTC_USER_F_OFFLINE)) {
    // Media is worked on only when the peer publishes it and this side subscribes to it; the two
    // conditions are kept separately.
    if (!(user->user_flags & RTC_USER_F_AUDIO_MUTED) && rtc_user_is_subscribe_audio(user)) {
      audio_stream_pull(user->audio_stream, now);
      rtc_send_audio_rexfer_req(ch, user, now_p);
    }
    if (!(user->user_flags & RTC_USER_F_VIDEO_MUTED) && rtc_user_is_subscribe_video(user)) {
      // A stream from a web client is the one with a receive cache.
      for (user_video_stream *s : user->video_streams) {
        if (!s) continue;
        if (s->video_cache_q)
          webrtc_user_send_video_rexfer_req(s->video_cache_q, now_p);
        else
          video_stream_ask_resend(s, *now_p);
      }
      // A second loop, so that the resend requests of both streams have gone out before any
      // delivery starts.
      for (user_video_stream *s : user->video_streams)
        if (s && s->video_cache_q) webrtc_video_cache_check_deliver(s->video_cache_q, now_p);
      rtc_user_check_video_streams_queued_packets(ch, user, now_p);
    }
    if (user->rdt_session && ch->join.state == cst_joined)
      rdt_session_on_timer(user->rdt_session, now);
  }
  if (now < user->next_activity_check_shoud_at) return;
  user->next_activity_check_shoud_at = now + RTC_USER_ACTIVITY_CHECK_MS;
  const uint64_t silence = silence_of(user, now);
  if (user->user_flags & RTC_USER_F_OFFLINE) {
    // The 15 minutes count from the last activity, not from going offline. With a 30 s timer the
    // record may outlive them by about one tick.
    if (silence >= RTC_USER_OFFLINE_FREE_MS && on_list(&ch->users.rtc_users_offline, user)) {
      rtc_list_del(&ch->users.rtc_users_offline, &user->node);
      RTC_LOG(LM_USER, RTC_LOG_NOTICE, "delete user \"%d\" from offline list due to timeout\n",
              static_cast<int>(user->uid));
      rtc_user_destroy(user);
    }
  } else if (silence > RTC_USER_SILENT_OFFLINE_MS) {
    // The comparison is strict: last active at 100000, a check at 119999 keeps the user, one at
    // 120000 takes it offline.
    channel_offline_rtc_user(ch, user, USER_OFFLINE_DROPPED, now_p);
  }
}

// type picks one of two independent states: the peer's own mute, kept in user_flags, or this
// side's subscription bit. Changing one leaves the other as it was, so audio runs again only when
// both allow it.
void rtc_user_set_audio_mute_state(rtc_user_t *user, bool muted, mute_op_type_e type) {
  if (!user) return;
  const bool remote = type == MUTE_OP_REMOTE_PUBLISH_CHANGE;
  const bool was = remote ? (user->user_flags & RTC_USER_F_AUDIO_MUTED) != 0
                          : !(user->subscribed_streams & kSubAudio);
  RTC_LOG(LM_USER, RTC_LOG_NOTICE, "uid=%u type=%d audio mute: %u => %u\n", user->uid,
          static_cast<int>(type), was ? 1u : 0u, muted ? 1u : 0u);
  if (type == MUTE_OP_REMOTE_PUBLISH_CHANGE) {
    if (was == muted) {
      RTC_LOG(LM_USER, RTC_LOG_INFO, "not changed %d, ignore\n", muted ? 1 : 0);
      return;
    }
    if (muted)
      user->user_flags |= RTC_USER_F_AUDIO_MUTED;
    else
      user->user_flags &= ~RTC_USER_F_AUDIO_MUTED;
  } else if (type == MUTE_OP_LOCAL_SUBSCRIBE_CHANGE) {
    if (was == muted) {
      RTC_LOG(LM_USER, RTC_LOG_INFO, "not changed, ignore\n");
      return;
    }
    if (muted)
      user->subscribed_streams &= ~kSubAudio;
    else
      user->subscribed_streams |= kSubAudio;
  } else {
    RTC_LOG(LM_USER, RTC_LOG_ERROR, "Invalid type=%d\n", static_cast<int>(type));
    return;
  }
  // Muting resets the stream so that old audio is not carried over; unmuting needs no reset.
  if (muted) audio_stream_reset(user->audio_stream, false);
  sub_changed(user);
}

void rtc_user_set_video_mute_state(rtc_user_t *user, bool muted, mute_op_type_e type) {
  if (!user) return;
  const bool remote = type == MUTE_OP_REMOTE_PUBLISH_CHANGE;
  // For the local type this serves the log line alone: one missing video bit already reads as
  // muted.
  const bool was = remote ? (user->user_flags & RTC_USER_F_VIDEO_MUTED) != 0
                          : (user->subscribed_streams & kSubVideo) != kSubVideo;
  RTC_LOG(LM_USER, RTC_LOG_NOTICE, "uid=%u type=%d video mute: %u => %u\n", user->uid,
          static_cast<int>(type), was ? 1u : 0u, muted ? 1u : 0u);
  if (type == MUTE_OP_REMOTE_PUBLISH_CHANGE) {
    if (was == muted) {
      RTC_LOG(LM_USER, RTC_LOG_INFO, "not changed %d, ignore\n", muted ? 1 : 0);
      return;
    }
    if (muted)
      user->user_flags |= RTC_USER_F_VIDEO_MUTED;
    else
      user->user_flags &= ~RTC_USER_F_VIDEO_MUTED;
  } else if (type == MUTE_OP_LOCAL_SUBSCRIBE_CHANGE) {
    const uint32_t want = muted ? 0u : kSubVideo;
    // Compares the pair with the wanted value instead of using was, since a half subscription is
    // neither state. With a mask of 0x3 the pair is 0x2: muting changes the mask to 0x1 and
    // unmuting to 0x7, and neither is skipped as unchanged.
    if ((user->subscribed_streams & kSubVideo) == want) {
      RTC_LOG(LM_USER, RTC_LOG_INFO, "not changed, ignore\n");
      return;
    }
    user->subscribed_streams = (user->subscribed_streams & ~kSubVideo) | want;
  } else {
    RTC_LOG(LM_USER, RTC_LOG_ERROR, "Invalid type=%d\n", static_cast<int>(type));
    return;
  }
  if (muted) reset_video_streams(user);
  sub_changed(user);
}

// Does not compare with the current flag; rtc_user_update_peer_state does that before calling.
// Mute flags and subscription are left alone.
void rtc_user_set_video_enable(rtc_user_t *user, bool enable) {
  if (!user) return;
  RTC_LOG(LM_USER, RTC_LOG_NOTICE, "uid=%u video enable: %u => %u\n", user->uid,
          (user->user_flags & RTC_USER_F_VIDEO_ENABLED) ? 1u : 0u, enable ? 1u : 0u);
  if (enable) {
    user->user_flags |= RTC_USER_F_VIDEO_ENABLED;
  } else {
    user->user_flags &= ~RTC_USER_F_VIDEO_ENABLED;
    reset_video_streams(user);
  }
}

void rtc_user_set_role(rtc_user_t *user, bool audience) {
  if (!user) return;
  RTC_LOG(LM_USER, RTC_LOG_NOTICE, "uid=%u role be_audience: %u => %u\n", user->uid,
          (user->user_flags & RTC_USER_F_AUDIENCE) ? 1u : 0u, audience ? 1u : 0u);
  if (!audience) {
    // Leaving the audience does not unmute. The mutes set on entering stay until a peer state
    // clears them.
    user->user_flags &= ~RTC_USER_F_AUDIENCE;
    return;
  }
  user->user_flags |= RTC_USER_F_AUDIENCE;
  // An audience member publishes nothing, so both media are marked as muted by the peer, without a
  // mute event to the application.
  if (!(user->user_flags & RTC_USER_F_AUDIO_MUTED))
    rtc_user_set_audio_mute_state(user, true, MUTE_OP_REMOTE_PUBLISH_CHANGE);
  if (!(user->user_flags & RTC_USER_F_VIDEO_MUTED))
    rtc_user_set_video_mute_state(user, true, MUTE_OP_REMOTE_PUBLISH_CHANGE);
}

void rtc_user_update_peer_state(rtc_user_t *user, const PPeerState_B *state) {
  // A repeated state word is ignored, so a flag changed by other means is not corrected until the
  // word itself changes.
  if (!user || !state || state->state == user->peer_state) return;
  rtc_channel_t *ch = user->ch;
  rtc_service_t *service = ch ? ch->service : nullptr;
  const uint32_t s = state->state;
  user->peer_state = s;
  RTC_LOG(LM_USER, RTC_LOG_INFO, "update peer state: uid=%u flags=0x%08x state=0x%08x\n", user->uid,
          user->user_flags, s);
  const bool a = (s & PEER_STATE_AUDIO_MUTED) != 0;
  // Each bit is compared with the flag, not with the previous word, so only real changes reach the
  // setters and the application. The setter runs first, so the callback sees the new state.
  if (a != ((user->user_flags & RTC_USER_F_AUDIO_MUTED) != 0)) {
    rtc_user_set_audio_mute_state(user, a, MUTE_OP_REMOTE_PUBLISH_CHANGE);
    service_on_user_mute_audio(service, ch, user->uid, a);
  }
  const bool v = (s & PEER_STATE_VIDEO_MUTED) != 0;
  if (v != ((user->user_flags & RTC_USER_F_VIDEO_MUTED) != 0)) {
    rtc_user_set_video_mute_state(user, v, MUTE_OP_REMOTE_PUBLISH_CHANGE);
    service_on_user_mute_video(service, ch, user->uid, v);
  }
  // Both bits are required: 0x110 enables video, 0x100 alone does not.
  const bool ven = (s & PEER_STATE_VIDEO_ENABLED) == PEER_STATE_VIDEO_ENABLED;
  if (ven != ((user->user_flags & RTC_USER_F_VIDEO_ENABLED) != 0))
    rtc_user_set_video_enable(user, ven);
  const bool aud = (s & PEER_STATE_AUDIENCE) != 0;
  // The role comes last because entering the audience overrides the mute bits handled above. From
  // cleared flags, 0x80 gives flags 0x16: audience plus both mutes. A following 0x110 unmutes both
  // with events, enables video and clears the audience, leaving 0x8.
  if (aud != ((user->user_flags & RTC_USER_F_AUDIENCE) != 0)) rtc_user_set_role(user, aud);
}

void rtc_user_update_peer_publish_stat(rtc_user_t *user, const PMediaPublishStat *stat) {
  if (!user || !stat) return;
  if (stat->version != 1000) {
    RTC_LOG(LM_USER, RTC_LOG_INFO, "invalid media publish state version=%d\n",
            static_cast<int>(stat->version));
    return;
  }
  // The uplink costs are kept by the receive streams once the media pipeline has them.
  const auto *e = static_cast<const u8_u32_pair_t *>(stat->stat_map.values);
  // A missing array counts as empty whatever its count says. The costs are taken by position,
  // entries 2 and 3, and a shorter map yields 0.
  const uint32_t n = e ? stat->stat_map.count : 0;
  const int audio_cost = n > 2 ? static_cast<int>(e[2].u32) : 0;
  const int video_cost = n > 3 ? static_cast<int>(e[3].u32) : 0;
  RTC_LOG(LM_USER, RTC_LOG_DEBUG, "uid = %u, audio uplink cost = %d\n", user->uid, audio_cost);
  RTC_LOG(LM_USER, RTC_LOG_DEBUG, "uid = %u, video uplink cost = %d\n", user->uid, video_cost);
}

bool rtc_user_is_subscribe_audio(const rtc_user_t *user) {
  return user && (user->subscribed_streams & kSubAudio);
}

bool rtc_user_is_subscribe_video(const rtc_user_t *user) {
  return user && (user->subscribed_streams & kSubVideo);
}

bool channel_is_string_uid_synced(rtc_channel_t *ch, uint32_t uid) {
  if (!ch || !ch->service || !ch->service->use_string_uid) return true;
  return channel_get_peer_uname(ch, uid) != nullptr;
}

const char *channel_get_peer_uname(rtc_channel_t *ch, uint32_t uid) {
  if (!ch || !ch->join.ua_mgr || uid == 0) return nullptr;
  return user_account_mgr_get_uname(ch->join.ua_mgr, uid);
}

void channel_on_user_info_got(rtc_channel_t *ch, const char *uname, uint32_t uid, bool updated) {
  if (!ch || !uname || uid == 0 || !ch->users.rtc_users.head.next) return;
  if (!ch->service || !ch->service->use_string_uid) return;
  // Name and uid must match one to one. When "x" with uid 7 arrives, records "x"/5 and "y"/7
  // conflict, while "x"/7 and "y"/5 do not; a record without a name never does.
  auto conflicts = [&](const rtc_user_t *u) {
    if (!u->uname) return false;
    const bool same_name = strcmp(u->uname, uname) == 0;
    return (same_name && u->uid != uid) || (!same_name && u->uid == uid);
  };
  const kosu_ts_t now = kosu_tick_now();
  rtc_user_t *u, *tmp;
  // The order of the loops matters: a conflicting online user is first taken offline with its
  // event, then met again on the offline list by the second loop and destroyed. The _safe form is
  // needed because the current node is moved or freed.
  list_for_each_entry_safe(u, tmp, &ch->users.rtc_users.head, node) {
    if (conflicts(u)) channel_offline_rtc_user(ch, u, USER_OFFLINE_QUIT, &now);
  }
  list_for_each_entry_safe(u, tmp, &ch->users.rtc_users_offline.head, node) {
    if (conflicts(u)) {
      rtc_list_del(&ch->users.rtc_users_offline, &u->node);
      rtc_user_destroy(u);
    } else if (!u->uname && u->uid == uid) {
      u->uname = kosu_strdup(uname);
    }
  }
  // Called for its effect, bringing the user online when the channel is joined. It comes before
  // the update event, so the application hears of the user first. With a conflicting record gone,
  // its late-packet gap cannot hold the new user back.
  channel_get_rtc_user(ch, uid);
  if (updated) service_on_user_info_updated(ch->service, ch, uname, uid);
}

}  // extern "C"
