// rsfec_codec.cc: GF(2^8) tables, the generator matrix, the split-nibble SIMD row kernel and
// the erasure decoder of the Reed-Solomon video FEC.
#include "rsfec_codec.h"

#include <string.h>

#include <array>
#include <vector>

#include <isa-l/erasure_code.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RSFEC_X86 1
#endif

namespace {

// Implements an erasure code over GF(2^8), where addition is XOR and products come from tables
// built once. The sender multiplies its k data rows by a generator matrix to get m parity rows.
// The receiver takes k surviving rows, inverts the matching k x k matrix and multiplies again, for
// the lost media rows only. Both sides must derive the matrix from the same k and m and pad short
// rows with zeros. Row products run through AVX2 with a scalar tail, or through ISA-L for longer
// encodes, all over the field of this polynomial.
constexpr unsigned kPoly = 0x11D;
// Below this ISA-L falls back to its byte loop; ours is faster there.
constexpr size_t k_isal_min_len = 64;

// Everything starts at zero and the builder skips zero operands, so products with 0 and inv[0]
// stay 0. Each nib entry is 64 bytes long and 64-aligned, which the aligned loads in the kernels
// rely on.
struct GfTables {
  std::array<uint8_t, 256> alpha_to{};  // alpha^i, 0 at 255
  std::array<uint8_t, 256> index_of{};  // log, 255 for log(0)
  std::array<uint8_t, 256> inv{};
  // Product table, row a column b.
  std::array<std::array<uint8_t, 256>, 256> mul{};
  // Per coefficient: 16 products of the low nibble twice, 16 of the high nibble twice, so one
  // 256-bit load serves a shuffle without a broadcast.
  alignas(64) std::array<std::array<uint8_t, 64>, 256> nib{};
};

GfTables build_tables() {
  GfTables t;
  unsigned x = 1;
  for (int i = 0; i < 255; i++) {
    t.alpha_to[i] = (uint8_t)x;
    t.index_of[x] = (uint8_t)i;
    x <<= 1;
    // Reduces back to eight bits: 0x80 doubled is 0x100, which becomes 0x1D, so alpha^8 is 0x1D.
    if (x & 0x100) x ^= kPoly;
  }
  t.alpha_to[255] = 0;
  t.index_of[0] = 255;
  // Multiplies by adding logarithms modulo 255: 0x80 x 2 has logs 7 + 1 = 8, giving 0x1D.
  for (int a = 1; a < 256; a++)
    for (int b = 1; b < 256; b++) t.mul[a][b] = t.alpha_to[(t.index_of[a] + t.index_of[b]) % 255];
  // The modulo handles a = 1, whose log is 0: 255 wraps to 0 and the inverse is 1.
  for (int a = 1; a < 256; a++) t.inv[a] = t.alpha_to[(255 - t.index_of[a]) % 255];
  // A byte is the XOR of its two nibble parts, so c x 0x53 is nib[c][3] ^ nib[c][32 + 5].
  for (int c = 0; c < 256; c++)
    for (int i = 0; i < 16; i++) {
      t.nib[c][i] = t.nib[c][16 + i] = t.mul[c][i];
      t.nib[c][32 + i] = t.nib[c][48 + i] = t.mul[c][i << 4];
    }
  return t;
}

// Built on first use and kept for the process: read-only afterwards, so codecs on any thread
// may share it.
const GfTables &gf() {
  static const GfTables t = build_tables();
  return t;
}

// Handles bytes from..len-1 and leaves earlier ones to the SIMD kernel that already wrote them.
// dst is cleared before any source is read, so it must not be one of the sources.
void dot_prod_scalar(size_t from, size_t len, uint32_t n, const uint8_t *coef,
                     const uint8_t *const *src, uint8_t *dst) {
  const GfTables &t = gf();
  for (size_t b = from; b < len; b++) dst[b] = 0;
  for (uint32_t j = 0; j < n; j++) {
    const uint8_t *row = t.mul[coef[j]].data();
    const uint8_t *s = src[j];
    for (size_t b = from; b < len; b++) dst[b] ^= row[s[b]];
  }
}

#ifdef RSFEC_X86
// Returns how many bytes were written, a multiple of 32, and the caller finishes the rest. For len
// 1000 the wide loop covers 960, the narrow one reaches 992, and 8 bytes remain.
__attribute__((target("avx2"))) size_t dot_prod_avx2(size_t len, uint32_t n, const uint8_t *coef,
                                                     const uint8_t *const *src, uint8_t *dst) {
  const GfTables &t = gf();
  const __m256i mask = _mm256_set1_epi8(0x0f);
  size_t off = 0;
  for (; off + 64 <= len; off += 64) {
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
    for (uint32_t j = 0; j < n; j++) {
      const uint8_t *tb = t.nib[coef[j]].data();
      __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i *>(tb));
      __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i *>(tb + 32));
      __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[j] + off));
      __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[j] + off + 32));
      // The shift works on 64-bit lanes and drags in bits of the neighbouring byte, so the high
      // nibbles are masked too. It also keeps bit 7 clear, which would make the shuffle return 0.
      __m256i l0 = _mm256_and_si256(x0, mask),
              h0 = _mm256_and_si256(_mm256_srli_epi64(x0, 4), mask);
      __m256i l1 = _mm256_and_si256(x1, mask),
              h1 = _mm256_and_si256(_mm256_srli_epi64(x1, 4), mask);
      a0 = _mm256_xor_si256(
          a0, _mm256_xor_si256(_mm256_shuffle_epi8(lo, l0), _mm256_shuffle_epi8(hi, h0)));
      a1 = _mm256_xor_si256(
          a1, _mm256_xor_si256(_mm256_shuffle_epi8(lo, l1), _mm256_shuffle_epi8(hi, h1)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + off), a0);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + off + 32), a1);
  }
  for (; off + 32 <= len; off += 32) {
    __m256i a0 = _mm256_setzero_si256();
    for (uint32_t j = 0; j < n; j++) {
      const uint8_t *tb = t.nib[coef[j]].data();
      __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i *>(tb));
      __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i *>(tb + 32));
      __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[j] + off));
      __m256i l0 = _mm256_and_si256(x0, mask),
              h0 = _mm256_and_si256(_mm256_srli_epi64(x0, 4), mask);
      a0 = _mm256_xor_si256(
          a0, _mm256_xor_si256(_mm256_shuffle_epi8(lo, l0), _mm256_shuffle_epi8(hi, h0)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + off), a0);
  }
  return off;
}

// NOUT rows at once: each source block is loaded and split into nibbles once for all of them.
template <int NOUT>
__attribute__((target("avx2"))) size_t multi_avx2(size_t len, uint32_t n, const uint8_t *coef,
                                                  size_t coef_stride, const uint8_t *const *src,
                                                  uint8_t *const *dst) {
  const GfTables &t = gf();
  const __m256i mask = _mm256_set1_epi8(0x0f);
  size_t off = 0;
  for (; off + 32 <= len; off += 32) {
    __m256i acc[NOUT];
    for (int o = 0; o < NOUT; o++) acc[o] = _mm256_setzero_si256();
    for (uint32_t j = 0; j < n; j++) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[j] + off));
      __m256i l = _mm256_and_si256(x, mask), h = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
      for (int o = 0; o < NOUT; o++) {
        // Output o uses the coefficient row starting at o * coef_stride, so the matrix may be
        // wider than n.
        const uint8_t *tb = t.nib[coef[o * coef_stride + j]].data();
        __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i *>(tb));
        __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i *>(tb + 32));
        acc[o] = _mm256_xor_si256(
            acc[o], _mm256_xor_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h)));
      }
    }
    for (int o = 0; o < NOUT; o++)
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst[o] + off), acc[o]);
  }
  return off;
}

// The AVX2 functions are compiled through a target attribute whatever the build flags, so this
// check must pass before one is called.
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// g(x) = (x - alpha^1)...(x - alpha^m), coefficients low first, g[m] = 1.
void parity_polynormail(uint32_t m, uint8_t *g) {
  const GfTables &t = gf();
  memset(g, 0, m + 1);
  g[0] = 1;
  for (uint32_t l = 1; l <= m; l++) {
    uint8_t root = t.alpha_to[l];
    // Runs downwards because g[i - 1] must still be the value from before this factor.
    for (uint32_t i = l; i > 0; i--) g[i] = g[i - 1] ^ t.mul[root][g[i]];
    g[0] = t.mul[root][g[0]];
  }
}

// Inverts the n x n matrix a (row stride RSFEC_MAX_PACKETS) in place; false when singular.
bool mds_gauss_jordan(RsfecCodec *c, uint8_t *a, uint32_t n) {
  const GfTables &t = gf();
  constexpr uint32_t S = RSFEC_MAX_PACKETS;
  uint8_t col_of[RSFEC_MAX_PACKETS];
  for (uint32_t i = 0; i < n; i++) c->permutation_[i] = (uint8_t)i;
  for (uint32_t col = 0; col < n; col++) {
    // Any nonzero pivot will do, since field arithmetic has no rounding.
    uint32_t p = col;
    while (p < n && a[p * S + col] == 0) p++;
    if (p == n) return false;
    if (p != col) {
      for (uint32_t j = 0; j < n; j++) {
        uint8_t tmp = a[p * S + j];
        a[p * S + j] = a[col * S + j];
        a[col * S + j] = tmp;
      }
    }
    col_of[col] = (uint8_t)p;
    uint8_t *prow = a + col * S;
    // Read before the pivot is overwritten. Setting the pivot to 1 and then scaling the row leaves
    // the inverse's own entry in this column, so no second matrix is needed.
    uint8_t piv_inv = t.inv[prow[col]];
    prow[col] = 1;
    for (uint32_t j = 0; j < n; j++) prow[j] = t.mul[piv_inv][prow[j]];
    for (uint32_t r = 0; r < n; r++) {
      if (r == col) continue;
      uint8_t f = a[r * S + col];
      if (!f) continue;
      // Cleared first so that the XOR below leaves f times the pivot row's entry here, which is
      // the inverse's value for this column.
      a[r * S + col] = 0;
      const uint8_t *fr = t.mul[f].data();
      for (uint32_t j = 0; j < n; j++) a[r * S + j] ^= fr[prow[j]];
    }
  }
  // Row swaps of the input become column swaps of the inverse, undone in reverse order.
  for (uint32_t col = n; col-- > 0;) {
    uint32_t p = col_of[col];
    if (p == col) continue;
    for (uint32_t r = 0; r < n; r++) {
      uint8_t tmp = a[r * S + p];
      a[r * S + p] = a[r * S + col];
      a[r * S + col] = tmp;
    }
    c->permutation_[col] = (uint8_t)p;
  }
  return true;
}

}  // namespace

extern "C" {

uint8_t rsfec_gf_mul(uint8_t a, uint8_t b) { return gf().mul[a][b]; }
// Zero has no inverse and yields 0, so callers must rule it out; the matrix inversion only passes
// nonzero pivots.
uint8_t rsfec_gf_inv(uint8_t a) { return gf().inv[a]; }

// Builds the shared tables now, so the first frame does not pay for them.
void InitRsfecCodec(RsfecCodec *self) {
  if (!self) return;
  (void)gf();
  self->packet_number_ = self->parity_number_ = 0;
  self->initialized_ = true;
}

// The matrix lives inside the struct, so there is nothing to free here; the memory of the codec
// stays with its owner.
void ReleaseRsfecCodec(RsfecCodec *self) {
  if (self) self->initialized_ = false;
}

void rsfec_dot_prod(size_t len, uint32_t n, const uint8_t *coef, const uint8_t *const *src,
                    uint8_t *dst) {
  size_t done = 0;
#ifdef RSFEC_X86
  // Without AVX2, done stays 0 and the scalar loop below covers the whole row.
  if (have_avx2()) done = dot_prod_avx2(len, n, coef, src, dst);
#endif
  if (done < len) dot_prod_scalar(done, len, n, coef, src, dst);
}

// The limit of 255 is the order of alpha: up to that length any k of the k + m rows are
// independent, which lets the decoder use whichever packets arrive.
int rsfec_gen_parity_matrix(RsfecCodec *self, uint32_t k, uint32_t m) {
  if (!self || k == 0 || m == 0 || k + m > RSFEC_MAX_PACKETS) return -1;
  const GfTables &t = gf();
  uint8_t g[RSFEC_MAX_PACKETS + 1];
  parity_polynormail(m, g);
  // Column j is x^(m+j) mod g(x): FEC row i is the coefficient of x^i of (x^m d(x)) mod g.
  uint8_t r[RSFEC_MAX_PACKETS];
  for (uint32_t i = 0; i < m; i++) r[i] = g[i];
  // Each pass stores x^(m+j) mod g and multiplies it by x, folding the overflowing top coefficient
  // back through g. For m = 1, g is x + 2 and the columns are 2, 4, 8, so the parity byte is 2 d0
  // ^ 4 d1 ^ 8 d2.
  for (uint32_t j = 0; j < k; j++) {
    for (uint32_t i = 0; i < m; i++) self->gen_matrix_[i * RSFEC_MAX_PACKETS + j] = r[i];
    uint8_t top = r[m - 1];
    for (uint32_t i = m - 1; i > 0; i--) r[i] = r[i - 1] ^ t.mul[top][g[i]];
    r[0] = t.mul[top][g[0]];
  }
  self->packet_number_ = (uint8_t)k;
  self->parity_number_ = (uint8_t)m;
  return 0;
}

void rsfec_dot_prod_rows(size_t len, uint32_t n, const uint8_t *coef, size_t coef_stride,
                         uint32_t n_out, const uint8_t *const *src, uint8_t *const *dst) {
  uint32_t o = 0;
#ifdef RSFEC_X86
  if (have_avx2()) {
    // Takes outputs in fours, then twos, then singly, so 7 rows run as 4 + 2 + 1. The kernels stop
    // at a multiple of 32 bytes, and each row's tail is finished by the scalar loop.
    for (; o + 4 <= n_out; o += 4) {
      size_t done = multi_avx2<4>(len, n, coef + o * coef_stride, coef_stride, src, dst + o);
      for (uint32_t r = 0; r < 4; r++)
        if (done < len)
          dot_prod_scalar(done, len, n, coef + (o + r) * coef_stride, src, dst[o + r]);
    }
    for (; o + 2 <= n_out; o += 2) {
      size_t done = multi_avx2<2>(len, n, coef + o * coef_stride, coef_stride, src, dst + o);
      for (uint32_t r = 0; r < 2; r++)
        if (done < len)
          dot_prod_scalar(done, len, n, coef + (o + r) * coef_stride, src, dst[o + r]);
    }
  }
#endif
  for (; o < n_out; o++) rsfec_dot_prod(len, n, coef + o * coef_stride, src, dst[o]);
}

int rsfec_encode(RsfecCodec *self, uint32_t k, uint32_t m, const uint8_t *const *data,
                 uint8_t *const *parity, size_t len) {
  if (!self || k == 0 || m == 0 || k + m > RSFEC_MAX_PACKETS) return -1;
  // ISA-L's kernels (AVX-512 and GFNI where present) run the same matrix over the same field
  // (0x11D), so the bytes are ours; its tables are kept while k and m stay.
  static thread_local std::vector<uint8_t> tables, coef;
  static thread_local uint32_t tables_k = 0, tables_m = 0;
  // The cache belongs to the thread, not to the codec. On a hit, self->gen_matrix_ is not
  // refreshed, so it must not be taken as the matrix of the last encode.
  if (len < k_isal_min_len || tables_k != k || tables_m != m) {
    if (rsfec_gen_parity_matrix(self, k, m) != 0) return -1;
    if (len < k_isal_min_len) {
      rsfec_dot_prod_rows(len, k, self->gen_matrix_, RSFEC_MAX_PACKETS, m, data, parity);
      return 0;
    }
    // ISA-L expects rows of exactly k coefficients back to back, while gen_matrix_ rows are
    // RSFEC_MAX_PACKETS apart.
    coef.resize(k * m);
    for (uint32_t i = 0; i < m; i++)
      memcpy(&coef[i * k], &self->gen_matrix_[i * RSFEC_MAX_PACKETS], k);
    // ISA-L expands each coefficient to 32 bytes, so k = 10 and m = 4 need 1280.
    tables.resize(32u * k * m);
    ec_init_tables((int)k, (int)m, coef.data(), tables.data());
    tables_k = k;
    tables_m = m;
  }
  ec_encode_data((int)len, (int)k, (int)m, tables.data(), const_cast<uint8_t **>(data),
                 const_cast<uint8_t **>(parity));
  return 0;
}

// For non-generic frames max_size must cover the longest media packet plus its two length bytes,
// as FecDecodePackets arranges, because only the first max_size bytes of each row are combined.
int rsfec_decode(RsfecCodec *self, uint8_t (*rows)[RSFEC_ROW_LEN],
                 const RsfecDecoderPacket *packets, uint32_t n, uint32_t total, uint32_t fec,
                 bool is_generic, uint32_t max_size, RsfecDecoderPacket *out) {
  if (!self || !rows || !packets || !out || total == 0 || total > RSFEC_MAX_PACKETS ||
      fec >= total || max_size > RSFEC_ROW_LEN)
    return -1;
  const uint32_t k = total - fec;
  bool present[RSFEC_MAX_PACKETS] = {};
  uint32_t n_present = 0;
  for (uint32_t i = 0; i < n; i++) {
    const RsfecDecoderPacket &p = packets[i];
    uint32_t pos = p.seq_in_frame;
    // Refuses a missing buffer, a position outside the frame, a duplicate and an oversized packet
    // before anything is copied from it.
    if (!p.data || pos >= total || present[pos] || p.length > max_size) return -2;
    bool media = pos < k;
    // A media row of a non-generic frame carries its 2-byte length in front.
    if (media && !is_generic && p.length + 2u > RSFEC_ROW_LEN) return -2;
    // Rebuilds the row as the sender encoded it, zero padding included; leftovers of an earlier
    // frame would enter the sums.
    memset(rows[pos], 0, RSFEC_ROW_LEN);
    if (media && !is_generic) {
      rows[pos][0] = (uint8_t)(p.length & 0xff);
      rows[pos][1] = (uint8_t)(p.length >> 8);
      memcpy(rows[pos] + 2, p.data, p.length);
    } else {
      memcpy(rows[pos], p.data, p.length);
    }
    present[pos] = true;
    n_present++;
    // A received media packet is passed through with the caller's pointer and length, not the copy
    // in rows.
    if (media) out[pos] = p;
  }
  uint32_t missing_media = 0;
  for (uint32_t i = 0; i < k; i++) missing_media += !present[i];
  // With all media present, the matrix work is skipped and FEC rows are ignored.
  if (missing_media) {
    if (total - n_present > fec || n_present < k) return -3;
    if (rsfec_gen_parity_matrix(self, k, fec) != 0) return -1;
    // Rows of the first k present positions: unit rows for media, generator rows for FEC.
    static thread_local uint8_t mat[RSFEC_MAX_PACKETS * RSFEC_MAX_PACKETS];
    uint32_t used[RSFEC_MAX_PACKETS];
    uint32_t r = 0;
    // With k = 3, fec = 2 and media 1 lost, positions 0, 2 and 3 are used: two unit rows and the
    // first generator row.
    for (uint32_t pos = 0; pos < total && r < k; pos++) {
      if (!present[pos]) continue;
      uint8_t *row = mat + r * RSFEC_MAX_PACKETS;
      if (pos < k) {
        memset(row, 0, k);
        row[pos] = 1;
      } else {
        memcpy(row, &self->gen_matrix_[(pos - k) * RSFEC_MAX_PACKETS], k);
      }
      used[r++] = pos;
    }
    // The matrix maps the media rows to the received rows, so row i of its inverse holds the
    // weights that give media row i back.
    if (!mds_gauss_jordan(self, mat, k)) return -4;
    const uint8_t *src[RSFEC_MAX_PACKETS];
    for (uint32_t j = 0; j < k; j++) src[j] = rows[used[j]];
    // The inverse's rows of the missing positions, gathered so the kernel runs them together.
    static thread_local uint8_t coef[RSFEC_MAX_PACKETS * RSFEC_MAX_PACKETS];
    uint8_t *dst[RSFEC_MAX_PACKETS];
    uint32_t n_missing = 0;
    for (uint32_t i = 0; i < k; i++) {
      if (present[i]) continue;
      memcpy(coef + n_missing * RSFEC_MAX_PACKETS, mat + i * RSFEC_MAX_PACKETS, k);
      // Missing rows are never among the sources, so writing them in place cannot disturb the
      // inputs.
      dst[n_missing++] = rows[i];
    }
    rsfec_dot_prod_rows(max_size, k, coef, RSFEC_MAX_PACKETS, n_missing, src, dst);
    for (uint32_t i = 0; i < k; i++) {
      if (present[i]) continue;
      if (is_generic) {
        // No length travels with a generic row, so a rebuilt one is reported at max_size with any
        // zero padding included.
        out[i] = {rows[i], max_size, i};
      } else {
        // Reads the length the sender put in front, low byte first: E8 03 is 1000, and the payload
        // starts two bytes in.
        uint32_t len = rows[i][0] | (uint32_t)rows[i][1] << 8;
        // A prefix beyond what the group's rows hold is garbage, never a length.
        if (len + 2u > max_size) return -2;
        out[i] = {rows[i] + 2, len, i};
      }
    }
  }
  return (int)k;
}

}  // extern "C"
