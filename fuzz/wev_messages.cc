/* Unmarshals hostile bytes with every network message descriptor (the first
 * byte picks one), then finalises. What was read must marshal back to as many
 * bytes as were consumed, and to those very bytes (no kind in the catalogue
 * normalises what it reads). */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "wev_catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const kosu_type_info_t *t = wev_catalogue[data[0] % wev_catalogue_count].type;
  std::vector<uint8_t> in(data + 1, data + size);
  kosu_psb_t *p = kosu_alloc_user_psb(in.data(), in.size());
  kosu_psb_put(p, in.size());

  std::vector<uint64_t> rec((size_t)kosu_type_size(t) / 8 + 1);
  kosu_init_typed_obj(t, rec.data());
  ssize_t n = kosu_unmarshal(t, rec.data(), p);
  if (n >= 0) {
    kosu_psb_t *out = kosu_alloc_psb(256);
    if (kosu_marshal(t, rec.data(), out) != n || kosu_psb_total_len(out) != (size_t)n) abort();
    size_t at = 0;
    for (kosu_psb_t *q = out; q; q = q->next) {
      /* An empty record has no bytes to compare (and in may have no storage). */
      if (q->len && memcmp(q->data, in.data() + at, q->len) != 0) abort();
      at += q->len;
    }
    kosu_free_psb_list(out);
  }
  kosu_fini_typed_obj(t, rec.data());
  kosu_free_psb_list(p);
  return 0;
}
