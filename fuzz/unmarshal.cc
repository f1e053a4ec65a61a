/* Unmarshals hostile bytes with a few representative descriptors (nested
 * records, vectors of records, strings, optional fields, pointers), then
 * finalises. Whatever is read must marshal to as many bytes as were consumed
 * (presence bytes other than 0 are written back as 1), and those bytes must
 * read back to a record that marshals to them again. A read that leaves byte
 * and string members in the input must agree with the copying one. */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "tests/kosu/test_marshalling_types.h"

using namespace mtest;

static const kosu_type_info_t *const kTypes[] = {
    &PSample_struct_type, &PNested_struct_type,        &PRare_struct_type,
    &PChain_struct_type,  &i32_str_pair_vector_t_type, &kosu_dynamic_string_type,
};

static std::vector<uint8_t> marshal_bytes(const kosu_type_info_t *t, const void *rec) {
  kosu_psb_t *out = kosu_alloc_psb(256);
  if (kosu_marshal(t, rec, out) < 0) abort();
  std::vector<uint8_t> b;
  for (kosu_psb_t *p = out; p; p = p->next)
    b.insert(b.end(), (uint8_t *)p->data, (uint8_t *)p->data + p->len);
  kosu_free_psb_list(out);
  return b;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const kosu_type_info_t *t = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  data += 2;
  size -= 2;
  size_t cut = size ? data[-1] % (size + 1) : 0;

  /* Two caller-owned records, split where the input says. */
  std::vector<uint8_t> in(data, data + size);
  kosu_psb_t *a = kosu_alloc_user_psb(in.data(), cut);
  kosu_psb_t *b = kosu_alloc_user_psb(in.data() + cut, size - cut);
  kosu_psb_put(a, cut);
  kosu_psb_put(b, size - cut);
  a->next = b;

  std::vector<uint64_t> rec((size_t)kosu_type_size(t) / 8 + 1);
  kosu_init_typed_obj(t, rec.data());
  ssize_t n = kosu_unmarshal(t, rec.data(), a);
  if (n >= 0) {
    if ((size_t)n + kosu_psb_total_len(a) != size) abort();
    std::vector<uint8_t> once = marshal_bytes(t, rec.data());
    if (once.size() != (size_t)n) abort();
    std::vector<uint64_t> again(rec.size());
    kosu_init_typed_obj(t, again.data());
    kosu_psb_t *p = kosu_alloc_user_psb(once.data(), once.size());
    kosu_psb_put(p, once.size());
    if (kosu_unmarshal(t, again.data(), p) != n || marshal_bytes(t, again.data()) != once) abort();
    kosu_free_psb_list(p);
    kosu_fini_typed_obj(t, again.data());
  }
  /* Leaving members in the records must read the same as copying them. */
  kosu_psb_t *va = kosu_alloc_user_psb(in.data(), cut);
  kosu_psb_t *vb = kosu_alloc_user_psb(in.data() + cut, size - cut);
  kosu_psb_put(va, cut);
  kosu_psb_put(vb, size - cut);
  va->next = vb;
  std::vector<uint64_t> view(rec.size());
  kosu_init_typed_obj(t, view.data());
  if (kosu_unmarshal_view(t, view.data(), va) != n) abort();
  if (kosu_psb_total_len(va) != kosu_psb_total_len(a)) abort();
  if (n >= 0 && marshal_bytes(t, view.data()) != marshal_bytes(t, rec.data())) abort();
  kosu_fini_typed_obj(t, view.data());
  kosu_free_psb_list(va);
  kosu_fini_typed_obj(t, rec.data());
  kosu_free_psb_list(a);
  return 0;
}
