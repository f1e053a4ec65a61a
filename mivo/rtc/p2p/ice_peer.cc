// ice_peer.cc: candidate addresses of the other user and their round-trip averages.
#include "ice_peer.h"

#include "average.h"
#include "kosu_mm.h"
#include "rtc_log.h"

extern "C" {

// Makes, updates and frees the record of one candidate address. The creator fills in uid and
// address and links the node; destroying does not unlink it, so the caller must do that first.
ice_peer_t *ice_peer_create(struct p2p_controller *controller) {
  ice_peer_t *p = static_cast<ice_peer_t *>(kosu_calloc(1, sizeof(ice_peer_t)));
  if (!p) return nullptr;
  INIT_LIST_HEAD(&p->node);
  p->controller = controller;
  p->rtts_avg = average_init(4);
  if (!p->rtts_avg) {
    RTC_LOG(LM_P2P, RTC_LOG_ERROR, "average init failed\n");
    kosu_free(p);
    return nullptr;
  }
  return p;
}

void ice_peer_destroy(ice_peer_t *self) {
  if (!self) return;
  average_fini(&self->rtts_avg);
  kosu_free(self);
}

void ice_peer_update_rtt(ice_peer_t *self, int rtt) {
  if (!self || !self->rtts_avg) return;
  const int32_t avg = average_add(self->rtts_avg, rtt);
  // Clamped to what the 16-bit field can hold: an average of 70000 is stored as 65535, a negative
  // one as 0.
  self->rtt = static_cast<uint16_t>(avg < 0 ? 0 : (avg > 0xFFFF ? 0xFFFF : avg));
}

}  // extern "C"
