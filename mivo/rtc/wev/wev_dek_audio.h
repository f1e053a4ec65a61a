/*
 * wev_dek_audio.h: audio messages (server type 1): audio data, resend
 * requests and resends.
 * Pure functions: any thread.
 */
#ifndef MIVO_RTC_WEV_DEK_AUDIO_H
#define MIVO_RTC_WEV_DEK_AUDIO_H

#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives C and C++ callers the audio bodies as plain structs, with the uri that names a body and
   the descriptor that encodes or decodes it. Struct, uri and descriptor must be used as a matching
   set, since a descriptor works at the field offsets of its own struct. PAudioData_v2 holds one
   payload, while PAudioData_v3 holds a vector of PAudioFrame. */
enum wev_dek_audio_uri_e {
  URI_PAudioData_v2 = 25,
  URI_PAudioRexferReq_v2 = 26,
  URI_PAudioRexferRes_v2 = 27,
  URI_PAudioRexferReq_v3 = 129,
  URI_PAudioData_v3 = 144,
  URI_PAudioRexferRes_v4 = 145,
};

typedef struct PAudioData_v2 {
  uint32_t cid;
  uint32_t uid;
  uint16_t seq;
  uint16_t sent_ts;
  uint16_t len;
  uint8_t codec;
  uint32_t ts;
  wev_bytes_t payload;
} PAudioData_v2;
/* One type under two names: the compiler cannot tell a resend from first-time data, so the uri, 27
   against 25, has to. */
typedef PAudioData_v2 PAudioRexferRes_v2;

typedef struct PAudioRexferReq_v2 {
  uint32_t cid;
  uint32_t uid;
  uint32_t peer_uid;
  uint16_vector_t seqs;
} PAudioRexferReq_v2;

typedef struct PAudioRexferReq_v3 {
  uint32_t cid;
  uint32_t uid;
  uint32_t peer_uid;
  uint16_vector_t seqs;
  uint32_t req_ms;
} PAudioRexferReq_v3;

typedef struct PAudioFrame {
  uint16_t seq;
  uint16_t sent_ts;
  uint16_t len;
  uint8_t codec;
  uint32_t ts;
  wev_bytes_t payload;
} PAudioFrame;

typedef struct PAudioData_v3 {
  uint32_t cid;
  uint32_t uid;
  uint16_t ssrc;
  uint16_t seq;
  uint16_t ts;
  uint8_t flags;
  wev_vector_t frames; /* PAudioFrame */
} PAudioData_v3;
typedef PAudioData_v3 PAudioRexferRes_v4;

extern const kosu_type_info_t PAudioData_v2_struct_type;
extern const kosu_type_info_t PAudioRexferRes_v2_struct_type;
extern const kosu_type_info_t PAudioRexferReq_v2_struct_type;
extern const kosu_type_info_t PAudioRexferReq_v3_struct_type;
extern const kosu_type_info_t PAudioFrame_struct_type;
extern const kosu_type_info_t PAudioData_v3_struct_type;
extern const kosu_type_info_t PAudioRexferRes_v4_struct_type;

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_WEV_DEK_AUDIO_H */
