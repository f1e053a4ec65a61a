/*
 * testnet_options.h: the command line of the local test network. It binds
 * loopback addresses only, so tests can run side by side on distinct
 * 127.x.y.z addresses, and stops by itself after its time limit.
 */
#ifndef TESTNET_OPTIONS_H
#define TESTNET_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#include "dek_emu.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct testnet_options {
  char bind[64];            /* numeric loopback address (or "localhost") */
  uint16_t ap_port;         /* access point and dispatch; 0: any free port */
  uint16_t report_port;     /* report-server look-up */
  uint32_t time_limit_ms;   /* stops by itself after this */
  uint16_t edge_port;       /* edge server handed out by dispatch replies */
  uint16_t p2p_port;        /* peer-to-peer servers handed out (flag 2) */
  uint16_t rtm_port;        /* messaging servers handed out (flag 128) */
  uint16_t report_srv_port; /* report servers handed out */
  int control;              /* a control socket is opened */
  uint16_t control_port;    /* its port; 0: any free port */
  /* Error injection. */
  uint32_t reply_code;                     /* code of every reply (0: success) */
  uint32_t drop_first;                     /* the first n requests get no answer */
  uint32_t delay_ms;                       /* every answer waits this long */
  int no_answer;                           /* answer nothing at all */
  int no_addresses;                        /* dispatch replies carry no edge server */
  uint32_t login_code;                     /* result code of every edge-server login (0: success) */
  dek_emu_rule_t rules[DEK_EMU_MAX_RULES]; /* loss, duplication, reordering of relays */
  uint32_t rule_count;
  int report_no_ack; /* the report server acknowledges nothing */
  int report_silent; /* the report server takes nothing in */
  /* Reliable-UDP server (UDP 9120 + rtm-port mod 10): "--bex-fault wrong-ack" is the control
   * command "bex-fault wrong-ack", applied at start. */
  char bex_cmds[8][48];
  uint32_t bex_cmd_count;
} testnet_options_t;

void testnet_options_default(testnet_options_t *opt);
/* 0, or -1 with a message in err (usage errors, a non-loopback bind). */
int testnet_options_parse(int argc, char **argv, testnet_options_t *opt, char *err, size_t errlen);
/* 1 when text is a numeric loopback address or "localhost". */
int testnet_is_loopback(const char *text);
const char *testnet_usage(void);

/* Control commands, one per datagram of at most TESTNET_CONTROL_MAX bytes.
 * Settings change the options; actions act on edge-server members by uid. */
enum { TESTNET_CONTROL_MAX = 127 };
typedef enum testnet_cmd_kind {
  /* settings */
  TESTNET_CMD_CODE = 1,      /* code N: access-point reply code */
  TESTNET_CMD_DROP,          /* drop N: the next n access-point requests get no answer */
  TESTNET_CMD_DELAY,         /* delay MS */
  TESTNET_CMD_ANSWER,        /* answer on|off */
  TESTNET_CMD_ADDRESSES,     /* addresses on|off */
  TESTNET_CMD_LOGIN_CODE,    /* login-code N */
  TESTNET_CMD_DROP_EVERY,    /* drop-every UID N (0: off), toward UID */
  TESTNET_CMD_DUP_EVERY,     /* dup-every UID N */
  TESTNET_CMD_REORDER_EVERY, /* reorder-every UID N */
  TESTNET_CMD_DROP_SEQ,      /* drop-seq UID STREAM SEQ: sender UID's message SEQ on STREAM */
  TESTNET_CMD_IMPAIR_OFF,    /* impair off: no loss, duplication or reordering */
  TESTNET_CMD_REPORT_ACK,    /* report-ack on|off: the report server acknowledges */
  TESTNET_CMD_REPORT_SILENT, /* report-silent on|off: the report server takes nothing in */
  /* actions */
  TESTNET_CMD_RESET,            /* reset UID: push a connection reset */
  TESTNET_CMD_NOTIFY,           /* notify UID CODE: push a user notification */
  TESTNET_CMD_FREEZE,           /* freeze UID [MS]: take its traffic in, answer and relay none */
  TESTNET_CMD_UNFREEZE,         /* unfreeze UID */
  TESTNET_CMD_STATS,            /* stats: "relayed N impaired N" */
  TESTNET_CMD_REPORT_STATS,     /* report-stats: "reports N malformed N Name=N..." */
  TESTNET_CMD_MEMBERS,          /* members UID FIRST COUNT: synthetic members join UID's channel */
  TESTNET_CMD_SAY,              /* say UID N: synthetic member UID sends N stream messages */
  TESTNET_CMD_REPORT_COUNTER,   /* report-counter PEER ID: "value N" last reported, or "none" */
  TESTNET_CMD_REPORT_ISP,       /* report-isp: "isp TEXT" of the last dispatch report, or "none" */
  TESTNET_CMD_WITHHOLD,         /* withhold UID MS: relay nothing to it for MS (0: stop now) */
  TESTNET_CMD_REPORT_JUSP,      /* report-jusp PEER NAME: "count N stream S delay D" of the
                                 * receive-quality reports about PEER of kind NAME (JuspTypes),
                                 * S and D of the last one ("-" when absent), or "none" */
  TESTNET_CMD_REPORT_JUSP_DEST, /* report-jusp-dest SPEAKER: "destip N" of the last voice-quality
                                 * report about SPEAKER that had one, or "none" */
} testnet_cmd_kind_t;

typedef struct testnet_command {
  int kind;        /* testnet_cmd_kind_t */
  uint32_t arg[3]; /* in the order written; on = 1, off = 0; a missing MS is 0 */
} testnet_command_t;

/* Parses one command (a trailing newline is allowed). 0, or -1 with
 * "error: ..." in reply for an unknown, malformed or too long command. */
int testnet_control_parse(const char *cmd, size_t len, testnet_command_t *out, char *reply,
                          size_t cap);
/* 1 for the commands that act on members rather than change options. */
int testnet_command_is_action(const testnet_command_t *c);
/* Applies a setting to opt (actions leave it alone). 0, or -1 when the
 * table of rules is full. */
int testnet_options_apply(testnet_options_t *opt, const testnet_command_t *c);

/* Parses one command and applies it to opt when it is a setting; writes "ok"
 * or "error: ..." to reply. 0, or -1 for an unknown or malformed command. */
int testnet_control_apply(testnet_options_t *opt, const char *cmd, size_t len, char *reply,
                          size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* TESTNET_OPTIONS_H */
