// The test network's server side of the reliable-UDP handshake.
#include "testnet_bex.h"

#include "testnet_rtm.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "bex_random.h"
#include "bex_crypto_handshake_utils.h"
#include "bex_crypto_utils.h"
#include "bex_hkdf.h"
#include "bex_key_exchange.h"
#include "bex_session.h"
#include "bex_initial_packet.h"
#include "bex_stream_base.h"
#include "timer_proxy_manager.h"

namespace {

// Copies the bytes into a vector of its own, so the result outlives b. A null values pointer gives
// an empty vector.
std::vector<uint8_t> bytes_vec(const wev_bytes_t &b) {
  const uint8_t *p = static_cast<const uint8_t *>(b.values);
  return p ? std::vector<uint8_t>(p, p + b.count) : std::vector<uint8_t>();
}

// Serializes p into its own cache and copies that out, so the caller may destroy p right after. A
// packet that cannot be serialized adds nothing to outs.
void emit(initial_packet_t *p, std::vector<std::vector<uint8_t>> *outs) {
  if (init_pkt_serialize_to(p) == 0) outs->push_back(bytes_vec(p->serialized_cache_));
}

// The server's half: its encrypter takes the server keys, its decrypter the client keys.
crypter_pair_t *derive_server_pair(const wev_string_t *secret, const wev_string_t *client_nonce,
                                   const wev_string_t *server_nonce) {
  hkdf_t *h = hkdf_create();
  if (!h) return nullptr;
  // The salt is the client's nonce followed by the server's, whatever the variable's name says;
  // the shared secret is the key material. The order is part of the derivation: swapped nonces
  // would give keys the client does not have.
  std::vector<uint8_t> ikm = bytes_vec(*client_nonce);
  std::vector<uint8_t> sn = bytes_vec(*server_nonce);
  ikm.insert(ikm.end(), sn.begin(), sn.end());
  wev_bytes_t salt = {}, info = {};
  bex_bytes_assign(&salt, ikm.data(), ikm.size());
  crypter_pair_t *pair = nullptr;
  if (h->do_hkdf(h, secret, &salt, &info, 16, 8, 0) == 0) {
    pair = crypter_pair_create();
    pair->encrypter = create_encrypter_interface(BEX_TAG_AESG);
    pair->decrypter = create_decrypter_interface(BEX_TAG_AESG);
    CrypterInterface *e = &pair->encrypter->base, *d = &pair->decrypter->base;
    // One failed setter stops the chain and the pair is dropped, so the caller gets either a fully
    // keyed pair or null. The keys are read out of h, which is why h is destroyed only at the end.
    bool ok =
        e->set_key(e, (const uint8_t *)h->server_write_key_.values, h->server_write_key_.count) &&
        e->set_nonce_prefix(e, (const uint8_t *)h->server_write_iv_.values,
                            h->server_write_iv_.count) &&
        d->set_key(d, (const uint8_t *)h->client_write_key_.values, h->client_write_key_.count) &&
        d->set_nonce_prefix(d, (const uint8_t *)h->client_write_iv_.values,
                            h->client_write_iv_.count);
    if (!ok) {
      crypter_pair_destroy(pair);
      pair = nullptr;
    }
  }
  bex_bytes_free(&salt);
  hkdf_destroy(h);
  return pair;
}

// Builds the CPTO block and keys from the client's hello; false when it cannot be answered.
bool answer_crypto(bex_emu *e, const initial_packet_t *hello, initial_packet_t *ans) {
  wev_bytes_t cpto = {};
  if (init_pkt_get_tag(hello, BEX_TAG_CPTO, &cpto) != 0) return false;
  bex_tag_map_t client;
  bex_tag_map_init(&client);
  bool ok = bex_tag_map_serialize_from(&client, &cpto) == 0;
  bex_bytes_free(&cpto);
  const wev_string_t *pubs = ok ? bex_tag_map_find(&client, BEX_TAG_PUBS) : nullptr;
  const wev_string_t *cnonce = ok ? bex_tag_map_find(&client, BEX_TAG_NONC) : nullptr;
  uint32_t aead = 0;
  // The hello must name a public value, a nonce and an AEAD. With one of them missing no key
  // exchange is created and the function falls through to the common clean-up, returning false.
  if (!pubs || !cnonce || bex_tag_map_get_tag_uint32(&client, BEX_TAG_AEAD, &aead) != 0) ok = false;
  key_exchange_t *kx = ok ? create_key_exchange(BEX_TAG_P256) : nullptr;
  wev_string_t secret = {}, snonce = {};
  // The shared key comes from the client's public value and the fresh key pair in kx, whose own
  // public value goes back under PUBS. The client needs that and the server nonce to derive the
  // same keys.
  if (kx && kx->calculate_shared_key(kx, pubs, &secret) &&
      crypto_utils_generate_nonce(0, nullptr, &snonce)) {
    bex_tag_map_t server;
    bex_tag_map_init(&server);
    // The fault changes only the tag announced to the client; derive_server_pair uses AESG either
    // way.
    uint32_t ans_aead = e->opts.fault == kBexFaultOtherAead ? BEX_TAG('C', 'H', 'C', 'H') : aead;
    bex_tag_map_set_tag_uint32(&server, BEX_TAG_AEAD, ans_aead);
    bex_tag_map_set_tag_string(&server, BEX_TAG_PUBS, kx->public_value(kx));
    bex_tag_map_set_tag_uint32(&server, BEX_TAG_KEXS, BEX_TAG_P256);
    bex_tag_map_set_tag_string(&server, BEX_TAG_NONC, &snonce);
    // A pair left from an earlier attempt is released before its pointer is overwritten. The new
    // one stays in the client state for sealing early data, for opening the response, and for
    // peer_start to take over.
    crypter_pair_destroy(e->client.pair);
    e->client.pair = derive_server_pair(&secret, cnonce, &snonce);
    ok = e->client.pair && crypto_handshake_utils_fill_crypto_info(&server, ans);
    bex_tag_map_fini(&server);
  } else {
    ok = false;
  }
  bex_bytes_free(&secret);
  bex_bytes_free(&snonce);
  if (kx) kx->destroy(kx);
  // pubs and cnonce were looked up in this map, so it must stay alive until the keys are derived.
  bex_tag_map_fini(&client);
  return ok;
}

// Records the hello in the client state first, then lets the faults decide whether and how to
// answer. The early returns therefore still leave the numbers and the id up to date for the next
// hello or response.
void answer_hello(bex_emu *e, const initial_packet_t *hello, uint64_t now,
                  std::vector<std::vector<uint8_t>> *outs) {
  bex_emu_client &c = e->client;
  c.hellos++;
  uint32_t no = packet_header_pkt_no(hello->header_);
  // A new attempt from the same address may start at the same number: its id tells it apart.
  bool repeat = c.hellos > 1 && no == c.client_pkt_no && hello->connection_id_ == c.connection_id;
  c.client_pkt_no = no;
  c.connection_id = hello->connection_id_;
  // Passing no output asks only whether the tag is there: a hello with a CPTO block wants a
  // protected association.
  c.protected_ = init_pkt_get_tag(hello, BEX_TAG_CPTO, nullptr) == 0;
  if (!repeat) c.established = false;  // a new attempt from the same address
  // The number is kept for a repeat, because the response must acknowledge the one the client was
  // given. Without a configured number the low 24 bits of the clock are used: 0x12345678 gives
  // 0x345678.
  if (!repeat)
    c.server_pkt_no =
        e->opts.first_pkt_no ? e->opts.first_pkt_no & 0xFFFFFF : (uint32_t)(now & 0xFFFFFF);
  if (e->opts.fault == kBexFaultSilent) return;
  // The count belongs to one client address. With a setting of 2 on a new client, the first two
  // hellos get nothing; the third is a repeat, but no answer is cached yet, so one is built below.
  if (e->dropped < e->opts.drop_syn_ack) {
    e->dropped++;
    return;
  }
  // The cached bytes go out unchanged. Building the answer again would make a new nonce and new
  // keys, and a client that had already taken the first answer could no longer be understood.
  if (repeat && !c.answer.empty()) {
    outs->push_back(c.answer);
    return;
  }
  // Only a plain hello's early data can be read here; a protected client's is taken from its
  // response, once there are keys.
  if (!c.protected_ && hello->early_data_.count) c.early_data = bytes_vec(hello->early_data_);
  // The first byte has its lowest bit set, the mark by which bex_emu_input and serve_datagram tell
  // data packets from handshake packets. The client thus gets data where it expects an answer.
  if (e->opts.fault == kBexFaultData) {
    outs->push_back({0x01, 0x07, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x42, 0x00});
    return;
  }
  // Packet numbers have 24 bits, so the wrong acknowledgement wraps too: for hello 0xFFFFFF it is
  // 0.
  uint32_t acked = e->opts.fault == kBexFaultWrongAck ? (no + 1) & 0xFFFFFF : no;
  initial_packet_t *a =
      init_pkt_create(e->opts.fault == kBexFaultReset ? 0 : c.server_pkt_no, 0, acked);
  if (c.connection_id) init_pkt_set_connection_id(a, c.connection_id);
  if (e->opts.fault == kBexFaultReset) {
    init_pkt_set_rst(a);
    init_pkt_set_ack(a);
    emit(a, outs);
    init_pkt_destroy(a);
    return;
  }
  if (e->opts.fault != kBexFaultAckOnly) init_pkt_set_syn(a);
  init_pkt_set_ack(a);
  // A protected hello gets a crypto block unless the fault withholds it; a plain one gets none
  // unless the fault adds one, which is then four junk bytes.
  bool want_crypto =
      c.protected_ ? e->opts.fault != kBexFaultNoCrypto : e->opts.fault == kBexFaultExtraCrypto;
  if (want_crypto) {
    if (c.protected_) {
      // A hello whose crypto block cannot be answered gets no reply at all, just as if the
      // datagram had been lost.
      if (!answer_crypto(e, hello, a)) {
        init_pkt_destroy(a);
        return;
      }
    } else {
      uint8_t junk[4] = {1, 2, 3, 4};
      init_pkt_set_tag(a, BEX_TAG_CPTO, junk, sizeof(junk));
    }
  }
  if (e->opts.fault == kBexFaultProofDemand) init_pkt_set_tag_int(a, BEX_TAG_PDMD, 1);
  if (!e->opts.early_data.empty()) {
    wev_bytes_t ed = {};
    bex_bytes_assign(&ed, e->opts.early_data.data(), e->opts.early_data.size());
    // Needs the pair that answer_crypto has just stored, so the crypto block must be handled
    // first. When a protected client has no pair, as can happen under the no-crypto fault, the
    // data goes out unsealed through the other branch.
    if (c.protected_ && c.pair) {
      // Sealed with the client's response number, which is its hello's.
      wev_bytes_t sealed = {};
      if (crypto_handshake_utils_encrypt_early_data(c.pair, no, &ed, &sealed)) {
        // One flipped bit is enough to make authenticated decryption fail at the client. The rest
        // of the answer stays valid.
        if (e->opts.fault == kBexFaultBadTag && sealed.count)
          ((uint8_t *)sealed.values)[sealed.count - 1] ^= 1;
        init_pkt_set_early_data(a, &sealed);
      }
      bex_bytes_free(&sealed);
    } else {
      init_pkt_set_early_data(a, &ed);
    }
    bex_bytes_free(&ed);
  }
  emit(a, outs);
  if (!outs->empty()) c.answer = outs->back();
  init_pkt_destroy(a);
}

// Accepts the client's last handshake packet. Any mismatch or failed decryption returns without
// touching established, so a later, correct response can still finish the handshake.
void take_response(bex_emu *e, const initial_packet_t *r) {
  bex_emu_client &c = e->client;
  // The response must acknowledge the server's number and carry the hello's own number again. With
  // hello 100 and answer 500, only acknowledgement 500 with number 100 passes; a late response
  // from another attempt is ignored.
  if (r->fixed_part_.acked_pkt_no != c.server_pkt_no ||
      packet_header_pkt_no(r->header_) != c.client_pkt_no)
    return;
  if (r->early_data_.count) {
    if (c.protected_) {
      if (!c.pair) return;
      wev_bytes_t plain = {};
      bool ok = crypto_handshake_utils_decrypt_early_data(c.pair, c.client_pkt_no, &r->early_data_,
                                                          &plain);
      if (ok) c.early_data = bytes_vec(plain);
      bex_bytes_free(&plain);
      if (!ok) return;
    } else {
      c.early_data = bytes_vec(r->early_data_);
    }
  }
  // serve_datagram watches this flag going from false to true to start the peer. A response
  // without early data gets here with no decryption.
  c.established = true;
}

}  // namespace

bex_emu *bex_emu_create(const bex_emu_opts &opts) {
  bex_emu *e = new bex_emu();
  e->opts = opts;
  return e;
}

// The emulator owns the pair until peer_start takes it and leaves null behind, so the keys have
// one owner at a time.
void bex_emu_destroy(bex_emu *e) {
  if (!e) return;
  crypter_pair_destroy(e->client.pair);
  delete e;
}

void bex_emu_input(bex_emu *e, const uint8_t *data, size_t len, uint64_t now_ms,
                   std::vector<std::vector<uint8_t>> *outs) {
  if (!e || !data || len < 4 || (data[0] & 1)) return;  // data packets need a connection
  initial_packet_t *p = init_pkt_create(0, 0, 0);
  if (!p) return;
  // Only a well-formed handshake packet of version 0 is looked at; others are dropped without a
  // reply.
  if (init_pkt_serialize_from(p, data, len) == 0 && p->fixed_part_.version == 0) {
    bool syn = init_pkt_is_syn_packet(p), ack = init_pkt_is_ack_packet(p);
    // Tested first because a reset may also carry the ack flag, as the ones built here do, and
    // would otherwise be taken for a response.
    if (init_pkt_is_rst_packet(p)) {
      e->client.established = false;
    } else if (syn && !ack) {
      answer_hello(e, p, now_ms, outs);
    } else if (ack) {
      take_response(e, p);
    }
  }
  init_pkt_destroy(p);
}

namespace {

// The position in this table is the fault code that gets stored in the options, so the order must
// match the kBexFault constants: "bad-tag" gives 7.
const char *const kFaultNames[] = {"none",         "wrong-ack", "no-crypto", "extra-crypto",
                                   "proof-demand", "ack-only",  "reset",     "bad-tag",
                                   "other-aead",   "silent",    "data"};

}  // namespace

// Returns -1 for a null or unknown name. Zero is a real result, "none", so callers must test for a
// negative value.
int bex_fault_from_name(const char *name) {
  for (size_t i = 0; i < sizeof(kFaultNames) / sizeof(kFaultNames[0]); i++)
    if (name && strcmp(name, kFaultNames[i]) == 0) return (int)i;
  return -1;
}

// The length is checked against the family before copying, so a short address is refused. The
// result is untouched when false is returned.
bool bex_addr_from(const struct sockaddr_storage &ss, socklen_t len, bex_addr *a) {
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    memcpy(&a->u.v4, &ss, sizeof(sockaddr_in));
    a->len = sizeof(sockaddr_in);
    return true;
  }
  if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    memcpy(&a->u.v6, &ss, sizeof(sockaddr_in6));
    a->len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Compares field by field, not the whole structure, so padding does not make one sender look like
// two. Addresses of different families never match, not even an IPv4 address and its IPv6-mapped
// form.
bool bex_addr_same(const bex_addr &a, const bex_addr &b) {
  if (a.u.sa.sa_family != b.u.sa.sa_family) return false;
  if (a.u.sa.sa_family == AF_INET)
    return a.u.v4.sin_port == b.u.v4.sin_port && a.u.v4.sin_addr.s_addr == b.u.v4.sin_addr.s_addr;
  // The flow label may change from one datagram to the next; the sender is the same.
  return a.u.v6.sin6_port == b.u.v6.sin6_port && a.u.v6.sin6_scope_id == b.u.v6.sin6_scope_id &&
         memcmp(&a.u.v6.sin6_addr, &b.u.v6.sin6_addr, sizeof(a.u.v6.sin6_addr)) == 0;
}

struct bex_peer;
// Tells on_echo_message, which gets only a context pointer, which peer a message came from and on
// which stream type to answer.
struct echo_ctx {
  bex_peer *peer;
  int type;
};

// The server's side of an established association: a connection and a session that echo.
struct bex_peer {
  // Held by pointer because the streams keep the raw address of their entry, which must not move
  // when the vector grows.
  std::vector<std::unique_ptr<echo_ctx>> echoes;
  bex_srv *srv = nullptr;
  // The peer's key at the messaging server, given in peer_start; negative means there is nothing
  // to close there.
  int rtm_conn = -1;
  std::vector<uint8_t> inbound;  // messaging bytes not yet cut into envelopes
  bex_addr addr;
  bool closed = false;  // the session ended: let go at the next tick
  connection_ctx_t *ctx = nullptr;
  connection_t *conn = nullptr;
  session_t *session = nullptr;
  bex_datagrams pending;  // written by the connection, not yet sent
  // One outgoing stream for each type, opened by the first peer_send and used again after that.
  stream_base_t *replies[kDefaultStreamTypeCount] = {};
};

struct bex_srv {
  bex_emu_opts opts;
  bex_srv_faults faults;
  // Handshake state by address, oldest first. It is separate from peers: an association goes on
  // when its entry here is pushed out.
  std::vector<std::pair<bex_addr, bex_emu *>> clients;
  // Datagram counters, and the total of finished handshakes. The fault settings name a datagram by
  // its position in these counts, starting at 1.
  uint64_t in = 0, out = 0, established = 0;
  std::vector<uint8_t> held;     // the datagram held back for reordering
  std::vector<uint8_t> held_in;  // an inbound datagram held back, served after the next one
  bex_addr held_in_from;
  session_builder_t sb = {};  // timers and name of the peers' contexts
  char name[8] = "testnet";
  // The connections hold a pointer to this, so it must be set to the current time before any of
  // them is driven.
  kosu_ts_t clock = 0;
  std::vector<bex_peer *> peers;    // a closed session's is freed at the next tick
  std::vector<bex_srv_out> resets;  // sent at the next tick
  testnet_rtm_t *rtm = nullptr;
  bool echo = true;
  bool withhold_window = false;  // window updates to the clients dropped
  int next_rtm_conn = TESTNET_RTM_BEX_CONN;
};

namespace {

// Called by the connection when it writes a packet. The packet is only queued, and reported as
// fully written; serve_datagram or bex_srv_tick empties the queue after the flush.
int32_t peer_write(void *ctx, const kosu_sk_addr_t *, const void *data, size_t len) {
  bex_peer *p = static_cast<bex_peer *>(ctx);
  p->pending.add(p->addr, static_cast<const uint8_t *>(data), len);
  return (int32_t)len;
}

bool peer_send(bex_peer *p, int type, const uint8_t *data, size_t len) {
  // The view below has a 16-bit count, so a longer message is refused here rather than cut short
  // by the cast.
  if (!p->session || type < 0 || type >= kDefaultStreamTypeCount || len > 0xFFFF) return false;
  // A reference to the slot, so that a newly opened stream is remembered for the next message.
  stream_base_t *&out = p->replies[type];
  if (!out) out = session_create_outgoing_stream(p->session, (uint16_t)type, nullptr);
  if (!out) return false;
  // A view: the stream copies what it keeps into its frames.
  wev_bytes_t view = {(uint16_t)len, 0, const_cast<uint8_t *>(data)};
  out->stream_interface->send_stream_data(out, &view, 0, kNormalPriority);
  return true;
}

// Whole envelopes of buf to the messaging server; the bytes taken, or SIZE_MAX for a broken
// stream, which cannot be cut any more.
size_t cut_to_rtm(bex_peer *p, const uint8_t *buf, size_t len) {
  // For example, 25 bytes holding two envelopes of 10 return 20, and the caller keeps the last 5
  // until more arrives.
  size_t off = 0;
  while (len - off >= 2) {
    // The first two bytes are the envelope's length, low byte first, and count themselves: 0x10
    // 0x01 is 272 bytes in all.
    size_t n = (size_t)buf[off] | ((size_t)buf[off + 1] << 8);
    // A length this small cannot be an envelope, and 0 would keep the loop from ever moving on.
    if (n < 6) return SIZE_MAX;
    if (len - off < n) break;
    testnet_rtm_bex_input(p->srv->rtm, p->rtm_conn, buf + off, n);
    off += n;
  }
  return off;
}

// Messaging bytes in: whole envelopes to the messaging server, the rest kept. A message that
// holds whole envelopes, as most do, is cut where it lies.
void peer_to_rtm(bex_peer *p, const uint8_t *data, size_t len) {
  if (p->inbound.empty()) {
    const size_t off = cut_to_rtm(p, data, len);
    if (off != SIZE_MAX && off < len) p->inbound.assign(data + off, data + len);
  } else {
    p->inbound.insert(p->inbound.end(), data, data + len);
    // The new bytes were appended first, so an envelope split over several messages is now in one
    // piece. After a broken length everything is dropped, since there is no way to find the next
    // envelope's start.
    const size_t off = cut_to_rtm(p, p->inbound.data(), p->inbound.size());
    if (off == SIZE_MAX)
      p->inbound.clear();
    else
      p->inbound.erase(p->inbound.begin(), p->inbound.begin() + (long)off);
  }
  if (p->inbound.size() > 65536) p->inbound.clear();
}

// Messages go to the messaging server only when one is attached and echo is off. Turning echo off
// with no such server attached changes nothing: the message is still sent back on its own stream
// type.
bool on_echo_message(void *ctx, wev_bytes_t *msg) {
  echo_ctx *e = static_cast<echo_ctx *>(ctx);
  bex_peer *p = e->peer;
  if (p->srv->rtm && !p->srv->echo) {
    peer_to_rtm(p, static_cast<const uint8_t *>(msg->values), msg->count);
    return true;
  }
  return peer_send(p, e->type, static_cast<const uint8_t *>(msg->values), msg->count);
}

const incoming_stream_visitor_t kEcho = {on_echo_message};

void on_peer_stream(void *ctx, stream_base_t *st) {
  bex_peer *p = static_cast<bex_peer *>(ctx);
  // Kept with the peer: the stream holds the context until the session goes.
  p->echoes.emplace_back(new echo_ctx{p, st->stream_type_});
  st->stream_interface->register_incoming_stream_visitor(st, &kEcho, kEdgeTrigger,
                                                         p->echoes.back().get());
}

// Takes things down in the reverse order of peer_start: the session uses the connection, and the
// connection uses the context. peer_start also calls this for a peer whose session could not be
// made.
void peer_destroy(bex_peer *p) {
  if (p->srv && p->srv->rtm && p->rtm_conn >= 0) testnet_rtm_bex_closed(p->srv->rtm, p->rtm_conn);
  session_destroy(p->session);
  connection_destroy(p->conn);
  connection_ctx_destroy(p->ctx);
  delete p;
}

bex_peer *find_peer(bex_srv *s, const bex_addr &addr) {
  for (bex_peer *p : s->peers)
    if (bex_addr_same(p->addr, addr)) return p;
  return nullptr;
}

// Called from inside the connection: the peer is only marked here, freed at the next tick.
void on_peer_closed(void *ctx, session_t *, source_e, error_code_e, const char *) {
  static_cast<bex_peer *>(ctx)->closed = true;
}

const session_visitor_t kPeerVisitor = {on_peer_stream, nullptr, nullptr, nullptr,
                                        nullptr,        nullptr, nullptr, on_peer_closed,
                                        nullptr,        nullptr, nullptr};

// The handshake finished: the server's connection and session take the keys over.
void peer_start(bex_srv *s, const bex_addr &addr, bex_emu_client &c) {
  // A client that shakes hands again from the same address replaces its old association. Two peers
  // with one address would leave find_peer returning the older one.
  bex_peer *old = find_peer(s, addr);
  if (old) {
    s->peers.erase(std::find(s->peers.begin(), s->peers.end(), old));
    peer_destroy(old);
  }
  bex_peer *p = new bex_peer();
  p->addr = addr;
  p->srv = s;
  p->rtm_conn = s->next_rtm_conn++;
  p->ctx = connection_ctx_create();
  p->ctx->session_builder = &s->sb;
  p->ctx->connection_key = c.connection_id;
  connection_cfg_t cc = {};
  cc.conn_ctx = p->ctx;
  // The handshake used up one number on each side, so the connection starts one past both: hello
  // 100 and answer 500 give 101 and 501.
  cc.init_info = {c.client_pkt_no + 1, c.server_pkt_no + 1, 50, c.connection_id, kServer};
  // The keys leave the handshake state here, so bex_emu_destroy will not free them as well. The
  // connection gets a pointer to the local pointer, and what is left in it afterwards is released
  // below.
  crypter_pair_t *pair = c.pair;
  c.pair = nullptr;
  cc.crypter_pair_pp = &pair;
  cc.clock = &s->clock;
  cc.writer.context = p;
  cc.writer.send = peer_write;
  p->conn = connection_create(&cc);
  crypter_pair_destroy(pair);
  bex_config cfg;
  memset(&cfg, 0, sizeof(cfg));
  if (p->conn) p->session = session_create(p->conn, kStreamFactoryDefault, &kPeerVisitor, &cfg);
  if (p->session) session_register_visitor(p->session, &kPeerVisitor, p);
  if (p->session) session_withhold_window_updates(p->session, s->withhold_window);
  // Covers both failures, since without a connection no session was tried.
  if (!p->session) {
    peer_destroy(p);
    return;
  }
  // Only complete peers enter the list, so code that walks it may use their session and connection
  // without a check.
  s->peers.push_back(p);
}

}  // namespace

bex_srv *bex_srv_create(const bex_emu_opts &opts, const bex_srv_faults &faults) {
  bex_srv *s = new bex_srv();
  s->opts = opts;
  s->faults = faults;
  // The builder points into s, and each peer's context points at the builder, so s has to outlive
  // its peers.
  s->sb.name_ = s->name;
  // Timers do not fire by themselves here; bex_srv_tick checks them with the time it is given.
  s->sb.tpm_ = timer_proxy_mgr_create(nullptr, (kosu_timer_t)-1, false);
  return s;
}

// The peers go before the timer manager, which their contexts reach through the builder.
// Destroying a peer also tells the messaging server, so an attached one must still exist at this
// point.
void bex_srv_destroy(bex_srv *s) {
  if (!s) return;
  for (auto &c : s->clients) bex_emu_destroy(c.second);
  for (bex_peer *p : s->peers) peer_destroy(p);
  timer_proxy_mgr_destroy(s->sb.tpm_);
  delete s;
}

static const size_t kMaxClients = 64;

static void serve_datagram(bex_srv *s, const bex_addr &from, uint8_t *data, size_t len,
                           uint64_t now_ms, bex_datagrams *outs);

void bex_srv_datagram(bex_srv *s, const bex_addr &from, uint8_t *data, size_t len, uint64_t now_ms,
                      bex_datagrams *outs) {
  if (!s || !outs) return;
  s->in++;
  // Zero switches a fault off. The counter only rises, so a setting hits one datagram and is then
  // spent.
  if (s->faults.drop_in && s->in == s->faults.drop_in) return;
  if (s->faults.reorder_in && s->in == s->faults.reorder_in) {
    s->held_in.assign(data, data + len);
    s->held_in_from = from;
    return;
  }
  serve_datagram(s, from, data, len, now_ms, outs);
  // With reorder_in at 5, the fifth datagram waits, the sixth is served, then the fifth follows.
  // If no sixth arrives, the fifth stays held.
  if (!s->held_in.empty()) {
    std::vector<uint8_t> held;
    held.swap(s->held_in);
    serve_datagram(s, s->held_in_from, held.data(), held.size(), now_ms, outs);
  }
}

static void serve_datagram(bex_srv *s, const bex_addr &from, uint8_t *data, size_t len,
                           uint64_t now_ms, bex_datagrams *outs) {
  s->clock = now_ms;
  // The lowest bit of the first byte marks a data packet, which is of use only to an established
  // peer; from an unknown address it is dropped without a reply.
  if (len >= 4 && (data[0] & 1)) {
    bex_peer *p = find_peer(s, from);
    if (!p || len > 2048) return;
    // Decrypted in place: a duplicate is fed the same buffer again, which its number refuses.
    int copies = s->faults.dup_in && s->in == s->faults.dup_in ? 2 : 1;
    for (int i = 0; i < copies; i++) connection_on_pkt_recv(p->conn, nullptr, nullptr, data, len);
    // Makes the connection write what the input caused, such as echoes, which peer_write collects
    // in pending.
    connection_flush(p->conn);
    // These replies do not advance s->out. The outbound fault numbers count handshake replies and
    // the pending datagrams sent by bex_srv_tick.
    if (s->opts.fault != kBexFaultSilent)
      for (auto &g : p->pending) outs->take(from, &g.bytes);
    p->pending.clear();
    return;
  }
  bex_emu *e = nullptr;
  for (auto &c : s->clients)
    if (bex_addr_same(c.first, from)) e = c.second;
  if (!e) {
    // At the limit the entry added first makes room for the new one. Its address starts a fresh
    // handshake state if it says hello again.
    if (s->clients.size() >= kMaxClients) {
      bex_emu_destroy(s->clients.front().second);
      s->clients.erase(s->clients.begin());
    }
    e = bex_emu_create(s->opts);
    s->clients.emplace_back(from, e);
  }
  std::vector<std::vector<uint8_t>> got;
  int copies = s->faults.dup_in && s->in == s->faults.dup_in ? 2 : 1;
  // Remembered so that only the change to established starts a peer. A resent response finds the
  // flag already set and leaves the running association alone.
  bool was = e->client.established;
  for (int i = 0; i < copies; i++) bex_emu_input(e, data, len, now_ms, &got);
  if (!was && e->client.established) {
    s->established++;
    peer_start(s, from, e->client);
  }
  for (auto &g : got) {
    s->out++;
    if (s->faults.drop_out && s->out == s->faults.drop_out) continue;
    if (s->faults.reorder_out && s->out == s->faults.reorder_out) {
      s->held = std::move(g);
      continue;
    }
    // The copy is added first, because take is handed the vector itself.
    if (s->faults.dup_out && s->out == s->faults.dup_out) outs->add(from, g.data(), g.size());
    outs->take(from, &g);
    // Sends the held reply after the one that overtook it: with reorder_out at 3 the order is 2,
    // 4, 3.
    if (!s->held.empty()) {
      outs->add(from, s->held.data(), s->held.size());
      s->held.clear();
    }
  }
}

// Returns 0 when the command is not for this server, leaving reply alone so another handler can
// try it. Otherwise it returns 1 with a reply written, which may be an error text.
int bex_srv_control(bex_srv *s, const char *cmd, size_t len, char *reply, size_t cap) {
  if (!s || !cmd || len < 4 || strncmp(cmd, "bex-", 4) != 0) return 0;
  char buf[128];
  // A longer command is cut to 127 bytes, leaving room for the terminating zero that sscanf needs.
  size_t n = len < sizeof(buf) - 1 ? len : sizeof(buf) - 1;
  memcpy(buf, cmd, n);
  buf[n] = 0;
  while (n && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = 0;
  char word[32] = "", arg[32] = "";
  unsigned long v = 0;
  int k = sscanf(buf, "%31s %31s", word, arg);
  // Limited to 32 bits because the values end up in 32-bit settings.
  bool num = k == 2 && sscanf(arg, "%lu", &v) == 1 && v <= 0xFFFFFFFFul;
  const char *res = "ok";
  if (strcmp(word, "bex-stats") == 0) {
    snprintf(reply, cap, "in %llu out %llu established %llu peers %zu", (unsigned long long)s->in,
             (unsigned long long)s->out, (unsigned long long)s->established, s->peers.size());
    return 1;
  } else if (strcmp(word, "bex-echo") == 0 && k == 2 &&
             (!strcmp(arg, "on") || !strcmp(arg, "off"))) {
    s->echo = strcmp(arg, "on") == 0;
  } else if (strcmp(word, "bex-withhold-window") == 0 && k == 2 &&
             (!strcmp(arg, "on") || !strcmp(arg, "off"))) {
    // Sent at the next tick: turning it off announces the windows held back.
    s->withhold_window = strcmp(arg, "on") == 0;
    // Reaches the peers that exist now; peer_start gives the setting to later ones.
    for (bex_peer *p : s->peers) session_withhold_window_updates(p->session, s->withhold_window);
  } else if (strcmp(word, "bex-reset") == 0 && k == 1) {
    // Every established association gets a reset and is forgotten.
    for (bex_peer *p : s->peers) {
      // There is no output list here, so the reset is stored as bytes with its address, which
      // outlive the peer, and bex_srv_tick sends it.
      initial_packet_t *r = init_pkt_create(0, 0, 0);
      if (!r) continue;
      if (p->ctx->connection_key) init_pkt_set_connection_id(r, p->ctx->connection_key);
      init_pkt_set_rst(r);
      init_pkt_set_ack(r);
      if (init_pkt_serialize_to(r) == 0)
        s->resets.push_back({p->addr, bytes_vec(r->serialized_cache_)});
      init_pkt_destroy(r);
      peer_destroy(p);
    }
    s->peers.clear();
  } else if (strcmp(word, "bex-fault") == 0 && k == 2 && bex_fault_from_name(arg) >= 0) {
    s->opts.fault = bex_fault_from_name(arg);
  } else if (strcmp(word, "bex-first-pkt") == 0 && num) {
    // Zero goes back to numbers taken from the clock.
    s->opts.first_pkt_no = (uint32_t)v & 0xFFFFFF;
  } else if (strcmp(word, "bex-drop-synack") == 0 && num) {
    // The number is compared with all answers dropped for a client so far. After two drops under a
    // setting of 2, a setting of 5 drops three more.
    s->opts.drop_syn_ack = (int)(v > 1000 ? 1000 : v);
  } else if (strcmp(word, "bex-drop-in") == 0 && num) {
    // The argument counts from now: after 10 datagrams, "bex-drop-in 3" drops the thirteenth. An
    // argument of 0 names one that has already passed and so hits nothing.
    s->faults.drop_in = (uint32_t)(s->in + v);
  } else if (strcmp(word, "bex-dup-in") == 0 && num) {
    s->faults.dup_in = (uint32_t)(s->in + v);
  } else if (strcmp(word, "bex-reorder-in") == 0 && num) {
    s->faults.reorder_in = (uint32_t)(s->in + v);
  } else if (strcmp(word, "bex-drop-out") == 0 && num) {
    s->faults.drop_out = (uint32_t)(s->out + v);
  } else if (strcmp(word, "bex-dup-out") == 0 && num) {
    s->faults.dup_out = (uint32_t)(s->out + v);
  } else if (strcmp(word, "bex-reorder-out") == 0 && num) {
    s->faults.reorder_out = (uint32_t)(s->out + v);
  } else {
    res = "error: bad bex command";
  }
  // New settings reach clients that say hello from now on.
  for (auto &c : s->clients) c.second->opts = s->opts;
  snprintf(reply, cap, "%s", res);
  return 1;
}

void bex_srv_tick(bex_srv *s, uint64_t now_ms, bex_datagrams *outs) {
  if (!s || !outs) return;
  // Comes before the check for peers, because the reset command empties that list and its packets
  // would otherwise never leave.
  for (auto &r : s->resets) outs->take(r.to, &r.bytes);
  s->resets.clear();
  if (s->peers.empty()) return;
  s->clock = now_ms;
  kosu_ts_t now = now_ms;
  // A timer may make a connection write into pending or close a session. Running the timers first
  // lets the loop below send those packets in the same tick.
  timer_proxy_mgr_check(s->sb.tpm_, &now);
  for (bex_peer *p : s->peers) {
    // A closed session's streams are gone: nothing more is written on them.
    if (s->rtm && !p->closed)
      for (auto &env : testnet_rtm_bex_take(s->rtm, p->rtm_conn))
        peer_send(p, kDefaultReliableStream, env.data(), env.size());
    // Must follow peer_send, so that envelopes just taken from the messaging server go out in this
    // tick.
    connection_flush(p->conn);
    for (auto &g : p->pending) {
      if (s->opts.fault == kBexFaultSilent) break;
      s->out++;
      if (s->faults.drop_out && s->out == s->faults.drop_out) continue;
      if (s->faults.dup_out && s->out == s->faults.dup_out)
        outs->add(p->addr, g.bytes.data(), g.bytes.size());
      outs->take(p->addr, &g.bytes);
    }
    p->pending.clear();
  }
  // What a closed session said last has gone out above; its state goes now.
  auto gone = std::stable_partition(s->peers.begin(), s->peers.end(),
                                    [](const bex_peer *p) { return !p->closed; });
  // Safe to free now, as no call into these connections is on the stack. The stable partition
  // keeps the remaining peers in their order.
  for (auto it = gone; it != s->peers.end(); ++it) peer_destroy(*it);
  s->peers.erase(gone, s->peers.end());
}

// Counts the associations held now, including a closed one until the next tick frees it. The
// "established" figure of bex-stats is the total of finished handshakes instead.
int bex_srv_established(const bex_srv *s) { return s ? (int)s->peers.size() : 0; }

// Attaching a messaging server turns echo off and detaching turns it on again; the bex-echo
// command can change that later. The server is only borrowed: bex_srv_destroy does not free it.
void bex_srv_set_rtm(bex_srv *s, testnet_rtm_t *rtm) {
  if (!s) return;
  s->rtm = rtm;
  s->echo = rtm == nullptr;
}
