/*
 * stun.h: the rendezvous servers known to a peer-to-peer controller and the clients joined
 * to them: login state, unanswered touches and the other user's addresses each reported.
 * Service thread only.
 */
#ifndef MIVO_RTC_STUN_H
#define MIVO_RTC_STUN_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_list.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "p2p_prot.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct p2p_controller;

/* Addresses one server may report for the other user; more are ignored. */
#define STUN_CLIENT_MAX_PEER_INFOS 4
/* Touches kept unanswered; the oldest go first beyond it. */
#define STUN_CLIENT_MAX_TOUCH_REQS 32

typedef struct stun_server {
  struct list_head node;
  kosu_sk_addr_t addr;
  wev_string_t ticket;
  bool inuse;
} stun_server_t;

typedef struct stun_touch_req_node {
  struct list_head node;
  PStunTouchV2 req;
} stun_touch_req_node_t;

typedef struct ice_peer_info {
  struct list_head node;
  kosu_sk_addr_t addr;
  bool isWan;
} ice_peer_info_t;

typedef struct stun_client {
  struct list_head node;
  struct p2p_controller *controller;
  PStunNotifyV2 *tmp_cmd;
  uint32_t id;
  kosu_sk_addr_t addr;
  wev_string_t ticket;
  wev_string_t label;
  uint32_t threshold;
  uint32_t peer_uid;
  uint64_t seq_inc;
  rtc_list_t touch_req_map; /* oldest first */
  rtc_list_t ice_peer_list;
  kosu_ts_t last_rx_ts;
  kosu_ts_t start_login_at; /* 0 once logged in */
  bool is_login;
} stun_client_t;

typedef struct stun_client_config {
  struct p2p_controller *controller;
  uint32_t id;
  const kosu_sk_addr_t *addr;
  const wev_string_t *ticket;
} stun_client_config_t;

stun_server_t *stun_server_create(const kosu_sk_addr_t *addr, const wev_string_t *ticket);
void stun_server_destroy(stun_server_t *self);

stun_client_t *stun_client_create(const stun_client_config_t *config);
/* Frees the record only; the controller sends the quits first. */
void stun_client_destroy(stun_client_t *self);
/* The new touch, kept unanswered; NULL when out of memory. */
PStunTouchV2 *stun_client_add_touch_req(stun_client_t *self, uint16_t tx, uint16_t rx);
/* Removes the touch with seq; false when none has it. */
bool stun_client_del_touch_req(stun_client_t *self, uint64_t seq);
void stun_client_clear_touch_reqs(stun_client_t *self);
void stun_client_clear_peer(stun_client_t *self);
/* Takes the notify's addresses; true when the list grew. */
bool stun_client_update_peer(stun_client_t *self, PStunNotifyV2 *notify);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_STUN_H */
