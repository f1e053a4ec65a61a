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

#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;
struct rtc_service;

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
  void *context;            /* the service record; NULL in the built-in row */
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

void param_helper_set_default_if_needed(void);
void param_helper_mod_init(struct rtc_service *service);
int param_helper_mod_register(const rtc_param_helper_t *helper);
void param_helper_mod_fini(struct rtc_service *service);

rtc_param_helper_parsed_t *param_helper_parse(connection_id_t conn_id, const char *params);
int param_helper_parsed_check(rtc_param_helper_parsed_t *parsed);
bool param_helper_parsed_can_preset(const rtc_param_helper_parsed_t *parsed);
void param_helper_parsed_free(rtc_param_helper_parsed_t *parsed);

#ifdef __cplusplus
}
#endif

#endif /* RTC_PARAMS_H */
