/*
 * decrypt_alarm.h: how often packets that fail decryption reach the application. A wrong
 * key refuses every packet of a peer; the application hears of each remote user at most
 * once a second, with the number of packets refused since it last heard. Takes the time
 * from its caller; reads no clock. Service thread only (one per channel).
 */
#ifndef DECRYPT_ALARM_H
#define DECRYPT_ALARM_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DECRYPT_ALARM_PERIOD_MS 1000
/* Users followed one by one; refusals of further users share one more slot (uid 0), so a
 * sender spraying uids still raises at most DECRYPT_ALARM_USERS + 1 events a second. */
#define DECRYPT_ALARM_USERS 8

typedef struct decrypt_alarm_slot {
  uint32_t uid;
  uint32_t refused;    /* since the last event */
  kosu_ts_t raised_at; /* of the last event */
  const char *text;    /* of the last refusal: a static text */
  bool used;
} decrypt_alarm_slot_t;

typedef struct decrypt_alarm {
  decrypt_alarm_slot_t users[DECRYPT_ALARM_USERS];
  decrypt_alarm_slot_t others;
} decrypt_alarm_t;

typedef struct decrypt_alarm_event {
  uint32_t uid; /* 0: users beyond the followed ones */
  uint32_t refused;
  const char *text;
} decrypt_alarm_event_t;

void decrypt_alarm_reset(decrypt_alarm_t *a);
/* Counts one refused packet of uid (text: static, why it was refused); true when an event is
 * due now, written to *out (the count includes this packet). */
bool decrypt_alarm_note(decrypt_alarm_t *a, uint32_t uid, const char *text, kosu_ts_t now,
                        decrypt_alarm_event_t *out);
/* The events due at now for refusals counted since the last event of their user, at most cap
 * of them written to out; returns how many were written. Call it about once a second. */
int decrypt_alarm_due(decrypt_alarm_t *a, kosu_ts_t now, decrypt_alarm_event_t *out, int cap);

#ifdef __cplusplus
}
#endif

#endif /* DECRYPT_ALARM_H */
