/*
 * p2p_qos.h: loss and rate measurement of the direct path between two peers, from the packet
 * counters each side echoes in its touch responses.
 * Service thread only.
 */
#ifndef MIVO_RTC_P2P_QOS_H
#define MIVO_RTC_P2P_QOS_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_list.h"
#include "kosu_time.h"
#include "p2p_prot.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the state of the direct path's loss and rate measurement. Each of the three links pairs
   a set of running counters with a fixed pool of timed samples; a touch response adds a sample to
   each and refreshes the figures in peer_stat. Nothing is allocated beyond the p2p_qos_t itself,
   since samples only move between the two lists of their pool. */
struct p2p_controller;

typedef enum p2p_data_type {
  P2P_DATA_TYPE_AUDIO = 0,
  P2P_DATA_TYPE_VIDEO = 1,
  P2P_DATA_TYPE_MESSAGE = 2,
  P2P_DATA_TYPE_BROADCAST = 3,
  P2P_DATA_TYPE_COMMAND = 4,
  P2P_DATA_TYPE_NOTCOUNT = 5,
  P2P_DATA_TYPE_TOTAL = 6,
} p2p_data_type_e;

/* The counters behind one link. The lastClientTxPackets, peerRxPackets and peerTxPackets fields
   are baselines from the last accepted echo, against which the next one is compared. */
typedef struct p2p_link_stat_data {
  /* Packets received since the last stored sample, not a total. */
  uint32_t lastClientRxPackets;
  /* This side's own send counter as the peer last echoed it, so it trails clientTotalTxPackets. */
  uint32_t lastClientTxPackets;
  uint32_t peerRxPackets;
  uint32_t peerTxPackets;
  uint32_t clientTotalRxPackets;
  uint32_t clientTotalTxPackets;
  uint64_t clientTotalRxBytes;
  uint64_t clientTotalTxBytes;
} p2p_link_stat_data_t;

/* One direction of a sample: mTx and mRx are packets within the interval, mBytes is the running
   total at its end. */
typedef struct p2p_stat_collection_node {
  uint32_t mRx;
  uint32_t mTx;
  uint64_t mBytes;
} p2p_stat_collection_node_t;

typedef struct p2p_stat_collection {
  struct list_head node;
  p2p_stat_collection_node_t mTxStat;
  p2p_stat_collection_node_t mRxStat;
  uint64_t mTs;
} p2p_stat_collection_t;

/* When samples come quickly this limit, and not the time window, decides how far back the figures
   reach. */
#define P2P_STAT_NODES 10
typedef struct p2p_stat_collection_list {
  p2p_stat_collection_t nodes[P2P_STAT_NODES];
  struct list_head used_stats; /* oldest first */
  struct list_head free_stats;
} p2p_stat_collection_list_t;

/* Losses are whole percents, rates are kbit/s capped at 65535. */
typedef struct p2p_peer_stat_base {
  uint16_t txLost;
  uint16_t rxLost;
  uint16_t txKBitRate;
  uint16_t rxKBitRate;
} p2p_peer_stat_base_t;

typedef struct p2p_peer_stat {
  p2p_peer_stat_base_t audio;
  p2p_peer_stat_base_t video;
  p2p_peer_stat_base_t total;
  uint16_t rtt;
  uint32_t uid;
} p2p_peer_stat_t;

/* The lists inside point into the struct itself, so it must not be copied or moved after
   p2p_qos_create. */
typedef struct p2p_qos {
  struct p2p_controller *controller;
  p2p_link_stat_data_t audioLink;
  p2p_link_stat_data_t videoLink;
  p2p_link_stat_data_t totalLink;
  p2p_stat_collection_list_t audioStats;
  p2p_stat_collection_list_t videoStats;
  p2p_stat_collection_list_t totalStats;
  p2p_peer_stat_t peer_stat;
  bool should_reset; /* counting suspended until both sides reset */
} p2p_qos_t;

/* Kind of an edge-server uri for the counters and the subscription filter. */
p2p_data_type_e dek_packet_type_to_p2p_type(uint16_t uri);

p2p_qos_t *p2p_qos_create(struct p2p_controller *controller);
void p2p_qos_destroy(p2p_qos_t *qos);
/* Clears counters, samples and figures, and suspends counting until should_reset is cleared. */
void p2p_qos_reset(p2p_qos_t *qos);
void p2p_qos_incTxBytes(p2p_qos_t *qos, p2p_data_type_e type, uint32_t length);
void p2p_qos_incRxBytes(p2p_qos_t *qos, p2p_data_type_e type, uint32_t length);
/* One touch response's counters; rtt is the candidate's. */
void p2p_qos_on_PPeerTouchRes(p2p_qos_t *qos, const PPeerTouchRes *res, uint16_t rtt,
                              kosu_ts_t now);
bool p2p_qos_should_check_loss(const p2p_qos_t *qos);
void p2p_qos_update_stat(p2p_stat_collection_list_t *list, p2p_link_stat_data_t *link,
                         const PeerQosStat *stat, p2p_peer_stat_base_t *out, const char *kind,
                         kosu_ts_t now);
void p2p_stat_collection_list_init(p2p_stat_collection_list_t *list);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_P2P_QOS_H */
