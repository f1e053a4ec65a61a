// Failing stand-ins for the user-account calls of the service sockets until the channel and
// signalling layer exists: nothing is stored, and each call that would act says so.
#include "service/rtc_service_sock_pending.h"

#include "rtc_log.h"

#define SIGNALLING_NOT_BUILT(what) \
  RTC_LOG(LM_SRV, RTC_LOG_ERROR, "%s: signalling layer not built\n", what)

