// recv_ssrc.cc: the choice between a restarted sender's new ssrc and a stray packet.
#include "recv_ssrc.h"

extern "C" {

recv_ssrc_verdict_e recv_ssrc_check(recv_ssrc_t *g, uint32_t current, bool heard,
                                    kosu_ts_t heard_at, uint32_t ssrc, kosu_ts_t now) {
  if (!g) return ssrc == current ? RECV_SSRC_SAME : RECV_SSRC_SWITCH;
  if (ssrc == current) {
    if (g->n_since < UINT32_MAX) g->n_since++;
    return RECV_SSRC_SAME;
  }
  const bool flowing = heard && now < heard_at + RECV_SSRC_FLOWING_MS;
  // Once seen as a lone packet amid the current ssrc's, that ssrc is no sender's restart.
  if (flowing && g->stray_set && ssrc == g->stray) return RECV_SSRC_DROP;
  const bool back = g->switched_at != 0 && ssrc == g->prev;
  // The old ssrc goes on after a single packet of the new one: that one was a stray.
  if (flowing && g->undoable && back && g->n_since <= 1) {
    g->stray = current;
    g->stray_set = true;
  }
  // Only a switch away from a flowing ssrc may be a stray's; a switch back never is, so that
  // a stray cannot get the real ssrc marked.
  g->undoable = flowing && !back;
  g->prev = current;
  g->switched_at = now ? now : 1;
  g->n_since = 1;
  return RECV_SSRC_SWITCH;
}

}  // extern "C"
