// One-shot compression and decompression between buffers.
#ifndef MIVO_LIB_MINIZIP_ZIP_H
#define MIVO_LIB_MINIZIP_ZIP_H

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

#ifdef __cplusplus
}
#endif

#endif
