// Version and build texts.
#include <stdio.h>
#include <string.h>

#include "kosu_os.h"
#include "rtc_common.h"
#include "zeltu_rtc_api.h"

#ifndef ZELTU_BUILD_FEATURES
#define ZELTU_BUILD_FEATURES "D"
#endif
#ifndef ZELTU_BUILD_NUMBER
#define ZELTU_BUILD_NUMBER "000000"
#endif
#ifndef ZELTU_BUILD_TARGET
#if defined(__x86_64__)
#define ZELTU_BUILD_TARGET "x86_64-linux-gnu"
#elif defined(__aarch64__)
#define ZELTU_BUILD_TARGET "aarch64-linux-gnu"
#elif defined(__arm__)
#define ZELTU_BUILD_TARGET "arm-linux-gnueabihf"
#else
#define ZELTU_BUILD_TARGET "unknown-linux-gnu"
#endif
#endif
#ifndef ZELTU_BUILD_DATE
// build_stamp reads fixed columns, so a build that sets its own date must keep the "Mmm dd yyyy"
// form, and its own time the "hh:mm:ss" form.
#define ZELTU_BUILD_DATE __DATE__
#endif
#ifndef ZELTU_BUILD_TIME
#define ZELTU_BUILD_TIME __TIME__
#endif

namespace {

// "Mmm dd yyyy" and "hh:mm:ss" -> "YYYYMMDD_HHMMSS".
void build_stamp(char out[32]) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char *d = ZELTU_BUILD_DATE;
  const char *t = ZELTU_BUILD_TIME;
  int month = 0;
  // Names are three letters apart in the table: "Mar" matches at offset 6, where i is 2, and gives
  // 3. An unknown name leaves 0.
  for (int i = 0; i < 12; i++)
    if (strncmp(d, kMonths + i * 3, 3) == 0) month = i + 1;
  // __DATE__ pads a one-digit day with a space, which counts as a zero here: " 5" gives 5 and is
  // printed as 05.
  int day = (d[4] == ' ' ? 0 : d[4] - '0') * 10 + (d[5] - '0');
  // Months 0 to 12 and days below 100 pass through both remainders unchanged.
  month %= 13;
  day %= 100;
  // Offsets 0, 3 and 6 step over the colons, so 07:08:09 is printed as 070809.
  snprintf(out, 32, "%.4s%02d%02d_%.2s%.2s%.2s", d + 7, month, day, t, t + 3, t + 6);
}

}  // namespace

const char *zeltu_rtc_get_version(void) { return ZELTU_RTC_VERSION_STRING; }
// The runtime holds the build's checkout labels.
const char *rtc_get_git_branch(void) { return kosu_get_git_branch(); }
const char *rtc_get_git_commit(void) { return kosu_get_git_commit(); }
const char *rtc_get_build_date(void) { return ZELTU_BUILD_DATE; }
const char *rtc_get_build_time(void) { return ZELTU_BUILD_TIME; }

// The text lives in a static object, so each call returns the same pointer and the caller must not
// free it. Text beyond 159 characters would be cut.
const char *rtc_get_package_info(void) {
  struct info_text {
    char text[160];
    info_text() {
      char stamp[32];
      build_stamp(stamp);
      snprintf(text, sizeof(text), "Zeltu-MIVOLite-%s-%s-v%s-%s-%s", ZELTU_BUILD_FEATURES,
               ZELTU_BUILD_TARGET, ZELTU_RTC_VERSION_STRING, stamp, ZELTU_BUILD_NUMBER);
    }
  };
  static const info_text info;  // built once, thread-safe
  return info.text;
}
