// The per-user bound on the application's events for packets that do not decrypt.
#include "decrypt_alarm.h"

#include <string.h>

namespace {

bool period_over(const decrypt_alarm_slot_t &s, kosu_ts_t now) {
  return now >= s.raised_at + DECRYPT_ALARM_PERIOD_MS;
}

// The slot that counts uid: its own, a free one, the one idle longest, or the shared one.
decrypt_alarm_slot_t *slot_for(decrypt_alarm_t *a, uint32_t uid, kosu_ts_t now) {
  decrypt_alarm_slot_t *free_slot = nullptr, *idle = nullptr;
  for (decrypt_alarm_slot_t &s : a->users) {
    if (!s.used) {
      if (!free_slot) free_slot = &s;
    } else if (s.uid == uid) {
      return &s;
    } else if (s.refused == 0 && period_over(s, now) && (!idle || s.raised_at < idle->raised_at)) {
      // A user told of everything a period ago or more may give its slot up.
      idle = &s;
    }
  }
  decrypt_alarm_slot_t *s = free_slot ? free_slot : idle;
  if (!s) return &a->others;
  memset(s, 0, sizeof(*s));
  s->uid = uid;
  return s;
}

void take(decrypt_alarm_slot_t *s, kosu_ts_t now, decrypt_alarm_event_t *out) {
  out->uid = s->uid;
  out->refused = s->refused;
  out->text = s->text;
  s->refused = 0;
  s->raised_at = now;
  s->used = true;
}

}  // namespace

extern "C" {

void decrypt_alarm_reset(decrypt_alarm_t *a) {
  if (a) memset(a, 0, sizeof(*a));
}

bool decrypt_alarm_note(decrypt_alarm_t *a, uint32_t uid, const char *text, kosu_ts_t now,
                        decrypt_alarm_event_t *out) {
  if (!a || !out) return false;
  decrypt_alarm_slot_t *s = slot_for(a, uid, now);
  if (s->refused < UINT32_MAX) s->refused++;
  s->text = text ? text : "";
  // The first refusal of a user is told at once, later ones once their period is over.
  if (s->used && !period_over(*s, now)) return false;
  take(s, now, out);
  return true;
}

int decrypt_alarm_due(decrypt_alarm_t *a, kosu_ts_t now, decrypt_alarm_event_t *out, int cap) {
  if (!a || !out) return 0;
  int n = 0;
  auto visit = [&](decrypt_alarm_slot_t &s) {
    if (n < cap && s.used && s.refused > 0 && period_over(s, now)) take(&s, now, &out[n++]);
  };
  for (decrypt_alarm_slot_t &s : a->users) visit(s);
  visit(a->others);
  return n;
}

}  // extern "C"
