/*
 * recv_ssrc.h: which sender a remote user's media stream follows when packets come under
 * another ssrc. A new ssrc is a restarted sender and is taken at once; only a lone packet
 * amid the current ssrc's flow is undone, and that ssrc then kept off while the current one
 * flows. Shared by the audio and video receive paths. Service thread only.
 */
#ifndef RECV_SSRC_H
#define RECV_SSRC_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The current ssrc counts as flowing while it was heard this recently. */
#define RECV_SSRC_FLOWING_MS 1000

typedef struct recv_ssrc {
  uint32_t prev;         /* the ssrc given up at the last switch */
  kosu_ts_t switched_at; /* when; 0: no switch yet */
  bool undoable;         /* that switch left a flowing ssrc, and not for the one before */
  uint32_t n_since;      /* packets of the current ssrc since that switch, the first included */
  bool stray_set;
  uint32_t stray; /* an ssrc found once as a lone packet amid the current one's */
} recv_ssrc_t;

typedef enum recv_ssrc_verdict {
  RECV_SSRC_SAME = 0, /* the current ssrc */
  RECV_SSRC_SWITCH,   /* the stream restarts under the packet's ssrc */
  RECV_SSRC_DROP,     /* an ssrc found to be a stray, while the current one flows */
} recv_ssrc_verdict_e;

/* What to do with a packet under ssrc for a stream following current, last heard at
 * heard_at (heard: whether it has been at all). Records a switch it orders. */
recv_ssrc_verdict_e recv_ssrc_check(recv_ssrc_t *g, uint32_t current, bool heard,
                                    kosu_ts_t heard_at, uint32_t ssrc, kosu_ts_t now);

#ifdef __cplusplus
}
#endif

#endif /* RECV_SSRC_H */
