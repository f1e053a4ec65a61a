/*
 * pelmo_service.h: the report sender (pending reports keyed by seq, acknowledgement and
 * resend) and the report packet it writes. Built by the quality-reporting layer; until then
 * every call fails (pelmo_pending.cc).
 *
 * Report packet (little-endian): u16 length counting itself, PReportHeader, payload.
 */
#ifndef PELMO_SERVICE_H
#define PELMO_SERVICE_H

#include <stdint.h>

#include "kosu_psb.h"
#include "kosu_rbtree.h"
#include "kosu_time.h"
#include "service/rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PELMO_REPORT_LEN_SIZE 2
#define PELMO_REPORT_HEADER_WIRE_SIZE 18 /* type, qos, seq, sent_ts, vid, cid */
#define PELMO_REPORT_TYPE_EVENT 3
#define PELMO_REPORT_TYPE_SESSION 4

typedef struct PReportHeader {
  uint8_t type; /* 3 or 4 accepted by the service */
  uint8_t qos;
  uint32_t seq;
  uint32_t sent_ts;
  uint32_t vid;
  uint32_t cid;
} PReportHeader;

/* One packed report; the reporting layer adds its own fields after these. */
struct pelmo_report {
  PReportHeader header;
  uint32_t data_len; /* payload length */
  uint8_t *data;
};

typedef struct pelmo_service pelmo_service_t;

/* Fields the service touches. */
struct pelmo_service {
  rtc_service_t *service;
  kosu_rb_root sent_reports; /* awaiting acknowledgement; the service reads only the count */
  kosu_ts_t last_response_ts;
  kosu_ts_t next_resend_should_at;
};

pelmo_service_t *pelmo_service_create(rtc_service_t *service);
void pelmo_service_destroy(pelmo_service_t *pelmo);
/* Resends up to max reports that waited too long and drops those too old. */
void pelmo_service_resend_reports(pelmo_service_t *pelmo, size_t max, const kosu_ts_t *now);
/* An acknowledgement: notes the response time and frees the pending report with that seq. */
void pelmo_service_handle_report_response(pelmo_service_t *pelmo, const char *ip_str,
                                          struct PReportHeader *header, const kosu_ts_t *now);
/* Writes one report packet into psb; its length, or negative on failure. */
int marshal_pelmo_marshal(kosu_psb_t *psb, const struct pelmo_report *report);

#ifdef __cplusplus
}
#endif

#endif /* PELMO_SERVICE_H */
