/* Files: open, write and close of plain descriptors, and asynchronous
 * reads, writes and seeks run by a serial LTWP task per descriptor. */

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "kernel/fileobj.h"
#include "kernel/mpq_internal.h"
#include "kosu_file.h"
#include "kosu_mm.h"
#include "kosu_os.h"
#include "kosu_task.h"
#include "kernel/kosu_init_internal.h"

namespace {

// Runs reads, writes and seeks on pool threads, so the submitting queue thread does not wait for
// them. submit packs each request into a word array and hands it to the descriptor's task, which
// the first request creates and a record in the process-wide fd table keeps. file_async_op then
// sees the words in two phases: exec makes the system call and stores its result, done passes that
// result to the caller's callback. k_file_init must have run for kosu_file_close to detach the
// record.
std::atomic<kosu_file_close_hook_t> close_hook{nullptr};

constexpr uintptr_t kMaxArgs = KOSU_MPQ_MAX_ARGS;
/* Words of a file operation before the caller's: fd, buffer, count or
 * offset, whence, callback, result. The exec phase fills buffer (read) and
 * result; the done phase sees them. */
enum { kFd = 0, kBuf, kCount, kWhence, kCb, kResult, kHead };

// fput frees the record through a file_obj pointer, so fo has to stay at offset 0 for the casts
// and that free to work.
struct async_file {
  struct file_obj fo; /* first: the fd table's record */
  kosu_ref_t task;
};

// Runs from fput when the last reference goes, so a submit still holding its reference keeps the
// task from being destroyed under it by a close.
void async_file_dtor(struct file_obj *f) {
  auto *af = reinterpret_cast<async_file *>(f);
  kosu_task_destroy(af->task);
}

/* The descriptor's async file with one reference for the caller; NULL with
 * errno. */
async_file *async_file_get(kosu_fd_t fd) {
  // Look-up and install are separate steps, so two threads can both miss and both build a record.
  // The loser gets -EBUSY, discards its own task and record, and loops to pick up the winner's.
  for (;;) {
    struct file_obj *fo = fget(fd);
    if (fo) {
      // A record attached to a queue is not an async_file, so the cast below would be wrong for
      // it. errno is set after fput, which may change it.
      if (fo->mpq_fd) {
        fput(fo);
        errno = EINVAL;
        return nullptr;
      }
      return reinterpret_cast<async_file *>(fo);
    }
    // The task is bound to the queue of whichever thread submits first; later requests from other
    // queues reuse it.
    kosu_ref_t task =
        kosu_task_create(nullptr, nullptr, kosu_task_type_ltw, 1, kosu_mpq_this(), 0, nullptr);
    if (!KOSU_ID_VALID(task)) return nullptr;
    auto *af = static_cast<async_file *>(kosu_calloc(1, sizeof(async_file)));
    af->fo.fd = fd;
    af->fo.usage = 1;
    af->fo.mpq_fd = 0;
    af->fo.dtor = async_file_dtor;
    af->task = task;
    int r = install_fd(fd, &af->fo);
    if (r == 0) {
      fhold(&af->fo);
      return af;
    }
    kosu_task_destroy(task);
    kosu_free(af);
    if (r != -EBUSY) {
      errno = -r;
      return nullptr;
    }
  }
}

void copy_in(void *, uintptr_t, uintptr_t *argv) {
  memcpy(reinterpret_cast<void *>(argv[0]), reinterpret_cast<const void *>(argv[1]), argv[2]);
}

// Retries only when interrupted before anything was written. A short write is returned as it is:
// if 1000 of 4096 bytes are accepted, the callback gets 1000.
ssize_t write_all_or_errno(int fd, const void *p, size_t n) {
  ssize_t r;
  do {
    r = write(fd, p, n);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -errno : r;
}

void file_async_op(kosu_refobj_t tobj, kosu_task_act_t act, uintptr_t, uintptr_t argc,
                   uintptr_t *argv) {
  int fd = static_cast<int>(argv[kFd]);
  uintptr_t n = argc - kHead;
  uintptr_t *user = argv + kHead;
  auto kind = static_cast<int>(argv[kWhence] >> 16);  // 1 read, 2 write, 3 seek
  int whence = static_cast<int>(argv[kWhence] & 0xFFFF);
  if (act == kosu_task_act_exec) {
    ssize_t res = 0;
    if (kind == 1) {
      size_t count = argv[kCount];
      // At least one byte is asked for, so a null result means failure even when count is 0. The
      // buffer lives until the done phase has called the callback, which must copy whatever it
      // wants to keep.
      void *data = malloc(count ? count : 1);
      if (!data) {
        res = -ENOMEM;
      } else {
        do {
          res = read(fd, data, count);  // bounded by the buffer just made
        } while (res < 0 && errno == EINTR);
        if (res < 0) res = -errno;
      }
      argv[kBuf] = reinterpret_cast<uintptr_t>(data);
    } else if (kind == 2) {
      size_t count = argv[kCount];
      if (count > 0) {
        void *copy = malloc(count);
        if (!copy) {
          res = -ENOMEM;
        } else {
          // The caller's buffer is read here, not at submission, so it must stay valid after
          // submit returns. Copying it first keeps the possibly slow write outside the access to
          // the task object.
          uintptr_t words[3] = {reinterpret_cast<uintptr_t>(copy), argv[kBuf], count};
          if (kosu_refobj_read_argv(tobj, copy_in, 3, words) < 0)
            res = -ECANCELED;
          else
            res = write_all_or_errno(fd, copy, count);
          free(copy);
        }
      }
    } else {
      // For a seek the count word holds the signed offset: -10 with SEEK_END on a 100-byte file
      // gives 90.
      off_t off = lseek(fd, static_cast<off_t>(static_cast<intptr_t>(argv[kCount])), whence);
      res = off < 0 ? -errno : static_cast<ssize_t>(off);
    }
    argv[kResult] = static_cast<uintptr_t>(res);
    return;
  }
  // With free no exec phase has filled in a result, so the callback gets -ECANCELED and free_only
  // 1 to release its arguments. The buffer word of a read is still 0 then, which free accepts.
  int free_only = act == kosu_task_act_free ? 1 : 0;
  ssize_t res = free_only ? -ECANCELED : static_cast<ssize_t>(argv[kResult]);
  if (kind == 1) {
    void *data = reinterpret_cast<void *>(argv[kBuf]);
    reinterpret_cast<kosu_file_aread_t>(argv[kCb])(free_only, fd, res, free_only ? nullptr : data,
                                                   n, user);
    free(data);
  } else if (kind == 2) {
    reinterpret_cast<kosu_file_awrite_t>(argv[kCb])(free_only, fd, res, n, user);
  } else {
    reinterpret_cast<kosu_file_alseek_t>(argv[kCb])(free_only, fd, static_cast<off_t>(res), n,
                                                    user);
  }
}

int submit(kosu_fd_t fd, int kind, const char *name, const void *buf, uintptr_t count_or_off,
           int whence, void *cb, uintptr_t argc, uintptr_t *argv) {
  // A null buffer is accepted for a write of 0 bytes, since the exec phase then makes no system
  // call.
  if (!mpq_this_q() || !cb || (kind == 2 && !buf && count_or_off > 0)) {
    errno = EINVAL;
    return -1;
  }
  // Five words for the task and six for kHead leave the caller at most kMaxArgs - 11 arguments.
  if (argc > kMaxArgs - 5 - kHead) {  // the task's own words come first
    errno = E2BIG;
    return -1;
  }
  async_file *af = async_file_get(fd);
  if (!af) return -1;
  uintptr_t words[kMaxArgs];
  words[kFd] = static_cast<uintptr_t>(fd);
  words[kBuf] = kind == 1 ? 0 : reinterpret_cast<uintptr_t>(buf);
  words[kCount] = count_or_off;
  // The mask keeps whence out of the kind bits: a seek with whence 2 is stored as 0x30002 and
  // unpacked as kind 3, whence 2.
  words[kWhence] = static_cast<uintptr_t>(kind) << 16 | (static_cast<uintptr_t>(whence) & 0xFFFF);
  words[kCb] = reinterpret_cast<uintptr_t>(cb);
  words[kResult] = 0;
  if (argc) memcpy(words + kHead, argv, argc * sizeof(uintptr_t));
  int r = kosu_task_exec_argv(af->task, name, file_async_op, kHead + argc, words);
  // fput may run the destructor and free the record, so the errno of the submission is saved
  // across it.
  int err = errno;
  fput(&af->fo);
  errno = err;
  return r;
}

// Each variadic argument is fetched as a uintptr_t, so callers must cast narrower values such as a
// plain int.
void read_words(uintptr_t argc, va_list args, uintptr_t *words) {
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
}

/* Detaches the descriptor's async file before the number can be reused. */
void async_file_close(int fd) {
  struct file_obj *fo = fget(fd);
  if (!fo) return;
  // Only the closer whose remove_fd succeeds drops the table's reference; a concurrent one gets
  // -ENOENT and drops just its own from fget.
  if (!fo->mpq_fd && remove_fd(fo) == 0) fput(fo);  // the table's reference
  fput(fo);
}

}  // namespace

extern "C" {

int kosu_file_open(const char *file, int oflag, ...) {
  // The mode is read only with O_CREAT, because otherwise the caller need not pass one. It is
  // fetched as int since a narrower mode_t would be promoted.
  if (oflag & O_CREAT) {
    va_list ap;
    va_start(ap, oflag);
    mode_t mode = (mode_t)va_arg(ap, int);
    va_end(ap);
    // A file this process creates is never reached through a planted symlink.
    return open(file, oflag | O_NOFOLLOW, mode);
  }
  return open(file, oflag);
}

long kosu_file_size(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return (long)st.st_size;
}

// A single system call: short counts and EINTR reach the caller, unlike in the asynchronous path.
ssize_t kosu_file_write(int fd, const void *buf, size_t count) { return write(fd, buf, count); }

ssize_t kosu_file_read(kosu_fd_t fd, void *buf, size_t count) { return read(fd, buf, count); }

off_t kosu_file_lseek(kosu_fd_t fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

void kosu_file_set_close_hook(kosu_file_close_hook_t hook) {
  close_hook.store(hook, std::memory_order_release);
}

// An asynchronous-file object attached to fd is detached before the
// descriptor number can be reused.
int kosu_file_close(int fd) {
  kosu_file_close_hook_t hook = close_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(fd);
  return close(fd);
}

void k_file_init(void) { kosu_file_set_close_hook(async_file_close); }

int kosu_file_aread_argv(kosu_fd_t fd, size_t count, kosu_file_aread_t f, uintptr_t argc,
                         uintptr_t *argv) {
  return submit(fd, 1, "file_async_read", nullptr, count, 0, reinterpret_cast<void *>(f), argc,
                argv);
}
int kosu_file_aread_args(kosu_fd_t fd, size_t count, kosu_file_aread_t f, uintptr_t argc,
                         va_list args) {
  // Protects the local array from overrun by read_words; submit applies the tighter limit
  // afterwards.
  if (argc > kMaxArgs) {
    errno = E2BIG;
    return -1;
  }
  uintptr_t words[kMaxArgs];
  read_words(argc, args, words);
  return kosu_file_aread_argv(fd, count, f, argc, words);
}
int kosu_file_aread(kosu_fd_t fd, size_t count, kosu_file_aread_t f, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_file_aread_args(fd, count, f, argc, ap);
  va_end(ap);
  return r;
}

int kosu_file_awrite_argv(kosu_fd_t fd, const void *buf, size_t count, kosu_file_awrite_t f,
                          uintptr_t argc, uintptr_t *argv) {
  return submit(fd, 2, "file_async_write", buf, count, 0, reinterpret_cast<void *>(f), argc, argv);
}
int kosu_file_awrite_args(kosu_fd_t fd, const void *buf, size_t count, kosu_file_awrite_t f,
                          uintptr_t argc, va_list args) {
  if (argc > kMaxArgs) {
    errno = E2BIG;
    return -1;
  }
  uintptr_t words[kMaxArgs];
  read_words(argc, args, words);
  return kosu_file_awrite_argv(fd, buf, count, f, argc, words);
}
int kosu_file_awrite(kosu_fd_t fd, const void *buf, size_t count, kosu_file_awrite_t f,
                     uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_file_awrite_args(fd, buf, count, f, argc, ap);
  va_end(ap);
  return r;
}

int kosu_file_alseek_argv(kosu_fd_t fd, off_t offset, int whence, kosu_file_alseek_t f,
                          uintptr_t argc, uintptr_t *argv) {
  return submit(fd, 3, "file_async_lseek", nullptr,
                static_cast<uintptr_t>(static_cast<intptr_t>(offset)), whence,
                reinterpret_cast<void *>(f), argc, argv);
}
int kosu_file_alseek_args(kosu_fd_t fd, off_t offset, int whence, kosu_file_alseek_t f,
                          uintptr_t argc, va_list args) {
  if (argc > kMaxArgs) {
    errno = E2BIG;
    return -1;
  }
  uintptr_t words[kMaxArgs];
  read_words(argc, args, words);
  return kosu_file_alseek_argv(fd, offset, whence, f, argc, words);
}
int kosu_file_alseek(kosu_fd_t fd, off_t offset, int whence, kosu_file_alseek_t f, uintptr_t argc,
                     ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_file_alseek_args(fd, offset, whence, f, argc, ap);
  va_end(ap);
  return r;
}

}  // extern "C"
