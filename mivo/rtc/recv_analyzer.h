/*
 * recv_analyzer.h: the receive-quality analysers of a remote stream (loss and jitter).
 * Built by the media pipeline; until then every call fails (media_pending.cc).
 */
#ifndef RECV_ANALYZER_H
#define RECV_ANALYZER_H

#include <stdint.h>

#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct seq_lost_calculator seq_lost_calculator_t;
typedef struct jitter_calculator {
  uint32_t j; /* running jitter */
} jitter_calculator_t;

void seq_lost_calculator_update(seq_lost_calculator_t *c, uint16_t seq);
/* Percent lost since the last analysis. */
uint8_t seq_lost_calculator_analyze(seq_lost_calculator_t *c);
void jitter_calculator_update(jitter_calculator_t *c, uint16_t sent_ts, const kosu_ts_t *now);

#ifdef __cplusplus
}
#endif

#endif /* RECV_ANALYZER_H */
