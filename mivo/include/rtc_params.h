/*
 * rtc_params.h: the registry of "rtc." JSON parameters, parsing and checking of a text.
 *
 * Parsing and checking run on the caller's thread; handlers run on the service thread, or at
 * once on the caller's thread for keys that may be preset while no service exists.
 */
#ifndef RTC_PARAMS_H
#define RTC_PARAMS_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_netchg.h"
#include "rtc_priv_cfg.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

#define PARAM_HELPER_MAX 25

/* JSON type masks, the JSON library's type codes. */
#define PARAM_VAL_BOOL 3 /* false or true */
#define PARAM_VAL_NUMBER 8
#define PARAM_VAL_STRING 16
#define PARAM_VAL_ARRAY 32
#define PARAM_VAL_OBJECT 64

typedef struct rtc_param_helper rtc_param_helper_t;
typedef int (*rtc_param_func_t)(connection_id_t conn_id, rtc_param_helper_t *helper);

struct rtc_param_helper {
  const char *cfg_key;
  struct cJSON *cfg_val;    /* in a parsed entry: the value found in the text */
  int val_type;             /* mask of accepted JSON types */
  bool preset;              /* may be applied before the service exists */
  bool global;              /* process-wide, applied once; otherwise per channel */
  void *context;            /* the host; NULL in the built-in row (the current host) */
  rtc_param_func_t checker; /* may build priv_data; negative = refused */
  rtc_param_func_t handler; /* applies the value; negative = failed */
  void (*priv_free)(rtc_param_helper_t *helper); /* NULL: plain free */
  void *priv_data;
};

typedef struct rtc_param_helper_parsed {
  connection_id_t conn_id;
  struct cJSON *cfg_doc; /* owned */
  int helper_cnt;
  rtc_param_helper_t *helper_arr; /* owned */
} rtc_param_helper_parsed_t;

/* What the handlers ask of the host that owns the channels and the network (the service). */
typedef struct rtc_param_host_ops {
  /* The settings of the channel of conn_id, NULL when it has none. */
  rtc_channel_priv_cfg_t *(*channel_cfg)(void *host, connection_id_t conn_id);
  network_ip_type_e (*ip_type)(const void *host);
  const kosu_def_rt_t *(*def_rt)(const void *host);
  void (*network_changed)(void *host, const kosu_def_rt_t *def_rt);
  void (*local_ap_changed)(void *host);
} rtc_param_host_ops_t;

void param_helper_set_default_if_needed(void);
/* The host the built-in row tells, NULL while none exists; ops is kept until replaced. */
void param_helper_set_host(const rtc_param_host_ops_t *ops, void *host);
/* Registers the host's rows, each with host as its context. */
void param_helper_mod_init(void *host);
int param_helper_mod_register(const rtc_param_helper_t *helper);
/* The key of registry row i, NULL past the last row in use. */
const char *param_helper_key(int i);
void param_helper_mod_fini(void *host);

rtc_param_helper_parsed_t *param_helper_parse(connection_id_t conn_id, const char *params);
int param_helper_parsed_check(rtc_param_helper_parsed_t *parsed);
bool param_helper_parsed_can_preset(const rtc_param_helper_parsed_t *parsed);
void param_helper_parsed_free(rtc_param_helper_parsed_t *parsed);

#ifdef __cplusplus
}
#endif

#endif /* RTC_PARAMS_H */
