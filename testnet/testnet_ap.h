/*
 * testnet_ap.h: the access-point side of the local test network: dispatch
 * (42 -> 43), access-point addresses (69 -> 70), user-name registration
 * (72 -> 73) on the access-point port, report-server look-up (63 -> 64) on
 * the report port. Pure logic: bytes in, bytes out, time handed in.
 *
 * Dispatch replies carry a cid that is the same for a channel name in every
 * run, the request's uid or a fresh one (the same for resends from one
 * source), one edge server at the bind address with the ticket text
 * "tn:<cid>:<uid>", the client's address as detail 1 and TESTNET_ISP_NAME as its ISP
 * (detail 2).
 */
#ifndef TESTNET_AP_H
#define TESTNET_AP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "testnet_options.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum testnet_port_e {
  TESTNET_PORT_AP = 0,
  TESTNET_PORT_REPORT = 1,
} testnet_port_e;

typedef struct testnet_ap testnet_ap_t;

#define TESTNET_ISP_NAME "testnet-loopback"

/* ip: the address handed out for every server (4 or 16 bytes, network order). */
testnet_ap_t *testnet_ap_create(const testnet_options_t *opt, const uint8_t *ip, size_t ip_len);
void testnet_ap_destroy(testnet_ap_t *ap);
/* Takes the reply code and address settings of opt (control commands). */
void testnet_ap_set_options(testnet_ap_t *ap, const testnet_options_t *opt);

/* Answers one datagram that arrived on port from src_ip:src_port. Returns the
 * reply's length in out, 0 when nothing is to be answered, -1 when out is too
 * small. */
ssize_t testnet_ap_handle(testnet_ap_t *ap, testnet_port_e port, const char *src_ip,
                          uint16_t src_port, const uint8_t *req, size_t len, uint8_t *out,
                          size_t cap, uint64_t wall_ms);

/* The stable channel id of a channel name (non-zero). */
uint32_t testnet_ap_cid(testnet_ap_t *ap, const char *name, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* TESTNET_AP_H */
