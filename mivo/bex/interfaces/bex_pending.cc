// Failing stand-ins for the reliable UDP transport until it exists: no builder, session or
// stream can be made, so each call logs and refuses. The transport replaces this file.
#include "bex/interfaces/bex_session.h"
#include "rtc_log.h"

#define BEX_NOT_BUILT(what) RTC_LOG(LM_BEX, RTC_LOG_ERROR, "%s: reliable UDP not built\n", what)

session_builder_t *session_builder_create(session_builder_cfg_t *) {
  BEX_NOT_BUILT("session_builder_create");
  return nullptr;
}

int session_builder_connect(session_builder_t *, const kosu_sk_addr_t *, connect_params_t *) {
  BEX_NOT_BUILT("session_builder_connect");
  return -1;
}

void session_builder_destroy(session_builder_t *) {}


