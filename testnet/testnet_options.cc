// Command line of the local test network.
#include "testnet_options.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool parse_u32(const char *s, uint32_t max, uint32_t *out) {
  if (!s || !*s) return false;
  char *end = nullptr;
  unsigned long long v = strtoull(s, &end, 10);
  if (*end || v > max || s[0] == '-') return false;
  *out = (uint32_t)v;
  return true;
}

bool parse_port(const char *s, uint16_t *out) {
  uint32_t v;
  if (!parse_u32(s, 65535, &v)) return false;
  *out = (uint16_t)v;
  return true;
}

}  // namespace

extern "C" {

const char *testnet_usage(void) {
  return "usage: testnet [--bind ADDR] [--ap-port N] [--report-port N] [--time-limit SEC]\n"
         "               [--edge-port N] [--p2p-port N] [--rtm-port N] [--report-server-port N]\n"
         "               [--code N] [--drop N] [--delay-ms N] [--no-answer] [--no-addresses]\n"
         "               [--control-port N]\n"
         "Control datagrams: code N | drop N | delay N | answer on|off | addresses on|off\n"
         "ADDR must be a loopback address (127.0.0.0/8, ::1 or localhost).\n";
}

void testnet_options_default(testnet_options_t *opt) {
  memset(opt, 0, sizeof(*opt));
  snprintf(opt->bind, sizeof(opt->bind), "127.0.0.1");
  opt->ap_port = 8000;
  opt->report_port = 9700;
  opt->time_limit_ms = 60000;
  opt->edge_port = 4001;
  opt->p2p_port = 3478;
  opt->rtm_port = 9130;
  opt->report_srv_port = 6080;
}

int testnet_is_loopback(const char *text) {
  if (!text) return 0;
  if (strcmp(text, "localhost") == 0) return 1;
  struct in_addr a4;
  if (inet_pton(AF_INET, text, &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  struct in6_addr a6;
  if (inet_pton(AF_INET6, text, &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return 0;
}

int testnet_options_parse(int argc, char **argv, testnet_options_t *opt, char *err,
                          size_t errlen) {
  testnet_options_default(opt);
  struct Port {
    const char *name;
    uint16_t *field;
  } ports[] = {{"--ap-port", &opt->ap_port},           {"--report-port", &opt->report_port},
               {"--edge-port", &opt->edge_port},       {"--p2p-port", &opt->p2p_port},
               {"--rtm-port", &opt->rtm_port},         {"--report-server-port", &opt->report_srv_port},
               {"--control-port", &opt->control_port}};
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true, takes = true;
    bool known = false;
    for (const Port &p : ports)
      if (strcmp(a, p.name) == 0) {
        known = true;
        ok = parse_port(v, p.field);
        if (p.field == &opt->control_port) opt->control = 1;
      }
    uint32_t n = 0;
    if (known) {
    } else if (strcmp(a, "--bind") == 0) {
      ok = v && strlen(v) < sizeof(opt->bind);
      if (ok) snprintf(opt->bind, sizeof(opt->bind), "%s", v);
    } else if (strcmp(a, "--time-limit") == 0) {
      ok = parse_u32(v, 86400, &n) && n > 0;
      opt->time_limit_ms = n * 1000;
    } else if (strcmp(a, "--code") == 0) {
      ok = parse_u32(v, 0xFFFFFFFFu, &opt->reply_code);
    } else if (strcmp(a, "--drop") == 0) {
      ok = parse_u32(v, 0xFFFFFFFFu, &opt->drop_first);
    } else if (strcmp(a, "--delay-ms") == 0) {
      ok = parse_u32(v, 60000, &opt->delay_ms);
    } else if (strcmp(a, "--no-answer") == 0) {
      opt->no_answer = 1;
      takes = false;
    } else if (strcmp(a, "--no-addresses") == 0) {
      opt->no_addresses = 1;
      takes = false;
    } else {
      snprintf(err, errlen, "unknown option %s", a);
      return -1;
    }
    if (!ok) {
      snprintf(err, errlen, "bad value for %s", a);
      return -1;
    }
    if (takes) i++;
  }
  if (!testnet_is_loopback(opt->bind)) {
    snprintf(err, errlen, "refusing non-loopback bind address %s", opt->bind);
    return -1;
  }
  return 0;
}

int testnet_control_apply(testnet_options_t *opt, const char *cmd, size_t len, char *reply,
                          size_t cap) {
  char line[64];
  if (!opt || !cmd || len == 0 || len >= sizeof(line)) {
    snprintf(reply, cap, "error: bad command");
    return -1;
  }
  memcpy(line, cmd, len);
  line[len] = '\0';
  while (len && (line[len - 1] == '\n' || line[len - 1] == '\r' || line[len - 1] == ' '))
    line[--len] = '\0';
  char *arg = strchr(line, ' ');
  if (arg) *arg++ = '\0';
  uint32_t n = 0;
  bool ok = arg != nullptr;
  if (ok && strcmp(line, "code") == 0 && (ok = parse_u32(arg, 0xFFFFFFFFu, &n))) {
    opt->reply_code = n;
  } else if (ok && strcmp(line, "drop") == 0 && (ok = parse_u32(arg, 0xFFFFFFFFu, &n))) {
    opt->drop_first = n;
  } else if (ok && strcmp(line, "delay") == 0 && (ok = parse_u32(arg, 60000, &n))) {
    opt->delay_ms = n;
  } else if (ok && (strcmp(line, "answer") == 0 || strcmp(line, "addresses") == 0) &&
             (strcmp(arg, "on") == 0 || strcmp(arg, "off") == 0)) {
    int on = strcmp(arg, "on") == 0;
    if (line[0] == 'a' && line[1] == 'n')
      opt->no_answer = !on;
    else
      opt->no_addresses = !on;
  } else {
    ok = false;
  }
  snprintf(reply, cap, ok ? "ok" : "error: unknown command");
  return ok ? 0 : -1;
}

}  // extern "C"
