// One-shot compression and decompression between buffers, and a reusable pair of streams that
// gives the same bytes without zlib's per-call set-up.
// Any thread; a stream pair belongs to one thread at a time.
#ifndef MIVO_LIB_MINIZIP_ZIP_H
#define MIVO_LIB_MINIZIP_ZIP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One-shot zlib-format compression into a buffer of compress_size bytes; the
// compressed length, or -1 (logged) when it fails or does not fit.
int32_t compress_to_buffer(const unsigned char *uncompress_buffer, int32_t uncompress_size,
                           unsigned char *compress_buffer, int32_t compress_size);
// The decompressed length, or -1 on any failure (corrupt, truncated, too big).
int32_t uncompress_to_buffer(const unsigned char *compressed_buffer, int32_t compressed_size,
                             unsigned char *uncompress_buffer, int32_t uncompress_size);

// One deflate and one inflate stream, each set up on first use and reset for every buffer after
// that: each output is still a complete zlib stream, byte for byte what the one-shot calls give.
typedef struct zip_streams_s zip_streams_t;
// NULL when out of memory.
zip_streams_t *zip_streams_create(void);
void zip_streams_destroy(zip_streams_t *z);
// As compress_to_buffer.
int32_t zip_streams_compress(zip_streams_t *z, const unsigned char *in, int32_t in_size,
                             unsigned char *out, int32_t out_size);
// False when four slices spread over in, the first and the last bytes among them, hold neither
// repeats nor skewed byte counts (bytes already compressed or encrypted), so that deflating all
// of in would almost surely be thrown away; true otherwise, and always for inputs under
// ZIP_SAMPLE_MIN bytes. Costs a few instructions per sampled byte.
#define ZIP_SAMPLE_MIN 4096
bool zip_sample_shrinks(const unsigned char *in, int32_t in_size);
// As uncompress_to_buffer.
int32_t zip_streams_uncompress(zip_streams_t *z, const unsigned char *in, int32_t in_size,
                               unsigned char *out, int32_t out_size);
// Blocks zlib has asked z for so far (they stay until destroy).
uint32_t zip_streams_allocations(const zip_streams_t *z);

#ifdef __cplusplus
}
#endif

#endif
