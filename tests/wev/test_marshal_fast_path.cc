/* The marshaller's generated codecs and its cached ops, each against its interpreter (the
 * layout cache switched off), over every message descriptor and the test records with
 * nesting, pointers, optional fields and vectors: the same refusals, bytes read and bytes
 * written, on wire forms built from each descriptor, their prefixes, their records split in
 * two and bytes changed at random. */
#include <errno.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kosu_marshalling.h"
#include "kosu_pkt_pool.h"
#include "kosu_psb.h"
#include "tests/kosu/test_marshalling_types.h"
#include "wev_catalogue.h"

void kosu_marshal_set_plan_cache(bool on);
void kosu_marshal_set_codegen(bool on);
bool kosu_marshal_has_codec(const kosu_type_info_t *type);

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

enum class Path { interpreter, ops, generated };

/* Reads `in` split into records at `split` (none when 0), and writes back what was read. */
Outcome run(const kosu_type_info_t *t, const Bytes &in, size_t split, bool view, size_t cap,
            Path path) {
  kosu_marshal_set_plan_cache(path != Path::interpreter);
  kosu_marshal_set_codegen(path == Path::generated);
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
  kosu_marshal_set_codegen(true);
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
  size_t read_whole = 0, cases = 0, generated = 0;
  for (const auto &[name, t] : all_types()) {
    generated += kosu_marshal_has_codec(t);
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
        /* Unsplit mostly, so the generated codecs (whole messages only) see most inputs. */
        if (rng() % 3) split = 0;
        Outcome slow = run(t, in, split, view, cap, Path::interpreter), fast;
        for (Path path : {Path::ops, Path::generated}) {
          fast = run(t, in, split, view, cap, path);
          ASSERT_EQ(fast, slow) << name << " path " << (int)path << " sample " << sample
                                << " input " << i << " split " << split << " view " << view
                                << " cap " << cap << " read " << fast.n << "/" << slow.n << " err "
                                << fast.err << "/" << slow.err;
        }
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
  /* Most message descriptors have a generated codec, so the comparison covers them. */
  EXPECT_GT(generated * 2, all_types().size()) << generated << " of " << all_types().size();
}

/* Every kind a generated codec takes, against wire bytes written out by hand. */
struct KPair {
  uint8_t a; /* three bytes of gap follow */
  uint32_t b;
};
constexpr kosu_type_info_t KPair_fields[] = {
    KOSU_FIELD_INT8(KPair, a),
    KOSU_FIELD_INT32(KPair, b),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(KPair_type, KPair, KPair_fields);
KOSU_DEFINE_VECTOR_TYPE(KPair_vector_type, KPair_type);
struct KHdr {
  uint16_t t, u;
};
constexpr kosu_type_info_t KHdr_fields[] = {
    KOSU_FIELD_INT16(KHdr, t),
    KOSU_FIELD_INT16(KHdr, u),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(KHdr_type, KHdr, KHdr_fields);
/* Not kosu_desc::int16: GCC's sanitizer builds cannot read an inline variable while
 * compiling, and would leave this message to the ops. */
constexpr kosu_type_info_t KU16 = {KOSU_TYPE_INT16, 0, 0, 0, 0, nullptr, nullptr};
struct KMsg {
  uint32_t id;
  uint16_t seq;
  uint8_t fixed[3];
  KHdr hdr;
  kosu_dynamic_string_t name;
  kosu_dynamic_bytes_t blob;
  kosu_dynamic_array_t pairs; /* KPair, through a reference to the vector type */
  kosu_dynamic_array_t vals;  /* u16 */
};
constexpr kosu_type_info_t KMsg_fields[] = {
    KOSU_FIELD_INT32(KMsg, id),
    KOSU_FIELD_INT16(KMsg, seq),
    KOSU_FIELD_FIXED_BYTES(KMsg, fixed),
    KOSU_FIELD_REF(KMsg, hdr, KHdr_type),
    KOSU_FIELD_STRING(KMsg, name),
    KOSU_FIELD_BYTES(KMsg, blob),
    KOSU_FIELD_REF(KMsg, pairs, KPair_vector_type),
    KOSU_FIELD_VECTOR(KMsg, vals, KU16),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(KMsg_type, KMsg, KMsg_fields);

const Bytes kKMsgWire = {
    0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 'x',  'y',  'z',  0x02, 0x00, 0x09, 0x00, /* id .. hdr */
    0x02, 0x00, 'h',  'i',                                                        /* name */
    0x03, 0x00, 0xaa, 0xbb, 0xcc,                                                 /* blob */
    0x02, 0x00, 0x07, 0x44, 0x33, 0x22, 0x11, 0x08, 0x01, 0x00, 0x00, 0x00,       /* pairs */
    0x01, 0x00, 0x34, 0x12,                                                       /* vals */
};

/* Fills a KMsg by hand with the values kKMsgWire carries. */
struct KMsgFixture {
  KPair pairs[2] = {{7, 0x11223344}, {8, 1}};
  uint16_t vals[1] = {0x1234};
  uint8_t blob[3] = {0xaa, 0xbb, 0xcc};
  char name[3] = "hi";
  KMsg m{0x01020304,   0x0506,       {'x', 'y', 'z'}, {2, 9},
         {2, 0, name}, {3, 0, blob}, {2, 0, pairs},   {1, 0, vals}};
};

struct Decoded {
  ssize_t n;
  KMsg m;
  size_t left;
};

Decoded decode(const Bytes &wire, bool view, Path path) {
  kosu_marshal_set_plan_cache(path != Path::interpreter);
  kosu_marshal_set_codegen(path == Path::generated);
  Decoded d;
  memset(&d.m, 0x5c, sizeof(d.m)); /* init must clear what it owns */
  kosu_init_typed_obj(&KMsg_type, &d.m);
  kosu_psb_t *p = kosu_alloc_user_psb(const_cast<uint8_t *>(wire.data()), wire.size());
  kosu_psb_put(p, wire.size());
  d.n = view ? kosu_unmarshal_view(&KMsg_type, &d.m, p) : kosu_unmarshal(&KMsg_type, &d.m, p);
  d.left = kosu_psb_total_len(p);
  kosu_free_psb_list(p);
  kosu_marshal_set_plan_cache(true);
  kosu_marshal_set_codegen(true);
  return d;
}

Outcome encode(const KMsg &m, size_t cap) {
  Outcome o;
  kosu_psb_t *out = kosu_alloc_psb(cap);
  errno = 0;
  o.w = kosu_marshal(&KMsg_type, &m, out);
  o.werr = o.w < 0 ? errno : 0;
  for (kosu_psb_t *q = out; q; q = q->next)
    o.written.insert(o.written.end(), (uint8_t *)q->data, (uint8_t *)q->data + q->len);
  kosu_free_psb_list(out);
  return o;
}

TEST(MarshalFastPath, GeneratedCodecMatchesKnownBytes) {
  ASSERT_TRUE(kosu_marshal_has_codec(&KMsg_type));
  /* A vector of scalars defined out of line, and an optional member, are left to the ops. */
  EXPECT_FALSE(kosu_marshal_has_codec(&mtest::PSample_struct_type));
  KMsgFixture f;
  for (size_t cap : {1024, 7}) { /* 7: cut across records, by the interpreter */
    Outcome o = encode(f.m, cap);
    EXPECT_EQ(o.w, (ssize_t)kKMsgWire.size()) << cap;
    EXPECT_EQ(o.written, kKMsgWire) << cap;
  }

  for (bool view : {false, true}) {
    Decoded d = decode(kKMsgWire, view, Path::generated);
    ASSERT_EQ(d.n, (ssize_t)kKMsgWire.size());
    EXPECT_EQ(d.left, 0u);
    EXPECT_EQ(d.m.id, 0x01020304u);
    EXPECT_EQ(d.m.seq, 0x0506);
    EXPECT_EQ(memcmp(d.m.fixed, "xyz", 3), 0);
    EXPECT_EQ(d.m.hdr.t, 2);
    EXPECT_EQ(d.m.hdr.u, 9);
    ASSERT_EQ(d.m.name.count, 2);
    EXPECT_EQ(memcmp(d.m.name.values, "hi", 2), 0);
    ASSERT_EQ(d.m.blob.count, 3);
    EXPECT_EQ(memcmp(d.m.blob.values, f.blob, 3), 0);
    if (view) { /* pointing into the input, owning nothing */
      EXPECT_EQ(d.m.name.allocated, 0);
      EXPECT_EQ(d.m.name.values, kKMsgWire.data() + 15);
      EXPECT_EQ(d.m.blob.values, kKMsgWire.data() + 19);
    } else {
      EXPECT_EQ(d.m.name.allocated, 3);
      EXPECT_STREQ((const char *)d.m.name.values, "hi");
      EXPECT_EQ(d.m.blob.allocated, 3);
    }
    ASSERT_EQ(d.m.pairs.count, 2);
    EXPECT_EQ(d.m.pairs.allocated, 2); /* vectors are copied even in place */
    KPair want[2];
    memset(want, 0, sizeof(want)); /* the gaps zero, as the interpreter leaves them */
    want[0].a = 7, want[0].b = 0x11223344, want[1].a = 8, want[1].b = 1;
    EXPECT_EQ(memcmp(d.m.pairs.values, want, sizeof(want)), 0);
    ASSERT_EQ(d.m.vals.count, 1);
    EXPECT_EQ(((uint16_t *)d.m.vals.values)[0], 0x1234);
    kosu_fini_typed_obj(&KMsg_type, &d.m);
    EXPECT_EQ(d.m.name.values, nullptr);
    EXPECT_EQ(d.m.pairs.count, 0);
  }

  /* Payloads from 256 bytes take pool blocks on every path. */
  Bytes big = kKMsgWire;
  big[17] = 0x2c, big[18] = 0x01; /* blob of 300 */
  big.insert(big.begin() + 22, 297, 0x5a);
  for (Path path : {Path::interpreter, Path::ops, Path::generated}) {
    Decoded d = decode(big, false, path);
    ASSERT_EQ(d.n, (ssize_t)big.size()) << (int)path;
    EXPECT_EQ(d.m.blob.count, 300);
    EXPECT_TRUE(kosu_pkt_pool_owns(d.m.blob.values)) << (int)path;
    kosu_fini_typed_obj(&KMsg_type, &d.m);
  }
}

/* What the codecs hand to the interpreter: its refusals, whatever path. */
TEST(MarshalFastPath, GeneratedCodecRefusesAsTheInterpreter) {
  struct Case {
    const char *what;
    std::function<void(KMsg &)> spoil;
    int err;
  };
  const Case cases[] = {
      {"bytes counted without storage", [](KMsg &m) { m.blob.values = nullptr; }, EINVAL},
      {"vector counted without storage", [](KMsg &m) { m.pairs.values = nullptr; }, EINVAL},
      {"a text of 65535", [](KMsg &m) { m.name.count = 0xFFFF; }, EINVAL},
  };
  for (const Case &c : cases) {
    KMsgFixture f;
    std::vector<char> longname(0x10000, 'a');
    f.m.name.values = longname.data();
    c.spoil(f.m);
    Outcome gen = encode(f.m, 1 << 17);
    EXPECT_EQ(gen.w, -1) << c.what;
    EXPECT_EQ(gen.werr, c.err) << c.what;
  }
  Bytes bad = kKMsgWire;
  bad[13] = 0xff, bad[14] = 0xff; /* a text of 65535 */
  for (Path path : {Path::interpreter, Path::generated}) {
    Decoded d = decode(bad, false, path);
    EXPECT_EQ(d.n, -1) << (int)path;
    kosu_fini_typed_obj(&KMsg_type, &d.m);
  }
}

}  // namespace
