/* The marshaller's cached ops against its interpreter (the layout cache switched off), over
 * every message descriptor and the test records with nesting, pointers, optional fields and
 * vectors: the same refusals, bytes read and bytes written, on wire forms built from each
 * descriptor, their prefixes, their records split in two and bytes changed at random. */
#include <errno.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "tests/kosu/test_marshalling_types.h"
#include "wev_catalogue.h"

void kosu_marshal_set_plan_cache(bool on);

namespace {

using Bytes = std::vector<uint8_t>;

/* A plausible wire form of t: small counts, some absent pointers, texts without a NUL inside.
 * Optional members are sent or left out at random, so some forms are refused. */
void gen(const kosu_type_info_t *t, std::mt19937 &rng, Bytes &out, int depth) {
  auto byte = [&] { return (uint8_t)(rng() & 0xff); };
  auto bytes = [&](size_t n) {
    for (size_t i = 0; i < n; i++) out.push_back(byte());
  };
  auto text = [&](size_t n) {
    for (size_t i = 0; i < n; i++) out.push_back((uint8_t)('a' + rng() % 26));
  };
  auto u16 = [&](uint16_t v) { out.push_back((uint8_t)v), out.push_back((uint8_t)(v >> 8)); };
  auto small = [&](size_t cap) { return (uint16_t)std::min<size_t>(rng() % 4, cap); };
  if (t->is_have && rng() % 2) return;
  switch (t->type_id) {
    case KOSU_TYPE_INT8:
    case KOSU_TYPE_INT16:
    case KOSU_TYPE_INT32:
    case KOSU_TYPE_INT64:
    case KOSU_TYPE_INT128:
    case KOSU_TYPE_FLOAT:
    case KOSU_TYPE_DOUBLE:
    case KOSU_TYPE_V4_IPADDR:
    case KOSU_TYPE_V6_IPADDR:
      bytes((size_t)kosu_type_size(t));
      return;
    case KOSU_TYPE_POINTER:
      if (depth > 3 || rng() % 2) return out.push_back(0);
      out.push_back(1);
      return gen(t->child, rng, out, depth + 1);
    case KOSU_TYPE_REFERENCE:
      return gen(t->child, rng, out, depth + 1);
    case KOSU_TYPE_STRING:
      out.push_back(1), text(rng() % 6), out.push_back(0);
      return;
    case KOSU_TYPE_STRUCT:
      for (const kosu_type_info_t *m = t->child; m->type_id != KOSU_TYPE_VOID; m++)
        gen(m, rng, out, depth + 1);
      return;
    case KOSU_TYPE_FIXED_BYTES:
      bytes(t->array_size);
      return;
    case KOSU_TYPE_VAR_BYTES: {
      uint16_t n = small(t->array_size);
      u16(n), bytes(n);
      return;
    }
    case KOSU_TYPE_BYTES_WITH_NIL:
      text(rng() % t->array_size), out.push_back(0);
      return;
    case KOSU_TYPE_DYNAMIC_BYTES:
    case KOSU_TYPE_DYNAMIC_STRING: {
      uint16_t n = (uint16_t)(rng() % 20);
      u16(n), text(n);
      return;
    }
    case KOSU_TYPE_FIXED_ARRAY:
      for (uint32_t i = 0; i < t->array_size; i++) gen(t->child, rng, out, depth + 1);
      return;
    case KOSU_TYPE_VAR_ARRAY:
    case KOSU_TYPE_DYNAMIC_ARRAY: {
      uint16_t n = small(t->type_id == KOSU_TYPE_VAR_ARRAY ? t->array_size : 3);
      u16(n);
      for (uint16_t i = 0; i < n; i++) gen(t->child, rng, out, depth + 1);
      return;
    }
    default:
      return;
  }
}

struct Outcome {
  ssize_t n = 0, w = 0;
  int err = 0, werr = 0;
  size_t left = 0;  // input not consumed
  Bytes written;    // the record read, written again into records of `cap` bytes
  bool operator==(const Outcome &) const = default;
};

/* Reads `in` split into records at `split` (none when 0), and writes back what was read. */
Outcome run(const kosu_type_info_t *t, const Bytes &in, size_t split, bool view, size_t cap,
            bool cache) {
  kosu_marshal_set_plan_cache(cache);
  Outcome o;
  Bytes a(in.begin(), in.begin() + (ptrdiff_t)split), b(in.begin() + (ptrdiff_t)split, in.end());
  kosu_psb_t *p = kosu_alloc_user_psb(split ? a.data() : b.data(), split ? a.size() : b.size());
  kosu_psb_put(p, split ? a.size() : b.size());
  if (split) {
    p->next = kosu_alloc_user_psb(b.data(), b.size());
    kosu_psb_put(p->next, b.size());
  }
  std::vector<uint64_t> rec((size_t)kosu_type_size(t) / 8 + 1);
  kosu_init_typed_obj(t, rec.data());
  errno = 0;
  o.n = view ? kosu_unmarshal_view(t, rec.data(), p) : kosu_unmarshal(t, rec.data(), p);
  o.err = o.n < 0 ? errno : 0;
  o.left = kosu_psb_total_len(p);
  if (o.n >= 0) {
    kosu_psb_t *out = kosu_alloc_psb(cap);
    errno = 0;
    o.w = kosu_marshal(t, rec.data(), out);
    o.werr = o.w < 0 ? errno : 0;
    for (kosu_psb_t *q = out; q; q = q->next)
      o.written.insert(o.written.end(), (uint8_t *)q->data, (uint8_t *)q->data + q->len);
    kosu_free_psb_list(out);
  }
  kosu_fini_typed_obj(t, rec.data());
  kosu_free_psb_list(p);
  kosu_marshal_set_plan_cache(true);
  return o;
}

std::vector<std::pair<std::string, const kosu_type_info_t *>> all_types() {
  std::vector<std::pair<std::string, const kosu_type_info_t *>> v = {
      {"PSample", &mtest::PSample_struct_type},
      {"PNested", &mtest::PNested_struct_type},
      {"PRare", &mtest::PRare_struct_type},
      {"PChain", &mtest::PChain_struct_type},
      {"PBigVec", &mtest::PBigVec_struct_type},
      {"i32_str_pair_vector", &mtest::i32_str_pair_vector_t_type},
  };
  for (size_t i = 0; i < wev_catalogue_count; i++)
    v.emplace_back(wev_catalogue[i].name, wev_catalogue[i].type);
  return v;
}

TEST(MarshalFastPath, MatchesTheInterpreterOnEveryDescriptor) {
  std::mt19937 rng(41);
  size_t read_whole = 0, cases = 0;
  for (const auto &[name, t] : all_types()) {
    for (int sample = 0; sample < 6; sample++) {
      Bytes wire;
      gen(t, rng, wire, 0);
      std::vector<Bytes> inputs = {wire};
      for (size_t k = 0; k < wire.size(); k++) inputs.emplace_back(wire.begin(), wire.begin() + k);
      for (int f = 0; f < 4 && !wire.empty(); f++) {
        Bytes bad = wire;
        bad[rng() % bad.size()] = (uint8_t)rng();
        inputs.push_back(bad);
      }
      for (size_t i = 0; i < inputs.size(); i++) {
        const Bytes &in = inputs[i];
        size_t split = in.empty() ? 0 : rng() % in.size();
        bool view = rng() % 2;
        size_t cap = i % 3 ? 1024 : 1 + rng() % 16;
        Outcome fast = run(t, in, split, view, cap, true);
        Outcome slow = run(t, in, split, view, cap, false);
        ASSERT_EQ(fast, slow) << name << " sample " << sample << " input " << i << " split "
                              << split << " view " << view << " cap " << cap << " read " << fast.n
                              << "/" << slow.n << " err " << fast.err << "/" << slow.err;
        cases++;
        if (i == 0 && fast.n == (ssize_t)in.size()) {
          read_whole++;
          EXPECT_EQ(fast.written, in) << name;
        }
      }
    }
  }
  /* Most forms are whole messages, so the paths are compared on success, not only refusal. */
  EXPECT_GT(read_whole, all_types().size() * 3) << cases << " cases";
}

}  // namespace
