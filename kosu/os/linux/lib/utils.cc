// Device id, operating-system version, data path and platform object on Linux.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "kosu_mm.h"
#include "kosu_os.h"
#include "os/linux/lib/sysinfo.h"

namespace {

constexpr size_t kUuidMin = 33;  // 32 hex digits and the NUL
constexpr size_t kUuidRead = 256;
constexpr size_t kVersionMin = 64;

// Reads until cap bytes, end of file or an error; -1 with errno on error.
ssize_t read_upto(const char *path, char *dst, size_t cap) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  // A read may return less than asked, so it repeats until cap is filled or a read returns 0.
  while (got < cap) {
    ssize_t n = read(fd, dst + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved across it.
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  close(fd);
  return (ssize_t)got;
}

// Leaves an empty string whenever there is room for the NUL, so a caller that ignores the -1 still
// finds a terminated buffer.
int too_small(char *buf, size_t buf_sz) {
  if (buf != NULL && buf_sz > 0) buf[0] = '\0';
  errno = EINVAL;
  return -1;
}

}  // namespace

extern "C" {

int k_uuid_from_file(const char *path, char *buf, size_t buf_sz) {
  if (buf == NULL || buf_sz < kUuidMin) return too_small(buf, buf_sz);
  char raw[kUuidRead];
  ssize_t n = read_upto(path, raw, sizeof(raw));
  if (n < 0) {
    buf[0] = '\0';
    return -1;
  }
  size_t out = 0;
  // Dropping the dashes turns a 36-character id into 32 digits; stopping at buf_sz - 1 keeps a
  // byte for the NUL.
  for (ssize_t i = 0; i < n && out < buf_sz - 1; i++) {
    if (raw[i] != '-') buf[out++] = raw[i];
  }
  buf[out] = '\0';
  return 0;
}

int k_version_from_file(const char *path, char *buf, size_t buf_sz) {
  if (buf == NULL || buf_sz < kVersionMin) return too_small(buf, buf_sz);
  // Reads straight into the caller's buffer, one byte short for the NUL; a longer file is cut
  // without an error.
  ssize_t n = read_upto(path, buf, buf_sz - 1);
  if (n < 0) {
    buf[0] = '\0';
    return -1;
  }
  buf[n] = '\0';
  return 0;
}

int kosu_get_uuid(char *buf, size_t buf_sz) {
  return k_uuid_from_file("/proc/sys/kernel/random/uuid", buf, buf_sz);
}

int kosu_os_version(char *buf, size_t buf_sz) {
  return k_version_from_file("/proc/version", buf, buf_sz);
}

char *kosu_get_data_path(void) { return kosu_strdup_impl("."); }

// Get hands back the very pointer it was given and takes no reference, so put has nothing to
// release.
void *kosu_platform_obj_get(void *o) { return o; }
void kosu_platform_obj_put(void *o) { (void)o; }

}  // extern "C"
