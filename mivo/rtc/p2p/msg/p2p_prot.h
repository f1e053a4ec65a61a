/*
 * p2p_prot.h: the peer-to-peer messages: signalling with the rendezvous servers (server type
 * 15) and the touches and subscription sync between the two peers (server type 200), and the
 * IPv4 endpoint they carry. Bodies are marshalled through the descriptors below.
 * Pure functions: any thread.
 */
#ifndef MIVO_RTC_P2P_PROT_H
#define MIVO_RTC_P2P_PROT_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_socket.h"
#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Server types STUN_SERVER_TYPE (15) and ICE_PEER_TYPE (200) are in net_common/netc.h. */

typedef enum STUN_URI {
  STUN_LOGIN_REQ_URI = 1,
  STUN_LOGIN_RES_URI = 2,
  STUN_START_REQ_URI = 11,
  STUN_START_RES_URI = 12,
  STUN_QUIT_REQ_URI = 21,
  STUN_TOUCH_URI = 22,
  STUN_NOTIFY_URI = 23,
  STUN_TOUCH_URI_V2 = 24,
  STUN_NOTIFY_URI_V2 = 25,
  STUN_START_REQ_URI_V2 = 26,
  STUN_URI_MAX = 26,
} STUN_URI;

typedef enum PEER_URI {
  PEER_TOUCH_REQ_URI = 1,
  PEER_TOUCH_RES_URI = 2,
  PEER_SYNC_DATA_SET_URI = 3,
  PEER_SDP_REQ_URI = 4,
  PEER_SDP_RES_URI = 5,
  PEER_URI_MAX = 5,
} PEER_URI;

typedef struct PStunLoginReq {
  uint32_t cid;
  uint32_t uid;
  wev_string_t ticket;
  i32_i16_pair_t lan_address;
} PStunLoginReq;

typedef struct PStunLoginRes {
  uint32_t code; /* 0: logged in */
} PStunLoginRes;

typedef struct PStunStartReq {
  i32_i16_pair_t peer_address;
} PStunStartReq;

typedef struct PStunStartRes {
  uint32_t threshold; /* loss limit in percent; 0: refused */
  wev_string_t label;
} PStunStartRes;

typedef struct PStunQuitReq {
  uint8_t unused; /* empty on the wire */
} PStunQuitReq;

typedef struct PStunTouchV2 {
  uint16_t send_bitrate;    /* kbps */
  uint16_t receive_bitrate; /* kbps */
  uint64_t seq;
} PStunTouchV2;

typedef struct PStunNotify {
  uint16_t status;
  uint32_t uid;
  i32_i16_pair_t peer_lan_address;
  i32_i16_pair_t peer_wan_address;
} PStunNotify;

typedef struct PStunNotifyV2 {
  uint16_t status;
  uint32_t uid;
  i32_i16_pair_t peer_lan_address;
  i32_i16_pair_t peer_wan_address;
  uint64_t seq;
} PStunNotifyV2;

typedef struct PPeerTouchReq {
  uint32_t cid;
  uint32_t uid;
  uint32_t to_peer_audio_packets;
  uint32_t to_peer_video_packets;
  uint32_t to_peer_total_packets;
  uint64_t ts;
} PPeerTouchReq;

typedef struct PeerQosStat {
  uint32_t to_peer_packets;
  uint32_t peer_rx_packets;
  uint32_t peer_tx_packets;
} PeerQosStat;

typedef struct PPeerTouchRes {
  uint32_t cid;
  uint32_t uid;
  uint64_t ts;
  uint64_t peer_ts;
  uint32_t peer_uid;
  uint32_t version;
  PeerQosStat audio_qos_stat;
  PeerQosStat video_qos_stat;
  PeerQosStat total_qos_stat;
} PPeerTouchRes;

typedef struct PPeerSyncDataSet {
  uint32_t uid;
  uint32_t version;
  uint32_t stream_type; /* subscription bits */
} PPeerSyncDataSet;

extern const kosu_type_info_t PStunLoginReq_struct_type;
extern const kosu_type_info_t PStunLoginRes_struct_type;
extern const kosu_type_info_t PStunStartReq_struct_type;
extern const kosu_type_info_t PStunStartRes_struct_type;
extern const kosu_type_info_t PStunQuitReq_struct_type;
extern const kosu_type_info_t PStunTouchV2_struct_type;
extern const kosu_type_info_t PStunNotify_struct_type;
extern const kosu_type_info_t PStunNotifyV2_struct_type;
extern const kosu_type_info_t PPeerTouchReq_struct_type;
extern const kosu_type_info_t PeerQosStat_struct_type;
extern const kosu_type_info_t PPeerTouchRes_struct_type;
extern const kosu_type_info_t PPeerSyncDataSet_struct_type;

/* An IPv4 endpoint as the messages carry it: the address and port words copied unchanged
 * from the socket address. False (pair zeroed) for anything but IPv4. */
bool p2p_pair_from_addr(const kosu_sk_addr_t *addr, i32_i16_pair_t *pair);
void p2p_addr_from_pair(const i32_i16_pair_t *pair, kosu_sk_addr_t *addr);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_P2P_PROT_H */
