/*
 * wev_dek_video.h: video messages (server type 1): video data and resends,
 * resend requests, feedback (which also carries reliable data and
 * application media-control messages), stream switch, server RTCP.
 * Pure functions: any thread.
 */
#ifndef MIVO_RTC_WEV_DEK_VIDEO_H
#define MIVO_RTC_WEV_DEK_VIDEO_H

#include <stdbool.h>

#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

enum wev_dek_video_uri_e {
  URI_PVideoSwitchStreamReq = 100,
  URI_PVideoRexferReq4 = 107,
  URI_PZeltuRTCPToClient = 115,
  URI_PVideoRtcpFeedback = 143,
  URI_PVideoData4 = 148,
  URI_PVideo4RexferRes = 149,
};

/* Kinds carried in the uri field of PVideoRtcpFeedback. */
typedef enum VideoFeedbackPacketType {
  VIDEO_FEEDBACK_INTRA_REQUEST = 1,
  VIDEO_FEEDBACK_DISABLE_INTRA_FEC = 2,
  VIDEO_FEEDBACK_INTRA_REQUEST_QUICK = 3,
  VIDEO_FEEDBACK_GOODBAD_PIC = 4,
  VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION = 5,
  VIDEO_FEEDBACK_REQUEST_MULTISTREAM = 6,
  VIDEO_FEEDBACK_BEX = 7,
  VIDEO_FEEDBACK_TRANSPORT_CC = 100,
  VIDEO_FEEDBACK_REMB = 101,
  VIDEO_FEEDBACK_RR = 102,
  VIDEO_FEEDBACK_CUSTOM_PACKET = 200,
  VIDEO_FEEDBACK_RDT_PACKET = 201,
} VideoFeedbackPacketType;

/* Bit of Video4Header.reserved that announces the extension. */
#define VIDEO_DATA4_RESERVED_HAS_EXTENSION 0x40u

typedef struct PVideoData4Common {
  uint32_t cid;
  uint32_t uid;
  uint16_t seq;
  uint16_t sent_ts;
} PVideoData4Common;

typedef struct Video4Header {
  uint32_t frame_seq;
  uint16_t n_pkts;
  uint16_t subseq;
  uint8_t video_type;
  uint8_t codec;
  uint8_t flags; /* Video4HeaderFlags */
  uint8_t protocol_version;
  uint32_t reserved; /* VIDEO_DATA4_RESERVED bits */
} Video4Header;

typedef struct VideoExtension {
  uint16_t tag;
  uint32_vector_t contents;
} VideoExtension;

typedef struct PVideo4RexferResCommon {
  uint32_t req_ms;
} PVideo4RexferResCommon;

typedef struct PVideoData4 {
  PVideoData4Common common;
  Video4Header header;
  VideoExtension extension; /* present when header.reserved has 0x40 */
  wev_bytes_t payload;
} PVideoData4;

typedef struct PVideo4RexferRes {
  PVideoData4Common common;
  PVideo4RexferResCommon res_common;
  Video4Header header;
  VideoExtension extension; /* same test */
  wev_bytes_t payload;
} PVideo4RexferRes;

typedef struct PVideoRexferReq4 {
  uint32_t cid;
  uint32_t uid;
  uint32_t peer_uid;
  uint16_vector_t seqs;
  uint32_t req_ms;
  uint8_t stream_type;
} PVideoRexferReq4;

typedef struct PVideoRtcpFeedback {
  uint32_t cid;
  uint32_t uid;
  uint32_t peer_uid;
  uint16_t uri; /* VideoFeedbackPacketType */
  wev_bytes_t payload;
} PVideoRtcpFeedback;

typedef struct PVideoSwitchStreamReq {
  uint32_t cid;
  uint32_t uid;
  uint32_t peer_uid;
  uint32_t streamType;
} PVideoSwitchStreamReq;

typedef struct PZeltuRTCPToClient {
  uint32_t cid;
  uint32_t uid;
  wev_bytes_t payload;
} PZeltuRTCPToClient;

extern const kosu_type_info_t PVideoData4Common_struct_type;
extern const kosu_type_info_t Video4Header_struct_type;
extern const kosu_type_info_t VideoExtension_struct_type;
extern const kosu_type_info_t PVideo4RexferResCommon_struct_type;
extern const kosu_type_info_t PVideoData4_struct_type;
extern const kosu_type_info_t PVideo4RexferRes_struct_type;
extern const kosu_type_info_t PVideoRexferReq4_struct_type;
extern const kosu_type_info_t PVideoRtcpFeedback_struct_type;
extern const kosu_type_info_t PVideoSwitchStreamReq_struct_type;
extern const kosu_type_info_t PZeltuRTCPToClient_struct_type;

/* Presence tests, called with the address of the extension field. */
int8_t PVideoData4_is_have_VideoExtension(const void *field);
int8_t PVideo4RexferRes_is_have_VideoExtension(const void *field);

/* Checks the media handlers apply before using a received message. */
bool dek_prot_is_PVideoData4_valid(const PVideoData4 *msg);
bool dek_prot_is_PVideo4RexferRes_valid(const PVideo4RexferRes *msg);
bool dek_prot_is_PVideoRtcpFeedback_valid(const PVideoRtcpFeedback *msg);

/* Moves src's common part, header, extension and payload into dst; src no
 * longer holds the extension's contents or the payload. */
void video_data4_take(PVideoData4 *dst, PVideoData4 *src);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_WEV_DEK_VIDEO_H */
