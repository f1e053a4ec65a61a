/* The shared-object registry: the address ranges (from /proc/self/maps) of
 * named objects, in registration order under a reader-writer lock, and the
 * program's own range. */

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "kosu_lock.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kernel/so.h"
#include "kosu_module.h"
#include "kernel/kosu_lock_internal.h"

namespace {

struct so_module_list_t {
  struct so_module *head;
  struct so_module *tail;
  uint32_t count;
};

so_module_list_t g_sos;
k_rwlock_t g_sos_lock;
struct so_module __this_module;
int g_so_failed;

constexpr size_t kChunk = 2048;

/* One maps line: hex start, "-", hex end, a blank. 0, or the number of the
 * check that failed. */
int parse_line(const char *line, size_t len, uintptr_t *start, uintptr_t *end) {
  size_t i = 0;
  auto hex = [&](uintptr_t *out) {
    size_t from = i;
    uintptr_t v = 0;
    while (i < len) {
      char c = line[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) break;
      if (i - from >= sizeof(uintptr_t) * 2) return false;  // more digits than the word holds
      v = v << 4 | static_cast<uintptr_t>(d);
      i++;
    }
    *out = v;
    return i > from;
  };
  if (!hex(start)) return 1;
  if (i >= len || line[i] != '-') return 2;
  i++;
  if (!hex(end)) return 3;
  if (i >= len || line[i] != ' ') return 4;
  return 0;
}

/* The range of the mapping containing addr; 0, or -1 after logging why. */
int find_range(uintptr_t addr, uintptr_t *start, uintptr_t *end) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    kosu_log(3, "open system maps failed with err=%d\n", errno);
    return -1;
  }
  char buf[kChunk + 1];
  size_t have = 0;  // a line carried over from the last chunk
  int result = -1;
  bool done = false;
  while (!done) {
    ssize_t n = read(fd, buf + have, kChunk - have);
    if (n < 0 && errno == EINTR) continue;
    bool eof = n <= 0;
    size_t total = have + (n > 0 ? static_cast<size_t>(n) : 0);
    size_t pos = 0;
    for (;;) {
      char *nl = static_cast<char *>(memchr(buf + pos, '\n', total - pos));
      size_t line_len;
      if (nl) {
        line_len = static_cast<size_t>(nl - (buf + pos));
      } else if (eof && total > pos) {
        line_len = total - pos;  // the last line without its line feed
      } else {
        break;
      }
      uintptr_t s = 0, e = 0;
      int bad = parse_line(buf + pos, line_len, &s, &e);
      if (bad) {
        kosu_log(3, "Error parsing maps file(line: %d), give up.\n", bad);
        done = true;
        break;
      }
      if (s <= addr && addr < e) {
        *start = s;
        *end = e;
        result = 0;
        done = true;
        break;
      }
      pos += line_len + (nl ? 1 : 0);
      if (!nl) break;
    }
    if (done || eof) break;
    have = total - pos;
    if (have == kChunk) {  // one line longer than a chunk: not a maps line
      kosu_log(3, "Error parsing maps file(line: %d), give up.\n", 5);
      break;
    }
    memmove(buf, buf + pos, have);
  }
  close(fd);
  return result;
}

}  // namespace

extern "C" {

void so_module_init(void) {
  k_rwlock_init(&g_sos_lock);
  __this_module.module_name = "self";
  uintptr_t s = 0, e = 0;
  if (find_range(reinterpret_cast<uintptr_t>(&so_module_init), &s, &e) < 0) {
    __atomic_store_n(&g_so_failed, 1, __ATOMIC_RELAXED);
    return;
  }
  __this_module.start = s;
  __this_module.end = e;
}

int kosu_so_register(const char *name, const void *mod) {
  uintptr_t s = 0, e = 0;
  if (find_range(reinterpret_cast<uintptr_t>(mod), &s, &e) < 0) {
    __atomic_store_n(&g_so_failed, 1, __ATOMIC_RELAXED);
    return -1;
  }
  auto *m = static_cast<struct so_module *>(kosu_calloc(1, sizeof(struct so_module)));
  m->module_name = name;
  m->start = s;
  m->end = e;
  k_rwlock_wrlock(&g_sos_lock);
  if (g_sos.tail)
    g_sos.tail->next = m;
  else
    g_sos.head = m;
  g_sos.tail = m;
  g_sos.count++;
  k_rwlock_wrunlock(&g_sos_lock);
  return 0;
}

const struct so_module *find_so_module_by_addr(uintptr_t addr) {
  const struct so_module *found = nullptr;
  k_rwlock_rdlock(&g_sos_lock);
  for (struct so_module *m = g_sos.head; m; m = m->next) {
    if (m->start <= addr && addr < m->end) {
      found = m;
      break;
    }
  }
  k_rwlock_rdunlock(&g_sos_lock);
  return found;
}

int check_so_modules_loaded(void) {
  return __atomic_load_n(&g_so_failed, __ATOMIC_RELAXED) ? 0 : 1;
}

}  // extern "C"
