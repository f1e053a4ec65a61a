/*
 * rdt_stream_stat.h: interval statistics of one reliable-data stream, apart from the
 * session so that the channel's statistics snapshot can hold them.
 * Service thread only.
 */
#ifndef RDT_STREAM_STAT_H
#define RDT_STREAM_STAT_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rdt_stream_stat {
  uint32_t input_pkts, input_bytes, input_kbps;
  uint32_t send_pkts, send_bytes, send_kbps;
  uint32_t recv_pkts, recv_bytes, recv_kbps;
  uint32_t deli_pkts, deli_bytes, deli_kbps;
  uint32_t send_retx_pkts, recv_retx_pkts;
  uint16_t send_loss;
  uint32_t send_srtt, send_cwnd;
  struct {
    bool is_set;
    kosu_ts_t last_cal_ts;
  } inter;
} rdt_stream_stat_t;

#ifdef __cplusplus
}
#endif

#endif /* RDT_STREAM_STAT_H */
