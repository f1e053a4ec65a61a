// One-shot compression and decompression between buffers, and the reusable stream pair.
#include "minizip/zip.h"

#include <string.h>
#include <zlib.h>

#include "kosu_mm.h"
#include "rtc_log.h"

struct zip_streams_s {
  z_stream def;
  z_stream inf;
  bool def_ready;
  bool inf_ready;
  uint32_t allocations;
};

namespace {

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
  uLongf out_len = compress_size > 0 ? (uLongf)compress_size : 0;
  // Fastest level: the default one dominated an 8 KB message's round trip; same zlib format.
  if (uncompress_size < 0 || compress_size < 0 ||
      compress2(compress_buffer, &out_len, uncompress_buffer, (uLong)uncompress_size,
                Z_BEST_SPEED) != Z_OK ||
      out_len > (uLongf)compress_size) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Compress error!\n");
    return -1;
  }
  return (int32_t)out_len;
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
  if (z->def_ready) deflateEnd(&z->def);
  if (z->inf_ready) inflateEnd(&z->inf);
  kosu_free(z);
}

int32_t zip_streams_compress(zip_streams_t *z, const unsigned char *in, int32_t in_size,
                             unsigned char *out, int32_t out_size) {
  if (!z || !in || !out || in_size < 0 || out_size < 0) return -1;
  // Set up once (the costly part: about 256 KB of tables), then only reset.
  if (!z->def_ready) {
    prepare(z, &z->def);
    if (deflateInit(&z->def, Z_BEST_SPEED) != Z_OK) return -1;
    z->def_ready = true;
  } else if (deflateReset(&z->def) != Z_OK) {
    return -1;
  }
  z->def.next_in = const_cast<Bytef *>(in);
  z->def.avail_in = (uInt)in_size;
  z->def.next_out = out;
  z->def.avail_out = (uInt)out_size;
  if (deflate(&z->def, Z_FINISH) != Z_STREAM_END) return -1;  // did not fit
  return (int32_t)z->def.total_out;
}

bool zip_sample_shrinks(const unsigned char *in, int32_t in_size) {
  if (!in || in_size < ZIP_SAMPLE_MIN) return true;
  // Deflate shrinks by repeats (matches) or by skewed byte counts (Huffman codes); a sample
  // with neither is stored as it is. A trial deflate of the sample would cost a block's trees,
  // as much as deflating 5 KB, so look for both directly.
  constexpr int32_t kSlices = 4, kSlice = ZIP_SAMPLE_MIN / 16, kSample = kSlices * kSlice;
  uint16_t counts[256] = {};
  int16_t seen[1024];  // last position in the sample of each 4-byte hash, -1 for none
  memset(seen, 0xFF, sizeof(seen));
  unsigned char sample[kSample];
  for (int32_t i = 0; i < kSlices; i++)  // from the first bytes to the last
    memcpy(sample + i * kSlice, in + (int64_t)(in_size - kSlice) * i / (kSlices - 1), kSlice);
  int32_t matches = 0;
  for (int32_t i = 0; i < kSample; i++) {
    counts[sample[i]]++;
    if (i + 4 > kSample) continue;
    uint32_t v;
    memcpy(&v, sample + i, 4);
    const uint32_t h = (v * 2654435761u) >> 22;
    if (seen[h] >= 0 && memcmp(sample + seen[h], sample + i, 4) == 0) matches++;
    seen[h] = (int16_t)i;
  }
  // Uniform bytes give a sum of squares near kSample + kSample^2/256 (5116); text and most
  // binary formats give several times that.
  uint32_t squares = 0;
  for (uint16_t c : counts) squares += (uint32_t)c * c;
  return matches > kSample / 64 || squares > 2u * (kSample + kSample * kSample / 256);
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
