/* bex_type.h: enumerations of the reliable UDP transport shared with its socket client.
 * Types only: any thread. */
#ifndef BEX_TYPE_H
#define BEX_TYPE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the numbers that the transport and its socket client exchange. Where an enumeration ends
   in a Count member, that member is one past the last valid value and serves as the upper bound of
   a range check, which matters for settings that a peer sends as plain integers. */
typedef enum mode_e { kPacking = 0, kUnpacking = 1 } mode_e;
/* bex_session_api.h declares source_e and error_code_e as plain int, so the enumerations here
   carry other names; the same names would clash in C++. */
typedef enum source_e_ { kSourcePeer = 0, kSourceSelf = 1 } source_e_t;
typedef enum error_code_e_ {
  kNoError = 0,
  kTimedOut = 1,
  kReset = 2,
  kFlowControlSentTooMuchData = 3,
  kUnitializedStream = 4,
  kSessionClosed = 5,
} error_code_e_t;
typedef enum perspective_e { kClient = 0, kServer = 1 } perspective_e;
typedef enum loss_detection_type_e {
  kAdaptiveSequence = 0,
  kAdaptiveTime = 1,
  kLossDetectionCount = 2,
} loss_detection_type_e;
/* Valid types run from 0 to 8. The invalid value is -1, so a signed check needs the lower bound as
   well as the count. */
typedef enum congestion_control_type_e {
  kCongestionContorlInvalid = -1,
  kCubicBytes = 0,
  kRenoBytes = 1,
  kBBR = 2,
  kBBRv2 = 3,
  kWebRTCGoogCC = 4,
  kWebRTCBBR = 5,
  kWebRTCPCC = 6,
  kPCC = 7,
  kZeltuCC = 8,
  kCongestionContorlCount = 9,
} congestion_control_type_e;
typedef enum priority_info_type_e {
  kFairPackets = 0,
  kFairBytes = 1,
  kPriorityInfoTypeCount = 2,
} priority_info_type_e;
typedef enum direction_e { kOutgoing = 0, kIncoming = 1 } direction_e;
typedef enum writer_type_e { kTrivial = 0, kInterleave = 1, kDuplicate = 2 } writer_type_e;
typedef enum error_event_type_e {
  kFailToParseNetworkPacket = 0,
  kFailToParseInitialPacket = 1,
  kFailToParseDataPacket = 2,
  kUnsupportedInitialPacket = 3,
  kInvalidHandshake = 4,
  kInvalidCryptoHandshake = 5,
  kInvalidCryptoComputeSharedKey = 6,
  kInvalidProofDemand = 7,
  kInvalidDataPacket = 8,
  kHandshakeTimedOut = 9,
  kResetByPeer = 10,
  kErrorEventTypeCount = 11,
} error_event_type_e;
typedef enum has_retransmittable_data_e {
  kNoRetransmittableData = 0,
  kHasRetransmittableData = 1,
} has_retransmittable_data_e;
typedef enum serialized_mode_e { kAllFrames = 0, kExcludingStreamFrames = 1 } serialized_mode_e;
typedef enum retransmission_timeout_mode_t {
  kLossMode = 0,
  kPtoMode = 1
} retransmission_timeout_mode_t;
/* Keys of the per-stream option set. */
typedef enum option_kind {
  /* Keys start at 1, so a zero-filled key matches none. An array indexed by key needs four
     entries, with entry 0 unused. */
  kRetryTimes = 1,
  kStreamType = 2,
  kBidirectionalStreamId = 3,
  kStreamOptionKindCount = 4,
} option_kind;

#ifdef __cplusplus
}
#endif

#endif /* BEX_TYPE_H */
