// Fuzz: the demo toolbox's base64 decoder on arbitrary text, and the encoder's round trip.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "example/utility/base64.h"

// Hands the decoder a NUL-terminated copy of the input, then encodes the raw bytes and requires
// decoding to restore them exactly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  char *text = static_cast<char *>(malloc(size + 1));
  if (size) memcpy(text, data, size);
  text[size] = '\0';
  int32_t n = -1;
  uint8_t *dec = util_base64_decode(text, static_cast<uint32_t>(size), &n);
  // Four characters carry at most three bytes, so 10 characters may yield at most 10 / 4 * 3 = 6.
  // A null result counts as a refusal.
  if (dec && (n < 0 || static_cast<size_t>(n) > size / 4 * 3)) abort();
  free(dec);
  free(text);

  uint32_t elen = 0;
  char *enc = util_base64_encode(data, static_cast<uint32_t>(size), &elen);
  if (!enc) abort();
  int32_t back = -1;
  uint8_t *round = util_base64_decode(enc, elen, &back);
  if (!round || back != static_cast<int32_t>(size) || (size && memcmp(round, data, size) != 0))
    abort();
  free(round);
  free(enc);
  return 0;
}
