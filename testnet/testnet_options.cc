// Command line of the local test network.
#include "testnet_options.h"

#include "testnet_bex.h"

#include "dek_emu.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Decimal only, and *out is written only on success. The minus sign is refused because strtoull
// would negate and wrap the value instead of failing. A number too big for strtoull comes back as
// its largest value, which is above max and so fails too.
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

// Argument kinds: a number up to the given maximum, or one of these words.
constexpr uint32_t kOnOff = 0;    // "on" | "off"
// 0 and 1 are taken as markers in the table, so a numeric argument cannot have a maximum of 0 or
// 1.
constexpr uint32_t kOffOnly = 1;  // "off"
constexpr uint32_t kAny = 0xFFFFFFFFu;

// args[i] describes the word at i + 1, after the name. Entries left out are 0, which equals
// kOnOff, but they are not read because max_args bounds the words accepted.
struct Command {
  const char *name;
  int kind;
  size_t min_args, max_args;
  uint32_t args[3];
};

// Adding a command takes a row here and its kind in the enum, on the right side of
// TESTNET_CMD_RESET; a setting also needs a case in testnet_options_apply. freeze is the one row
// with an optional argument.
constexpr Command kCommands[] = {
    {"code", TESTNET_CMD_CODE, 1, 1, {kAny}},
    {"drop", TESTNET_CMD_DROP, 1, 1, {kAny}},
    {"delay", TESTNET_CMD_DELAY, 1, 1, {60000}},
    {"answer", TESTNET_CMD_ANSWER, 1, 1, {kOnOff}},
    {"addresses", TESTNET_CMD_ADDRESSES, 1, 1, {kOnOff}},
    {"login-code", TESTNET_CMD_LOGIN_CODE, 1, 1, {kAny}},
    {"drop-every", TESTNET_CMD_DROP_EVERY, 2, 2, {kAny, kAny}},
    {"dup-every", TESTNET_CMD_DUP_EVERY, 2, 2, {kAny, kAny}},
    {"reorder-every", TESTNET_CMD_REORDER_EVERY, 2, 2, {kAny, kAny}},
    {"drop-seq", TESTNET_CMD_DROP_SEQ, 3, 3, {kAny, 65535, kAny}},
    {"impair", TESTNET_CMD_IMPAIR_OFF, 1, 1, {kOffOnly}},
    {"reset", TESTNET_CMD_RESET, 1, 1, {kAny}},
    {"notify", TESTNET_CMD_NOTIFY, 2, 2, {kAny, kAny}},
    {"freeze", TESTNET_CMD_FREEZE, 1, 2, {kAny, 600000}},
    {"unfreeze", TESTNET_CMD_UNFREEZE, 1, 1, {kAny}},
    {"stats", TESTNET_CMD_STATS, 0, 0, {}},
    {"report-ack", TESTNET_CMD_REPORT_ACK, 1, 1, {kOnOff}},
    {"report-silent", TESTNET_CMD_REPORT_SILENT, 1, 1, {kOnOff}},
    {"report-stats", TESTNET_CMD_REPORT_STATS, 0, 0, {}},
    {"members", TESTNET_CMD_MEMBERS, 3, 3, {kAny, kAny, DEK_EMU_MAX_MEMBERS}},
    {"say", TESTNET_CMD_SAY, 2, 2, {kAny, 1000}},
    {"report-counter", TESTNET_CMD_REPORT_COUNTER, 2, 2, {kAny, kAny}},
    {"report-isp", TESTNET_CMD_REPORT_ISP, 0, 0, {}},
    {"report-jusp-dest", TESTNET_CMD_REPORT_JUSP_DEST, 1, 1, {kAny}},
    {"withhold", TESTNET_CMD_WITHHOLD, 2, 2, {kAny, 600000}},
    {"report-jusp", TESTNET_CMD_REPORT_JUSP, 2, 2, {kAny, kAny}},
};

// Settings that the command line takes in the control syntax, ':' between values.
bool is_setting_option(const char *a) {
  // Without its two dashes, each name must be a command in kCommands, because
  // testnet_options_parse hands it to the control parser.
  static const char *const names[] = {"--login-code", "--drop-every", "--dup-every",
                                      "--reorder-every", "--drop-seq"};
  for (const char *n : names)
    if (strcmp(a, n) == 0) return true;
  return false;
}

}  // namespace

extern "C" {

const char *testnet_usage(void) {
  return "usage: testnet [--bind ADDR] [--ap-port N] [--report-port N] [--time-limit SEC]\n"
         "               [--edge-port N] [--p2p-port N] [--rtm-port N] [--report-server-port N]\n"
         "               [--code N] [--drop N] [--delay-ms N] [--no-answer] [--no-addresses]\n"
         "               [--control-port N] [--login-code N] [--drop-every UID:N]\n"
         "               [--dup-every UID:N] [--reorder-every UID:N] [--drop-seq UID:STREAM:SEQ]\n"
         "Control datagrams: code N | drop N | delay MS | answer on|off | addresses on|off\n"
         "  | login-code N | drop-every UID N | dup-every UID N | reorder-every UID N\n"
         "  | drop-seq UID STREAM SEQ | impair off | reset UID | notify UID CODE\n"
         "  | freeze UID [MS] | unfreeze UID | stats | members UID FIRST COUNT | say UID N\n"
         "  | report-ack on|off | report-silent on|off | report-stats | report-counter PEER ID\n"
         "  | report-isp | withhold UID MS | report-jusp PEER NAME | report-jusp-dest SPEAKER\n"
         "Messaging server (TCP 9130 + rtm-port mod 10): rtm-login-code N | rtm-drop N\n"
         "  | rtm-ack on|off | rtm-silent on|off | rtm-kick UID [CODE] | rtm-close UID | "
         "rtm-stats\n"
         "  | rtm-damage on|off [UID] | rtm-damage-ffff [UID] (frames toward the TCP links)\n"
         "Reliable-UDP server (UDP 9120 + rtm-port mod 10), also as --bex-...: bex-fault NAME\n"
         "  (none wrong-ack no-crypto extra-crypto proof-demand ack-only reset bad-tag other-aead\n"
         "  silent data) | bex-first-pkt N | bex-drop-synack K | bex-drop-in N | bex-dup-in N\n"
         "  | bex-reorder-in N | bex-drop-out N | bex-dup-out N | bex-reorder-out N (the Nth "
         "datagram\n"
         "  from now) | bex-reset\n"
         "  (resets every established association) | bex-echo on|off | bex-withhold-window on|off\n"
         "  (no window updates to the clients: their streams stall at their window) | bex-stats\n"
         "ADDR must be a loopback address (127.0.0.0/8, ::1 or localhost).\n";
}

// The memset also sets the fields not named below: no control socket, no rules, no stored bex
// commands and every fault off.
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
  // The word is accepted as it stands; no name is looked up here, so other host names fail both
  // inet_pton calls.
  if (strcmp(text, "localhost") == 0) return 1;
  struct in_addr a4;
  if (inet_pton(AF_INET, text, &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  struct in6_addr a6;
  if (inet_pton(AF_INET6, text, &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return 0;
}

// Options are applied as they are read, so after -1 opt may hold part of the command line. A
// repeated option overwrites the earlier value, except that rules and bex commands add up.
int testnet_options_parse(int argc, char **argv, testnet_options_t *opt, char *err, size_t errlen) {
  testnet_options_default(opt);
  struct Port {
    const char *name;
    uint16_t *field;
  } ports[] = {
      {"--ap-port", &opt->ap_port},          {"--report-port", &opt->report_port},
      {"--edge-port", &opt->edge_port},      {"--p2p-port", &opt->p2p_port},
      {"--rtm-port", &opt->rtm_port},        {"--report-server-port", &opt->report_srv_port},
      {"--control-port", &opt->control_port}};
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    // Null when the option is the last word. parse_u32 and the checks on v below treat that as a
    // bad value.
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true, takes = true;
    bool known = false;
    for (const Port &p : ports)
      if (strcmp(a, p.name) == 0) {
        known = true;
        ok = parse_port(v, p.field);
        // Naming the port is what turns the control socket on, so "--control-port 0" still opens
        // one, on any free port.
        if (p.field == &opt->control_port) opt->control = 1;
      }
    uint32_t n = 0;
    // The empty branch keeps a port option, already handled above, from reaching the
    // unknown-option error.
    if (known) {
    } else if (strcmp(a, "--bind") == 0) {
      // A longer text is refused rather than cut short, since a truncated address could name
      // something else.
      ok = v && strlen(v) < sizeof(opt->bind);
      if (ok) snprintf(opt->bind, sizeof(opt->bind), "%s", v);
    } else if (strcmp(a, "--time-limit") == 0) {
      // The limit of 86400 seconds keeps the product in 32 bits: 86400 * 1000 is 86,400,000. Zero
      // is refused.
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
      // A flag has no value, so the next word must be read as an option of its own.
      takes = false;
    } else if (strcmp(a, "--no-addresses") == 0) {
      opt->no_addresses = 1;
      takes = false;
    } else if (strncmp(a, "--bex-", 6) == 0) {
      char text[48];
      // "--bex-fault wrong-ack" becomes "bex-fault wrong-ack". snprintf returns the length it
      // needed, so a result of 48 or more means the text was cut and the option fails. The 8 and
      // the 48 match the size of bex_cmds.
      ok = v && opt->bex_cmd_count < 8 &&
           snprintf(text, sizeof(text), "%s %s", a + 2, v) < (int)sizeof(text);
      if (ok) {
        // Checked now, so a typo fails at start rather than silently.
        bex_srv *probe = bex_srv_create(bex_emu_opts(), bex_srv_faults());
        char reply[64] = "";
        // The command runs on a throwaway server with default options. Anything but a plain "ok"
        // fails, so a command that answers with other text cannot be given at start.
        ok = bex_srv_control(probe, text, strlen(text), reply, sizeof(reply)) == 1 &&
             strcmp(reply, "ok") == 0;
        bex_srv_destroy(probe);
      }
      if (ok) snprintf(opt->bex_cmds[opt->bex_cmd_count++], sizeof(opt->bex_cmds[0]), "%s", text);
    } else if (is_setting_option(a)) {
      // "--drop-every 1002:10" is the control command "drop-every 1002 10".
      char text[TESTNET_CONTROL_MAX + 1];
      testnet_command_t c;
      ok = v && snprintf(text, sizeof(text), "%s %s", a + 2, v) < (int)sizeof(text);
      // The control parser splits on spaces only, so the colons have to go before it sees the
      // text. The ok test comes first because text is not filled when v is null.
      for (char *p = text; ok && *p; p++)
        if (*p == ':') *p = ' ';
      // The checks run in order: c is filled only if parsing succeeds, and applying fails when the
      // table of rules is full.
      ok = ok && testnet_control_parse(text, strlen(text), &c, nullptr, 0) == 0 &&
           !testnet_command_is_action(&c) && testnet_options_apply(opt, &c) == 0;
    } else {
      snprintf(err, errlen, "unknown option %s", a);
      return -1;
    }
    if (!ok) {
      snprintf(err, errlen, "bad value for %s", a);
      return -1;
    }
    // Steps over the value just used.
    if (takes) i++;
  }
  // Checked after the loop, so it is the last --bind that must be loopback.
  if (!testnet_is_loopback(opt->bind)) {
    snprintf(err, errlen, "refusing non-loopback bind address %s", opt->bind);
    return -1;
  }
  return 0;
}

// *out is written only on success, and reply may be null. Nothing is applied here: the caller
// carries out the parsed command.
int testnet_control_parse(const char *cmd, size_t len, testnet_command_t *out, char *reply,
                          size_t cap) {
  auto fail = [&](const char *why) {
    if (reply && cap) snprintf(reply, cap, "error: %s", why);
    return -1;
  };
  if (!cmd || !out || len == 0 || len > TESTNET_CONTROL_MAX) return fail("bad command");
  char line[TESTNET_CONTROL_MAX + 1];
  // A copy is needed because cmd is a datagram without a terminating zero and strtok_r writes into
  // the text it splits.
  memcpy(line, cmd, len);
  line[len] = '\0';
  // Only the end is trimmed. A datagram of newlines alone shrinks to length 0, yields no words and
  // fails as a bad command.
  while (len && (line[len - 1] == '\n' || line[len - 1] == '\r' || line[len - 1] == ' '))
    line[--len] = '\0';
  // Refuses tabs and embedded zero bytes too. A zero would otherwise end the text early and hide
  // what follows it.
  for (size_t i = 0; i < len; i++)
    if (line[i] < 0x20 || line[i] > 0x7e) return fail("bad command");
  char *words[5];
  size_t n = 0;
  char *save = nullptr;
  for (char *w = strtok_r(line, " ", &save); w; w = strtok_r(nullptr, " ", &save)) {
    // Tested before the store, so a sixth word cannot run past the array. The longest command has
    // four words.
    if (n == 5) return fail("unknown command");
    words[n++] = w;
  }
  if (n == 0) return fail("bad command");
  for (const Command &c : kCommands) {
    if (strcmp(words[0], c.name) != 0) continue;
    const size_t given = n - 1;
    if (given < c.min_args || given > c.max_args) return fail("unknown command");
    // Arguments not given stay 0: "freeze 1002" yields {1002, 0, 0}.
    testnet_command_t r = {c.kind, {0, 0, 0}};
    for (size_t i = 0; i < given; i++) {
      const char *w = words[i + 1];
      // "off" needs no assignment, as r.arg[i] is already 0.
      if (c.args[i] == kOnOff) {
        if (strcmp(w, "on") == 0)
          r.arg[i] = 1;
        else if (strcmp(w, "off") != 0)
          return fail("unknown command");
      } else if (c.args[i] == kOffOnly) {
        if (strcmp(w, "off") != 0) return fail("unknown command");
      } else if (!parse_u32(w, c.args[i], &r.arg[i])) {
        return fail("unknown command");
      }
    }
    *out = r;
    if (reply && cap) snprintf(reply, cap, "ok");
    return 0;
  }
  return fail("unknown command");
}

// Relies on the order of the enum: settings come before TESTNET_CMD_RESET and actions from there
// on. A setting added after it would be taken for an action.
int testnet_command_is_action(const testnet_command_t *c) {
  return c && c->kind >= TESTNET_CMD_RESET;
}

// Expects a command from testnet_control_parse, which has already checked the ranges. Each change
// takes hold in *opt at once; -1 leaves opt as it was.
int testnet_options_apply(testnet_options_t *opt, const testnet_command_t *c) {
  if (!opt || !c) return -1;
  const uint32_t *a = c->arg;
  switch (c->kind) {
    case TESTNET_CMD_CODE:
      opt->reply_code = a[0];
      break;
    case TESTNET_CMD_DROP:
      opt->drop_first = a[0];
      break;
    case TESTNET_CMD_DELAY:
      opt->delay_ms = a[0];
      break;
    case TESTNET_CMD_ANSWER:
      // The field has the opposite sense of the command: "answer on" has argument 1 and stores 0.
      opt->no_answer = !a[0];
      break;
    case TESTNET_CMD_ADDRESSES:
      opt->no_addresses = !a[0];
      break;
    case TESTNET_CMD_LOGIN_CODE:
      opt->login_code = a[0];
      break;
    case TESTNET_CMD_IMPAIR_OFF:
      // Only the first rule_count entries are rules, so this empties the table without clearing
      // it.
      opt->rule_count = 0;
      break;
    case TESTNET_CMD_REPORT_ACK:
      opt->report_no_ack = !a[0];
      break;
    case TESTNET_CMD_REPORT_SILENT:
      opt->report_silent = a[0];
      break;
    case TESTNET_CMD_DROP_EVERY:
    case TESTNET_CMD_DUP_EVERY:
    case TESTNET_CMD_REORDER_EVERY:
    case TESTNET_CMD_DROP_SEQ: {
      // Zeroed so that the fields a kind does not use have a fixed value.
      dek_emu_rule_t r = {};
      r.uid = a[0];
      if (c->kind == TESTNET_CMD_DROP_SEQ) {
        r.kind = DEK_EMU_DROP_SEQ;
        // Nothing is lost in the cast, since the command table caps STREAM at 65535.
        r.stream_id = (uint16_t)a[1];
        r.seq = a[2];
      } else {
        r.kind = c->kind == TESTNET_CMD_DROP_EVERY  ? DEK_EMU_DROP_EVERY
                 : c->kind == TESTNET_CMD_DUP_EVERY ? DEK_EMU_DUP_EVERY
                                                    : DEK_EMU_REORDER_EVERY;
        r.n = a[1];
      }
      // One rule per kind and uid (per message for drop-seq): a new one replaces it.
      uint32_t at = opt->rule_count;
      // If nothing matches, at stays equal to rule_count, which means "append" further down.
      for (uint32_t i = 0; i < opt->rule_count; i++) {
        const dek_emu_rule_t &o = opt->rules[i];
        if (o.kind == r.kind && o.uid == r.uid &&
            (r.kind != DEK_EMU_DROP_SEQ || (o.stream_id == r.stream_id && o.seq == r.seq)))
          at = i;
      }
      // N = 0 removes the rule, and succeeds even if there was none. drop-seq has no such form:
      // its n is left at 0, so without the kind test it could not be added at all.
      if (r.kind != DEK_EMU_DROP_SEQ && r.n == 0) {
        if (at < opt->rule_count) {
          // Closes the gap and keeps the order: removing index 1 of 4 moves two entries down and
          // leaves three.
          memmove(&opt->rules[at], &opt->rules[at + 1],
                  (opt->rule_count - at - 1) * sizeof(opt->rules[0]));
          opt->rule_count--;
        }
        break;
      }
      // Only a new rule needs room, so an existing one can still be replaced in a full table.
      if (at == opt->rule_count) {
        if (opt->rule_count >= DEK_EMU_MAX_RULES) return -1;
        opt->rule_count++;
      }
      opt->rules[at] = r;
      break;
    }
    // Actions land here and return 0 without any effect, so callers have to tell them apart with
    // testnet_command_is_action.
    default:
      break;
  }
  return 0;
}

// reply must have room for cap bytes, unlike in testnet_control_parse, where it may be null. An
// action is only checked here: it gets "ok" but is not carried out.
int testnet_control_apply(testnet_options_t *opt, const char *cmd, size_t len, char *reply,
                          size_t cap) {
  testnet_command_t c;
  if (!opt) {
    snprintf(reply, cap, "error: bad command");
    return -1;
  }
  if (testnet_control_parse(cmd, len, &c, reply, cap) != 0) return -1;
  if (testnet_options_apply(opt, &c) != 0) {
    // Replaces the "ok" that the parser already wrote.
    snprintf(reply, cap, "error: too many rules");
    return -1;
  }
  snprintf(reply, cap, "ok");
  return 0;
}

}  // extern "C"
