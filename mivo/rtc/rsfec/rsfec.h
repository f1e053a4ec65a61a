/*
 * rsfec.h: the process-wide Reed-Solomon FEC generator and decoder, FEC of a sent frame,
 * recovery of a received one, and the FEC ratio of a stream. Built by the media pipeline;
 * until then every call fails (media_pending.cc).
 */
#ifndef RSFEC_H
#define RSFEC_H

#include <stdint.h>

#include "kosu_marshalling.h"
#include "rtp_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

struct video_frame;

typedef struct fec_info {
  uint16_t med_pkt_num;
  uint16_t fec_pkt_num;
} fec_info_t;

typedef void (*on_bw_changed)(void *context, uint32_t target_bps, uint8_t ratio);

typedef struct fec_ratio {
  uint8_t target_ratio;
  uint8_t actual_ratio;
  on_bw_changed callback;
  void *context;
} fec_ratio_t;

/* Once by the service init, before any channel exists; once by its teardown. */
void FecInit(void);
void FecFinish(void);
/* 0 and nothing changed when no FEC packet is due. */
int FecEncode(rtp_sender_status_t *sender, uint8_t ratio, kosu_dynamic_bytes_t **pkts,
              uint32_t *n, fec_info_t *fec, RtpPacket_t *tmpl);
/* >= 1 when the missing media packets were rebuilt into out. */
int FecDecode(struct video_frame *parsed, struct video_frame *out);

void fec_ratio_init(fec_ratio_t *ratio, on_bw_changed callback, void *context);
uint8_t fec_ratio_cal_actual(fec_ratio_t *fr, uint32_t fec_room);
void fec_ratio_update(fec_ratio_t *fr, uint8_t r);
uint32_t GetMediaTargetBps(uint32_t target_bps, uint8_t r);

#ifdef __cplusplus
}
#endif

#endif /* RSFEC_H */
