/*
 * rsfec_codec.h: GF(2^8) arithmetic and the systematic Reed-Solomon erasure code over the
 * packets of one video frame (k media rows, m FEC rows, k + m <= 255).
 * Any thread; the decoder's scratch is thread-local.
 */
#ifndef RSFEC_CODEC_H
#define RSFEC_CODEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RSFEC_MAX_PACKETS 255
/* Longest row either side keeps: FEC rows are at most this long. */
#define RSFEC_ROW_LEN 1400

typedef struct RsfecCodec {
  uint8_t packet_number_; /* k */
  uint8_t parity_number_; /* m */
  uint8_t permutation_[RSFEC_MAX_PACKETS];
  uint8_t gen_matrix_[RSFEC_MAX_PACKETS * RSFEC_MAX_PACKETS];
  bool initialized_;
} RsfecCodec;

typedef struct RsfecDecoderPacket {
  const uint8_t *data; /* NULL: not received */
  uint32_t length;
  uint32_t seq_in_frame; /* media packets first, then FEC */
} RsfecDecoderPacket;

/* The product a x b in GF(2^8) with polynomial 0x11D. */
uint8_t rsfec_gf_mul(uint8_t a, uint8_t b);
uint8_t rsfec_gf_inv(uint8_t a);

void InitRsfecCodec(RsfecCodec *self);
void ReleaseRsfecCodec(RsfecCodec *self);
/* gen_matrix_ row i (FEC row), column j (media row): the coefficient of media row j in FEC
 * row i. 0, or -1 for k or m of 0 or k + m > 255. */
int rsfec_gen_parity_matrix(RsfecCodec *self, uint32_t k, uint32_t m);
/* parity[i] (len bytes each) = sum over j of G[i][j] x data[j]. 0 or -1 (bad k, m). */
int rsfec_encode(RsfecCodec *self, uint32_t k, uint32_t m, const uint8_t *const *data,
                 uint8_t *const *parity, size_t len);

/* rows: RSFEC_MAX_PACKETS rows of RSFEC_ROW_LEN bytes, overwritten. packets: the received
 * packets (n of them, any order, positions unique), out: k entries, filled with the media
 * packets in order, rebuilt ones pointing into rows. Returns the number of media packets
 * produced (k on success) or a negative step: -1 bad counts, -2 bad packet, -3 too few
 * packets, -4 singular matrix. */
int rsfec_decode(RsfecCodec *self, uint8_t (*rows)[RSFEC_ROW_LEN],
                 const RsfecDecoderPacket *packets, uint32_t n, uint32_t total_packet_num,
                 uint32_t fec_packet_num, bool is_generic, uint32_t max_packet_size,
                 RsfecDecoderPacket *out);

/* dst = sum over j < n of coef[j] x src[j], len bytes; the SIMD kernel both sides use. */
void rsfec_dot_prod(size_t len, uint32_t n, const uint8_t *coef, const uint8_t *const *src,
                    uint8_t *dst);
/* dst[o] = sum over j of coef[o * coef_stride + j] x src[j], for o < n_out. */
void rsfec_dot_prod_rows(size_t len, uint32_t n, const uint8_t *coef, size_t coef_stride,
                         uint32_t n_out, const uint8_t *const *src, uint8_t *const *dst);

#ifdef __cplusplus
}
#endif

#endif /* RSFEC_CODEC_H */
