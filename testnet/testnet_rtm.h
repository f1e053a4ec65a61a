/*
 * testnet_rtm.h: the messaging server of the local test network. The engine (rtm_emu_*) is
 * pure logic: one envelope from a connection in, envelopes for connections out. It answers
 * logins with a chosen code, keep-alive pings, relays peer messages to the addressed logged-in
 * user and turns that user's acknowledgement into the sender's result (code 1 when the user
 * is not logged in), and kicks the older login when a user logs in twice. The TCP server
 * (testnet_rtm_*) runs the engine on its own thread behind a listening socket.
 */
#ifndef TESTNET_RTM_H
#define TESTNET_RTM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <vector>

typedef struct rtm_emu rtm_emu_t;

struct rtm_emu_out {
  int conn;
  std::vector<uint8_t> bytes;
};

rtm_emu_t *rtm_emu_create(void);
void rtm_emu_destroy(rtm_emu_t *e);
/* One whole envelope from conn; answers are appended to outs. */
void rtm_emu_input(rtm_emu_t *e, int conn, const uint8_t *data, size_t len,
                   std::vector<rtm_emu_out> *outs);
void rtm_emu_closed(rtm_emu_t *e, int conn);
/* The connection of a logged-in user, or -1. */
int rtm_emu_conn_of(rtm_emu_t *e, const char *uid);
/* One "rtm-..." control command; "ok", "error: ..." or the stats text in reply. Pushes (a
 * kick) are appended to outs; close_conns gets the connections to close ("rtm-close", and
 * "rtm-damage off": every open one that carried a damaged envelope). */
int rtm_emu_control(rtm_emu_t *e, const char *cmd, char *reply, size_t cap,
                    std::vector<rtm_emu_out> *outs, std::vector<int> *close_conns);

/* What "rtm-damage on [UID]" and "rtm-damage-ffff [UID]" do to an envelope on its way to TCP link
 * conn (of UID, when given): lengths that lie, truncation, zero-length frames, extreme counts,
 * 0xffff lengths and a request's server type, one per envelope in turn. */
void rtm_emu_damage(rtm_emu_t *e, int conn, std::vector<uint8_t> *bytes);

typedef struct testnet_rtm testnet_rtm_t;

/* Listens on TCP at addr (port set); NULL with a message in err. */
testnet_rtm_t *testnet_rtm_create(const struct sockaddr *addr, socklen_t len, char *err,
                                  size_t errlen);
void testnet_rtm_destroy(testnet_rtm_t *t);
/* Reliable-UDP links: connections numbered from TESTNET_RTM_BEX_CONN up, fed one whole
 * envelope at a time; what the engine sends them (answers and relays from any link) waits
 * until taken. */
#define TESTNET_RTM_BEX_CONN 1000000
void testnet_rtm_bex_input(testnet_rtm_t *t, int conn, const uint8_t *data, size_t len);
void testnet_rtm_bex_closed(testnet_rtm_t *t, int conn);
std::vector<std::vector<uint8_t>> testnet_rtm_bex_take(testnet_rtm_t *t, int conn);
/* 1 when cmd is a messaging command (then reply is filled). */
int testnet_rtm_control(testnet_rtm_t *t, const char *cmd, size_t len, char *reply, size_t cap);

#endif /* TESTNET_RTM_H */
