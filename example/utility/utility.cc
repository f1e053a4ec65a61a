// Time, sleep and file helpers of the demo toolbox.
#include "utility.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include "app_log.h"

extern "C" {

int64_t util_get_time_us(void) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  // Widening before the multiplication avoids overflow where tv_sec is 32 bits. The wall clock can
  // jump when the system time is set.
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t util_get_time_ms(void) { return util_get_time_us() / 1000; }

void util_sleep_us(int64_t us) {
  // usleep takes less than a second's worth on some systems: sleep in pieces.
  while (us > 0) {
    // 1200000 us is slept as 500000, 500000 and 200000.
    int64_t step = us > 500000 ? 500000 : us;
    usleep(static_cast<useconds_t>(step));
    us -= step;
  }
}

void util_sleep_ms(int64_t ms) {
  if (ms <= 0) return;
  util_sleep_us(ms * 1000);
}

char *util_get_string_from_file(const char *path) {
  if (!path) return nullptr;
  FILE *f = fopen(path, "rb");
  if (!f) {
    app_log(stdout, APP_TAG_WRN, "Failed to open %s\n\n", path);
    return nullptr;
  }
  char *buf = nullptr;
  // Stays -1 if seeking or ftell fails, which skips the read and returns null after the file is
  // closed.
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    buf = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    // A short read discards the buffer, so callers never get part of the expected size.
    if (buf && fread(buf, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
      free(buf);
      buf = nullptr;
    }
    // An empty file gives an empty string, not null.
    if (buf) buf[size] = '\0';
  }
  fclose(f);
  return buf;
}

}  // extern "C"
