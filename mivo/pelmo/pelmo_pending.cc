// Failing stand-ins for the counter reports until they exist: each logs
// that nothing was reported; none pretends to have worked.
#include "pelmo/pelmo_report.h"
#include "rtc_log.h"

#define PELMO_NOT_BUILT() RTC_LOG(LM_PELMO, RTC_LOG_ERROR, "quality reporting not built\n")

#define PELMO_EVENT_NOT_BUILT(name, ...) \
  void name(__VA_ARGS__) { PELMO_NOT_BUILT(); }

PELMO_EVENT_NOT_BUILT(pelmo_report_counters_per_6s, rtc_channel_t *, const kosu_ts_t *)
PELMO_EVENT_NOT_BUILT(pelmo_report_counters_per_2s, rtc_channel_t *, const kosu_ts_t *)
