/*
 * ice_peer.h: one candidate address of the other user and its round-trip average.
 * Service thread only.
 */
#ifndef MIVO_RTC_ICE_PEER_H
#define MIVO_RTC_ICE_PEER_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_list.h"
#include "kosu_socket.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

struct p2p_controller;
struct average;

typedef struct ice_peer {
  struct list_head node;
  struct p2p_controller *controller;
  uint32_t uid;
  kosu_sk_addr_t addr;
  bool is_lan;
  bool connected;
  kosu_ts_t start_ts;
  kosu_ts_t active_ts; /* last touch traffic from this address; 0: none */
  uint16_t rtt;
  struct average *rtts_avg;
} ice_peer_t;

ice_peer_t *ice_peer_create(struct p2p_controller *controller);
void ice_peer_destroy(ice_peer_t *self);
void ice_peer_update_rtt(ice_peer_t *self, int rtt);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_ICE_PEER_H */
