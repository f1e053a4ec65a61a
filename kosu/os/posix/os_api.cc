// File and directory calls: open, mkdir, rmdir, unlink, stat, rename.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kosu_os.h"

extern "C" {

// Forwards each call to the POSIX function and hands back its result, so a failure is -1 with
// errno set.
int kosu_os_open(const char *file, int oflag, ...) {
  if (oflag & O_CREAT) {
    va_list ap;
    va_start(ap, oflag);
    // Read only with O_CREAT, because otherwise the caller need not pass a third argument. It is
    // fetched as int, the type a narrower mode_t is promoted to.
    mode_t mode = (mode_t)va_arg(ap, int);
    va_end(ap);
    return open(file, oflag, mode);
  }
  return open(file, oflag);
}

int kosu_os_mkdir(const char *path, mode_t mode) { return mkdir(path, mode); }
int kosu_os_rmdir(const char *path) { return rmdir(path); }
int kosu_os_unlink(const char *path) { return unlink(path); }
int kosu_os_stat(const char *path, struct stat *st) { return stat(path, st); }
int kosu_os_fstat(int fd, struct stat *st) { return fstat(fd, st); }
int kosu_os_rename(const char *oldpath, const char *newpath) { return rename(oldpath, newpath); }

}  // extern "C"
