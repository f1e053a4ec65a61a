// Command line of the demo.
#include "app_config.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <stdlib.h>

#include "app_log.h"

namespace {

// Turns the command line into the demo's settings and derives from them the values used to run it.
// Parsing writes straight into cfg, so the defaults must be there beforehand. The check comes
// next: it refuses missing or conflicting settings and raises values that are too small. The
// print-out and the log-level and send-interval helpers only read the result. Numeric options pass
// through one range-checking helper, which is what makes the narrowing casts lossless.
constexpr const char kShortOpts[] = "hi:t:c:u:v:a:C:f:S:s:r:n:A:gmRl:dD:L:";

// For options without a short letter, getopt_long stores one of these in long_flag and returns 0.
// They start at 1, so none equals long_flag's initial 0.
enum LongOnly : int {
  kOrdered = 1,
  kReliable = 2,
  kLogPath = 3,
  kSendSize = 4,
  kPps = 5,
};

// A whole decimal number in [lo, hi]; false for anything else ("abc", "-1" where lo is 0,
// "12x", a value out of range).
bool to_number(const char *s, long long lo, long long hi, long long *v) {
  // With lo at 0 or above the first character must be a digit, which also refuses "+5" and " 5",
  // forms strtoll accepts. The empty string needs its own test when lo is negative: strtoll would
  // return 0 for it with nothing left over.
  if (!s || !*s || (lo >= 0 && !isdigit((unsigned char)s[0]))) return false;
  // strtoll reports overflow through errno and does not clear it on success, so a stale value
  // would reject a good number.
  errno = 0;
  char *end = nullptr;
  const long long n = strtoll(s, &end, 10);
  // end marks the first character not consumed, so "12x" stops at x and fails. *v is written only
  // once every test has passed.
  if (errno || !end || *end || n < lo || n > hi) return false;
  *v = n;
  return true;
}

// The name comes without its dashes, which the message adds. On failure *v keeps its old value and
// the parser returns -2.
bool take(const char *name, const char *arg, long long lo, long long hi, long long *v, FILE *out) {
  if (to_number(arg, lo, hi, v)) return true;
  fprintf(out, "invalid value for --%s: \"%s\" (a number from %lld to %lld)\n", name, arg, lo, hi);
  return false;
}

}  // namespace

extern "C" {

void app_config_usage(const char *prog, FILE *out) {
  fprintf(out, "\nUsage: %s [OPTION]\n", prog);
  fputs(" -h, --help                : show help info\n", out);
  fputs(" -i, --app-id              : application id (required)\n", out);
  fputs(" -t, --token               : token for authentication (optional, beside the app id)\n",
        out);
  fputs(" -c, --channel-id          : channel name (required)\n", out);
  fputs(" -u, --user-id             : user id; default is 0 (the server picks one)\n", out);
  fputs(" -L, --log-level           : SDK log level 1..8, default 8; -1 disables the log\n", out);
  fputs(" -R, --recv-only           : do not send stream message data\n", out);
  fputs(" --ordered                 : create ordered data stream\n", out);
  fputs(" --reliable                : create reliable data stream (needs --ordered)\n", out);
  fputs(" --log_path                : the log path, default: io.zeltu.rtc_sdk\n", out);
  fputs(
      " --send_size               : the send stream message size, bytes; default 4 (at least 4, "
      "the SDK sends up to 1024)\n",
      out);
  fputs(" --pps                     : Packets Per Second, 1..255; default 10\n", out);
  fputs("\nExample:\n", out);
  fprintf(out,
          "    %s --app-id xxx [--token xxx] --channel-id xxx [--recv-only] [--ordered] "
          "[--reliable] \n",
          prog);
}

// Options are applied as they are met: the last of a repeated option wins, and a return of 1, -1
// or -2 leaves cfg holding whatever was read before it.
int app_config_parse(app_config_t *cfg, int argc, char **argv, FILE *out) {
  int long_flag = 0;
  const struct option long_opts[] = {
      {"help", no_argument, nullptr, 'h'},
      {"app-id", required_argument, nullptr, 'i'},
      {"token", required_argument, nullptr, 't'},
      {"channel-id", required_argument, nullptr, 'c'},
      {"user-id", required_argument, nullptr, 'u'},
      {"recv-only", no_argument, nullptr, 'R'},
      {"log-level", required_argument, nullptr, 'L'},
      {"ordered", no_argument, &long_flag, kOrdered},
      {"reliable", no_argument, &long_flag, kReliable},
      {"log_path", required_argument, &long_flag, kLogPath},
      {"send_size", required_argument, &long_flag, kSendSize},
      {"pps", required_argument, &long_flag, kPps},
      {nullptr, 0, nullptr, 0},
  };
  const char *prog = argc > 0 && argv[0] ? argv[0] : "hello_stream_message";

  // Start afresh: the parser may run more than once in one process.
  optind = 0;
  // getopt_long sets the index only when it matches a long option; the
  // unknown-option line names whatever it holds.
  int long_index = 0;
  long long v = 0;
  for (;;) {
    int c = getopt_long(argc, argv, kShortOpts, long_opts, &long_index);
    if (c == -1) break;
    switch (c) {
      case 0:
        switch (long_flag) {
          case kOrdered:
            cfg->ordered = true;
            break;
          case kReliable:
            cfg->reliable = true;
            break;
          case kLogPath:
            cfg->log_path = optarg;
            break;
          case kSendSize:
            if (!take("send_size", optarg, 0, UINT16_MAX, &v, out)) return -2;
            cfg->send_size = (uint16_t)v;
            break;
          case kPps:
            // 0 is let through here and becomes 1 in app_config_check, while 256 is out of range
            // and ends the parse with -2.
            if (!take("pps", optarg, 0, UINT8_MAX, &v, out)) return -2;
            cfg->pps = (uint8_t)v;
            break;
          default:
            break;
        }
        break;
      case 'h':
        app_config_usage(prog, out);
        return 1;
      case 'i':
        cfg->app_id = optarg;
        break;
      case 't':
        cfg->token = optarg;
        break;
      case 'c':
        cfg->channel = optarg;
        break;
      case 'u':
        // v is a long long, so the largest id, 4294967295, fits before the cast.
        if (!take("user-id", optarg, 0, UINT32_MAX, &v, out)) return -2;
        cfg->uid = (uint32_t)v;
        break;
      case 'R':
        cfg->recv_only = true;
        break;
      case 'L':
        // The lower bound of -1 admits the value that disables the log. Being negative, it also
        // switches off the first-digit test in to_number.
        if (!take("log-level", optarg, -1, 8, &v, out)) return -2;
        cfg->log_level = (int)v;
        break;
      default:
        fprintf(out, "Unknown cmd param %s\n", long_opts[long_index].name);
        app_config_usage(prog, out);
        return -1;
    }
  }
  return 0;
}

// The required strings are tested for empty as well as null, since APP_CONFIG_INIT starts them as
// "". All refusals come before the first change, so a return of -1 leaves cfg as it was.
int app_config_check(app_config_t *cfg, const char *prog, FILE *out) {
  if (!cfg->app_id || !cfg->app_id[0]) {
    app_log(out, APP_TAG_ERR, "MUST provide App ID\n");
    app_config_usage(prog, out);
    return -1;
  }
  if (!cfg->channel || !cfg->channel[0]) {
    app_log(out, APP_TAG_ERR, "MUST provide channel name\n");
    app_config_usage(prog, out);
    return -1;
  }
  // The SDK refuses a reliable stream that is not ordered (-4): say why before starting it.
  if (cfg->reliable && !cfg->ordered && !cfg->recv_only) {
    app_log(out, APP_TAG_ERR, "--reliable needs --ordered: a reliable stream is ordered\n");
    app_config_usage(prog, out);
    return -1;
  }
  // A rate of 0 is reported but not refused: the demo goes on at one message a second.
  if (cfg->pps == 0) {
    app_log(out, APP_TAG_ERR, "pps must > 0\n");
    cfg->pps = 1;
  }
  // The counter fills the first four bytes of every message.
  if (cfg->send_size < 4) cfg->send_size = 4;
  return 0;
}

// The strings go to %s unguarded, so they must not be null; app_config_check ensures that for the
// app id and the channel.
void app_config_print(const app_config_t *cfg, FILE *out) {
  const bool has_token = cfg->token && cfg->token[0];
  fputs("---------------app config show start---------------------\n", out);
  fputs("<common config info>:\n", out);
  fprintf(out, "  appid                   : %s\n", cfg->app_id);
  fprintf(out, "  channel                 : %s\n", cfg->channel);
  fprintf(out, "  token                   : %s\n", has_token ? "***" : "");
  fprintf(out, "  uid                     : %u\n", cfg->uid);
  fprintf(out, "  log-level               : %d\n", cfg->log_level);
  fprintf(out, "  log_path                : %s\n", cfg->log_path);
  fputs("<advanced config info>    -\n", out);
  fprintf(out, "  received_only      : %d\n", cfg->recv_only);
  fprintf(out, "  ordered                 : %d\n", cfg->ordered);
  fprintf(out, "  reliable                : %d\n", cfg->reliable);
  fprintf(out, "  send_size               : %u\n", cfg->send_size);
  fprintf(out, "  pps                     : %u\n", cfg->pps);
  fputs("---------------app config show end-----------------------\n", out);
}

// After a successful parse only -1 takes the fallback. A result of 0 can therefore mean level 0 or
// a disabled log, and app_config_log_disabled tells them apart.
int app_config_sdk_log_level(const app_config_t *cfg) {
  return cfg->log_level >= 0 && cfg->log_level <= 8 ? cfg->log_level : 0;
}

bool app_config_log_disabled(const app_config_t *cfg) { return cfg->log_level == -1; }

// Works in whole milliseconds, rounded down: 10 a second gives 100000 us, and 3 gives 333000, not
// 333333. The quotient is at most 1000, so the 16-bit cast loses nothing. A pps of 0 counts as 1,
// which keeps the division valid without the check.
uint32_t app_config_send_interval_us(const app_config_t *cfg) {
  const unsigned pps = cfg->pps ? cfg->pps : 1;
  return (uint32_t)(uint16_t)(1000u / pps) * 1000u;
}

}  // extern "C"
