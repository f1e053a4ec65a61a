/*
 * rsfec.h: the process-wide Reed-Solomon FEC generator and decoder, FEC of a sent frame,
 * recovery of a received one, and the FEC ratio of a stream.
 * Service thread only.
 */
#ifndef RSFEC_H
#define RSFEC_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_marshalling.h"
#include "rsfec_codec.h"
#include "rtp_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*on_bw_changed)(void *context, uint32_t target_bps, uint8_t ratio);

typedef struct fec_ratio {
  on_bw_changed on_bw_changed_cb; /* stored, not invoked here */
  void *oru_cb_context;
  uint8_t actual_ratio;
  uint8_t target_ratio;
} fec_ratio_t;

/* Once by the service init, before any channel exists; once by its teardown. */
void FecInit(void);
void FecFinish(void);
/* Adds the FEC packets of one frame behind its n media packets (headers already written):
 * *pkts is replaced by the longer array, *n and fec filled. 0 (also when no FEC packet is
 * due: nothing changed), -1 for missing arguments. */
int FecEncode(rtp_sender_status_t *sender, uint8_t ratio, kosu_dynamic_bytes_t **pkts, uint32_t *n,
              fec_info_t *fec, RtpPacket_t *tmpl);
/* Rebuilds the k media packets of a frame of total packets, fec of them FEC, from the
 * received ones (pkts[i].values NULL when lost; a generic frame's rows carry no length bytes).
 * k, with *out a new kosu_calloc array of k packets pointing into the decoder's rows (valid
 * until the next decode); -1 (logged with frame_seq) when they cannot be rebuilt. */
int FecDecodePackets(const kosu_dynamic_bytes_t *pkts, uint32_t total, uint32_t fec, uint32_t k,
                     bool generic, uint32_t frame_seq, kosu_dynamic_bytes_t **out);

/* FEC packets for n_original media packets at ratio fec_ratio (one per fec_ratio). */
uint32_t fec_num_cal(uint32_t fec_ratio, uint32_t n_original);
/* The FEC payload type of a media payload type. */
uint8_t fec_payload_type(uint8_t media_payload_type);

void fec_ratio_init(fec_ratio_t *ratio, on_bw_changed callback, void *context);
uint8_t fec_ratio_cal_target_native(uint8_t percent_lost);
uint8_t fec_ratio_cal_actual(fec_ratio_t *fr, uint32_t fec_room);
void fec_ratio_update(fec_ratio_t *fr, uint8_t r);

#ifdef __cplusplus
}
#endif

#endif /* RSFEC_H */
