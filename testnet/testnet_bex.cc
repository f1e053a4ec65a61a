// The test network's server side of the reliable-UDP handshake.
#include "testnet_bex.h"

#include <string.h>

#include "bex/base/bex_random.h"
#include "bex/crypto/bex_crypto_handshake_utils.h"
#include "bex/crypto/bex_crypto_utils.h"
#include "bex/crypto/bex_hkdf.h"
#include "bex/crypto/bex_key_exchange.h"
#include "bex/protocol/bex_initial_packet.h"

namespace {

std::vector<uint8_t> bytes_vec(const wev_bytes_t &b) {
  const uint8_t *p = static_cast<const uint8_t *>(b.values);
  return p ? std::vector<uint8_t>(p, p + b.count) : std::vector<uint8_t>();
}

void emit(initial_packet_t *p, std::vector<std::vector<uint8_t>> *outs) {
  if (init_pkt_serialize_to(p) == 0) outs->push_back(bytes_vec(p->serialized_cache_));
}

// The server's half: its encrypter takes the server keys, its decrypter the client keys.
crypter_pair_t *derive_server_pair(const wev_string_t *secret, const wev_string_t *client_nonce,
                                   const wev_string_t *server_nonce) {
  hkdf_t *h = hkdf_create();
  if (!h) return nullptr;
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
    bool ok = e->set_key(e, (const uint8_t *)h->server_write_key_.values, h->server_write_key_.count) &&
              e->set_nonce_prefix(e, (const uint8_t *)h->server_write_iv_.values, h->server_write_iv_.count) &&
              d->set_key(d, (const uint8_t *)h->client_write_key_.values, h->client_write_key_.count) &&
              d->set_nonce_prefix(d, (const uint8_t *)h->client_write_iv_.values, h->client_write_iv_.count);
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
  if (!pubs || !cnonce || bex_tag_map_get_tag_uint32(&client, BEX_TAG_AEAD, &aead) != 0) ok = false;
  key_exchange_t *kx = ok ? create_key_exchange(BEX_TAG_P256) : nullptr;
  wev_string_t secret = {}, snonce = {};
  if (kx && kx->calculate_shared_key(kx, pubs, &secret) && crypto_utils_generate_nonce(0, nullptr, &snonce)) {
    bex_tag_map_t server;
    bex_tag_map_init(&server);
    uint32_t ans_aead = e->opts.fault == kBexFaultOtherAead ? BEX_TAG('C', 'H', 'C', 'H') : aead;
    bex_tag_map_set_tag_uint32(&server, BEX_TAG_AEAD, ans_aead);
    bex_tag_map_set_tag_string(&server, BEX_TAG_PUBS, kx->public_value(kx));
    bex_tag_map_set_tag_uint32(&server, BEX_TAG_KEXS, BEX_TAG_P256);
    bex_tag_map_set_tag_string(&server, BEX_TAG_NONC, &snonce);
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
  bex_tag_map_fini(&client);
  return ok;
}

void answer_hello(bex_emu *e, const initial_packet_t *hello, uint64_t now, std::vector<std::vector<uint8_t>> *outs) {
  bex_emu_client &c = e->client;
  c.hellos++;
  uint32_t no = packet_header_pkt_no(hello->header_);
  bool repeat = c.hellos > 1 && no == c.client_pkt_no;
  c.client_pkt_no = no;
  c.connection_id = hello->connection_id_;
  c.protected_ = init_pkt_get_tag(hello, BEX_TAG_CPTO, nullptr) == 0;
  if (!repeat) c.server_pkt_no = e->opts.first_pkt_no ? e->opts.first_pkt_no & 0xFFFFFF : (uint32_t)(now & 0xFFFFFF);
  if (e->opts.fault == kBexFaultSilent) return;
  if (e->dropped < e->opts.drop_syn_ack) {
    e->dropped++;
    return;
  }
  if (repeat && !c.answer.empty()) {
    outs->push_back(c.answer);
    return;
  }
  if (!c.protected_ && hello->early_data_.count) c.early_data = bytes_vec(hello->early_data_);
  if (e->opts.fault == kBexFaultData) {
    outs->push_back({0x01, 0x07, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x42, 0x00});
    return;
  }
  uint32_t acked = e->opts.fault == kBexFaultWrongAck ? (no + 1) & 0xFFFFFF : no;
  initial_packet_t *a = init_pkt_create(e->opts.fault == kBexFaultReset ? 0 : c.server_pkt_no, 0, acked);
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
  bool want_crypto = c.protected_ ? e->opts.fault != kBexFaultNoCrypto : e->opts.fault == kBexFaultExtraCrypto;
  if (want_crypto) {
    if (c.protected_) {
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
    if (c.protected_ && c.pair) {
      // Sealed with the client's response number, which is its hello's.
      wev_bytes_t sealed = {};
      if (crypto_handshake_utils_encrypt_early_data(c.pair, no, &ed, &sealed)) {
        if (e->opts.fault == kBexFaultBadTag && sealed.count) ((uint8_t *)sealed.values)[sealed.count - 1] ^= 1;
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

void take_response(bex_emu *e, const initial_packet_t *r) {
  bex_emu_client &c = e->client;
  if (r->fixed_part_.acked_pkt_no != c.server_pkt_no || packet_header_pkt_no(r->header_) != c.client_pkt_no) return;
  if (r->early_data_.count) {
    if (c.protected_) {
      if (!c.pair) return;
      wev_bytes_t plain = {};
      bool ok = crypto_handshake_utils_decrypt_early_data(c.pair, c.client_pkt_no, &r->early_data_, &plain);
      if (ok) c.early_data = bytes_vec(plain);
      bex_bytes_free(&plain);
      if (!ok) return;
    } else {
      c.early_data = bytes_vec(r->early_data_);
    }
  }
  c.established = true;
}

}  // namespace

bex_emu *bex_emu_create(const bex_emu_opts &opts) {
  bex_emu *e = new bex_emu();
  e->opts = opts;
  return e;
}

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
  if (init_pkt_serialize_from(p, data, len) == 0 && p->fixed_part_.version == 0) {
    bool syn = init_pkt_is_syn_packet(p), ack = init_pkt_is_ack_packet(p);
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
