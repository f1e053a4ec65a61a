/*
 * user_account_mgr.h: a channel's account manager. It announces the local account and uid
 * to the channel's other users on the reserved stream id 0x2000 (uri 135) every 500 ms and
 * records the accounts they announce. Service thread only.
 */
#ifndef USER_ACCOUNT_MGR_H
#define USER_ACCOUNT_MGR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_marshalling.h"
#include "kosu_mpq_timer.h"
#include "rtc_channel.h"
#include "user_info_map.h"
#include "wev_dek_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define USER_ACCOUNT_MGR_TIMER_MS 500
#define USER_ACCOUNT_STREAM_ID 0x2000
/* Announcement pair types. */
#define USER_ACCOUNT_PAIR_REQUEST 1 /* the sender's account; answer with yours */
#define USER_ACCOUNT_PAIR_INFO 2    /* the sender's account */
/* Pairs read from one announcement; the rest are ignored. */
#define USER_ACCOUNT_MGR_MAX_PAIRS 8
/* Pairs kept per channel (the local one included). When full, a pair whose uid has no
 * online user makes room; otherwise the new pair is refused. */
#define USER_ACCOUNT_MGR_MAX_USERS 256

/* What the manager needs of its channel; the channel's own path is used unless a test gives
 * another. ctx is handed back on every call. */
typedef struct user_account_mgr_ops {
  /* Sends a typed message of server type 1 to the peers. */
  int (*send)(void *ctx, const PStreamMessage *msg);
  /* A pair was stored; updated when it replaced another mapping. */
  void (*on_user_info_got)(void *ctx, const char *uname, uint32_t uid, bool updated);
  /* Whether uid is a remote user currently online in the channel. */
  bool (*is_user_online)(void *ctx, uint32_t uid);
} user_account_mgr_ops_t;

struct user_account_manager_s {
  rtc_channel_t *ch;
  user_info_map_t map; /* this channel's users, the local one included */
  kosu_timer_t timer;  /* on ch->join.timer_mgr; -1: none */
  uint32_t seq;        /* of the next announcement */
  const user_account_mgr_ops_t *ops;
  void *ctx;
};
typedef struct user_account_manager_s user_account_mgr_t;

/* NULL without the channel's timer manager ("create timer failed"). */
struct user_account_manager_s *user_account_mgr_create(rtc_channel_t *ch);
struct user_account_manager_s *user_account_mgr_create_with_ops(rtc_channel_t *ch,
                                                                const user_account_mgr_ops_t *ops,
                                                                void *ctx);
void user_account_mgr_destroy(struct user_account_manager_s *mgr);
/* The local account once its uid is known; a conflicting stored pair is kept. */
int user_account_mgr_add_user(struct user_account_manager_s *mgr, const char *uname, uint32_t uid);
uint32_t user_account_mgr_get_uid(struct user_account_manager_s *mgr, const char *account);
const char *user_account_mgr_get_uname(struct user_account_manager_s *mgr, uint32_t uid);
/* Announces the local account; with request the receivers answer at once, and the
 * numbering restarts at 0. Nothing while the channel has no uid or no account. */
void user_account_mgr_broadcast(struct user_account_manager_s *mgr, bool request);
/* An announcement from uid (the stream message's sender). */
void user_account_mgr_on_sync(struct user_account_manager_s *mgr, uint32_t uid,
                              const kosu_dynamic_bytes_t *payload);

#ifdef __cplusplus
}
#endif

#endif /* USER_ACCOUNT_MGR_H */
