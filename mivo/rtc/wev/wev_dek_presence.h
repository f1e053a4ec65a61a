/*
 * wev_dek_presence.h: broadcasts, user reports and status sync (server type 1),
 * and the inner messages they carry. An inner message is one whole envelope
 * whose length equals the byte count of the field that holds it; inner kinds
 * are named by their (server type, uri) pair.
 * Pure functions: any thread.
 */
#ifndef MIVO_RTC_WEV_DEK_PRESENCE_H
#define MIVO_RTC_WEV_DEK_PRESENCE_H

#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

enum wev_dek_presence_uri_e {
  URI_PBroadcastPacket = 31,
  URI_PUserReport = 34,
  URI_PBroadcastPacket3 = 97,
  URI_PSynchronizeStatus = 128,
};

/* Inner kinds: server types of the (server type, uri) pairs. */
enum wev_inner_kind_e {
  INNER_PPeerState_B = 0, /* uri 2, in PBroadcastPacket3 */
  INNER_AUDIO_MUTED = 1,  /* uri 0 */
  INNER_AUDIO_UNMUTED = 6,
  INNER_VIDEO_MUTED = 4,
  INNER_VIDEO_UNMUTED = 7,
  INNER_QUIT = 5,
  INNER_PUnsupportedAudioCodec = 10,
  INNER_PMediaPublishStat = 13,
  INNER_PCustomMsg = 100,
  INNER_USER_REPORT = 1, /* with uri 125 or 142, in PUserReport */
};
#define INNER_URI_PPeerState_B 2
#define INNER_URI_PVideoBilling_v3 125
#define INNER_URI_PP2pBilling 142

typedef struct PBroadcastPacket {
  uint32_t cid;
  uint32_t uid; /* the sender */
  wev_bytes_t payload;
} PBroadcastPacket;

typedef struct PBroadcastPacket3 {
  uint32_t cid;
  uint32_t uid;     /* the sender */
  uint16_t seq;     /* per-channel broadcast sequence */
  uint16_t sent_ts; /* low 16 bits of the sender's tick */
  wev_bytes_t payload;
} PBroadcastPacket3;

typedef struct PUserReport {
  uint32_t cid;
  uint32_t uid;
  wev_bytes_t data;
} PUserReport;

typedef struct PSynchronizeStatus {
  uint32_t cid;
  uint32_t uid;
  uint32_t version;
  wev_string_t status; /* JSON text, its NUL counted */
} PSynchronizeStatus;

typedef struct PPeerState_B {
  uint32_t state;
  uint8_t network_type;
  uint8_t unused;
} PPeerState_B;

typedef struct PUnsupportedAudioCodec {
  wev_bytes_t codecs;
} PUnsupportedAudioCodec;

typedef struct PMediaPublishStat {
  uint32_t version;
  wev_vector_t stat_map; /* u8_u32_pair_t */
} PMediaPublishStat;

typedef struct PCustomMsg {
  uint32_t uid;
  wev_bytes_t payload;
} PCustomMsg;

typedef struct PPeerState_v2 {
  uint32_t uid;
  uint32_t state;
  uint16_t width;
  uint16_t height;
  uint16_t frameRate;
} PPeerState_v2;

typedef struct PVideoBilling_v3 {
  uint32_t cid;
  uint32_t uid;
  uint32_t profile;
  uint32_t local_flags;
  uint16_t width;
  uint16_t height;
  wev_vector_t peer_states; /* PPeerState_v2 */
} PVideoBilling_v3;

typedef struct PP2pBilling {
  uint32_t cid;
  uint32_t uid;
  uint32_t seq;
  uint64_t received_bytes_audio;
  uint64_t received_bytes_video;
  uint64_t sent_bytes_audio;
  uint64_t sent_bytes_video;
} PP2pBilling;

extern const kosu_type_info_t PBroadcastPacket_struct_type;
extern const kosu_type_info_t PBroadcastPacket3_struct_type;
extern const kosu_type_info_t PUserReport_struct_type;
extern const kosu_type_info_t PSynchronizeStatus_struct_type;
extern const kosu_type_info_t PPeerState_B_struct_type;
extern const kosu_type_info_t PUnsupportedAudioCodec_struct_type;
extern const kosu_type_info_t PMediaPublishStat_struct_type;
extern const kosu_type_info_t PCustomMsg_struct_type;
extern const kosu_type_info_t PPeerState_v2_struct_type;
extern const kosu_type_info_t PVideoBilling_v3_struct_type;
extern const kosu_type_info_t PP2pBilling_struct_type;

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_WEV_DEK_PRESENCE_H */
