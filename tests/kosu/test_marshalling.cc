/* Tests of the marshaller: known wire bytes, round trips, split reads and bad input. */
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_pkt_pool.h"
#include "kosu_psb.h"
#include "tests/kosu/test_marshalling_types.h"

using namespace mtest;

/* The pattern of a message shared across files: declared in a C header,
 * defined by the macros in one .cc, linked by its C name. */
extern "C" {
typedef struct {
  uint32_t cid;
  kosu_dynamic_bytes_t data;
} PShared;
extern const kosu_type_info_t PShared_struct_type;
}
static constexpr kosu_type_info_t PShared_fields[] = {
    KOSU_FIELD_INT32(PShared, cid),
    KOSU_FIELD_BYTES(PShared, data),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PShared_struct_type, PShared, PShared_fields);
// The smallest PShared on the wire is 4 bytes of cid plus the 2-byte count of an empty data field.
static_assert(kosu_desc::min_wire_size(PShared_struct_type) == 6);

namespace {

using Bytes = std::vector<uint8_t>;

// Turns spaced hex text into bytes. Spaces may stand between pairs, but the two digits of a byte
// must be adjacent: "0a 1" gives 0a 01, while "a b" would give two bytes, 0a and 0b. Text that is
// not hex makes std::stoi throw.
Bytes hex(const std::string &s) {
  Bytes b;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      i++;
      continue;
    }
    b.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return b;
}

// Joins the filled part of each record in order. Empty records add nothing, and a null chain gives
// an empty result, so the outcome does not depend on where the chain is split.
Bytes chain_bytes(const kosu_psb_t *p) {
  Bytes b;
  for (; p; p = p->next)
    b.insert(b.end(), (const uint8_t *)p->data, (const uint8_t *)p->data + p->len);
  return b;
}

/* A record of any test type, initialised and finalised by its descriptor. */
class Rec {
 public:
  // The storage is made of 64-bit words so that records with 8-byte members are aligned. Size / 8
  // + 1 leaves room for a partial word: 12 bytes take 2 words. A type whose size is a negative
  // error, such as bad_id_type, is clamped to 0 and still gets one word, so p() is a real address.
  explicit Rec(const kosu_type_info_t *t)
      : t_(t), mem_((size_t)std::max<ssize_t>(kosu_type_size(t), 0) / 8 + 1) {
    memset(mem_.data(), 0xA5, mem_.size() * 8); /* garbage before init */
    kosu_init_typed_obj(t_, p());
  }
  // Finalising releases what the descriptor says the record owns. A test that stored pointers to
  // statics or to another object's buffer must reset them before the Rec goes out of scope.
  ~Rec() { kosu_fini_typed_obj(t_, p()); }
  void *p() { return mem_.data(); }
  template <typename T>
  T *as() {
    return static_cast<T *>(p());
  }

 private:
  const kosu_type_info_t *t_;
  std::vector<uint64_t> mem_;
};

// Marshals into a fresh chain and returns its bytes; the raw result, -1 on failure, goes to *res
// when the caller asks for it.
Bytes marshal(const kosu_type_info_t *t, const void *obj, ssize_t *res = nullptr) {
  kosu_psb_t *psb = kosu_alloc_psb(2048);
  ssize_t r = kosu_marshal(t, obj, psb);
  if (res) *res = r;
  Bytes b = chain_bytes(psb);
  // On success the result must equal the length of the chain. After a failure there is no length
  // to compare with, so the chain is only checked against its own bytes.
  EXPECT_EQ(kosu_psb_total_len(psb), r < 0 ? b.size() : (size_t)r);
  // Frees the whole list, including records that the marshaller appended after the first one.
  kosu_free_psb_list(psb);
  return b;
}

/* Unmarshals `in` cut into pieces at the given offsets (each piece its own
 * caller-owned record); returns the result with errno in *err. With view, the
 * records are `in` itself, which must outlive obj. */
ssize_t unmarshal_split(const kosu_type_info_t *t, void *obj, const Bytes &in,
                        std::vector<size_t> cuts, int *err, size_t *left = nullptr,
                        bool view = false) {
  // Without view the records lie over a local copy that is destroyed on return, so obj may keep no
  // pointer into it. With view they lie over the caller's own bytes, and obj may point there.
  Bytes copy = view ? Bytes() : in;
  uint8_t *base = view ? const_cast<uint8_t *>(in.data()) : copy.data();
  // The end of the input is the last cut, so an empty list gives one record holding everything.
  // Cuts must be ascending, since c - at is unsigned. With 10 bytes and cuts {3, 7} the pieces are
  // 3, 4 and 3 bytes long; a cut at 0 or a repeated cut gives an empty record.
  cuts.push_back(in.size());
  kosu_psb_t *head = nullptr, **tail = &head;
  size_t at = 0;
  for (size_t c : cuts) {
    kosu_psb_t *p = kosu_alloc_user_psb(base + at, c - at);
    // A new user record counts as empty room; the put marks the piece as filled, which makes it
    // readable input.
    kosu_psb_put(p, c - at);
    *tail = p;
    tail = &p->next;
    at = c;
  }
  // Cleared first so that *err shows only what this call set; it is saved before the frees below
  // can change errno.
  errno = 0;
  ssize_t r = view ? kosu_unmarshal_view(t, obj, head) : kosu_unmarshal(t, obj, head);
  *err = errno;
  // Reading consumes bytes from the chain, so its remaining length is the unread tail of the
  // input.
  if (left) *left = kosu_psb_total_len(head);
  kosu_free_psb_list(head);
  return r;
}

// ASSERT_EQ leaves only this helper when it fails; the calling test records the failure and goes
// on.
void set_str(kosu_dynamic_string_t *s, const char *v) {
  ASSERT_EQ(kosu_dynamic_string_strcpy(s, v), 0);
}

// The element is copied into the array bytewise, so the array takes over the string storage of e.
// That is why e is not finalised here: doing so would leave the array with a dangling pointer.
void add_pair(kosu_dynamic_array_t *v, uint32_t k, const char *str) {
  i32_str_pair_t e{k, {}};
  set_str(&e.str, str);
  ASSERT_EQ(kosu_dynamic_array_add_elems(v, &e, sizeof(e), 1), 0);
}

struct PExample {
  int32_t a;
  kosu_dynamic_string_t s;
};
constexpr kosu_type_info_t PExample_fields[] = {
    KOSU_FIELD_INT32(PExample, a),
    KOSU_FIELD_STRING(PExample, s),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PExample_struct_type, PExample, PExample_fields);

// Fills a PSample whose wire form is sample_hex(extra); the two must be changed together. Most
// values have distinct bytes, so a wrong byte order shows: uid 0x11223344 goes out as 44 33 22 11.
void fill_sample(PSample *m, bool extra) {
  m->cid = 1;
  m->uid = 0x11223344;
  m->seq = 0xBEEF;
  m->flags = extra ? 1 : 0;
  m->ts = 0x0102030405060708ull;
  // The low half goes first on the wire, each half with its lowest byte first: 11 22 .. 88, then
  // 99 aa .. ff 00.
  m->id128.lo = 0x8877665544332211ull;
  m->id128.hi = 0x00FFEEDDCCBBAA99ull;
  m->ratio = 1.0f;
  m->rate = -2.0;
  const uint8_t v4[] = {192, 168, 1, 20};
  memcpy(m->v4, v4, 4);
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  memcpy(m->v6, v6, 16);
  m->hdr = {1, 0x0102};
  set_str(&m->name, "abc");
  const uint8_t pl[] = {0x00, 0xff};
  kosu_dynamic_bytes_copy_data(&m->payload, pl, 2);
  const uint32_t ids[] = {1, 0x80000000u};
  kosu_dynamic_array_add_elems(&m->ids, ids, 4, 2);
  add_pair(&m->details, 7, "x");
  add_pair(&m->details, 256, "");
  // Set even when bit 0 of flags is clear, which shows that the flag alone decides whether the
  // field is sent.
  m->extra = 0xCAFEBABE;
  m->pair16[0] = 1;
  m->pair16[1] = 0xFFFF;
}

// The wire form of fill_sample: 109 bytes, or 113 with the optional field. Other tests use fixed
// offsets into it, so a change of layout before the payload moves those too.
std::string sample_hex(bool extra) {
  return std::string("01 00 00 00  44 33 22 11  ef be  ") + (extra ? "01" : "00") +
         " 08 07 06 05 04 03 02 01"
         " 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 00"
         " 00 00 80 3f  00 00 00 00 00 00 00 c0"
         " c0 a8 01 14  20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 05"
         " 01 00 02 01  03 00 61 62 63  02 00 00 ff"
         " 02 00 01 00 00 00 00 00 00 80"
         " 02 00 07 00 00 00 01 00 78 00 01 00 00 00 00" +
         (extra ? " be ba fe ca" : "") + " 01 00 ff ff";
}

// With present false, the counts, nil, text and ptr keep their initialised state, which is written
// as zero counts, a lone NUL and zero presence bytes.
void fill_rare(PRare *m, bool present) {
  const uint8_t f[] = {1, 2, 3};
  memcpy(m->fixed, f, 3);
  if (present) {
    m->var_n = 2;
    m->var[0] = 0xaa;
    m->var[1] = 0xbb;
    strcpy(m->nil, "hi");
    m->arr_n = 1;
    m->arr[0] = 5;
    // text and h are static because the record only points at them and must stay valid after this
    // function returns. Such a record must not be finalised, as they are not heap memory.
    static char text[] = "ok";
    m->text = text;
    static hdr_t h = {3, 4};
    m->ptr = &h;
  }
}

// One known-answer vector. The wire text serves both as the expected output for the filled record
// and as the input for the reading tests.
struct KatCase {
  const char *name;
  const kosu_type_info_t *type;
  std::function<void(void *)> fill; /* builds the record; may point at statics */
  bool fini_after_fill;             /* the filled record owns what it holds */
  std::string wire;
};

std::vector<KatCase> kat_cases() {
  return {
      {"int32_and_string", &PExample_struct_type,
       [](void *p) {
         auto *m = (PExample *)p;
         m->a = 1;
         set_str(&m->s, "abc");
       },
       true, "01 00 00 00 03 00 61 62 63"},
      {"empty_string", &PExample_struct_type, [](void *p) { ((PExample *)p)->a = -1; }, true,
       "ff ff ff ff 00 00"},
      {"sample_with_optional", &PSample_struct_type,
       [](void *p) { fill_sample((PSample *)p, true); }, true, sample_hex(true)},
      {"sample_without_optional", &PSample_struct_type,
       [](void *p) { fill_sample((PSample *)p, false); }, true, sample_hex(false)},
      {"rare_kinds", &PRare_struct_type, [](void *p) { fill_rare((PRare *)p, true); }, false,
       "01 02 03  02 00 aa bb  68 69 00  01 00 05 00 00 00  01 6f 6b 00  01 03 00 04 00"},
      {"rare_kinds_absent", &PRare_struct_type, [](void *p) { fill_rare((PRare *)p, false); },
       false, "01 02 03  00 00  00  00 00  00  00"},
      {"nested_vectors", &PNested_struct_type,
       [](void *p) {
         auto *m = (PNested *)p;
         m->cid = 9;
         // Zeroed so that the arrays which are not filled below start out empty with no storage.
         PUser u[2] = {};
         u[0].uid = 1;
         u8_u32_pair_t st{2, 3};
         kosu_dynamic_array_add_elems(&u[0].stats, &st, sizeof(st), 1);
         u[1].uid = 2;
         add_pair(&u[1].details, 1, "a");
         // The record's finaliser releases the pointed-to object, so it has to come from the
         // library's allocator. Zeroed memory also gives the strings and arrays inside it a valid
         // empty state.
         u[1].sample = (PSample *)kosu_calloc_impl(1, sizeof(PSample));
         fill_sample(u[1].sample, false);
         kosu_dynamic_array_add_elems(&m->users, u, sizeof(PUser), 2);
       },
       true,
       "09 00 00 00  02 00"
       "  01 00 00 00  01 00 02 03 00 00 00  00 00  00"
       "  02 00 00 00  00 00  01 00 01 00 00 00 01 00 61  01 " +
           sample_hex(false)},
      {"int32_array_base", &kosu_dynamic_int32_array_type,
       [](void *p) {
         const uint32_t v[] = {1, 2};
         kosu_dynamic_array_add_elems((kosu_dynamic_array_t *)p, v, 4, 2);
       },
       true, "02 00 01 00 00 00 02 00 00 00"},
      {"pointer_chain", &PChain_struct_type,
       [](void *p) {
         // Static, so that the links outlive the lambda. Each level writes its tag and a presence
         // byte: 00 01, 01 01, then 02 00 for the end.
         static PChain c2 = {2, nullptr}, c1 = {1, &c2};
         *(PChain *)p = {0, &c1};
       },
       false, "00 01 01 01 02 00"},
  };
}

class Kat : public ::testing::TestWithParam<size_t> {
 protected:
  // The parameter is an index into kat_cases(). Each test builds the table again and keeps its own
  // copy of the row.
  KatCase c = kat_cases()[GetParam()];
};

TEST_P(Kat, MarshalGivesTheHandWrittenBytes) {
  Rec r(c.type);
  c.fill(r.p());
  ssize_t res;
  Bytes out = marshal(c.type, r.p(), &res);
  EXPECT_EQ(out, hex(c.wire));
  EXPECT_EQ(res, (ssize_t)hex(c.wire).size());
  if (!c.fini_after_fill) kosu_init_typed_obj(c.type, r.p()); /* it held statics, nothing to free */
}

TEST_P(Kat, UnmarshalOfTheBytesWritesThemBack) {
  Bytes in = hex(c.wire);
  in.push_back(0x77); /* a trailing byte stays in the buffer */
  Rec r(c.type);
  int err;
  size_t left;
  ASSERT_EQ(unmarshal_split(c.type, r.p(), in, {}, &err, &left), (ssize_t)in.size() - 1) << err;
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(marshal(c.type, r.p()), hex(c.wire));
}

// Cuts the input into three pieces at offsets i <= j, which puts a border inside each multi-byte
// value in turn. Equal offsets give an empty record in the middle.
TEST_P(Kat, ReadsAcrossEveryChainSplit) {
  Bytes in = hex(c.wire);
  for (bool view : {false, true})
    for (size_t i = 0; i <= in.size(); i++) {
      // Inputs longer than 64 bytes move the second cut in steps of 7, because the number of pairs
      // grows with the square of the length. The first cut still visits each offset.
      for (size_t j = i; j <= in.size(); j += (in.size() > 64 ? 7 : 1)) {
        Rec r(c.type);
        int err;
        size_t left;
        ASSERT_EQ(unmarshal_split(c.type, r.p(), in, {i, j}, &err, &left, view), (ssize_t)in.size())
            << "view " << view << " cuts " << i << "," << j << " errno " << err;
        EXPECT_EQ(left, 0u);
        ASSERT_EQ(marshal(c.type, r.p()), in) << "view " << view << " cuts " << i << "," << j;
      }
    }
}

TEST_P(Kat, WritesAcrossEveryChainSplit) {
  Rec src(c.type);
  c.fill(src.p());
  Bytes want = hex(c.wire);
  // Runs from a first record with no room at all to one with a byte to spare, so the border falls
  // on each offset of the message.
  for (size_t room = 0; room <= want.size() + 1; room++) {
    /* First record with `room` bytes of tail room, then either the
     * marshaller's own 4096-byte records or a caller chain of 3-byte ones. */
    for (int own_chain = 0; own_chain < 2; own_chain++) {
      // Leaves three bytes of chain for each message byte, plus a few, so the caller's chain is
      // longer than the message needs.
      std::vector<uint8_t> store(room + 3 * want.size() + 8);
      // No put here: the record stays empty and its `room` bytes are free for the marshaller to
      // write.
      kosu_psb_t *head = kosu_alloc_user_psb(store.data(), room);
      size_t nrec = 1;
      if (own_chain) {
        kosu_psb_t *p = head;
        // nrec already counts the head, and a rest shorter than 3 bytes is not used. For a 6-byte
        // message and room 2 the store has 28 bytes, which gives 8 small records and nrec 9.
        for (size_t at = room; at + 3 <= store.size(); at += 3, nrec++) {
          p->next = kosu_alloc_user_psb(store.data() + at, 3);
          p = p->next;
        }
      }
      ssize_t res = kosu_marshal(c.type, src.p(), head);
      ASSERT_EQ(res, (ssize_t)want.size()) << room;
      EXPECT_EQ(chain_bytes(head), want) << room;
      EXPECT_EQ(kosu_psb_total_len(head), (size_t)res);
      size_t n = 0;
      for (kosu_psb_t *p = head; p; p = p->next) n++;
      if (own_chain)
        EXPECT_EQ(n, nrec) << "a chain with room needs no new record";
      else
        EXPECT_EQ(n, room >= want.size() ? 1u : 2u);
      kosu_free_psb_list(head);
    }
  }
  if (!c.fini_after_fill) kosu_init_typed_obj(c.type, src.p());
}

// Relies on no vector having a shorter valid message as its prefix: each one cut short must end in
// EMSGSIZE, whether it lies in one record or in two.
TEST_P(Kat, EveryPrefixFailsCleanly) {
  Bytes in = hex(c.wire);
  for (size_t n = 0; n < in.size(); n++) {
    Bytes prefix(in.begin(), in.begin() + (ptrdiff_t)n);
    for (size_t cut : {(size_t)0, n / 2})
      for (bool view : {false, true}) {
        Rec r(c.type); /* finalised after the failed read: ASan/LSan check it */
        int err;
        EXPECT_EQ(unmarshal_split(c.type, r.p(), prefix, {cut}, &err, nullptr, view), -1) << n;
        EXPECT_EQ(err, EMSGSIZE) << n;
      }
  }
}

// The range follows the size of the table, so a new row in kat_cases() is picked up by all the Kat
// tests.
INSTANTIATE_TEST_SUITE_P(Vectors, Kat, ::testing::Range((size_t)0, kat_cases().size()),
                         [](const auto &info) {
                           // The row name becomes part of the test name, so it must be unique and
                           // use only letters, digits and underscores.
                           return std::string(kat_cases()[info.param].name);
                         });

TEST(Marshal, EmptyDynamicFieldsReadBackAsTheirDocumentedState) {
  Rec r(&PSample_struct_type);
  PSample *m = r.as<PSample>();
  /* name "abc" -> "", payload 00 ff -> empty */
  Bytes empty =
      hex("01 00 00 00  44 33 22 11  ef be  00 08 07 06 05 04 03 02 01"
          " 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 00"
          " 00 00 80 3f  00 00 00 00 00 00 00 c0"
          " c0 a8 01 14  20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 05"
          " 01 00 02 01  00 00  00 00  00 00  00 00  01 00 ff ff");
  int err;
  ASSERT_EQ(unmarshal_split(&PSample_struct_type, m, empty, {}, &err), (ssize_t)empty.size());
  EXPECT_EQ(m->name.count, 0);
  // An empty string still owns one byte for its NUL and can be used as a C string. Empty bytes and
  // arrays own nothing and have null values.
  EXPECT_EQ(m->name.allocated, 1);
  ASSERT_NE(m->name.values, nullptr);
  EXPECT_EQ(((char *)m->name.values)[0], '\0');
  EXPECT_EQ(m->payload.count, 0);
  EXPECT_EQ(m->payload.allocated, 0);
  EXPECT_EQ(m->payload.values, nullptr);
  EXPECT_EQ(m->ids.values, nullptr);
  EXPECT_EQ(m->extra, 0u) << "an absent field keeps its initialised state";
  EXPECT_EQ(m->seq, 0xBEEF);
  EXPECT_EQ(m->hdr.uri, 0x0102);
  EXPECT_EQ(m->pair16[1], 0xFFFF);
}

TEST(Marshal, StringsReadBackWithTheirTerminator) {
  Rec r(&PSample_struct_type);
  int err;
  Bytes in = hex(sample_hex(true));
  ASSERT_GT(unmarshal_split(&PSample_struct_type, r.p(), in, {}, &err), 0);
  PSample *m = r.as<PSample>();
  EXPECT_STREQ((char *)m->name.values, "abc");
  // Three characters and the terminator; count leaves the terminator out.
  EXPECT_EQ(m->name.allocated, 4);
  EXPECT_EQ(m->extra, 0xCAFEBABEu);
  ASSERT_EQ(m->details.count, 2);
  auto *d = (i32_str_pair_t *)m->details.values;
  EXPECT_EQ(d[1].i32, 256u);
  EXPECT_STREQ((char *)d[0].str.values, "x");
}

struct ErrCase {
  const char *name;
  const kosu_type_info_t *type;
  Bytes wire;
  int err;
};

Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An id that the library does not know: the size query, the descriptor check, reading and writing
// all answer it with EINVAL.
const kosu_type_info_t bad_id_type = {(kosu_type_id)22, 0, 0, 0, 0, nullptr, nullptr};

// Refused inputs with the errno each must give. ENOSPC means the value is too big for its
// destination even though the bytes are there: five bytes for var[4], or a 65535-byte string,
// which needs 65536 with its NUL. EMSGSIZE means the input ends too early: three pairs need at
// least 3 * 6 = 18 bytes, and 17 follow the count.
std::vector<ErrCase> err_cases() {
  Bytes chain;
  // Each round adds a tag and a presence byte of 1, and the closing 00 00 ends the chain properly.
  // The input is well formed, so only the depth limit can refuse it.
  for (int i = 0; i < 100; i++) chain.push_back(0), chain.push_back(1);
  chain.push_back(0);
  chain.push_back(0);
  return {
      {"int64_from_5_bytes", &kosu_int64_type, hex("01 02 03 04 05"), EMSGSIZE},
      {"var_bytes_count_above_size", &PRare_struct_type, hex("01 02 03 05 00 aa bb cc dd ee"),
       ENOSPC},
      {"var_array_count_above_size", &PRare_struct_type, hex("01 02 03 00 00 00 04 00"), ENOSPC},
      {"bytes_with_nil_too_long", &PRare_struct_type, hex("01 02 03 00 00 61 62 63 64 65 66 67 00"),
       ENOSPC},
      {"bytes_with_nil_cut", &PRare_struct_type, hex("01 02 03 00 00 61 62"), EMSGSIZE},
      {"c_string_without_nul", &PRare_struct_type, hex("01 02 03 00 00 00 00 00 01 6f 6b"),
       EMSGSIZE},
      {"string_65535_refused", &kosu_dynamic_string_type, cat(hex("ff ff"), Bytes(65535, 'a')),
       ENOSPC},
      {"string_longer_than_input", &kosu_dynamic_string_type, hex("0a 00 61 62 63"), EMSGSIZE},
      {"bytes_longer_than_input", &kosu_dynamic_bytes_type, hex("0a 00 61 62 63"), EMSGSIZE},
      {"huge_count_of_big_elements", &PBigVec_struct_type,
       hex("ff ff 01 00 00 00 02 00 00 00 03 00"), EMSGSIZE},
      {"count_one_above_what_fits", &i32_str_pair_vector_t_type,
       cat(hex("03 00"), Bytes(6 * 3 - 1, 0)), EMSGSIZE},
      {"pointer_nesting_too_deep", &PChain_struct_type, chain, EINVAL},
      {"unknown_type_id", &bad_id_type, hex("00"), EINVAL},
  };
}

TEST(Unmarshal, HostileInputIsRefused) {
  for (const ErrCase &c : err_cases()) {
    for (size_t cut : {(size_t)0, c.wire.size() / 2})
      for (bool view : {false, true}) {
        // Built anew for each attempt, so its destructor also finalises whatever a failed read
        // left half filled.
        Rec r(c.type);
        int err;
        EXPECT_EQ(unmarshal_split(c.type, r.p(), c.wire, {cut}, &err, nullptr, view), -1)
            << c.name << " view " << view;
        EXPECT_EQ(err, c.err) << c.name << " view " << view;
      }
  }
}

TEST(Unmarshal, ViewsPointIntoTheRecordAndCutMembersAreCopied) {
  Bytes in = hex(sample_hex(true));
  // The fixed-size fields take 71 bytes, and the name's count brings its text to 73. Three
  // characters and the next count put the payload at 78.
  const size_t name_at = 73, payload_at = 78; /* the bytes after each u16 count */
  ASSERT_EQ(in[name_at], 'a');
  ASSERT_EQ(in[payload_at + 1], 0xff);
  struct Case {
    size_t cut; /* 0: no cut */
    bool name_view, payload_view;
  } cases[] = {{0, true, true}, {name_at + 1, false, true}, {payload_at + 1, true, false}};
  // A cut one byte into a member spreads it over two records, so it cannot be a view and gets its
  // own storage. The other member lies whole in one record and stays a view.
  for (const Case &k : cases) {
    Rec r(&PSample_struct_type); /* finalised by the descriptor: only the copies are freed */
    int err;
    std::vector<size_t> cuts;
    if (k.cut) cuts.push_back(k.cut);
    ASSERT_EQ(unmarshal_split(&PSample_struct_type, r.p(), in, cuts, &err, nullptr, true),
              (ssize_t)in.size())
        << k.cut;
    PSample *m = r.as<PSample>();
    ASSERT_EQ(m->name.count, 3);
    // Compared by length because a view has no terminator: the byte after "abc" in the input is
    // the payload's count, 02.
    EXPECT_EQ(memcmp(m->name.values, "abc", 3), 0);
    EXPECT_EQ(m->name.values == in.data() + name_at, k.name_view) << k.cut;
    // allocated 0 marks borrowed bytes, which the finaliser leaves alone. The copied name has 4,
    // for three characters and a NUL; the copied payload has just its 2 bytes.
    EXPECT_EQ(m->name.allocated, k.name_view ? 0 : 4) << k.cut;
    ASSERT_EQ(m->payload.count, 2);
    EXPECT_EQ(m->payload.values == in.data() + payload_at, k.payload_view) << k.cut;
    EXPECT_EQ(m->payload.allocated, k.payload_view ? 0 : 2) << k.cut;
    /* A vector's elements are always its own; their strings may still be views. */
    ASSERT_EQ(m->details.count, 2);
    EXPECT_EQ(m->details.allocated, 2);
    auto *d = (i32_str_pair_t *)m->details.values;
    EXPECT_EQ(d[0].str.allocated, 0);
    EXPECT_EQ(*(const char *)d[0].str.values, 'x');
  }
}

TEST(Unmarshal, CountThatFitsIsAccepted) {
  Rec r(&PBigVec_struct_type);
  int err;
  // The lower edge of the count check: three elements of 4 wire bytes are exactly the 12 bytes
  // that follow the count.
  Bytes in = hex("03 00 01 00 00 00 02 00 00 00 03 00 00 00");
  ASSERT_EQ(unmarshal_split(&PBigVec_struct_type, r.p(), in, {}, &err), (ssize_t)in.size());
  auto *v = r.as<PBigVec>();
  ASSERT_EQ(v->elems.count, 3);
  EXPECT_EQ(((PBigElem *)v->elems.values)[2].a, 3u);
}

TEST(Unmarshal, LongestStringIsRead) {
  Rec r(&kosu_dynamic_string_type);
  int err;
  Bytes in = cat(hex("fe ff"), Bytes(65534, 'a'));
  ASSERT_EQ(unmarshal_split(&kosu_dynamic_string_type, r.p(), in, {}, &err), (ssize_t)in.size());
  auto *s = r.as<kosu_dynamic_string_t>();
  EXPECT_EQ(s->count, 65534);
  EXPECT_EQ(s->allocated, 65535);
}

TEST(Unmarshal, BadVarArrayCountReadsNoElement) {
  Rec r(&PRare_struct_type);
  int err;
  Bytes in = hex("01 02 03 00 00 00 04 00 09 00 00 00 09 00 00 00 09 00 00 00 09 00 00 00");
  EXPECT_EQ(unmarshal_split(&PRare_struct_type, r.p(), in, {}, &err), -1);
  EXPECT_EQ(err, ENOSPC);
  // All four elements are present on the wire, yet the count is refused before it is stored, so
  // code that walks arr by arr_n finds nothing.
  EXPECT_EQ(r.as<PRare>()->arr_n, 0);
}

TEST(Marshal, UnsendableRecordsAreRefused) {
  Rec rare(&PRare_struct_type);
  PRare *m = rare.as<PRare>();
  struct Case {
    const char *name;
    std::function<void()> spoil;
  } cases[] = {
      {"nil_unterminated", [&] { memset(m->nil, 'x', sizeof(m->nil)); }},
      {"var_count_above_size", [&] { m->var_n = 5; }},
      {"arr_count_above_size", [&] { m->arr_n = 4; }},
  };
  for (auto &c : cases) {
    // Starts each case from a clean record, so that the damage of the previous case cannot cause
    // the refusal.
    kosu_init_typed_obj(&PRare_struct_type, m);
    c.spoil();
    ssize_t res;
    errno = 0;
    marshal(&PRare_struct_type, m, &res);
    EXPECT_EQ(res, -1) << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name;
  }
  // Undoes the last damage before the record is used again and finally finalised.
  kosu_init_typed_obj(&PRare_struct_type, m);

  std::string big(65535, 'a');
  m->text = big.data();
  ssize_t res;
  marshal(&PRare_struct_type, m, &res);
  EXPECT_EQ(res, -1);
  EXPECT_EQ(errno, EINVAL);
  // The text belongs to `big`, so the pointer is dropped before the destructor of `rare` would
  // release it.
  m->text = nullptr;

  kosu_dynamic_string_t s = {0xFFFF, 0, big.data()}; /* borrowed */
  marshal(&kosu_dynamic_string_type, &s, &res);
  EXPECT_EQ(res, -1);
  EXPECT_EQ(errno, EINVAL);
  // 65534 is the longest string that can be sent; with the 2-byte count the result is 65536.
  s.count = 0xFFFE;
  marshal(&kosu_dynamic_string_type, &s, &res);
  EXPECT_EQ(res, 0xFFFE + 2);

  uint8_t x = 0;
  marshal(&bad_id_type, &x, &res);
  EXPECT_EQ(res, -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Marshal, NullPointerIsOneByte) {
  PChain c = {5, nullptr};
  EXPECT_EQ(marshal(&PChain_struct_type, &c), hex("05 00"));
  Rec r(&PChain_struct_type);
  int err;
  ASSERT_EQ(unmarshal_split(&PChain_struct_type, r.p(), hex("05 00"), {}, &err), 2);
  EXPECT_EQ(r.as<PChain>()->next, nullptr);
}

TEST(Unmarshal, AnyNonZeroPresenceByteMeansPresent) {
  /* Found by the fuzzer: such input reads fine but writes back as 01. */
  Rec r(&PChain_struct_type);
  int err;
  // Tag 00, presence ff, then the nested record 07 00. Writing turns the presence byte into 01, so
  // a comparison of input and output bytes must allow for that.
  ASSERT_EQ(unmarshal_split(&PChain_struct_type, r.p(), hex("00 ff 07 00"), {}, &err), 4);
  ASSERT_NE(r.as<PChain>()->next, nullptr);
  EXPECT_EQ(r.as<PChain>()->next->tag, 7);
  EXPECT_EQ(marshal(&PChain_struct_type, r.p()), hex("00 01 07 00"));
}

// Payload-sized byte strings are decoded into packet pool blocks, smaller ones onto the heap;
// either way the record's fini gives them back.
TEST(Unmarshal, PayloadBytesTakePoolBlocksThatFiniReturns) {
  // The pool is shared by the process, so each case is compared with the number of blocks in use
  // at the start, not with zero.
  const size_t base = kosu_pkt_pool_in_use();
  struct Case {
    size_t n;
    bool pooled;
  } cases[] = {
      {255, false}, {256, true}, {KOSU_PKT_POOL_BLOCK, true}, {KOSU_PKT_POOL_BLOCK + 1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    // The count goes low byte first. The cuts below split this count after its first byte and the
    // payload at offset 100, so the bytes have to be gathered from three records.
    Bytes in = {(uint8_t)c.n, (uint8_t)(c.n >> 8)};
    // The pattern repeats only after 256 bytes, which makes a shifted or swapped piece visible.
    for (size_t i = 0; i < c.n; i++) in.push_back((uint8_t)(i * 7));
    kosu_dynamic_bytes_t b;
    int err = 0;
    ASSERT_EQ(unmarshal_split(&kosu_dynamic_bytes_type, &b, in, {1, 100}, &err),
              (ssize_t)in.size());
    EXPECT_EQ(kosu_pkt_pool_owns(b.values) != 0, c.pooled);
    ASSERT_EQ(b.count, c.n);
    EXPECT_EQ(Bytes((uint8_t *)b.values, (uint8_t *)b.values + b.count),
              Bytes(in.begin() + 2, in.end()));
    kosu_fini_typed_obj(&kosu_dynamic_bytes_type, &b);
    EXPECT_EQ(kosu_pkt_pool_in_use(), base);
  }
}

TEST(Descriptor, SizesFollowTheKinds) {
  EXPECT_EQ(kosu_type_size(&kosu_int128_type), 16);
  EXPECT_EQ(kosu_type_size(&kosu_dynamic_string_type), (ssize_t)sizeof(kosu_dynamic_string_t));
  if (sizeof(void *) == 8) {
    EXPECT_EQ(kosu_type_size(&kosu_dynamic_string_type), 16);
  }
  /* Pointer members are as wide as the build's pointers. */
  EXPECT_EQ(kosu_type_size(&PRare_fields[4]), (ssize_t)sizeof(PRare::text));
  EXPECT_EQ(kosu_type_size(&PRare_fields[5]), (ssize_t)sizeof(PRare::ptr));
  EXPECT_EQ(kosu_type_size(&PSample_struct_type), (ssize_t)sizeof(PSample));
  // The size covers the whole array of the record, whatever arr_n says.
  EXPECT_EQ(kosu_type_size(&PRare_fields[3]), 12); /* 3 x u32 */
  EXPECT_EQ(kosu_type_size(&bad_id_type), -EINVAL);
  // 4 bytes of cid and the 2-byte count of an empty vector.
  EXPECT_EQ(kosu_type_min_wire_size(&PNested_struct_type), 6u);
  EXPECT_EQ(kosu_type_min_wire_size(&PSample_struct_type), PSample_min_wire);
}

TEST(Descriptor, CheckAcceptsTheTablesAndCatchesAWrongReference) {
  for (const kosu_type_info_t *t :
       {&PSample_struct_type, &PRare_struct_type, &PNested_struct_type, &PChain_struct_type,
        &PBigVec_struct_type, &PExample_struct_type, &PShared_struct_type})
    EXPECT_EQ(kosu_type_info_check(t), 0);

  struct Wrong {
    uint64_t x; /* described as a hdr_t (4 bytes) */
  };
  // The reference claims 8 bytes at offset 0, while the type it refers to has 4. The check
  // compares the two, which catches a member described with the wrong type.
  static const kosu_type_info_t fields[] = {
      {KOSU_TYPE_REFERENCE, 8, 0, 0, 0, nullptr, &hdr_t_type},
      KOSU_FIELDS_END,
  };
  static const kosu_type_info_t wrong = {KOSU_TYPE_STRUCT, sizeof(Wrong), 0, 0, 0, nullptr, fields};
  EXPECT_EQ(kosu_type_info_check(&wrong), -EINVAL);
  EXPECT_EQ(kosu_type_info_check(&bad_id_type), -EINVAL);
}

// The wire format is little-endian, so these conversions are the identity only on a host with the
// same byte order.
TEST(Codec, IntegersPassUnchangedOnThisPlatform) {
  EXPECT_EQ(kosu_encode_int16(0x1234), 0x1234);
  EXPECT_EQ(kosu_decode_int32(0x12345678u), 0x12345678u);
  EXPECT_EQ(kosu_encode_int64(0x0102030405060708ull), 0x0102030405060708ull);
}

}  // namespace
