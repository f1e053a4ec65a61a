// The alive keeper: pings after local silence and notices a silent peer.
#include <stdlib.h>

#include "bex_connection.h"
#include "rtc_log.h"

// Both silence clocks start at config->now. Left at zero, they would make the first timer run take
// the whole clock value for silence.
alive_keeper_t *alive_keeper_create(const alive_keeper_config_t *config) {
  if (!config) return nullptr;
  alive_keeper_t *k = static_cast<alive_keeper_t *>(calloc(1, sizeof(alive_keeper_t)));
  if (!k) {
    RTC_LOGW(LM_BEX, "Malloc alive keeper failed\n");
    return nullptr;
  }
  k->context = config->context;
  k->callback_ = config->callback;
  k->remote_timeout_ = config->remote_timeout_delay;
  k->ping_interval_ = config->local_ping_delay;
  k->last_remote_active_ms_ = config->now;
  k->last_local_active_ms_ = config->now;
  return k;
}

void alive_keeper_destroy(alive_keeper_t *keeper) { free(keeper); }

void alive_keeper_on_packet_received(alive_keeper_t *keeper, const kosu_ts_t *now) {
  if (keeper && now) keeper->last_remote_active_ms_ = *now;
}

void alive_keeper_on_packet_sent(alive_keeper_t *keeper, const kosu_ts_t *now) {
  if (keeper && now) keeper->last_local_active_ms_ = *now;
}

// Checks the two silences independently, so one call can both ping and report a timeout. An
// interval of 0 turns its check off. The comparison is strict: with a ping interval of 5000, an
// age of 5000 does nothing and 5001 pings.
void alive_keeper_on_timer(alive_keeper_t *keeper, const kosu_ts_t *now) {
  if (!keeper || !now) return;
  if (keeper->ping_interval_ != 0 &&
      (int64_t)(*now - keeper->last_local_active_ms_) > keeper->ping_interval_) {
    // Restarting the clock before the callback puts the next ping a full interval away, even if
    // this one sends nothing.
    keeper->last_local_active_ms_ = *now;
    if (keeper->callback_.time_to_ping) keeper->callback_.time_to_ping(keeper->context);
  }
  if (keeper->remote_timeout_ != 0 &&
      (int64_t)(*now - keeper->last_remote_active_ms_) > keeper->remote_timeout_) {
    // Without this restart, each later timer run would report the same silence again.
    keeper->last_remote_active_ms_ = *now;
    if (keeper->callback_.on_remote_timeout) keeper->callback_.on_remote_timeout(keeper->context);
  }
}

void alive_keeper_set_ping_interval(alive_keeper_t *keeper, int64_t ms) {
  if (keeper) keeper->ping_interval_ = ms;
}

void alive_keeper_set_remote_timeout(alive_keeper_t *keeper, int64_t ms) {
  if (keeper) keeper->remote_timeout_ = ms;
}

int64_t alive_keeper_remote_timeout(const alive_keeper_t *keeper) {
  return keeper ? keeper->remote_timeout_ : 0;
}
