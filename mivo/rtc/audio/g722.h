/*
 * g722.h: ITU-T G.722 sub-band ADPCM (64 kbit/s mode used), with a frame-loss concealment in
 * the decoder that fades its state when frames were lost.
 * Any thread; a codec state is used by one thread at a time.
 */
#ifndef G722_H
#define G722_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define G722_SAMPLE_RATE_8000 0x0001
#define G722_PACKED 0x0002

typedef struct g722_band {
  int s, sp, sz;
  int r[3], a[3], ap[3], p[3];
  int d[7], b[7], bp[7], sg[7];
  int nb, det;
} g722_band_t;

typedef struct g722_encode_state {
  int itu_test_mode, packed, eight_k, bits_per_sample;
  int x[24]; /* QMF delay line */
  g722_band_t band[2];
  unsigned int in_buffer;
  int in_bits;
  unsigned int out_buffer;
  int out_bits;
} g722_encode_state_t;

typedef struct g722_decode_state {
  int itu_test_mode, packed, eight_k, bits_per_sample;
  int x[24];
  int16_t audio_buffer[64]; /* the last decoded samples, for concealment */
  int audio_buffer_index;
  int audio_buffer_size;
  g722_band_t band[2];
  unsigned int in_buffer;
  int in_bits;
  unsigned int out_buffer;
  int out_bits;
} g722_decode_state_t;

/* Init: 0, or -1 for a NULL state; release: 0. */
int g722_encode_init(g722_encode_state_t *s, int rate, int options);
int g722_encode_release(g722_encode_state_t *s);
/* Bytes written: one per two samples at 64 kbit/s. */
int g722_encode(g722_encode_state_t *s, uint8_t g722_data[], const int16_t amp[], int len);
int g722_decode_init(g722_decode_state_t *s, int rate, int options);
int g722_decode_release(g722_decode_state_t *s);
/* Samples written: two per byte at 64 kbit/s; is_frame_lost fades the state first. */
int g722_decode(g722_decode_state_t *s, int16_t amp[], const uint8_t g722_data[], int len,
                bool is_frame_lost);
/* The fade factor the concealment applies for the given history. */
float g722_plc_decay_factor(const int16_t *history, int size);

#ifdef __cplusplus
}
#endif

#endif /* G722_H */
