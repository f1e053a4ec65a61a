/*
 * testnet_stun.h: the peer-to-peer rendezvous server of the local test network. The engine
 * is pure logic: one datagram from an address in, datagrams for addresses out, each answer
 * to the exact address the request came from. Members of one channel learn each other's
 * addresses from its notifies; a start request gets a loss threshold and a label. Control
 * commands stop its answers ("stun-mute 1|0"), set the threshold ("stun-threshold N") and
 * list the members ("stun-members").
 */
#ifndef TESTNET_STUN_H
#define TESTNET_STUN_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

typedef struct stun_emu stun_emu_t;

struct stun_emu_out {
  sockaddr_in to;
  std::vector<uint8_t> bytes;
};

stun_emu_t *stun_emu_create(void);
void stun_emu_destroy(stun_emu_t *e);
void stun_emu_input(stun_emu_t *e, const sockaddr_in &from, const uint8_t *data, size_t len,
                    std::vector<stun_emu_out> *outs);
/* 1 when cmd is one of its commands ("ok", "error: ..." or the text in reply), else 0. */
int stun_emu_control(stun_emu_t *e, const char *cmd, char *reply, size_t cap);
/* The LAN address announced for a member: fn may put a stand-in address of its own in its
 * place (the test network's LAN, which can be cut), else the member's own is announced. */
typedef bool (*stun_emu_alias_fn)(void *ctx, const sockaddr_in &member, sockaddr_in *alias);
void stun_emu_set_alias(stun_emu_t *e, stun_emu_alias_fn fn, void *ctx);
/* The uid logged in from addr, 0 when none. */
uint32_t stun_emu_uid_of(const stun_emu_t *e, const sockaddr_in &addr);
/* Logged-in members. */
size_t stun_emu_member_count(const stun_emu_t *e);

#endif /* TESTNET_STUN_H */
