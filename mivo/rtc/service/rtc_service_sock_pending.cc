// Failing stand-ins for the user-account calls of the service sockets until the channel and
// signalling layer exists: nothing is stored, and each call that would act says so.
#include "service/rtc_service_sock_pending.h"

#include "rtc_log.h"

#define SIGNALLING_NOT_BUILT(what) \
  RTC_LOG(LM_SRV, RTC_LOG_ERROR, "%s: signalling layer not built\n", what)

int user_account_mgr_add_user(struct user_account_manager_s *, const char *, uint32_t) {
  SIGNALLING_NOT_BUILT("user_account_mgr_add_user");
  return -1;
}

