/*
 * fec_room.h: how much of the congestion controller's target is left for video FEC beside
 * the media the encoder actually sends.
 */
#ifndef FEC_ROOM_H
#define FEC_ROOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The share of target_bps (percent, 0..50 in tens) left for FEC beside media_bps. */
uint32_t fec_room_percent(uint32_t target_bps, uint64_t media_bps);

#ifdef __cplusplus
}
#endif

#endif /* FEC_ROOM_H */
