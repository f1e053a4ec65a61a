/*
 * app_events.h: the demo's run state and the SDK event callbacks that print
 * the events and steer the main loop through the exit and joined flags.
 */
#ifndef APP_EVENTS_H
#define APP_EVENTS_H

#include <stdbool.h>
#include <stdio.h>

#include "app_config.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct app_state {
  app_config_t cfg;
  connection_id_t conn_id;
  /* Written by the signal handler and the callback thread, read by the main
   * thread: one byte each, through app_events_* only. */
  bool exit_flag;
  bool joined;
} app_state_t;

/* The state and stream the callbacks use; call before zeltu_rtc_init. */
void app_events_bind(app_state_t *state, FILE *out);
/* The handler table for zeltu_rtc_init: only the demo's events are set. */
const zeltu_rtc_event_handler_t *app_events_handler(void);

bool app_events_should_exit(const app_state_t *state);
bool app_events_joined(const app_state_t *state);
/* Async-signal-safe. */
void app_events_request_exit(app_state_t *state);

#ifdef __cplusplus
}
#endif

#endif /* APP_EVENTS_H */
