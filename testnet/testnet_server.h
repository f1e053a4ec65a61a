/*
 * testnet_server.h: the sockets and the loop of the local test network: UDP
 * on the access-point and report ports of a loopback address, replies to the
 * request's source, the edge server and the copies it relays between members,
 * error injection (options or text datagrams on an optional control port), and
 * a time limit after which it stops.
 */
#ifndef TESTNET_SERVER_H
#define TESTNET_SERVER_H

#include <stdint.h>

#include "testnet_options.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct testnet_server testnet_server_t;

/* Binds the sockets; NULL with a message in err. */
testnet_server_t *testnet_server_create(const testnet_options_t *opt, char *err, size_t errlen);
/* The bound port (useful when the option asked for 0). */
enum { TESTNET_SOCK_AP = 0, TESTNET_SOCK_REPORT = 1, TESTNET_SOCK_CONTROL = 2 };
uint16_t testnet_server_port(const testnet_server_t *srv, int which);
/* Serves until the time limit or testnet_server_stop. 0 at the time limit,
 * 1 when stopped, -1 on a socket failure. */
int testnet_server_run(testnet_server_t *srv);
/* Any thread. */
void testnet_server_stop(testnet_server_t *srv);
void testnet_server_destroy(testnet_server_t *srv);
/* Test hook: the wall clock stamped into replies (NULL: the real one). */
void testnet_server_set_clock(testnet_server_t *srv, uint64_t (*wall_ms)(void));
/* Test hook, set before run: fn gets the reliable-UDP server's "bex-stats" line on the
 * server's thread each time it changes, so a test waits on the change instead of asking. */
void testnet_server_set_bex_observer(testnet_server_t *srv,
                                     void (*fn)(void *ctx, const char *stats), void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* TESTNET_SERVER_H */
