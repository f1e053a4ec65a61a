/*
 * p2p.h: the peer-to-peer controller of a channel: signalling with the rendezvous servers,
 * touches with the other user's candidate addresses, the direct path's readiness and sends.
 * It meets its channel through p2p_controller_ops_t, its socket and timer through
 * p2p_controller_io_t, and is handed the time at every entry point. Service thread only.
 */
#ifndef MIVO_RTC_P2P_H
#define MIVO_RTC_P2P_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <sys/types.h>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "ice_peer.h"
#include "p2p_prot.h"
#include "p2p_qos.h"
#include "stun.h"
#include "rtc_list.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Candidates kept at once; touches from further addresses are dropped. */
#define P2P_MAX_PEERS 8
/* Without any traffic of the active peer for this long the path goes back to the edge
 * server: well before a receiver gives a reliable stream up (5000 ms). */
#define P2P_PEER_SILENCE_MS 3000

typedef struct p2p_transport_stats {
  uint64_t mVideoSentBytes;
  uint64_t mAudioSentBytes;
  uint64_t mVideoReceivedBytes;
  uint64_t mAudioReceivedBytes;
} p2p_transport_stats_t;

typedef struct sub_state {
  uint32_t version;
  uint32_t subscription;
} sub_state_t;

typedef enum p2p_report_kind {
  P2P_REPORT_LOGIN_OK = 0,          /* addr: the server */
  P2P_REPORT_LOGIN_FAILED = 1,      /* addr: the server */
  P2P_REPORT_PEER_TRY_TOUCH = 2,    /* uid; addr, wan: the candidates announced */
  P2P_REPORT_PEER_CONNECTED = 3,    /* uid; addr: the candidate */
  P2P_REPORT_PEER_DISCONNECTED = 4, /* uid, reason */
  P2P_REPORT_START = 5,             /* threshold, label */
  P2P_REPORT_STOP = 6,              /* reason */
} p2p_report_kind_e;

/* One event of the direct path for the reports; unnamed fields are 0. */
typedef struct p2p_report {
  p2p_report_kind_e kind;
  kosu_ts_t now;
  uint32_t uid;
  const kosu_sk_addr_t *addr;
  const kosu_sk_addr_t *wan;
  uint32_t threshold;
  const wev_string_t *label;
  const char *reason;
} p2p_report_t;

/* What the controller needs of its channel; ctx is handed back on every call. Every slot
 * is set. */
typedef struct p2p_controller_ops {
  uint32_t (*local_cid)(void *ctx);
  uint32_t (*local_uid)(void *ctx); /* 0 before the login */
  /* The lowest loss threshold a grant may set, in percent. */
  uint32_t (*loss_floor)(void *ctx);
  /* More than one remote user online, or one other than uid (uid 0: any one is fine). */
  bool (*more_than_one_peer)(void *ctx, uint32_t uid);
  /* The stream bits this side takes from peer_uid. */
  uint32_t (*peer_sub_status)(void *ctx, uint32_t peer_uid);
  /* Asks for rendezvous servers; they come back through p2p_controller_add_stun_addr. */
  void (*request_servers)(void *ctx, kosu_ts_t now);
  /* An edge-server message of the verified peer (psb at its envelope). */
  void (*deliver)(void *ctx, const kosu_sk_addr_t *from, kosu_psb_t *psb, kosu_ts_t now);
  void (*report)(void *ctx, const p2p_report_t *report);
} p2p_controller_ops_t;

/* The controller's own socket and 20 ms timer, which the owner makes and runs: its socket's
 * datagrams go to p2p_controller_on_packet, its errors to p2p_controller_restart("TransErr"),
 * its timer to p2p_controller_on_timer. io is handed back on every call. */
typedef struct p2p_controller_io {
  /* One typed message to `to`: bytes sent, or -1. */
  ssize_t (*send)(void *io, const kosu_sk_addr_t *to, uint16_t server_type, uint16_t uri,
                  const kosu_type_info_t *type, const void *msg);
  /* The address the socket is bound to, or NULL. */
  const kosu_sk_addr_t *(*src_addr)(void *io);
  /* Binds the socket afresh (the network changed, or it failed). */
  void (*rebind)(void *io);
  /* Runs (true) or pauses the timer. */
  void (*run_timer)(void *io, bool on);
  /* The controller is being destroyed: the timer stops and the socket closes. */
  void (*close)(void *io);
} p2p_controller_io_t;

typedef struct p2p_controller {
  const p2p_controller_ops_t *ops;
  void *ctx;
  const p2p_controller_io_t *io_ops;
  void *io;
  rtc_list_t stun_servers;
  rtc_list_t stun_clients;
  rtc_list_t peers;
  ice_peer_t *active_peer;
  uint32_t peer_uid;
  bool is_connected;
  kosu_ts_t next_stun_get_at;
  kosu_ts_t next_stun_login_at;
  kosu_ts_t next_stun_touch_at;
  kosu_ts_t next_peer_touch_at;
  kosu_ts_t next_check_start_response_at;
  kosu_ts_t next_check_qos_at;
  kosu_ts_t next_show_at;
  uint32_t stun_id_inc;
  uint32_t billing_seq_inc;
  uint16_t threshold;
  wev_string_t label;
  p2p_transport_stats_t trans_stats;
  p2p_qos_t *qos;
  bool touch_wan;
  bool is_token_expired;
  bool is_start_response;
  sub_state_t self_sub_state;
  sub_state_t peer_sub_state;
  kosu_ts_t peer_heard_at; /* last datagram of the active peer */
  uint32_t n_stops;        /* stops that ended a granted path */
  kosu_psb_t *rx_psb;      /* the received datagram's record, reused (owns no storage) */
} p2p_controller_t;

typedef struct p2p_controller_config {
  const p2p_controller_ops_t *ops;
  void *ctx;
  /* NULL: no socket and no timer (the owner calls p2p_controller_on_timer itself). */
  const p2p_controller_io_t *io_ops;
  void *io;
} p2p_controller_config_t;

typedef void (*p2p_controller_packet_handler_t)(p2p_controller_t *self, const kosu_sk_addr_t *addr,
                                                kosu_psb_t *psb, const kosu_ts_t *now_p);

/* Tests only: every datagram the controller sends goes to fn instead of the socket. */
typedef ssize_t (*p2p_send_hook_t)(p2p_controller_t *self, const kosu_sk_addr_t *to,
                                   uint16_t server_type, uint16_t uri, const kosu_type_info_t *type,
                                   const void *msg);
void p2p_controller_set_send_hook(p2p_send_hook_t fn);
/* The hook set, or NULL: with one, the owner opens no socket. */
p2p_send_hook_t p2p_controller_get_send_hook(void);

/* NULL without ops, or when memory failed. */
p2p_controller_t *p2p_controller_create(const p2p_controller_config_t *config);
void p2p_controller_destroy(p2p_controller_t *self);
void p2p_controller_get_stun_addr(p2p_controller_t *self, const kosu_ts_t *now_p);
/* 0 (also when known already), or -1 for a non-IPv4 or port-0 address or no memory. */
int p2p_controller_add_stun_addr(p2p_controller_t *self, const kosu_sk_addr_t *addr,
                                 const wev_string_t *ticket, kosu_ts_t now);
void p2p_controller_start(p2p_controller_t *self, const char *reason);
void p2p_controller_stop(p2p_controller_t *self, const char *reason, const kosu_ts_t *now_p);
void p2p_controller_stop_all(p2p_controller_t *self, const char *reason, const kosu_ts_t *now_p);
void p2p_controller_restart(p2p_controller_t *self, const char *reason, const kosu_ts_t *now_p);
void p2p_controller_on_network_changed(p2p_controller_t *self, network_event_e event,
                                       kosu_ts_t now);
void p2p_controller_on_token_expired(p2p_controller_t *self, bool is_expired, kosu_ts_t now);
void p2p_controller_on_peer_offline(p2p_controller_t *self, uint32_t peer_uid, int reason);
void p2p_controller_on_sub_changed(p2p_controller_t *self, uint32_t peer_uid,
                                   uint32_t subscription);
bool p2p_controller_is_ready(const p2p_controller_t *self);
/* Bytes sent, 0 for media the peer has not subscribed, or -1 (no ready peer, or the send
 * failed). */
int p2p_controller_send_typed_data(p2p_controller_t *self, uint16_t server_type, uint16_t uri,
                                   const kosu_type_info_t *type, const void *req, int stream_type);
/* One received datagram (the transport's receive callback passes its own). */
void p2p_controller_on_packet(p2p_controller_t *self, const kosu_sk_addr_t *from, const void *data,
                              size_t len, const kosu_ts_t *now_p);
/* One run of the 20 ms timer. */
void p2p_controller_on_timer(p2p_controller_t *self, const kosu_ts_t *now_p);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_P2P_H */
