// A uid -> record table beside a list that changes far less often than it is searched (a
// channel's users, a stream's peers): rebuilt from the list when the list's generation or
// count moved, then searched in constant time. When the list outgrows it, or holds uid 0,
// the caller walks the list as before.
#ifndef RTC_UID_INDEX_H
#define RTC_UID_INDEX_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// Twice the most users (or stream peers) a channel keeps, so probes stay short.
#define RTC_UID_INDEX_SLOTS 2048u

typedef struct rtc_uid_index {
  uint32_t uids[RTC_UID_INDEX_SLOTS];  // 0: empty
  void *recs[RTC_UID_INDEX_SLOTS];
  uint32_t gen, count;  // of the list it was built from
  bool built;
  bool unusable;  // the list did not fit: walk it
} rtc_uid_index_t;

static inline uint32_t rtc_uid_index_slot(uint32_t uid) {
  return (uid * 0x9E3779B1u) >> 21;  // 11 bits: RTC_UID_INDEX_SLOTS
}

static inline bool rtc_uid_index_fresh(const rtc_uid_index_t *x, uint32_t gen, uint32_t count) {
  return x->built && x->gen == gen && x->count == count;
}

static inline void rtc_uid_index_begin(rtc_uid_index_t *x, uint32_t gen, uint32_t count) {
  memset(x->uids, 0, sizeof(x->uids));
  x->gen = gen;
  x->count = count;
  x->built = true;
  x->unusable = count > RTC_UID_INDEX_SLOTS / 2;
}

// The first record of a uid stays, as a walk from the head would find it first.
static inline void rtc_uid_index_add(rtc_uid_index_t *x, uint32_t uid, void *rec) {
  if (x->unusable) return;
  if (uid == 0) {
    x->unusable = true;
    return;
  }
  for (uint32_t i = rtc_uid_index_slot(uid);; i = (i + 1) & (RTC_UID_INDEX_SLOTS - 1)) {
    if (x->uids[i] == uid) return;
    if (x->uids[i] == 0) {
      x->uids[i] = uid;
      x->recs[i] = rec;
      return;
    }
  }
}

static inline void *rtc_uid_index_find(const rtc_uid_index_t *x, uint32_t uid) {
  if (uid == 0) return NULL;
  for (uint32_t i = rtc_uid_index_slot(uid);; i = (i + 1) & (RTC_UID_INDEX_SLOTS - 1)) {
    if (x->uids[i] == uid) return x->recs[i];
    if (x->uids[i] == 0) return NULL;
  }
}

#ifdef __cplusplus
}
#endif

#endif
