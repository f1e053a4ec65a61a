/*
 * dek_emu.h: the edge-server side of the local test network. Keeps channel
 * membership by channel id (uid, last source address, subscription version)
 * and answers login (74 -> 75), ping (146 -> 147), status sync (128), token
 * renewal (157 -> 158) and quit (3 -> 4). Pure logic: bytes in, bytes out,
 * time handed in. Relaying between members is not done here.
 */
#ifndef TESTNET_DEK_EMU_H
#define TESTNET_DEK_EMU_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dek_emu dek_emu_t;

dek_emu_t *dek_emu_create(void);
void dek_emu_destroy(dek_emu_t *emu);

/* Error injection. login_code: the result code of every login (0: success). */
void dek_emu_set_login_code(dek_emu_t *emu, uint32_t code);
/* frozen: the member's datagrams are taken in but never answered. */
void dek_emu_set_frozen(dek_emu_t *emu, uint32_t cid, uint32_t uid, int frozen);

/* Answers one datagram from src_ip:src_port: the reply's length in out, 0 for
 * none, -1 when out is too small or the datagram is malformed. */
ssize_t dek_emu_handle(dek_emu_t *emu, const char *src_ip, uint16_t src_port, const uint8_t *req,
                       size_t len, uint8_t *out, size_t cap, uint64_t now_ms);

/* Pushed messages for a member: a connection reset (0xFFFF) or a user
 * notification (106) with code. The member's last address is written to
 * ip/port. Length in out, 0 when the member is unknown. */
ssize_t dek_emu_connection_reset(dek_emu_t *emu, uint32_t cid, uint32_t uid, uint8_t *out,
                                 size_t cap, char *ip, size_t ip_cap, uint16_t *port);
ssize_t dek_emu_notify(dek_emu_t *emu, uint32_t cid, uint32_t uid, uint32_t code, uint8_t *out,
                       size_t cap, char *ip, size_t ip_cap, uint16_t *port);

/* Counts for tests. */
int dek_emu_member_count(dek_emu_t *emu, uint32_t cid);
uint32_t dek_emu_logins(dek_emu_t *emu);
uint32_t dek_emu_quits(dek_emu_t *emu);
uint32_t dek_emu_pings(dek_emu_t *emu);

#ifdef __cplusplus
}
#endif

#endif /* TESTNET_DEK_EMU_H */
