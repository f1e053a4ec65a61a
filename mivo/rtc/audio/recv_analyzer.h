/*
 * recv_analyzer.h: receive-quality measuring of a remote stream: the per-window analyzer
 * (arrival, originals, transit variation, loss and jitter percentiles), the sequence loss
 * calculator and the interarrival jitter calculator.
 * Service thread only.
 */
#ifndef RECV_ANALYZER_H
#define RECV_ANALYZER_H

#include <stdint.h>

#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* bit 0 is_origin, bit 1 is_busy, bits 2-15 the transit variation in ms (14 bits). */
typedef uint16_t net_rcv_quality_pkt_t;

typedef struct net_rcv_quality_matrix {
  uint16_t jitter_90, jitter_95, jitter_100;
  uint8_t lost_bar, lost_400, lost_800, lost_2000;
  uint8_t lost_orig_400, lost_orig_800, lost_orig_2000;
} net_rcv_quality_matrix_t;

typedef struct net_rcv_analyzer {
  net_rcv_quality_pkt_t *pkts; /* seq s at s mod capacity */
  uint16_t capacity;
  uint16_t n_pkts_skipped;
  uint16_t n_pkts_received;
  uint16_t n_pkts_received_orig;
  uint16_t n_outdated;
  uint16_t n_duplicated;
  uint16_t last_sent_ts, last_arrive_ts;
  uint16_t seq_min, seq_max;
  uint32_t n_matrix_calculated;
  net_rcv_quality_matrix_t matrix;
} net_rcv_analyzer_t;

typedef struct seq_lost_calculator {
  uint16_t n_received; /* 0: empty */
  uint16_t n_expected;
  uint16_t seq_max, seq_min;
} seq_lost_calculator_t;

typedef struct jitter_calculator {
  kosu_ts_t last_got_at;
  uint64_t n; /* 0: no previous frame */
  int j;      /* ms */
  uint16_t last_frame_ts;
} jitter_calculator_t;

#define NET_RCV_ANALYZER_MIN_CAPACITY 1024
#define NET_RCV_ANALYZER_MAX_CAPACITY 16384

net_rcv_analyzer_t *net_rcv_analyzer_new(void);
void net_rcv_analyzer_init(net_rcv_analyzer_t *a);
/* Zeroes the counters and clears the ring, so nothing from before counts as a duplicate. */
void net_rcv_analyzer_reset(net_rcv_analyzer_t *a);
void net_rcv_analyzer_fini(net_rcv_analyzer_t *a);
void net_rcv_analyzer_del(net_rcv_analyzer_t **a);
/* 1 accepted, 0 refused (outdated or duplicate). */
uint8_t net_rcv_analyzer_update(net_rcv_analyzer_t *a, uint16_t seq, uint16_t sent_ts,
                                uint16_t arrive_ts, uint8_t is_original);
/* The matrix of the window (valid until the next call), NULL when nothing was received. */
const net_rcv_quality_matrix_t *net_rcv_analyzer_analyze(net_rcv_analyzer_t *a,
                                                         uint16_t lost_bar_at);

void seq_lost_calculator_update(seq_lost_calculator_t *c, uint16_t seq);
/* Percent lost since the last analysis; 100 with nothing received. */
uint8_t seq_lost_calculator_analyze(seq_lost_calculator_t *c);
void jitter_calculator_update(jitter_calculator_t *c, uint16_t frame_ts, const kosu_ts_t *now_p);

#ifdef __cplusplus
}
#endif

#endif /* RECV_ANALYZER_H */
