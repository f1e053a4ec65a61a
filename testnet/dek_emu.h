/*
 * dek_emu.h: the edge-server side of the local test network. Keeps channel
 * membership by channel id (uid, last source address, subscription version),
 * answers login (74 -> 75), ping (146 -> 147), status sync (128), token
 * renewal (157 -> 158) and quit (3 -> 4), and relays the members' peer
 * messages to the other members of their channel, with optional loss,
 * duplication and reordering toward a member. Pure logic: bytes in, a list of
 * (destination, bytes) out, time handed in.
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

/* Bounds on what untrusted logins can make the emulator keep. */
enum {
  DEK_EMU_MAX_CHANNELS = 256,
  DEK_EMU_MAX_MEMBERS = 512, /* per channel */
  DEK_EMU_MAX_DATAGRAM = 4096,
  DEK_EMU_MAX_RULES = 8,
  DEK_EMU_MAX_FROZEN = 16,
  /* A copy held back for reordering goes out at the latest after this. */
  DEK_EMU_HOLD_MS = 500,
};

/* Impairments of relayed stream messages (uris 119 and 135, account
 * announcements excluded) and of reliable-data datagrams (uri 143, inner uri
 * 201). `n` counts the messages of each of the two families relayed toward
 * `uid`, each family on its own count: every n-th is dropped, sent twice, or
 * held back and sent after the next one. DEK_EMU_DROP_SEQ drops every relayed copy (uris 119, 121
 * and 135, the resends too) of message `seq` of sender `uid` on `stream_id`, toward everybody. */
typedef enum dek_emu_rule_kind {
  DEK_EMU_DROP_EVERY = 1,
  DEK_EMU_DUP_EVERY = 2,
  DEK_EMU_REORDER_EVERY = 3,
  DEK_EMU_DROP_SEQ = 4,
} dek_emu_rule_kind_t;

typedef struct dek_emu_rule {
  uint8_t kind; /* dek_emu_rule_kind_t */
  uint32_t uid;
  uint32_t n;
  uint16_t stream_id;
  uint32_t seq;
} dek_emu_rule_t;

/* One datagram to send. data stays valid until the next call on the emulator. */
typedef struct dek_emu_out {
  char ip[48];
  uint16_t port;
  const uint8_t *data;
  size_t len;
} dek_emu_out_t;

dek_emu_t *dek_emu_create(void);
void dek_emu_destroy(dek_emu_t *emu);

/* Error injection. login_code: the result code of every login (0: success). */
void dek_emu_set_login_code(dek_emu_t *emu, uint32_t code);
/* frozen: the member's datagrams are taken in but neither answered nor relayed,
 * and nothing is relayed to it. */
void dek_emu_set_frozen(dek_emu_t *emu, uint32_t cid, uint32_t uid, int frozen);
/* The same for uid in every channel, logins included, until now_ms reaches
 * until_ms (UINT64_MAX: until unfrozen; 0 unfreezes). -1 when the table is full. */
int dek_emu_freeze_uid(dek_emu_t *emu, uint32_t uid, uint64_t until_ms);
/* Nothing is relayed to uid in any channel until now_ms reaches until_ms (0 ends it at once),
 * while it is still answered and what it sends is still relayed: an outage of one direction.
 * -1 when the table is full. */
int dek_emu_withhold_uid(dek_emu_t *emu, uint32_t uid, uint64_t until_ms);
/* Replaces the impairment rules (at most DEK_EMU_MAX_RULES); counters restart. */
void dek_emu_set_rules(dek_emu_t *emu, const dek_emu_rule_t *rules, size_t count);

/* Takes one datagram from src_ip:src_port: the reply to the source and the
 * relayed copies, at most max of them, into outs. The number written. */
size_t dek_emu_input(dek_emu_t *emu, const char *src_ip, uint16_t src_port, const uint8_t *req,
                     size_t len, uint64_t now_ms, dek_emu_out_t *outs, size_t max);
/* Copies held back longer than DEK_EMU_HOLD_MS, now due. */
size_t dek_emu_tick(dek_emu_t *emu, uint64_t now_ms, dek_emu_out_t *outs, size_t max);

/* The login reply's details block with one detail (key, text), scrambled: its length in out,
 * 0 when it does not fit in cap. */
#define DEK_EMU_DETAIL_MAX 128
size_t dek_emu_details_block(uint32_t key, const char *text, uint8_t *out, size_t cap);

/* Answers one datagram from src_ip:src_port (relayed copies are not made):
 * the reply's length in out, 0 for none, -1 when out is too small or the
 * datagram is malformed. */
ssize_t dek_emu_handle(dek_emu_t *emu, const char *src_ip, uint16_t src_port, const uint8_t *req,
                       size_t len, uint8_t *out, size_t cap, uint64_t now_ms);

/* Pushed messages for a member: a connection reset (0xFFFF) or a user
 * notification (106) with code. cid 0 names the first channel uid is in.
 * The member's last address is written to ip/port. Length in out, 0 when the
 * member is unknown. */
ssize_t dek_emu_connection_reset(dek_emu_t *emu, uint32_t cid, uint32_t uid, uint8_t *out,
                                 size_t cap, char *ip, size_t ip_cap, uint16_t *port);
ssize_t dek_emu_notify(dek_emu_t *emu, uint32_t cid, uint32_t uid, uint32_t code, uint8_t *out,
                       size_t cap, char *ip, size_t ip_cap, uint16_t *port);

/* Synthetic members for tests of large channels: count members first_uid.. join the channel
 * uid is in (they have no address; nothing is relayed to them), then each of them sends
 * `messages` unreliable stream messages on stream 1 to the real members. A uid already in
 * the channel only sends. The number of members added, -1 when uid is in no channel or the
 * channel would exceed DEK_EMU_MAX_MEMBERS. The relayed copies go to outs (at most max). */
int dek_emu_synthetic(dek_emu_t *emu, uint32_t uid, uint32_t first_uid, uint32_t count,
                      uint32_t messages, uint64_t now_ms, dek_emu_out_t *outs, size_t max,
                      size_t *n_outs);

/* Counts for tests. */
int dek_emu_member_count(dek_emu_t *emu, uint32_t cid);
uint32_t dek_emu_logins(dek_emu_t *emu);
uint32_t dek_emu_quits(dek_emu_t *emu);
uint32_t dek_emu_pings(dek_emu_t *emu);
uint32_t dek_emu_relayed(dek_emu_t *emu);  /* copies handed out */
uint32_t dek_emu_impaired(dek_emu_t *emu); /* copies dropped by a rule */

#ifdef __cplusplus
}
#endif

#endif /* TESTNET_DEK_EMU_H */
