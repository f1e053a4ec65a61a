/*
 * pelmo_service.h: the report sender (pending reports keyed by seq, acknowledgement and
 * resend) and the report packet it writes. It reaches the world through its ops and is handed
 * the time at every entry point. Service thread only.
 *
 * Report packet (little-endian): u16 length counting itself, PReportHeader, payload.
 */
#ifndef PELMO_SERVICE_H
#define PELMO_SERVICE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kosu_list.h"
#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "kosu_rbtree.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PELMO_REPORT_LEN_SIZE 2
#define PELMO_REPORT_HEADER_WIRE_SIZE 18 /* type, qos, seq, sent_ts, vid, cid */
#define PELMO_REPORT_PACKET_OVERHEAD (PELMO_REPORT_LEN_SIZE + PELMO_REPORT_HEADER_WIRE_SIZE)
#define PELMO_REPORT_TYPE_EVENT 3
#define PELMO_REPORT_TYPE_SESSION 4
/* The payload must leave this much of the MTU to the IP, UDP and packet headers. */
#define PELMO_MTU_RESERVE 48
#define PELMO_DEFAULT_NET_MTU 1400

#define PELMO_RESEND_MIN_AGE_MS 4000
#define PELMO_RESEND_MAX_AGE_MS 100000
/* 10 resends every 5000 ms over the 96 s resend window: more pending than this can never
 * all be delivered, so the oldest give way. */
#define PELMO_MAX_PENDING 256
#define PELMO_SILENCE_MS 17500
/* Event reports are small: records up to this payload are kept for reuse, a few at most. */
#define PELMO_POOL_PAYLOAD 512
#define PELMO_POOL_MAX 16

typedef enum pelmo_report_type {
  PRT_MSG_PACKET = 0,
  PRT_THRIFT = 3,
  PRT_PROTOBUF = 4,
} pelmo_report_type_t;

typedef enum pelmo_report_qos {
  PRL_CRIT = 0,
  PRL_HIGH = 10,
  PRL_NORM = 20,
  PRL_LOW = 30,
  PRL_DEBUG = 40,
  PRL_TEST = 50,
} pelmo_report_qos_t;

typedef struct PReportHeader {
  uint8_t type; /* 3 or 4 accepted by the service */
  uint8_t qos;
  uint32_t seq;
  uint32_t sent_ts;
  uint32_t vid;
  uint32_t cid;
} PReportHeader;

extern const kosu_type_info_t PReportHeader_struct_type;

/* One pending report, allocated in one piece with its payload behind it. */
struct pelmo_report {
  kosu_rb_node node;     /* in sent_reports */
  struct list_head link; /* in sent_report_timeout_list */
  uint64_t sent_at;      /* first attempt, kosu_tick_now ms; resends keep it */
  const char *report_name;
  PReportHeader header;
  uint32_t sent_count; /* attempts the transport took */
  uint32_t data_len;   /* payload length */
  uint8_t data[];
};

/* How the sender reaches the world: the service's (rtc_pelmo_host.cc), a recorder in tests. */
typedef struct pelmo_service_ops {
  /* Sends one report: above 0 when the datagram went to the socket. */
  ssize_t (*send)(void *ctx, const struct pelmo_report *report);
  uint32_t (*vid)(void *ctx);
  /* Largest payload that fits one datagram of the transport in use. */
  size_t (*payload_limit)(void *ctx);
  void *ctx;
} pelmo_service_ops_t;

typedef struct pelmo_service pelmo_service_t;

struct pelmo_service {
  kosu_rb_root sent_reports; /* awaiting acknowledgement; the service reads only the count */
  struct list_head sent_report_timeout_list;
  uint32_t seq;
  kosu_ts_t last_send_ts;
  kosu_ts_t last_resend_ts;
  kosu_ts_t last_response_ts; /* 0: the server watch is not running */
  kosu_ts_t next_resend_should_at;
  pelmo_service_ops_t ops;
  struct list_head free_records; /* spare small records (payload up to PELMO_POOL_PAYLOAD) */
  uint32_t free_count;
};

/* The sender with these ops (copied); NULL when out of memory. */
pelmo_service_t *pelmo_service_create(const pelmo_service_ops_t *ops);
void pelmo_service_destroy(pelmo_service_t *pelmo);
/* The stamps a report takes when handed over: sent_at (monotonic ms, the caller's now) and
 * sent_ts (wall s). Every call that hands a report over takes one (NULL: both 0). */
typedef struct pelmo_report_stamp {
  kosu_ts_t tick_ms;
  uint32_t wall_sec;
} pelmo_report_stamp_t;
/* 0 when the report was taken (sent or not); -1 with errno EMSGSIZE when too large. */
int pelmo_service_send_report_data(pelmo_service_t *pelmo, const pelmo_report_stamp_t *stamp,
                                   uint32_t cid, pelmo_report_type_t type, pelmo_report_qos_t level,
                                   const char *report_name, const void *data, size_t len);
/* A record for a payload of len bytes that the caller writes into data[] and then hands to
 * pelmo_service_submit_report (or gives back with pelmo_service_discard_report). NULL with
 * errno EMSGSIZE (logged under report_name) when the payload would not fit a datagram. */
struct pelmo_report *pelmo_service_new_report(pelmo_service_t *pelmo, const char *report_name,
                                              size_t len);
/* Numbers, stamps, sends and keeps a new report. */
void pelmo_service_submit_report(pelmo_service_t *pelmo, struct pelmo_report *report,
                                 const pelmo_report_stamp_t *stamp, uint32_t cid,
                                 pelmo_report_type_t type, pelmo_report_qos_t level);
void pelmo_service_discard_report(pelmo_service_t *pelmo, struct pelmo_report *report);
/* As pelmo_service_send_report_data for a payload in two pieces (a frame head, then the body). */
int pelmo_service_send_report_parts(pelmo_service_t *pelmo, const pelmo_report_stamp_t *stamp,
                                    uint32_t cid, pelmo_report_type_t type,
                                    pelmo_report_qos_t level, const char *report_name,
                                    const void *head, size_t head_len, const void *body,
                                    size_t body_len);
/* Resends up to max reports that waited too long and drops those too old. */
void pelmo_service_resend_reports(pelmo_service_t *pelmo, size_t max, const kosu_ts_t *now);
/* An acknowledgement: notes the response time and frees the pending report with that seq. */
void pelmo_service_handle_report_response(pelmo_service_t *pelmo, const char *ip_str,
                                          struct PReportHeader *header, const kosu_ts_t *now);
/* A datagram from the report server: true when it was a whole acknowledgement (u16 length
 * equal to len, type 3 or 4, a whole header), then handled as above; else logged and dropped. */
bool pelmo_service_handle_packet(pelmo_service_t *pelmo, const char *ip_str, const uint8_t *data,
                                 size_t len, const kosu_ts_t *now);
/* The server watch, once per service tick while a server is in use: true when reports have
 * been pending for PELMO_SILENCE_MS without any acknowledgement (the watch then restarts). */
bool pelmo_service_server_silent(pelmo_service_t *pelmo, kosu_ts_t now);
/* The pending report with this seq, or NULL. */
struct pelmo_report *pelmo_service_find(pelmo_service_t *pelmo, uint32_t seq);
/* Largest payload for a net MTU and a transport buffer of buf_len bytes (never negative). */
size_t pelmo_payload_limit(int net_mtu, size_t buf_len);
/* Writes one report packet into an empty psb; the packet length, or -1 (no room, bad header). */
int marshal_pelmo_marshal(kosu_psb_t *psb, const struct pelmo_report *report);

#ifdef __cplusplus
}
#endif

#endif /* PELMO_SERVICE_H */
