/*
 * testnet_lan.h: the rules of the test network's stand-in LAN, through which members' direct
 * datagrams pass. Pure logic: a datagram from one member to another in, pass or drop out.
 * Control commands cut and mend the path between two members ("p2p-cut U1 U2",
 * "p2p-mend U1 U2", both directions), drop every Nth datagram from U1 to U2
 * ("p2p-drop U1 U2 N", 0 = off) and count by uri what an uncut path from U1 to U2 was
 * given ("p2p-seen U1 U2 URI" -> "seen K dropped D").
 */
#ifndef TESTNET_LAN_H
#define TESTNET_LAN_H

#include <stddef.h>
#include <stdint.h>

typedef struct testnet_lan testnet_lan_t;

testnet_lan_t *testnet_lan_create(void);
void testnet_lan_destroy(testnet_lan_t *l);
/* 1 when cmd is one of its commands ("ok", "error: ..." or the text in reply), else 0. */
int testnet_lan_control(testnet_lan_t *l, const char *cmd, char *reply, size_t cap);
/* Whether the datagram from member from_uid to member to_uid goes on. */
bool testnet_lan_pass(testnet_lan_t *l, uint32_t from_uid, uint32_t to_uid, const uint8_t *data,
                      size_t len);

#endif /* TESTNET_LAN_H */
