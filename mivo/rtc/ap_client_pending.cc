// Failing stand-ins for the peer-to-peer, messaging and user-account calls of the access-point
// replies until those layers exist; each says so and acts on nothing.
#include "ap_client_pending.h"

#include "rtc_log.h"

#define LAYER_NOT_BUILT(what) RTC_LOG(LM_WEV, RTC_LOG_ERROR, "%s: layer not built\n", what)

