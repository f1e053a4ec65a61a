// What the SDK peer programs of the end-to-end runs share: "--name value" options, a stop flag
// set by SIGINT and SIGTERM, the monotonic clock, and the loopback UDP port on which they take
// text commands and answer "rc N".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <initializer_list>

#include "zeltu_rtc_api.h"

namespace peer {

inline volatile sig_atomic_t g_stop = 0;

inline void StopOnSignals() {
  signal(SIGINT, [](int) { g_stop = 1; });
  signal(SIGTERM, [](int) { g_stop = 1; });
}

inline uint64_t NowUs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000 + (uint64_t)t.tv_nsec / 1000;
}

// An option sets its number or keeps its text; the others are passed over.
struct Option {
  const char *name;
  int *num;
  const char **text;
};
inline void ParseOptions(int argc, char **argv, std::initializer_list<Option> opts) {
  for (int i = 1; i + 1 < argc; i += 2)
    for (const Option &o : opts) {
      if (strcmp(argv[i], o.name) != 0) continue;
      if (o.num) *o.num = atoi(argv[i + 1]);
      if (o.text) *o.text = argv[i + 1];
    }
}

// A UDP socket bound to 127.0.0.1:port, or -1 (said on stderr).
inline int BindCommandPort(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
    perror("bind");
    return -1;
  }
  return fd;
}

// One command on fd, waiting at most timeout_ms: its text in cmd (NUL-ended), answered
// later with Reply. False when none came.
struct Command {
  char text[128];
  struct sockaddr_storage from;
  socklen_t from_len;
};
inline bool NextCommand(int fd, int timeout_ms, Command *c) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  c->from_len = sizeof(c->from);
  ssize_t n =
      recvfrom(fd, c->text, sizeof(c->text) - 1, 0, (struct sockaddr *)&c->from, &c->from_len);
  if (n <= 0) return false;
  c->text[n] = 0;
  return true;
}
inline void Reply(int fd, const Command &c, int rc) {
  char reply[32];
  int rl = snprintf(reply, sizeof(reply), "rc %d", rc);
  sendto(fd, reply, (size_t)rl, 0, (const struct sockaddr *)&c.from, c.from_len);
}

// "--crypto-mode M" (1..8, 0 for none) and "--crypto-key K" into the channel options: both
// peers of a run derive the same keys, and the GCM2 modes get a fixed salt of their own.
inline void CryptoOption(int argc, char **argv, rtc_channel_options_t *ch) {
  int mode = 0;
  const char *key = "e2e-key";
  ParseOptions(argc, argv, {{"--crypto-mode", &mode, nullptr}, {"--crypto-key", nullptr, &key}});
  if (mode <= 0) return;
  ch->crypto_opt.enable = true;
  ch->crypto_opt.mode = static_cast<crypto_mode_e>(mode);
  snprintf(ch->crypto_opt.key, sizeof(ch->crypto_opt.key), "%s", key);
  for (size_t i = 0; i < sizeof(ch->crypto_opt.salt); i++)
    ch->crypto_opt.salt[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
}

// Prints each error the SDK raises ("sdk error CODE TEXT").
inline void PrintError(connection_id_t, int code, const char *msg) {
  printf("sdk error %d %s\n", code, msg ? msg : "");
  fflush(stdout);
}

// SDK log lines on stdout ("sdk log: ..."), where a test waits for them as for any other line.
inline int LogToStdout(const char *line) {
  printf("sdk log: %s%s", line, *line && line[strlen(line) - 1] == '\n' ? "" : "\n");
  fflush(stdout);
  return 0;
}

// Starts the SDK, logging at log_level into the working directory (or to stdout when
// log_stdout), and opens a connection: false when either fails.
inline bool StartSdk(const zeltu_rtc_event_handler_t *events, int log_level, connection_id_t *conn,
                     bool log_stdout = false) {
  static rtc_service_option_t opt;
  memset(&opt, 0, sizeof(opt));
  opt.log_cfg.log_path = ".";
  if (log_stdout) opt.log_cfg.log_printf = LogToStdout;
  opt.log_cfg.log_level = static_cast<rtc_log_level_e>(log_level);
  return zeltu_rtc_init("app", events, &opt) >= 0 && zeltu_rtc_create_connection(conn) >= 0;
}

}  // namespace peer
