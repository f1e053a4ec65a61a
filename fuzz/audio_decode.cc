/* Hostile received audio payloads through the codec manager's decoders into a 100 ms buffer:
 * the first byte picks the codec and the loss flag. Nothing may be written past the buffer. */
#include <stdlib.h>
#include <string.h>

#include "audio_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4000) return 0;
  static acm_decoder_t *decs[6];
  static const struct {
    uint8_t type;
    int rate, ch;
  } kinds[6] = {{0, 8000, 1},    {8, 8000, 1},    {9, 16000, 1},
                {120, 16000, 1}, {122, 48000, 2}, {122, 44100, 1}};
  const int k = data[0] % 6;
  if (!decs[k]) decs[k] = acm_decoder_create(kinds[k].type, kinds[k].rate, kinds[k].ch);
  const int cap = kinds[k].rate / 10 * kinds[k].ch * 2;
  int16_t *out = static_cast<int16_t *>(malloc((size_t)cap));  // exact size: ASan sees overruns
  int len = cap;
  const int r =
      acm_decode(decs[k], data + 1, (int16_t)(size - 1), out, &len, (data[0] & 0x80) != 0);
  if (r > cap || (r >= 0 && r != len)) abort();
  free(out);
  return 0;
}
