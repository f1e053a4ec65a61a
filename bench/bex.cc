// Reliable UDP packets: sealing and opening a 1400-byte data packet against mbedtls's GCM
// called directly on the same bytes, and writing and parsing a full packet of stream frames.
// Prints packets per second per core and the packet layer's overhead over the raw cipher;
// the overhead compares the fastest batch of each, which other load on the machine cannot
// inflate.
#include <benchmark/benchmark.h>
#include <mbedtls/gcm.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bex_tag.h"
#include "bex_crypto_utils.h"
#include "bex_data_packet.h"

namespace {

constexpr size_t k_packet = 1400;
// Packets handled between two clock reads. Timing 16 at once spreads the cost of reading the
// clock, and the results are divided by this number to get back to one packet.
constexpr int k_batch = 16;
using clock_type = std::chrono::steady_clock;

// A crypter pair derived from fixed inputs (bytes 0 to 95 split over the secret and the two
// nonces), so each run uses the same keys. The struct owns the pair and destroys it, so packets
// made with the pair are destroyed before it goes out of scope.
struct keys {
  uint8_t secret[32], cn[32], sn[32];
  crypter_pair_t *pair = crypter_pair_create();
  // The client key and nonce prefix the pair derived, for the raw baseline.
  uint8_t key[16], prefix[4];
  keys() {
    for (int i = 0; i < 32; i++)
      secret[i] = (uint8_t)i, cn[i] = (uint8_t)(i + 32), sn[i] = (uint8_t)(i + 64);
    wev_bytes_t s, c, v, none = {};
    kosu_dynamic_array_init_with(&s, secret, 32);
    kosu_dynamic_array_init_with(&c, cn, 32);
    kosu_dynamic_array_init_with(&v, sn, 32);
    diversification_t d = {DIVERSIFICATION_NEVER};
    crypto_utils_derive_keys(&s, BEX_TAG_AESG, &c, &v, &none, &none, &d, pair, nullptr);
    // The raw baseline uses the same AES key and nonce prefix as the packet layer. They can only
    // be copied once the derivation above has filled the encrypter.
    memcpy(key, pair->encrypter->base.key_str_.values, 16);
    memcpy(prefix, pair->encrypter->base.iv_str_.values, 4);
  }
  ~keys() { crypter_pair_destroy(pair); }
};

// Stream frames filling a 1400-byte packet.
data_pkt_t *full_packet(crypter_pair_t *pair, size_t frames) {
  data_pkt_t *p = data_pkt_create(0x123456, k_packet, pair, DIRECTION_SEND);
  // Room left for frames: 8 bytes go to the packet header and, when sealed, 12 to the tag, giving
  // 1380 sealed or 1392 clear. Each frame spends 6 of its share on its own header, so frames must
  // be nonzero and small enough that room / frames exceeds 6, or the unsigned subtraction wraps.
  size_t room = k_packet - 8 - (pair ? 12 : 0);
  size_t each = room / frames - 6;
  std::vector<uint8_t> payload(each);
  for (size_t i = 0; i < each; i++) payload[i] = (uint8_t)(i * 31);
  // For ten clear frames, room / frames is 139, so nine carry 133 bytes and the last carries 1392
  // - 139 * 9 - 6 = 135. With one sealed frame the payload is 1380 - 6 = 1374.
  payload.resize(room - (each + 6) * (frames - 1) - 6);  // the last frame takes the rest
  for (size_t f = 0; f < frames; f++) {
    stream_frame_t *s = stream_frame_create((uint16_t)(f + 1));
    stream_frame_set_payload(s, payload.data(), f + 1 < frames ? each : payload.size());
    data_pkt_add_stream_frame(p, s);
  }
  p->largest_acked_ = 9;
  return p;
}

// Nanoseconds per packet in the fastest batch, for the packet layer and for the bare cipher. The
// benchmarks fill these globals and main prints them after the runs; they stay zero for a
// benchmark that was filtered out.
struct result {
  double pkt_ns, raw_ns;
};
result g_seal, g_open;
double g_write_ns, g_parse_ns;

// Seals with the packet's layout: the first 4 bytes of out are authenticated but not encrypted,
// the ciphertext follows, then a 12-byte tag. The caller sets those 4 bytes beforehand and
// provides len + 16 bytes, so 1384 bytes of input make a 1400-byte packet.
void raw_seal(mbedtls_gcm_context *g, const uint8_t nonce[12], const uint8_t *in, size_t len,
              uint8_t *out) {
  mbedtls_gcm_crypt_and_tag(g, MBEDTLS_GCM_ENCRYPT, len, nonce, 12, out, 4, in, out + 4, 12,
                            out + 4 + len);
}

void seal(benchmark::State &st) {
  keys k;
  // The "server" sees its decrypter keyed with the client keys: swap the nonces.
  data_pkt_t *p = full_packet(k.pair, 1);
  std::vector<uint8_t> wire(k_packet + 64), raw(k_packet + 64), plain(k_packet);
  size_t len = 0;
  // One packet is sealed before the loop to learn len, from which the baseline's input size, len -
  // 16, is taken, and to supply its 4 clear header bytes.
  data_pkt_serialize_into(p, wire.data(), wire.size(), &len);
  memcpy(plain.data(), wire.data() + 4, len - 16);  // any bytes of the same size
  memcpy(raw.data(), wire.data(), 4);
  mbedtls_gcm_context g;
  mbedtls_gcm_init(&g);
  mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, k.key, 128);
  uint8_t nonce[12] = {0};
  memcpy(nonce, k.prefix, 4);
  // The nonce is the 4-byte prefix followed by the packet number with its low byte first:
  // 0x123456, the number full_packet uses, becomes 56 34 12 and then zeros.
  nonce[4] = 0x56, nonce[5] = 0x34, nonce[6] = 0x12;
  // The totals feed the packets-per-second counters, while the minima feed the overhead. The
  // minima start at 1e18 so that the first batch replaces them.
  double pkt = 0, rawt = 0, best_pkt = 1e18, best_raw = 1e18;
  for (auto _ : st) {
    auto t0 = clock_type::now();
    for (int i = 0; i < k_batch; i++) data_pkt_serialize_into(p, wire.data(), wire.size(), &len);
    auto t1 = clock_type::now();
    for (int i = 0; i < k_batch; i++) raw_seal(&g, nonce, plain.data(), len - 16, raw.data());
    auto t2 = clock_type::now();
    benchmark::DoNotOptimize(wire.data());
    benchmark::DoNotOptimize(raw.data());
    double a = std::chrono::duration<double, std::nano>(t1 - t0).count();
    double b = std::chrono::duration<double, std::nano>(t2 - t1).count();
    pkt += a;
    rawt += b;
    best_pkt = std::min(best_pkt, a);
    best_raw = std::min(best_raw, b);
  }
  if (len != k_packet) st.SkipWithError("packet is not 1400 bytes");
  double n = (double)st.iterations() * k_batch;
  st.counters["pkt/s"] = n * 1e9 / pkt;
  st.counters["raw/s"] = n * 1e9 / rawt;
  st.counters["overhead%"] = (best_pkt / best_raw - 1) * 100;
  // The library may call this function several times while it settles on an iteration count; each
  // call overwrites the result, so main prints the last one.
  g_seal = {best_pkt / k_batch, best_raw / k_batch};
  mbedtls_gcm_free(&g);
  data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
}

void open(benchmark::State &st) {
  keys k;
  // Open our own sealed packet: key the decrypter with the client's key as the peer would.
  DecrypterInterface *d = create_decrypter_interface(BEX_TAG_AESG);
  d->base.set_key(&d->base, k.key, 16);
  uint8_t prefix8[8] = {0};
  memcpy(prefix8, k.prefix, 4);
  d->base.set_nonce_prefix(&d->base, prefix8, 8);
  // The receiving side has a decrypter and no encrypter. This pair is a plain local that does not
  // go through crypter_pair_destroy, so d is destroyed separately at the end.
  crypter_pair_t peer = {nullptr, d};
  data_pkt_t *p = full_packet(k.pair, 1);
  std::vector<uint8_t> sealed(k_packet + 64), work(k_packet + 64), out(k_packet);
  size_t len = 0;
  data_pkt_serialize_into(p, sealed.data(), sealed.size(), &len);
  mbedtls_gcm_context g;
  mbedtls_gcm_init(&g);
  mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, k.key, 128);
  uint8_t nonce[12] = {0};
  memcpy(nonce, k.prefix, 4);
  nonce[4] = 0x56, nonce[5] = 0x34, nonce[6] = 0x12;
  double pkt = 0, rawt = 0, best_pkt = 1e18, best_raw = 1e18;
  int bad = 0;
  for (auto _ : st) {
    auto t0 = clock_type::now();
    // Opening overwrites the buffer, so each packet starts from a fresh copy of the sealed bytes.
    // The raw loop makes the same copy, which keeps the comparison even; creating and destroying
    // the packet object counts for the packet layer alone.
    for (int i = 0; i < k_batch; i++) {
      memcpy(work.data(), sealed.data(), len);
      data_pkt_t *r = data_pkt_create(0, DATA_PKT_RECV_MAX, &peer, DIRECTION_RECV);
      // Adds at most one per packet: either parsing failed or it did not yield exactly the one
      // stream frame that was sealed. The frame count is looked at only when parsing succeeded.
      bad += data_pkt_serialize_from(r, work.data(), len) != 0 || r->stream_frames_.count != 1;
      data_pkt_destroy(r, DATA_PKT_ALL_FRAMES);
    }
    auto t1 = clock_type::now();
    // The same bytes opened in place, as the packet layer does.
    for (int i = 0; i < k_batch; i++) {
      memcpy(work.data(), sealed.data(), len);
      // For 1400 bytes, the 4 header bytes are authenticated, the ciphertext is the next 1384, and
      // the tag starts at 4 + 1384 = 1388, which is len - 12. The nonce must match the one used
      // for sealing, or authentication fails and bad is raised.
      bad +=
          mbedtls_gcm_auth_decrypt(&g, len - 16, nonce, 12, work.data(), 4, work.data() + len - 12,
                                   12, work.data() + 4, work.data() + 4) != 0;
    }
    auto t2 = clock_type::now();
    double a = std::chrono::duration<double, std::nano>(t1 - t0).count();
    double b = std::chrono::duration<double, std::nano>(t2 - t1).count();
    pkt += a;
    rawt += b;
    best_pkt = std::min(best_pkt, a);
    best_raw = std::min(best_raw, b);
  }
  if (bad) st.SkipWithError("open failed");
  double n = (double)st.iterations() * k_batch;
  st.counters["pkt/s"] = n * 1e9 / pkt;
  st.counters["raw/s"] = n * 1e9 / rawt;
  st.counters["overhead%"] = (best_pkt / best_raw - 1) * 100;
  g_open = {best_pkt / k_batch, best_raw / k_batch};
  mbedtls_gcm_free(&g);
  decrypter_interface_destroy(d);
  data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
}

// A clear 1400-byte packet of ten stream frames: write it, and parse it into frame records.
void frames(benchmark::State &st) {
  // Without a crypter pair there is no tag, and the time is spent on writing and parsing frames
  // alone.
  data_pkt_t *p = full_packet(nullptr, 10);
  std::vector<uint8_t> wire(k_packet + 64), work(k_packet + 64);
  size_t len = 0;
  data_pkt_serialize_into(p, wire.data(), wire.size(), &len);
  double wt = 0, pt = 0;
  int bad = 0;
  for (auto _ : st) {
    auto t0 = clock_type::now();
    // Writing goes to work, so wire keeps the bytes from before the loop for the parser. The
    // writer returns zero on failure, whereas the parser returns zero on success, hence the
    // opposite tests.
    for (int i = 0; i < k_batch; i++)
      bad += !data_pkt_serialize_into(p, work.data(), work.size(), &len);
    auto t1 = clock_type::now();
    for (int i = 0; i < k_batch; i++) {
      data_pkt_t *r = data_pkt_create(0, DATA_PKT_RECV_MAX, nullptr, DIRECTION_RECV);
      bad += data_pkt_serialize_from(r, wire.data(), len) != 0 || r->stream_frames_.count != 10;
      data_pkt_destroy(r, DATA_PKT_ALL_FRAMES);
    }
    auto t2 = clock_type::now();
    wt += std::chrono::duration<double, std::nano>(t1 - t0).count();
    pt += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  if (bad || len != k_packet) st.SkipWithError("frames failed");
  double n = (double)st.iterations() * k_batch;
  st.counters["write pkt/s"] = n * 1e9 / wt;
  st.counters["parse pkt/s"] = n * 1e9 / pt;
  // These are averages over the whole run, unlike the fastest-batch figures kept for seal and
  // open.
  g_write_ns = wt / n;
  g_parse_ns = pt / n;
  data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("seal/1400", seal);
  benchmark::RegisterBenchmark("open/1400", open);
  benchmark::RegisterBenchmark("frames/10x1400", frames);
  benchmark::Initialize(&argc, argv);
  // The table below reads globals that the benchmarks set, so it can only be printed after this
  // returns.
  benchmark::RunSpecifiedBenchmarks();
  printf(
      "\n1400-byte data packets per second per core (packet layer / raw mbedtls GCM) and "
      "overhead\n");
  printf("%-6s %12s %12s %9s\n", "", "pkt/s", "raw/s", "overhead");
  for (auto [name, r] : {std::pair<const char *, result>{"seal", g_seal}, {"open", g_open}}) {
    // Skips a row whose benchmark did not run, which would otherwise divide by zero. A packet time
    // of 1000 ns prints as 1000000 pkt/s, and against a raw time of 800 ns as 25% overhead.
    if (r.raw_ns > 0)
      printf("%-6s %12.0f %12.0f %8.1f%%\n", name, 1e9 / r.pkt_ns, 1e9 / r.raw_ns,
             (r.pkt_ns / r.raw_ns - 1) * 100);
  }
  if (g_write_ns > 0)
    printf("full packet of 10 stream frames, clear: write %.0f pkt/s, parse %.0f pkt/s per core\n",
           1e9 / g_write_ns, 1e9 / g_parse_ns);
  benchmark::Shutdown();
  return 0;
}
