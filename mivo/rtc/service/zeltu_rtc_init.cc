// zeltu_rtc_init and zeltu_rtc_fini: start and stop the SDK service.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "kosu_mpq.h"
#include "rtc_service_on.h"
#include "rtc_log.h"
#include "rtc_log_service.h"
#include "rtc_service.h"
#include "rtc_service_sock.h"
#include "zeltu_rtc_api.h"

namespace {

int rtc_inited = 0;

void release_inited() { __atomic_store_n(&rtc_inited, 0, __ATOMIC_SEQ_CST); }

}  // namespace

int zeltu_rtc_init(const char *app_id, const zeltu_rtc_event_handler_t *event_handler,
                   rtc_service_option_t *option) {
  int expect = 0;
  if (!__atomic_compare_exchange_n(&rtc_inited, &expect, 1, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST)) {
    RTC_LOGN(LM_API, "zeltu_rtc_init before, no need to init again\n");
    return 0;
  }
  if (!app_id) {
    RTC_LOGE(LM_API, "app_id cannot be null, please check your config\n");
    release_inited();  // nothing was started: a later init may try again
    return -ERR_INVALID_PARAM;
  }
  // The wire counts the id in 16 bits: a longer one would go out cut, or empty.
  if (strnlen(app_id, UINT16_MAX + 1u) > UINT16_MAX) {
    RTC_LOGE(LM_API, "app_id longer than %u characters\n", UINT16_MAX);
    release_inited();
    return -ERR_INVALID_PARAM;
  }
  if (option && option->log_cfg.log_path &&
      strnlen(option->log_cfg.log_path, RTC_LOG_PATH_MAX + 1) > RTC_LOG_PATH_MAX) {
    RTC_LOGE(LM_API, "log path longer than %u characters\n", RTC_LOG_PATH_MAX);
    release_inited();
    return -ERR_INVALID_PARAM;
  }
  char opt_text[SERVICE_OPTION_TEXT_LEN] = "";
  if (option) rtc_service_options_to_string(option, opt_text, sizeof(opt_text));
  int rval = rtc_init_async(app_id, event_handler, option);
  RTC_LOGC(LM_API, "init service appid=%s event_handler=%p option=%p\n", app_id,
           (const void *)event_handler, (void *)option);
  RTC_LOGC(LM_API, "init service option: %s\n", opt_text);
  RTC_LOGC(LM_API, "init service done, rval=%d\n", rval);
  if (rval != 0) release_inited();
  return rval;
}

int zeltu_rtc_fini(void) {
  RTC_LOGN(LM_API, "deinitialize zeltu mivo service\n");
  // The teardown waits for the callback thread, and the service thread can't wait for its
  // own end: from either, refuse before anything is taken.
  kosu_mpq_t self = kosu_mpq_this();
  kosu_mpq_t q = rtc_service_queue();
  if (service_on_callback_thread() || (KOSU_ID_VALID(self) && self == q)) {
    RTC_LOGE(LM_API, "zeltu_rtc_fini can't run on an SDK thread\n");
    return -1;
  }
  q = rtc_service_queue_take();
  if (q == -1) return -2;
  int r = kosu_mpq_destroy_wait(q);
  release_inited();
  return r;
}
