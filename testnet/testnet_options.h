/*
 * testnet_options.h: the command line of the local test network. It binds
 * loopback addresses only, so tests can run side by side on distinct
 * 127.x.y.z addresses, and stops by itself after its time limit.
 */
#ifndef TESTNET_OPTIONS_H
#define TESTNET_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct testnet_options {
  char bind[64];             /* numeric loopback address (or "localhost") */
  uint16_t ap_port;          /* access point and dispatch; 0: any free port */
  uint16_t report_port;      /* report-server look-up */
  uint32_t time_limit_ms;    /* stops by itself after this */
  uint16_t edge_port;        /* edge server handed out by dispatch replies */
  uint16_t p2p_port;         /* peer-to-peer servers handed out (flag 2) */
  uint16_t rtm_port;         /* messaging servers handed out (flag 128) */
  uint16_t report_srv_port;  /* report servers handed out */
  int control;               /* a control socket is opened */
  uint16_t control_port;     /* its port; 0: any free port */
  /* Error injection. */
  uint32_t reply_code;       /* code of every reply (0: success) */
  uint32_t drop_first;       /* the first n requests get no answer */
  uint32_t delay_ms;         /* every answer waits this long */
  int no_answer;             /* answer nothing at all */
  int no_addresses;          /* dispatch replies carry no edge server */
} testnet_options_t;

void testnet_options_default(testnet_options_t *opt);
/* 0, or -1 with a message in err (usage errors, a non-loopback bind). */
int testnet_options_parse(int argc, char **argv, testnet_options_t *opt, char *err, size_t errlen);
/* 1 when text is a numeric loopback address or "localhost". */
int testnet_is_loopback(const char *text);
const char *testnet_usage(void);

/* Applies one control command to opt ("code N", "drop N", "delay N",
 * "answer on|off", "addresses on|off"); writes "ok" or "error: ..." to reply.
 * 0, or -1 for an unknown or malformed command. */
int testnet_control_apply(testnet_options_t *opt, const char *cmd, size_t len, char *reply,
                          size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* TESTNET_OPTIONS_H */
