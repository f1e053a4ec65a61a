// One-shot compression and decompression between buffers.
#include "minizip/zip.h"

#include <zlib.h>

#include "rtc_log.h"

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

}  // extern "C"
