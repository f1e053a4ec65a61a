// Compiles the SDK's G.722 under sdk_ names and exposes it, with G.711, behind opaque handles.
#define g722_encode_init sdk_g722_encode_init
// The renames must stand before g722.cc is included, so that its definitions take the sdk_ names
// and don't collide with spandsp's at link time. They also apply to the rest of this file: each
// g722_* call below reaches the SDK's function.
#define g722_encode_release sdk_g722_encode_release
#define g722_encode sdk_g722_encode
#define g722_decode_init sdk_g722_decode_init
#define g722_decode_release sdk_g722_decode_release
#define g722_decode sdk_g722_decode
#define g722_plc_decay_factor sdk_g722_plc_decay_factor
#include "mivo/rtc/audio/g722.cc"
#include "mivo/rtc/audio/g711.h"
#include "tests/oracle/shim/sdk_codec_shim.h"

struct sdk_g722_enc {
  g722_encode_state_t s;
};
struct sdk_g722_dec {
  g722_decode_state_t s;
};

// The state is embedded in the handle and is set up by the init call, not by new. The caller owns
// the handle and releases it with sdk_g722_enc_free. Rate and options match those the oracle test
// gives spandsp.
sdk_g722_enc *sdk_g722_enc_new(void) {
  auto *e = new sdk_g722_enc;
  g722_encode_init(&e->s, 64000, 0);
  return e;
}
void sdk_g722_enc_free(sdk_g722_enc *s) { delete s; }
int sdk_g722_encode_frame(sdk_g722_enc *s, uint8_t *out, const int16_t *pcm, int samples) {
  return g722_encode(&s->s, out, pcm, samples);
}
sdk_g722_dec *sdk_g722_dec_new(void) {
  auto *d = new sdk_g722_dec;
  g722_decode_init(&d->s, 64000, 0);
  return d;
}
void sdk_g722_dec_free(sdk_g722_dec *s) { delete s; }
// A nonzero lost becomes true; the int keeps the interface plain C.
int sdk_g722_decode_frame(sdk_g722_dec *s, int16_t *pcm, const uint8_t *in, int bytes, int lost) {
  return g722_decode(&s->s, pcm, in, bytes, lost != 0);
}

unsigned char sdk_linear2alaw(int v) { return linear2alaw(v); }
int sdk_alaw2linear(unsigned char c) { return alaw2linear(c); }
unsigned char sdk_linear2ulaw(int v) { return linear2ulaw(v); }
int sdk_ulaw2linear(unsigned char c) { return ulaw2linear(c); }
unsigned char sdk_alaw2ulaw(unsigned char c) { return alaw2ulaw(c); }
unsigned char sdk_ulaw2alaw(unsigned char c) { return ulaw2alaw(c); }

namespace {
// Owns the four lookup tables: each init call receives the address of a pointer, and the
// destructor hands the same addresses to the matching deinit.
struct Tables {
  unsigned char *enc_a = nullptr, *enc_u = nullptr;
  unsigned short *dec_a = nullptr, *dec_u = nullptr;
  Tables() {
    pcm16_alaw_tableinit(&enc_a);
    pcm16_ulaw_tableinit(&enc_u);
    alaw_pcm16_tableinit(&dec_a);
    ulaw_pcm16_tableinit(&dec_u);
  }
  ~Tables() {
    pcm16_alaw_table_deinit(&enc_a);
    pcm16_ulaw_table_deinit(&enc_u);
    alaw_pcm16_table_deinit(&dec_a);
    ulaw_pcm16_table_deinit(&dec_u);
  }
};
// The first call builds all four tables, whichever law is asked for; later calls share them until
// program exit. Initialisation of a local static is thread-safe in C++.
Tables &tables() {
  static Tables t;
  return t;
}
}  // namespace

// The converter takes its input length in bytes, hence samples * 2; out needs room for one byte
// per sample.
void sdk_g711_encode_frame(int alaw, const int16_t *pcm, int samples, uint8_t *out) {
  if (alaw)
    pcm16_to_alaw(tables().enc_a, samples * 2, pcm, out);
  else
    pcm16_to_ulaw(tables().enc_u, samples * 2, pcm, out);
}
// Each input byte is one code, so pcm needs room for as many samples as there are bytes.
void sdk_g711_decode_frame(int alaw, const uint8_t *in, int bytes, int16_t *pcm) {
  if (alaw)
    alaw_to_pcm16(tables().dec_a, bytes, in, pcm);
  else
    ulaw_to_pcm16(tables().dec_u, bytes, in, pcm);
}
