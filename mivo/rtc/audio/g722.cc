// G.722 encoder and decoder at 64/56/48 kbit/s (QMF, two ADPCM bands), and the decoder's
// frame-loss concealment.
#include "g722.h"

#include <string.h>

namespace {

inline int saturate(int amp) { return amp > 32767 ? 32767 : amp < -32768 ? -32768 : amp; }

// v when the sign words (0 or -1) differ, -v when they match; without a branch, since
// the signs of audio are not predictable.
inline int neg_if_same(int v, int sga, int sgb) {
  const int t = ~(sga ^ sgb);
  return (v ^ t) - t;
}

constexpr int kQmfCoeffs[12] = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};
constexpr int kQmfCoeffsRev[12] = {-11, 53, -156, 362, -805, 3876, 951, -210, 32, 12, -11, 3};

// The 24-sample QMF delay line is kept as two halves, even taps in x[0..11] and odd taps in
// x[12..23], so that both filters are plain dot products. Pushes one pair and returns the
// two filter sums.
inline void qmf_push(int *x, int even_in, int odd_in, int *sum_even_taps, int *sum_odd_taps) {
  memmove(x, x + 1, 11 * sizeof(int));
  memmove(x + 12, x + 13, 11 * sizeof(int));
  x[11] = even_in;
  x[23] = odd_in;
  int se = 0, so = 0;
  for (int i = 0; i < 12; i++) {
    se += x[i] * kQmfCoeffs[i];
    so += x[12 + i] * kQmfCoeffsRev[i];
  }
  *sum_even_taps = se;
  *sum_odd_taps = so;
}
constexpr int kWl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr int kRl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr int kIlb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                          2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                          3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};
constexpr int kQm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                          20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
constexpr int kQm2[4] = {-7408, -1616, 7408, 1616};
constexpr int kWh[3] = {0, -214, 798};
// The lower-band quantiser levels of ITU-T G.722, with a sentinel above every input from 30.
constexpr int kQ6Levels[32] = {0,    35,   72,   110,  150,  190,  233,  276,  323,   370,  422,
                               473,  530,  587,  650,  714,  786,  858,  940,  1023,  1121, 1219,
                               1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 60000, 60000};
constexpr int kRh2[4] = {2, 1, 2, 1};

// Predictor update of one band (ITU-T G.722 block 4). The standard's scratch values (the
// sign words sg and the trial coefficients ap, bp) stay in registers: nothing reads them
// from one call to the next.
__attribute__((always_inline)) inline void block4(g722_band_t *s, int d) {
  const int r0 = saturate(s->s + d);
  const int p0 = saturate(s->sz + d);
  const int sg0 = p0 >> 15, sg1 = s->p[1] >> 15, sg2 = s->p[2] >> 15;
  const int a1 = s->a[1], a2 = s->a[2];
  // UPPOL2
  int wd1 = saturate(a1 * 4);
  int wd2 = neg_if_same(wd1, sg0, sg1);
  if (wd2 > 32767) wd2 = 32767;
  int wd3 = (wd2 >> 7) - neg_if_same(128, sg0, sg2) + ((a2 * 32512) >> 15);
  const int ap2 = wd3 > 12288 ? 12288 : wd3 < -12288 ? -12288 : wd3;
  // UPPOL1
  int ap1 = saturate(-neg_if_same(192, sg0, sg1) + ((a1 * 32640) >> 15));
  wd3 = saturate(15360 - ap2);
  if (ap1 > wd3)
    ap1 = wd3;
  else if (ap1 < -wd3)
    ap1 = -wd3;
  // UPZERO, DELAYA and FILTEZ in one pass, from the top tap down so d[i - 1] is still old.
  wd1 = (d == 0) ? 0 : 128;
  const int sgd = d >> 15;
  int sz = 0;
  for (int i = 6; i > 0; i--) {
    const int bn = saturate(-neg_if_same(wd1, s->d[i] >> 15, sgd) + ((s->b[i] * 32640) >> 15));
    s->b[i] = bn;
    const int dn = i == 1 ? d : s->d[i - 1];
    s->d[i] = dn;
    sz += (bn * saturate(dn + dn)) >> 15;
  }
  s->d[0] = d;
  const int r1_old = s->r[1];
  s->r[2] = r1_old;
  s->r[1] = r0;
  s->r[0] = r0;
  s->p[2] = s->p[1];
  s->p[1] = p0;
  s->p[0] = p0;
  s->a[1] = ap1;
  s->a[2] = ap2;
  // FILTEP
  const int sp =
      saturate(((ap1 * saturate(r0 + r0)) >> 15) + ((ap2 * saturate(r1_old + r1_old)) >> 15));
  s->sp = sp;
  s->sz = saturate(sz);
  s->s = saturate(sp + s->sz);
}

// Log scale factor and scale of the lower band (blocks 3L LOGSCL, SCALEL).
inline void lower_scale(g722_band_t *b, int il4) {
  int nb = ((b->nb * 127) >> 7) + kWl[il4];
  if (nb < 0)
    nb = 0;
  else if (nb > 18432)
    nb = 18432;
  b->nb = nb;
  const int wd1 = (nb >> 6) & 31, wd2 = 8 - (nb >> 11);
  const int wd3 = (wd2 < 0) ? (kIlb[wd1] << -wd2) : (kIlb[wd1] >> wd2);
  b->det = wd3 << 2;
}

// The same for the higher band (blocks 3H LOGSCH, SCALEH).
inline void higher_scale(g722_band_t *b, int ih2) {
  int nb = ((b->nb * 127) >> 7) + kWh[ih2];
  if (nb < 0)
    nb = 0;
  else if (nb > 22528)
    nb = 22528;
  b->nb = nb;
  const int wd1 = (nb >> 6) & 31, wd2 = 10 - (nb >> 11);
  const int wd3 = (wd2 < 0) ? (kIlb[wd1] << -wd2) : (kIlb[wd1] >> wd2);
  b->det = wd3 << 2;
}

template <typename S>
int state_init(S *s, int rate, int options) {
  if (!s) return -1;
  memset(s, 0, sizeof(*s));
  s->bits_per_sample = rate == 48000 ? 6 : rate == 56000 ? 7 : 8;
  if (options & G722_SAMPLE_RATE_8000) s->eight_k = 1;
  if ((options & G722_PACKED) && s->bits_per_sample != 8) s->packed = 1;
  s->band[0].det = 32;
  s->band[1].det = 8;
  return 0;
}

void scale_band(g722_band_t *b, float f, int det0) {
  auto sc = [f](int &v) { v = (int)((float)v * f); };
  sc(b->s);
  sc(b->sp);
  sc(b->sz);
  for (int i = 0; i < 3; i++) {
    sc(b->r[i]);
    sc(b->a[i]);
    sc(b->ap[i]);
    sc(b->p[i]);
  }
  for (int i = 0; i < 7; i++) {
    sc(b->d[i]);
    sc(b->b[i]);
    sc(b->bp[i]);
    sc(b->sg[i]);
  }
  sc(b->nb);
  b->det = det0;
}

}  // namespace

int g722_encode_init(g722_encode_state_t *s, int rate, int options) {
  return state_init(s, rate, options);
}

int g722_encode_release(g722_encode_state_t *s) {
  if (s) memset(s, 0, sizeof(*s));
  return 0;
}

int g722_decode_init(g722_decode_state_t *s, int rate, int options) {
  return state_init(s, rate, options);
}

int g722_decode_release(g722_decode_state_t *s) {
  if (s) memset(s, 0, sizeof(*s));
  return 0;
}

int g722_encode(g722_encode_state_t *state, uint8_t g722_data[], const int16_t amp[], int len) {
  // Worked on a local copy: the byte stores to the output could alias the caller's state and
  // would force every state value back to memory.
  g722_encode_state_t local = *state;
  g722_encode_state_t *s = &local;
  static constexpr int iln[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                                  18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
  static constexpr int ilp[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                                  46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0};
  static constexpr int ihn[3] = {0, 1, 0};
  static constexpr int ihp[3] = {0, 3, 2};
  int g722_bytes = 0, xlow = 0, xhigh = 0;
  for (int j = 0; j < len;) {
    if (s->itu_test_mode) {
      xlow = xhigh = amp[j++] >> 1;
    } else if (s->eight_k) {
      xlow = amp[j++] >> 1;
    } else {
      const int first = amp[j++];
      const int second = j < len ? amp[j++] : 0;
      int sumodd, sumeven;
      qmf_push(s->x, first, second, &sumodd, &sumeven);
      // DC gain 4096 per filter, two filters summed, 15-bit input to the ADPCM.
      xlow = (sumeven + sumodd) >> 14;
      xhigh = (sumeven - sumodd) >> 14;
    }
    const int el = saturate(xlow - s->band[0].s);
    int wd = (el >= 0) ? el : -(el + 1);
    // The first level above wd, by a branch-free binary search over the rising levels
    // (a linear scan mispredicts on every sample).
    int i = 1;
    for (int step = 16; step > 0; step >>= 1) {
      const int level = (kQ6Levels[i + step - 1] * s->band[0].det) >> 12;
      i += step & -(int)(level <= wd);
    }
    // A small step size puts even the sentinel levels below wd: 30 is the last code.
    if (i > 30) i = 30;
    const int ilow = (el < 0) ? iln[i] : ilp[i];
    const int ril = ilow >> 2;
    const int dlow = (s->band[0].det * kQm4[ril]) >> 15;
    lower_scale(&s->band[0], kRl42[ril]);
    block4(&s->band[0], dlow);

    int code;
    if (s->eight_k) {
      code = (0xC0 | ilow) >> (8 - s->bits_per_sample);
    } else {
      const int eh = saturate(xhigh - s->band[1].s);
      wd = (eh >= 0) ? eh : -(eh + 1);
      const int wd1 = (564 * s->band[1].det) >> 12;
      const int mih = (wd >= wd1) ? 2 : 1;
      const int ihigh = (eh < 0) ? ihn[mih] : ihp[mih];
      const int dhigh = (s->band[1].det * kQm2[ihigh]) >> 15;
      higher_scale(&s->band[1], kRh2[ihigh]);
      block4(&s->band[1], dhigh);
      code = ((ihigh << 6) | ilow) >> (8 - s->bits_per_sample);
    }
    if (s->packed) {
      s->out_buffer |= (unsigned)code << s->out_bits;
      s->out_bits += s->bits_per_sample;
      if (s->out_bits >= 8) {
        g722_data[g722_bytes++] = (uint8_t)(s->out_buffer & 0xFF);
        s->out_bits -= 8;
        s->out_buffer >>= 8;
      }
    } else {
      g722_data[g722_bytes++] = (uint8_t)code;
    }
  }
  *state = local;
  return g722_bytes;
}

float g722_plc_decay_factor(const int16_t *history, int size) {
  if (!history || size <= 0) return 0.9f;
  int e = 0, z = 0;
  for (int i = 0; i < size; i++) {
    const int v = history[i] < 0 ? -history[i] : history[i];
    if (v > e) e = v;
    if (i > 0 && ((history[i - 1] >= 0) != (history[i] >= 0))) z++;
  }
  if (e <= 0) return 0.9f;
  float level = (float)e / 32768.0f;
  if (level > 1.0f) level = 1.0f;
  float f = 0.9f + 0.05f * (1.0f - level);
  if ((float)z / (float)size > 0.5f) f *= 0.95f;
  return f;
}

int g722_decode(g722_decode_state_t *state, int16_t amp[], const uint8_t g722_data[], int len,
                bool is_frame_lost) {
  g722_decode_state_t local = *state;
  g722_decode_state_t *s = &local;
  static constexpr int qm5[32] = {-280,  -280,  -23352, -17560, -14120, -11664, -9752, -8184,
                                  -6864, -5712, -4696,  -3784,  -2960,  -2208,  -1520, -880,
                                  23352, 17560, 14120,  11664,  9752,   8184,   6864,  5712,
                                  4696,  3784,  2960,   2208,   1520,   880,    280,   -280};
  static constexpr int qm6[64] = {
      -136,   -136,   -136,  -136,  -24808, -21904, -19008, -16704, -14984, -13512, -12280,
      -11192, -10232, -9360, -8576, -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
      -4008,  -3576,  -3168, -2776, -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
      21904,  19008,  16704, 14984, 13512,  12280,  11192,  10232,  9360,   8576,   7856,
      7192,   6576,   6000,  5456,  4944,   4464,   4008,   3576,   3168,   2776,   2400,
      2032,   1688,   1360,  1040,  728,    432,    136,    -432,   -136};
  if (is_frame_lost) {
    const float f = g722_plc_decay_factor(s->audio_buffer, s->audio_buffer_size);
    scale_band(&s->band[0], f, 32);
    scale_band(&s->band[1], f, 8);
    for (int &v : s->x) v = (int)((float)v * f);
  }
  int outlen = 0, rhigh = 0;
  const int bits = s->bits_per_sample;
  const bool packed = s->packed, eight_k = s->eight_k, itu_test_mode = s->itu_test_mode;
  for (int j = 0; j < len;) {
    int code;
    if (packed) {
      if (s->in_bits < s->bits_per_sample) {
        s->in_buffer |= (unsigned)g722_data[j++] << s->in_bits;
        s->in_bits += 8;
      }
      code = (int)(s->in_buffer & ((1u << s->bits_per_sample) - 1));
      s->in_buffer >>= s->bits_per_sample;
      s->in_bits -= s->bits_per_sample;
    } else {
      code = g722_data[j++];
    }
    int wd1, wd2, ihigh;
    switch (bits) {
      default:
      case 8:
        wd1 = code & 0x3F;
        ihigh = (code >> 6) & 0x03;
        wd2 = qm6[wd1];
        wd1 >>= 2;
        break;
      case 7:
        wd1 = code & 0x1F;
        ihigh = (code >> 5) & 0x03;
        wd2 = qm5[wd1];
        wd1 >>= 1;
        break;
      case 6:
        wd1 = code & 0x0F;
        ihigh = (code >> 4) & 0x03;
        wd2 = kQm4[wd1];
        break;
    }
    wd2 = (s->band[0].det * wd2) >> 15;
    int rlow = s->band[0].s + wd2;
    if (rlow > 16383)
      rlow = 16383;
    else if (rlow < -16384)
      rlow = -16384;
    const int dlowt = (s->band[0].det * kQm4[wd1]) >> 15;
    lower_scale(&s->band[0], kRl42[wd1]);
    block4(&s->band[0], dlowt);

    if (!eight_k) {
      const int dhigh = (s->band[1].det * kQm2[ihigh]) >> 15;
      rhigh = dhigh + s->band[1].s;
      if (rhigh > 16383)
        rhigh = 16383;
      else if (rhigh < -16384)
        rhigh = -16384;
      higher_scale(&s->band[1], kRh2[ihigh]);
      block4(&s->band[1], dhigh);
    }
    if (itu_test_mode) {
      amp[outlen++] = (int16_t)(rlow << 1);
      amp[outlen++] = (int16_t)(rhigh << 1);
    } else if (eight_k) {
      amp[outlen++] = (int16_t)(rlow << 1);
    } else {
      int xout1, xout2;
      qmf_push(s->x, rlow + rhigh, rlow - rhigh, &xout2, &xout1);
      amp[outlen++] = (int16_t)saturate(xout1 >> 11);
      amp[outlen++] = (int16_t)saturate(xout2 >> 11);
    }
  }
  const int keep = outlen < 64 ? outlen : 64;
  if (keep > 0) memcpy(s->audio_buffer, amp + outlen - keep, (size_t)keep * sizeof(int16_t));
  s->audio_buffer_size = keep;
  *state = local;
  return outlen;
}
