// jpeg_parser.cc: the picture size of a baseline JPEG, read from its first SOF0 segment.
#include "jpeg_parser.h"

#include "rtc_log.h"

// Skips 0xFF fill bytes up to the SOI marker, then hops from segment to segment by their length
// fields until it meets SOF0. The outputs are written only on success.
extern "C" int get_jpeg_resolution(const uint8_t *b, size_t n, int *height, int *width) {
  if (!b || !height || !width) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Invalid input args, buffer: %p, height: %p, width: %p\n",
                  (const void *)b, (void *)height, (void *)width);
    return -1;
  }
  size_t i = 0;
  while (i < n && b[i] == 0xFF && !(i + 1 < n && b[i + 1] == 0xD8)) i++;
  if (i + 1 >= n || b[i] != 0xFF || b[i + 1] != 0xD8) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "This is not jpeg\n");
    return -1;
  }
  i += 2;
  // A hop can land past the end, so i < n must be tested before n - i, which would wrap.
  while (i < n && n - i >= 4) {
    if (b[i] != 0xFF) {
      RTC_LOG_SHORT(RTC_LOG_ERROR, "Marker: 0x%02X\n", (unsigned)(b[i] << 8 | b[i + 1]));
      return -1;
    }
    if (b[i + 1] == 0xFF) {
      i++;
      continue;
    }
    unsigned len = (unsigned)b[i + 2] << 8 | b[i + 3];
    if (len <= 2) {
      RTC_LOG_SHORT(RTC_LOG_ERROR, "Length: %d\n", (int)len);
      return -1;
    }
    if (b[i + 1] == 0xC0) {
      if (n - i < 9) break;
      *height = b[i + 5] << 8 | b[i + 6];
      *width = b[i + 7] << 8 | b[i + 8];
      return 0;
    }
    // len counts its own two bytes but not the marker's: a length of 16 moves 18.
    i += len + 2;
  }
  RTC_LOG_SHORT(RTC_LOG_ERROR, "input jpeg length: %d, offset: %d\n", (int)n, (int)i);
  return -1;
}
