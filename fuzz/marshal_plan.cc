/* The marshaller's three ways through a record on the same hostile bytes: a message's generated
 * codec, each member table's cached layout (codecs off), and the steps planned on the stack
 * (the cache switched off). The first byte picks a descriptor (network messages, then the test
 * records with nesting, pointers, optional fields and more members than one stack plan holds).
 * All must read the same number of bytes or fail with the same error, and what they read must
 * write back to the same bytes each way. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kosu/lib/marshalling_internal.h"
#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "tests/kosu/test_marshalling_types.h"
#include "wev_catalogue.h"

namespace {

// More steps than one stack plan holds (a scalar and a text, ten times), alone and as the
// elements of a vector.
struct PWide {
  uint32_t a0;
  kosu_dynamic_string_t s0;
  uint32_t a1;
  kosu_dynamic_string_t s1;
  uint32_t a2;
  kosu_dynamic_string_t s2;
  uint32_t a3;
  kosu_dynamic_string_t s3;
  uint32_t a4;
  kosu_dynamic_string_t s4;
  uint32_t a5;
  kosu_dynamic_string_t s5;
  uint32_t a6;
  kosu_dynamic_string_t s6;
  uint32_t a7;
  kosu_dynamic_string_t s7;
  uint32_t a8;
  kosu_dynamic_string_t s8;
  uint32_t a9;
  kosu_dynamic_string_t s9;
};
#define WIDE_PAIR(i) KOSU_FIELD_INT32(PWide, a##i), KOSU_FIELD_STRING(PWide, s##i)
constexpr kosu_type_info_t PWide_fields[] = {
    WIDE_PAIR(0), WIDE_PAIR(1), WIDE_PAIR(2), WIDE_PAIR(3), WIDE_PAIR(4),    WIDE_PAIR(5),
    WIDE_PAIR(6), WIDE_PAIR(7), WIDE_PAIR(8), WIDE_PAIR(9), KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PWide_struct_type, PWide, PWide_fields);
KOSU_DEFINE_VECTOR_TYPE(PWide_vector_t_type, PWide_struct_type);

const kosu_type_info_t *const kTestTypes[] = {
    &mtest::PSample_struct_type, &mtest::PNested_struct_type, &mtest::PRare_struct_type,
    &mtest::PChain_struct_type,  &mtest::PBigVec_struct_type, &mtest::i32_str_pair_vector_t_type,
    &PWide_struct_type,          &PWide_vector_t_type,
};
constexpr size_t kTestCount = sizeof(kTestTypes) / sizeof(kTestTypes[0]);

struct Outcome {
  ssize_t n;
  int err;
  std::vector<uint8_t> bytes;  // what was read, written again
};

enum class Path { interpreter, ops, generated };

Outcome read_and_write(const kosu_type_info_t *t, const uint8_t *data, size_t size, Path path) {
  kosu_marshal_set_plan_cache(path != Path::interpreter);
  kosu_marshal_set_codegen(path == Path::generated);
  Outcome o;
  std::vector<uint8_t> in(data, data + size);
  kosu_psb_t *p = kosu_alloc_user_psb(in.data(), in.size());
  kosu_psb_put(p, in.size());
  std::vector<uint64_t> rec((size_t)kosu_type_size(t) / 8 + 1);
  kosu_init_typed_obj(t, rec.data());
  errno = 0;
  o.n = kosu_unmarshal(t, rec.data(), p);
  o.err = o.n < 0 ? errno : 0;
  if (o.n >= 0) {
    kosu_psb_t *out = kosu_alloc_psb(256);
    if (kosu_marshal(t, rec.data(), out) < 0) abort();
    for (kosu_psb_t *q = out; q; q = q->next)
      o.bytes.insert(o.bytes.end(), (uint8_t *)q->data, (uint8_t *)q->data + q->len);
    kosu_free_psb_list(out);
  }
  kosu_fini_typed_obj(t, rec.data());
  kosu_free_psb_list(p);
  kosu_marshal_set_plan_cache(true);
  kosu_marshal_set_codegen(true);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t pick = data[0] % (wev_catalogue_count + kTestCount);
  const kosu_type_info_t *t = pick < wev_catalogue_count ? wev_catalogue[pick].type
                                                         : kTestTypes[pick - wev_catalogue_count];
  Outcome planned = read_and_write(t, data + 1, size - 1, Path::interpreter);
  for (Path path : {Path::ops, Path::generated}) {
    Outcome fast = read_and_write(t, data + 1, size - 1, path);
    if (fast.n != planned.n || fast.err != planned.err || fast.bytes != planned.bytes) abort();
  }
  return 0;
}
