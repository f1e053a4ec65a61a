/*
 * app_config.h: the demo's settings from its command line, their checks, the
 * usage text and the configuration print-out.
 */
#ifndef APP_CONFIG_H
#define APP_CONFIG_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct app_config {
  const char *log_path; /* strings point into argv */
  int log_level;        /* -1 disables the SDK log */
  const char *app_id;
  const char *token;
  const char *channel;
  uint32_t uid;
  bool recv_only;
  bool ordered;
  bool reliable;
  uint16_t send_size;
  uint8_t pps;
} app_config_t;

#define APP_CONFIG_INIT \
  { "io.zeltu.rtc_sdk", 8, "", "", "", 0, false, false, false, 4, 10 }

/* Parses the options into cfg. 0: go on; 1: -h, after printing the usage text
 * to out; -1: an unknown option, after printing the usage text; -2: a value
 * that is not a number in its option's range (--user-id, --pps, --send_size,
 * --log-level), after one line saying so. */
int app_config_parse(app_config_t *cfg, int argc, char **argv, FILE *out);

/* Checks and mends cfg after parsing. 0: go on; -1: a required setting is
 * missing, after printing why and the usage text, or --reliable without
 * --ordered, after a line saying so. */
int app_config_check(app_config_t *cfg, const char *prog, FILE *out);

void app_config_usage(const char *prog, FILE *out);
/* The token itself is never shown. */
void app_config_print(const app_config_t *cfg, FILE *out);

/* The level handed to the SDK's log set-up: the level given when it is one of
 * the SDK's levels (0 to 8), else 0 (the SDK's default), since the log
 * options' level field can't hold other values; -1 disables the log instead. */
int app_config_sdk_log_level(const app_config_t *cfg);
bool app_config_log_disabled(const app_config_t *cfg);

/* Microseconds between two sends at cfg->pps (which the check keeps above 0). */
uint32_t app_config_send_interval_us(const app_config_t *cfg);

#ifdef __cplusplus
}
#endif

#endif /* APP_CONFIG_H */
