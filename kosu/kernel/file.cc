#include <atomic>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kosu_os.h"

namespace {

std::atomic<kosu_file_close_hook_t> close_hook{nullptr};

}  // namespace

extern "C" {

int kosu_file_open(const char *file, int oflag, ...) {
  if (oflag & O_CREAT) {
    va_list ap;
    va_start(ap, oflag);
    mode_t mode = (mode_t)va_arg(ap, int);
    va_end(ap);
    return open(file, oflag, mode);
  }
  return open(file, oflag);
}

long kosu_file_size(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return (long)st.st_size;
}

ssize_t kosu_file_write(int fd, const void *buf, size_t count) { return write(fd, buf, count); }

void kosu_file_set_close_hook(kosu_file_close_hook_t hook) { close_hook.store(hook, std::memory_order_release); }

// An asynchronous-file object attached to fd is detached before the
// descriptor number can be reused.
int kosu_file_close(int fd) {
  kosu_file_close_hook_t hook = close_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(fd);
  return close(fd);
}

void k_file_init(void) {}

}  // extern "C"
