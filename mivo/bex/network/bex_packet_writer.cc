// The packet writer: one datagram per call to the peer's address.
#include "bex_packet_writer.h"

#include "kosu_mm.h"
#include "rtc_log.h"

// Passes each datagram to a send callback together with the peer address copied in at creation;
// the same caller-supplied context goes with every write.
packet_writer_t *pkt_writer_create(const packet_writer_config_t *cfg) {
  if (!cfg) return nullptr;
  packet_writer_t *w = (packet_writer_t *)kosu_calloc(1, sizeof(*w));
  w->context = cfg->context;
  w->send_ = cfg->send;
  w->upper = cfg->upper;
  if (cfg->local) w->local = *cfg->local;
  if (cfg->remote) w->remote = *cfg->remote;
  return w;
}

void pkt_writer_destroy(packet_writer_t *writer) { kosu_free(writer); }

int32_t pkt_writer_write(packet_writer_t *w, const void *data, size_t len) {
  if (!w || !data) return -1;
  // A writer can be created without a context or callback; each write then fails here with -1.
  if (!w->context || !w->send_) {
    RTC_LOGE(LM_BEX, "Connection builder is NULL\n");
    return -1;
  }
  return w->send_(w->context, &w->remote, data, len);
}
