/*
 * capability_set.h: the client capability set sent in the edge-server login,
 * and its wire text.
 * Service thread only: the set is process-wide.
 */
#ifndef MIVO_RTC_CAPABILITY_SET_H
#define MIVO_RTC_CAPABILITY_SET_H

#include <stdbool.h>

#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum CapabilityType {
  kChannelProfile = 0,
  kAudioCodec = 1,
  kVideoCodec = 2,
  kH264Feature = 3,
  kVideoFec = 4,
  kWebrtc = 5,
  kP2P = 6,
  kAudioRsfec = 7,
  kRtpExtension = 8,
  kAudio2InBex = 9,
  kVp8Feature = 10,
  kSvc = 11,
  /* 12: a media-engine version capability */
  kMultipleRedundancy = 13,
  kBframe = 14,
  kMinorStream = 15,
  kCodecWithRqfec = 17,
  kSyncService = 18,
  kAudioNonClockedStreaming = 19,
  kHDRDecoder = 20,
  kCapabilityTypeNum = 21,
} CapabilityType;

typedef struct CapabilitySetItem {
  CapabilityType category;
  uint32_t capability;
} CapabilitySetItem;

typedef struct CapabilitySet {
  int cnt;
  CapabilitySetItem *caps;
} CapabilitySet;

/* On the wire: the value is the u32 little-endian with high zero bytes
 * dropped; an item whose value is 0 is left out. */
typedef struct PCapability {
  uint8_t category;
  wev_bytes_t value;
} PCapability;

typedef struct PCapabilities {
  wev_vector_t capability_set; /* PCapability */
} PCapabilities;

extern const kosu_type_info_t PCapability_struct_type;
extern const kosu_type_info_t PCapabilities_struct_type;

/* Encodes the built-in set into capstr (released first). 0. */
int capabilitySetGet(wev_string_t *capstr);
/* The encoder: the PCapabilities vector behind a u16 length counting itself,
 * or empty when no item is left. 0, or -1 for a NULL argument. */
int capabilitySetToStr(const CapabilitySet *set, wev_string_t *capstr);
/* Bit 0 of every kAudioNonClockedStreaming item becomes enable. */
void capabilitySetAiqos(bool enable);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_CAPABILITY_SET_H */
