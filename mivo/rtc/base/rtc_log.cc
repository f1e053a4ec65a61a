// The SDK log writer: line format, hook or rotated file, module levels, rate limiter.
#include "rtc_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "kosu_log.h"
#include "kosu_time.h"
#include "rtc_log_service.h"

namespace {

constexpr const char *kLogModNames[LM_MAX] = {
    "",        "api",     "user",    "net",  "srv", "wev", "cb",    "aud_codec", "snd_aud",
    "rcv_aud", "snd_vid", "rcv_vid", "stat", "fec", "bwe", "pelmo", "trans",     "proxy",
    "rtm",     "param",   "crypt",   "bex",  "rdt", "p2p", "ds",
};

constexpr mode_t kLogFileMode = 0600;  // the file holds the application id
constexpr mode_t kLogDirMode = 0755;

typedef int (*log_hook_t)(const char *line);

char s_log_tag[32];
char sdk_data_path[RTC_LOG_PATH_MAX + 1];
log_hook_t s_log_func;
int s_log_level = RTC_LOG_NOTICE;
int64_t per_file_size = RTC_LOG_FILE_SIZE_MAX;
int files_roll_count = RTC_LOG_ROLL_COUNT_DEFAULT;
int fd_log = -1;
// The open file's size as last seen by fstat plus what this process wrote since; another
// process appending to the same file is seen at the next look.
int64_t log_size = 0;
unsigned writes_unseen = 0;
// Writes between two looks at the file's real size.
constexpr unsigned kLogWritesPerStat = 32;

// Serialises file writes, rotation and the writer's settings: a line must never land in a
// descriptor that rotation or teardown has closed (and the number possibly reused).
std::mutex s_log_lock;
// Hook calls are serialised too, so an application hook need not be reentrant across
// threads; recursive because a hook may itself log through the SDK.
std::recursive_mutex s_hook_lock;
// The rate-limiter states are shared by every thread passing a site.
std::mutex s_ratelimit_lock;

// Said once per process, where the application sees it: its hook is not set (else no file
// would be written), so standard error.
void log_dir_unusable(const char *dir, int err) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  fprintf(
      stderr,
      "zeltu_rtc: log directory \"%s\" can't be used (%s); the SDK runs on without a log file\n",
      dir, strerror(err));
}

void log_path_of(char *buf, size_t size, unsigned copy) {
  if (copy == 0)
    snprintf(buf, size, "%s/zeltu_rtc_sdk.log", sdk_data_path);
  else
    snprintf(buf, size, "%s/zeltu_rtc_sdk.%03u.log", sdk_data_path, copy);
}

// Said on standard error, where the application sees it: the file in the log directory is
// not one the writer may use, so it runs on without one.
void log_file_refused(const char *path, const char *why) {
  const int saved = errno;
  fprintf(stderr, "zeltu_rtc: log file \"%s\" %s; refused, the SDK runs on without a log file\n",
          path, why);
  errno = saved;
}

// The file is opened only as itself: a link planted under its name (at start or between a
// rotation's rename and this open) would send the log and the mode change to its target. A
// hard link passes O_NOFOLLOW, so a file with another name is refused too.
// O_NONBLOCK keeps a FIFO under the name from blocking the open.
int log_file_open_locked() {
  char path[300];
  log_path_of(path, sizeof(path), 0);
  int fd =
      open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kLogFileMode);
  if (fd < 0) {
    if (errno == ELOOP) log_file_refused(path, "is a symbolic link");
    return -1;
  }
  struct stat st;
  log_size = 0;
  writes_unseen = 0;
  const char *why = nullptr;
  if (fstat(fd, &st) != 0)
    why = "can't be examined";
  else if (!S_ISREG(st.st_mode))
    why = "is not a regular file";
  else if (st.st_nlink > 1)
    why = "has another name (a hard link)";
  if (why) {
    close(fd);
    errno = EINVAL;
    log_file_refused(path, why);
    return -1;
  }
  log_size = st.st_size;
  // A file left by an older build may still be readable by others.
  if ((st.st_mode & 077) != 0) (void)fchmod(fd, kLogFileMode);
  return fd;
}

void log_file_rotate_locked() {
  char from[300], to[300];
  if (fd_log >= 0) {
    close(fd_log);
    fd_log = -1;
  }
  // unlink and rename act on the names: a link among the copies goes, its target stays.
  const unsigned n = (unsigned)files_roll_count;
  if (n == 1) {
    log_path_of(from, sizeof(from), 0);
    (void)unlink(from);
  } else {
    log_path_of(from, sizeof(from), n - 1);
    (void)unlink(from);
    for (unsigned i = n - 1; i >= 2; i--) {
      log_path_of(from, sizeof(from), i - 1);
      log_path_of(to, sizeof(to), i);
      (void)rename(from, to);
    }
    log_path_of(from, sizeof(from), 0);
    log_path_of(to, sizeof(to), 1);
    (void)rename(from, to);
  }
  fd_log = log_file_open_locked();
}

void log_file_write_locked(const char *line, size_t len) {
  if (fd_log < 0) return;
  if (files_roll_count >= 1 && ++writes_unseen >= kLogWritesPerStat) {
    struct stat st;
    if (fstat(fd_log, &st) == 0) log_size = st.st_size;
    writes_unseen = 0;
  }
  if (files_roll_count >= 1 && log_size >= per_file_size) {
    log_file_rotate_locked();
    if (fd_log < 0) return;
  }
  while (len > 0) {
    ssize_t n = write(fd_log, line, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line += n;
    len -= (size_t)n;
    log_size += n;
  }
}

// Formats one line into buf (RTC_LOG_LINE_MAX bytes); returns its length, or -1 to drop it.
int log_format_line(char *buf, const char *tag, const char *fmt, va_list args) {
  constexpr size_t kMax = RTC_LOG_LINE_MAX;
  size_t pos = 0;
  if (tag[0] != '\0') pos = (size_t)snprintf(buf, kMax, "%s", tag);

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // The date changes once a second: each thread keeps the last one it wrote.
  thread_local time_t date_of = -1;
  thread_local char date[32];
  if (tv.tv_sec != date_of) {
    struct tm tm_local;
    localtime_r(&tv.tv_sec, &tm_local);
    strftime(date, sizeof(date), "%F %T", &tm_local);
    date_of = tv.tv_sec;
  }
  pos += (size_t)snprintf(buf + pos, kMax - pos, "[%s.%03u]", date, (unsigned)(tv.tv_usec / 1000));
  if (pos >= kMax - 1) pos = kMax - 2;

  const size_t room = kMax - pos;
  int n = vsnprintf(buf + pos, room, fmt, args);
  if (n < 0) return -1;
  size_t len = (size_t)n;
  if (len >= room - 1) {
    // Cut: the line ends with a newline in place of the last character that fitted.
    len = room - 1;
    buf[pos + len - 1] = '\n';
  } else if (len == 0 || buf[pos + len - 1] != '\n') {
    buf[pos + len++] = '\n';  // keep the message's last character
  }
  buf[pos + len] = '\0';
  return (int)(pos + len);
}

}  // namespace

struct log_module g_log_mod_arr[LM_MAX] = {
    {0, 0, ""},        {1, 0, "api"},     {2, 0, "user"},     {3, 0, "net"},
    {4, 0, "srv"},     {5, 0, "wev"},     {6, 0, "cb"},       {7, 0, "aud_codec"},
    {8, 0, "snd_aud"}, {9, 0, "rcv_aud"}, {10, 0, "snd_vid"}, {11, 0, "rcv_vid"},
    {12, 0, "stat"},   {13, 0, "fec"},    {14, 0, "bwe"},     {15, 0, "pelmo"},
    {16, 0, "trans"},  {17, 0, "proxy"},  {18, 0, "rtm"},     {19, 0, "param"},
    {20, 0, "crypt"},  {21, 0, "bex"},    {22, 0, "rdt"},     {23, 0, "p2p"},
    {24, 0, "ds"},
};
const char *const g_log_level_arr[9] = {"def", "emg", "alt", "crt", "err",
                                        "wrn", "ntc", "inf", "dbg"};
bool g_log_enable = true;
bool g_log_desensitize = true;

void zeltu_rtc_vlog(int level, const char *fmt, va_list args) {
  if (!__atomic_load_n(&g_log_enable, __ATOMIC_RELAXED)) return;

  char tag[sizeof(s_log_tag)];
  log_hook_t hook;
  {
    std::lock_guard<std::mutex> guard(s_log_lock);
    memcpy(tag, s_log_tag, sizeof(tag));
    hook = s_log_func;
  }

  char line[RTC_LOG_LINE_MAX];
  int len = log_format_line(line, tag, fmt, args);
  if (len < 0) return;

  if ((level & RTC_LOG_STDOUT) && (void *)hook != (void *)&printf) fputs(line, stdout);
  if (hook) {
    std::lock_guard<std::recursive_mutex> guard(s_hook_lock);
    hook(line);
    return;
  }
  std::lock_guard<std::mutex> guard(s_log_lock);
  log_file_write_locked(line, (size_t)len);
}

void zeltu_rtc_log(int level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  zeltu_rtc_vlog(level, fmt, args);
  va_end(args);
}

int service_set_log_level(int level) {
  if (level == RTC_LOG_DEFAULT) level = RTC_LOG_NOTICE;
  if (level < RTC_LOG_EMERG || level > RTC_LOG_DEBUG) {
    errno = EINVAL;
    return -1;
  }
  s_log_level = level;
  kosu_set_log_level(level);
  for (int i = 0; i < LM_MAX; i++) {
    // Id and name are fixed; rewriting them would race with readers on other threads.
    if (g_log_mod_arr[i].m_id != i) g_log_mod_arr[i].m_id = (uint8_t)i;
    if (g_log_mod_arr[i].m_name != kLogModNames[i]) g_log_mod_arr[i].m_name = kLogModNames[i];
    __atomic_store_n(&g_log_mod_arr[i].m_level, (uint8_t)level, __ATOMIC_RELAXED);
  }
  for (int i = 0; i < LM_MAX && g_log_mod_arr[LM_MIN].m_level > RTC_LOG_ALERT &&
                  __atomic_load_n(&g_log_enable, __ATOMIC_RELAXED);
       i++) {
    zeltu_rtc_log(RTC_LOG_CRIT, "[%s][%s:%u] log_mod: id=%2d level=%s name=%s\n",
                  rtc_log_level_name(RTC_LOG_CRIT), "init_all_log_mod", (unsigned)__LINE__, i,
                  rtc_log_level_name(level), kLogModNames[i]);
  }
  return 0;
}

int service_init_log(const log_config_t *log_cfg) {
  RTC_CHECK(log_cfg, -1);
  if (log_cfg->log_path && strnlen(log_cfg->log_path, RTC_LOG_PATH_MAX + 1) > RTC_LOG_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The field is an enum, but callers put -1 ("log disabled") and other integers in it.
  // Read as the integer it holds: a load of an out-of-range enum value is undefined.
  static_assert(sizeof(log_cfg->log_level) == sizeof(int), "the level field is an int");
  int level;
  memcpy(&level, &log_cfg->log_level, sizeof(level));
  const bool level_off = level == -1;
  const bool level_known = level >= RTC_LOG_DEFAULT && level <= RTC_LOG_DEBUG;
  __atomic_store_n(&g_log_enable, !log_cfg->log_disable && !level_off, __ATOMIC_RELAXED);
  __atomic_store_n(&g_log_desensitize, !log_cfg->log_disable_desensitize, __ATOMIC_RELAXED);
  {
    std::lock_guard<std::mutex> guard(s_log_lock);
    if (log_cfg->log_tag) snprintf(s_log_tag, sizeof(s_log_tag), "%s", log_cfg->log_tag);
    s_log_func = log_cfg->log_printf;
    if (log_cfg->log_path)
      snprintf(sdk_data_path, sizeof(sdk_data_path), "%s", log_cfg->log_path);
    else if (sdk_data_path[0] == '\0')
      snprintf(sdk_data_path, sizeof(sdk_data_path), ".");
  }

  if (g_log_enable && !log_cfg->log_printf) {
    int err = 0;
    if (mkdir(sdk_data_path, kLogDirMode) != 0 && errno != EEXIST) err = errno;
    int fd = -1;
    if (!err) {
      std::lock_guard<std::mutex> guard(s_log_lock);
      if (fd_log >= 0) close(fd_log);
      fd_log = fd = log_file_open_locked();
      if (fd < 0) err = errno;
    }
    if (err) {
      // A refused file has been named on standard error already.
      if (err != ELOOP && err != EINVAL) log_dir_unusable(sdk_data_path, err);
      RTC_LOG_SHORT(RTC_LOG_ERROR, "Failed to open %s, err %d\n", sdk_data_path, err);
      return -1;
    }
  }
  kosu_set_vlog_func(zeltu_rtc_vlog);
  service_set_log_level(level_known ? level : RTC_LOG_DEFAULT);
  RTC_LOG_SHORT(RTC_LOG_CRIT, "log service initialize\n");
  if (!level_known && !level_off)
    RTC_LOG_SHORT(RTC_LOG_WARNING, "log level %d unknown, the default level is used\n", level);
  return 0;
}

int service_config_log(int per_logfile_size, int logfile_roll_count) {
  if ((unsigned)per_logfile_size > RTC_LOG_FILE_SIZE_MAX ||
      (unsigned)logfile_roll_count > RTC_LOG_ROLL_COUNT_MAX) {
    errno = EINVAL;
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(s_log_lock);
    char path[300];
    for (int i = logfile_roll_count; i < files_roll_count; i++) {
      if (i == 0) continue;  // the base file is not a copy
      log_path_of(path, sizeof(path), (unsigned)i);
      (void)unlink(path);
    }
    per_file_size = per_logfile_size;
    files_roll_count = logfile_roll_count;
  }
  if (per_logfile_size == 0 || logfile_roll_count == 0) {
    RTC_LOG_SHORT(RTC_LOG_CRIT, "config log zero size, set log disable\n");
    service_set_log_enable(false);
  }
  return 0;
}

void service_set_log_enable(bool enable) {
  __atomic_store_n(&g_log_enable, enable, __ATOMIC_RELAXED);
}

void service_fini_log(void) {
  RTC_LOG_SHORT(RTC_LOG_CRIT, "log service finish\n");
  bool was_open;
  {
    std::lock_guard<std::mutex> guard(s_log_lock);
    was_open = fd_log >= 0;
    if (was_open) {
      close(fd_log);
      fd_log = -1;
    }
  }
  if (was_open) kosu_set_vlog_func(nullptr);
}

int rtc_log_ratelimit(struct rtc_ratelimit_state *rs, int mod, int level, const char *func,
                      unsigned line) {
  if (mod < 0 || mod >= LM_MAX) return 0;
  if (__atomic_load_n(&g_log_mod_arr[mod].m_level, __ATOMIC_RELAXED) < (level & 0x7f)) return 0;
  if (rs->interval == 0) return 1;

  int missed = 0;
  int allow;
  {
    std::lock_guard<std::mutex> guard(s_ratelimit_lock);
    kosu_ts_t now = kosu_tick_now();
    if (rs->begin == 0) rs->begin = now;
    if (now - rs->begin > (kosu_ts_t)rs->interval) {
      missed = rs->missed;
      rs->printed = 0;
      rs->missed = 0;
      rs->begin = 0;
    }
    if (rs->burst > 0 && rs->printed < rs->burst) {
      rs->printed++;
      allow = 1;
    } else {
      rs->missed++;
      allow = 0;
    }
  }
  if (missed > 0)
    zeltu_rtc_log(level, "[%s][%s][%s:%u] %d calls suppressed\n", rtc_log_level_name(level),
                  g_log_mod_arr[mod].m_name, func, line, missed);
  return allow;
}
