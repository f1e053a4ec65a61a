// Prefixed output lines of the demo.
#include "app_log.h"

#include <stdarg.h>
#include <time.h>

// Builds the prefix, with local time to the millisecond, and the caller's text in one 2048-byte
// stack buffer, then writes it with one fputs. Longer text is cut; otherwise the newline must come
// from fmt.
extern "C" void app_log(FILE *out, const char *tag, const char *fmt, ...) {
  struct timespec ts = {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm = {};
  localtime_r(&ts.tv_sec, &tm);
  char when[32];
  if (strftime(when, sizeof(when), "%F %T", &tm) == 0) when[0] = '\0';

  char line[2048];
  int n = snprintf(line, sizeof(line), "[%s.%03d]%s ", when, (int)(ts.tv_nsec / 1000000), tag);
  if (n < 0) return;
  if ((size_t)n < sizeof(line)) {
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof(line) - (size_t)n, fmt, ap);
    va_end(ap);
    // A cut line still ends its line.
    if (m > 0 && (size_t)n + (size_t)m >= sizeof(line)) line[sizeof(line) - 2] = '\n';
  }
  fputs(line, out);
}
