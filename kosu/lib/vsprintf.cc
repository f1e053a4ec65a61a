/* Bounded printing that returns the characters actually stored. */
#include <stdio.h>

#include "kosu_utils.h"

extern "C" {

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  if (size == 0) return 0;
  int i = vsnprintf(buf, size, fmt, args);
  if (i < 0) {
    buf[0] = '\0';
    return 0;
  }
  if ((size_t)i < size) return i;
  return (int)(size - 1);
}

int scnprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int i = vscnprintf(buf, size, fmt, ap);
  va_end(ap);
  return i;
}

}  // extern "C"
