/*
 * testnet_bex.h: the reliable-UDP server side of the handshake for the local test network.
 * The engine (bex_emu_*) is pure logic: one datagram from a client address in, datagrams out.
 * It answers a hello with a SYN+ACK (protected when the hello asked for it), checks the
 * client's response, opens its early data and derives the server's pair of keys. Fault
 * hooks make it answer wrongly on purpose.
 */
#ifndef TESTNET_BEX_H
#define TESTNET_BEX_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "bex_crypter.h"

enum bex_emu_fault {
  kBexFaultNone = 0,
  kBexFaultWrongAck,    /* SYN+ACK acknowledges another packet number */
  kBexFaultNoCrypto,    /* SYN+ACK without CPTO although the hello asked for it */
  kBexFaultExtraCrypto, /* CPTO although the hello was in clear */
  kBexFaultProofDemand, /* PDMD added */
  kBexFaultAckOnly,     /* ACK without SYN */
  kBexFaultReset,       /* RST acknowledging the hello */
  kBexFaultBadTag,      /* the sealed early data's tag is altered */
  kBexFaultOtherAead,   /* AEAD in CPTO is not the client's */
  kBexFaultSilent,      /* no answer at all */
  kBexFaultData,        /* a data packet instead of the answer */
};

struct bex_emu_opts {
  uint32_t first_pkt_no = 0; /* 0: taken from the tick */
  int fault = kBexFaultNone;
  int drop_syn_ack = 0;   /* answers swallowed before the first one goes out */
  std::string early_data; /* sent back in the SYN+ACK */
};

struct bex_emu_client {
  uint32_t client_pkt_no = 0;
  uint32_t server_pkt_no = 0;
  uint64_t connection_id = 0;
  bool protected_ = false;
  bool established = false;
  int hellos = 0;
  std::vector<uint8_t> answer;     /* repeated unchanged for a repeated hello */
  std::vector<uint8_t> early_data; /* the client's, opened */
  crypter_pair_t *pair = nullptr;  /* encrypter: server keys; decrypter: client keys */
};

struct bex_emu {
  bex_emu_opts opts;
  bex_emu_client client; /* one client per engine */
  int dropped = 0;
};

bex_emu *bex_emu_create(const bex_emu_opts &opts);
void bex_emu_destroy(bex_emu *e);
/* Answers to send back to the same address go into outs. */
void bex_emu_input(bex_emu *e, const uint8_t *data, size_t len, uint64_t now_ms,
                   std::vector<std::vector<uint8_t>> *outs);

#endif /* TESTNET_BEX_H */

/* The UDP side: one engine per client address, datagram faults counted per direction
 * (the Nth datagram in, or out, from 1; 0: off). */
struct bex_srv_faults {
  uint32_t drop_in = 0, dup_in = 0, reorder_in = 0, drop_out = 0, dup_out = 0, reorder_out = 0;
};

struct bex_srv;
/* A client's UDP address, which names its engine and its connection. */
struct bex_addr {
  union {
    struct sockaddr sa;
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
  } u = {};
  socklen_t len = 0;
};
/* false for a family other than IPv4 and IPv6 (then *a is left alone). */
bool bex_addr_from(const struct sockaddr_storage &ss, socklen_t len, bex_addr *a);
bool bex_addr_same(const bex_addr &a, const bex_addr &b);
/* A datagram the server sends, with the client it goes to. */
struct bex_srv_out {
  bex_addr to;
  std::vector<uint8_t> bytes;
};
/* Datagrams written into buffers kept from one call to the next: clear() forgets the datagrams
 * and keeps the buffers, so a busy server allocates nothing per datagram. */
struct bex_datagrams {
  std::vector<bex_srv_out> items; /* the first n are the datagrams */
  size_t n = 0;
  void clear() { n = 0; }
  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  bex_srv_out *begin() { return items.data(); }
  bex_srv_out *end() { return items.data() + n; }
  bex_srv_out &operator[](size_t i) { return items[i]; }
  bex_srv_out &next(const bex_addr &to) {
    if (n == items.size()) items.emplace_back();
    bex_srv_out &o = items[n++];
    o.to = to;
    return o;
  }
  void add(const bex_addr &to, const uint8_t *data, size_t len) {
    next(to).bytes.assign(data, data + len);
  }
  /* Takes bytes over; bytes is left with a spare buffer. */
  void take(const bex_addr &to, std::vector<uint8_t> *bytes) { next(to).bytes.swap(*bytes); }
};
/* Runs the established connections' timers and appends what they send to outs. */
void bex_srv_tick(bex_srv *s, uint64_t now_ms, bex_datagrams *outs);
/* Established connections (a closed one is let go at the next tick): with a messaging server
 * attached (and `bex-echo off`, the default then) their reliable streams carry its envelopes;
 * otherwise each echoes every message back on a stream of the same type. */
int bex_srv_established(const bex_srv *s);
void bex_srv_set_rtm(bex_srv *s, struct testnet_rtm *rtm);
bex_srv *bex_srv_create(const bex_emu_opts &opts, const bex_srv_faults &faults);
void bex_srv_destroy(bex_srv *s);
/* One datagram from the client at from, decrypted in place (data is overwritten); what goes back
 * to it is appended to outs. */
void bex_srv_datagram(bex_srv *s, const bex_addr &from, uint8_t *data, size_t len, uint64_t now_ms,
                      bex_datagrams *outs);
/* 1 when cmd is a "bex-..." command (reply holds "ok", "error: ..." or the stats), else 0. */
int bex_srv_control(bex_srv *s, const char *cmd, size_t len, char *reply, size_t cap);
/* Parses a fault name ("wrong-ack", "no-crypto", ...); -1 when unknown. */
int bex_fault_from_name(const char *name);
