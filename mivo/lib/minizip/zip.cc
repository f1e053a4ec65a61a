// One-shot compression and decompression between buffers, and the reusable stream pair.
#include "minizip/zip.h"

#include <string.h>
#include <libdeflate.h>
#include <zlib.h>

#include "kosu_mm.h"
#include "rtc_log.h"

struct zip_streams_s {
  struct libdeflate_compressor *def;
  z_stream inf;
  bool def_ready;
  bool inf_ready;
  uint32_t allocations;
};

namespace {

// The fastest level: compression sits in a message's round trip.
constexpr int kLevel = 1;

voidpf zip_alloc(voidpf opaque, uInt items, uInt size) {
  static_cast<zip_streams_t *>(opaque)->allocations++;
  return kosu_calloc(items, size);
}

void zip_free(voidpf, voidpf p) { kosu_free(p); }

void prepare(zip_streams_t *z, z_stream *s) {
  memset(s, 0, sizeof(*s));
  s->zalloc = zip_alloc;
  s->zfree = zip_free;
  s->opaque = z;
}

}  // namespace

extern "C" {

int32_t compress_to_buffer(const unsigned char *uncompress_buffer, int32_t uncompress_size,
                           unsigned char *compress_buffer, int32_t compress_size) {
  if (!uncompress_buffer || !compress_buffer) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Uncompress buffer[%p] or compress buffer[%p] is NULL\n",
                  (const void *)uncompress_buffer, (void *)compress_buffer);
    return -1;
  }
  struct libdeflate_compressor *c =
      uncompress_size < 0 || compress_size < 0 ? nullptr : libdeflate_alloc_compressor(kLevel);
  const size_t n = c ? libdeflate_zlib_compress(c, uncompress_buffer, (size_t)uncompress_size,
                                                compress_buffer, (size_t)compress_size)
                     : 0;
  libdeflate_free_compressor(c);
  if (n == 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Compress error!\n");
    return -1;
  }
  return (int32_t)n;
}

int32_t uncompress_to_buffer(const unsigned char *compressed_buffer, int32_t compressed_size,
                             unsigned char *uncompress_buffer, int32_t uncompress_size) {
  if (!compressed_buffer || !uncompress_buffer) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Uncompress buffer[%p] or compress buffer[%p] is NULL\n",
                  (void *)uncompress_buffer, (const void *)compressed_buffer);
    return -1;
  }
  if (compressed_size < 0 || uncompress_size < 0) return -1;
  uLongf out_len = (uLongf)uncompress_size;
  if (uncompress(uncompress_buffer, &out_len, compressed_buffer, (uLong)compressed_size) != Z_OK)
    return -1;
  if (out_len > (uLongf)uncompress_size) return -1;
  return (int32_t)out_len;
}

zip_streams_t *zip_streams_create(void) {
  return static_cast<zip_streams_t *>(kosu_calloc(1, sizeof(zip_streams_t)));
}

void zip_streams_destroy(zip_streams_t *z) {
  if (!z) return;
  libdeflate_free_compressor(z->def);
  if (z->inf_ready) inflateEnd(&z->inf);
  kosu_free(z);
}

int32_t zip_streams_compress(zip_streams_t *z, const unsigned char *in, int32_t in_size,
                             unsigned char *out, int32_t out_size) {
  if (!z || !in || !out || in_size < 0 || out_size < 0) return -1;
  // Set up once (its tables), then reused: each output is a whole zlib stream.
  if (!z->def_ready) {
    z->def = libdeflate_alloc_compressor(kLevel);
    if (!z->def) return -1;
    z->allocations++;
    z->def_ready = true;
  }
  const size_t n = libdeflate_zlib_compress(z->def, in, (size_t)in_size, out, (size_t)out_size);
  return n ? (int32_t)n : -1;  // 0: did not fit
}

int32_t zip_streams_uncompress(zip_streams_t *z, const unsigned char *in, int32_t in_size,
                               unsigned char *out, int32_t out_size) {
  if (!z || !in || !out || in_size < 0 || out_size < 0) return -1;
  if (!z->inf_ready) {
    prepare(z, &z->inf);
    if (inflateInit(&z->inf) != Z_OK) return -1;
    z->inf_ready = true;
  } else if (inflateReset(&z->inf) != Z_OK) {
    return -1;
  }
  z->inf.next_in = const_cast<Bytef *>(in);
  z->inf.avail_in = (uInt)in_size;
  z->inf.next_out = out;
  z->inf.avail_out = (uInt)out_size;
  // Corrupt, truncated, or more than out_size bytes: anything short of a whole stream fails.
  if (inflate(&z->inf, Z_FINISH) != Z_STREAM_END) return -1;
  return (int32_t)z->inf.total_out;
}

uint32_t zip_streams_allocations(const zip_streams_t *z) { return z ? z->allocations : 0; }

}  // extern "C"
