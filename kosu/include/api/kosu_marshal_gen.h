/* Encoders and decoders generated per message at compile time from its constexpr descriptor,
 * registered by the descriptor's address (KOSU_DEFINE_STRUCT_TYPE does this). They take a
 * message whole in one buffer record, with every member of a kind laid out in advance (plain
 * scalars, fixed bytes, byte and string members, vectors of scalars or of plain records,
 * nested records); anything else, and any message they would refuse, goes to the
 * interpreter from its first byte, so bytes, refusals and partial results stay its own.
 * Included by kosu_marshalling.h; C++ only. */
#ifndef KOSU_MARSHAL_GEN_H
#define KOSU_MARSHAL_GEN_H

#include <string.h>

#include <type_traits>
#include <utility>

#include "kosu_mm.h"
#include "kosu_pkt_pool.h"

namespace kosu_gen {

/* enc and dec: bytes written or read, or -1 when the interpreter is to do it. */
struct codec {
  const kosu_type_info_t *type;
  ssize_t (*enc)(const char *rec, char *p, size_t room);
  ssize_t (*dec)(char *rec, const char *p, size_t avail, bool view);
  void (*init)(char *rec);
  void (*fini)(char *rec);
};

/* At static initialisation; false when the table is full (the interpreter then serves). */
bool register_codec(const codec *c);

/* As the interpreter: media payloads from this size take pool blocks. */
constexpr size_t kPoolBytesMin = 256;
constexpr int kMaxNest = 4;
constexpr size_t kMaxOps = 64;

enum class gk : uint8_t { run, bytes, string, vec };

/* One step: a run of len bytes at off (record and wire alike); a byte or string member at off;
 * a vector at off of elements es bytes apart and len wire bytes each (elem: their record, or
 * null for scalars). */
struct gop {
  gk k;
  uint32_t off, len, es;
  const kosu_type_info_t *elem;
  bool records;
};

struct span {
  uint32_t off, len;
};

struct plan {
  bool ok = false;
  size_t n = 0, nz = 0, nd = 0;
  size_t fixed = 0; /* wire bytes that do not depend on counts */
  gop ops[kMaxOps] = {};
  span zeros[kMaxOps] = {};   /* init */
  uint32_t dyn[kMaxOps] = {}; /* fini: dynamic members */
};

constexpr uint32_t scalar_bytes(kosu_type_id id) {
  constexpr uint8_t sz[] = {0, 1, 2, 4, 8, 16, 4, 8, 4, 16};
  return (unsigned)id < sizeof(sz) ? sz[(unsigned)id] : 0;
}

constexpr bool plain_record(const kosu_type_info_t *e) {
  if (e->type_id != KOSU_TYPE_STRUCT || e->is_have || e->obj_addr || !e->obj_size ||
      e->obj_size > 256 || !e->child)
    return false;
  if (e->child->type_id == KOSU_TYPE_VOID) return false;
  for (const kosu_type_info_t *m = e->child; m->type_id != KOSU_TYPE_VOID; m++)
    if (m->is_have || !scalar_bytes(m->type_id)) return false;
  return true;
}

constexpr void add_zero(plan &p, uint32_t off, uint32_t len) {
  if (p.nz && p.zeros[p.nz - 1].off + p.zeros[p.nz - 1].len == off)
    p.zeros[p.nz - 1].len += len;
  else
    p.zeros[p.nz++] = span{off, len};
}

constexpr void add_run(plan &p, uint32_t off, uint32_t len) {
  gop *last = p.n ? &p.ops[p.n - 1] : nullptr;
  if (last && last->k == gk::run && last->off + last->len == off)
    last->len += len;
  else
    p.ops[p.n++] = gop{gk::run, off, len, 0, nullptr};
  p.fixed += len;
}

constexpr bool walk(plan &p, const kosu_type_info_t *m, uint32_t base, int nest);

/* One member whose field lies at off. */
constexpr bool member(plan &p, const kosu_type_info_t *m, uint32_t off, int nest) {
  if (m->is_have || p.n + 1 >= kMaxOps || p.nz + 1 >= kMaxOps || nest > kMaxNest) return false;
  if (uint32_t sz = scalar_bytes(m->type_id)) {
    add_run(p, off, sz);
    add_zero(p, off, sz);
    return true;
  }
  switch (m->type_id) {
    case KOSU_TYPE_FIXED_BYTES:
      if (!m->array_size) return false;
      add_run(p, off, m->array_size);
      add_zero(p, off, m->array_size);
      return true;
    case KOSU_TYPE_DYNAMIC_BYTES:
    case KOSU_TYPE_DYNAMIC_STRING:
      p.ops[p.n++] =
          gop{m->type_id == KOSU_TYPE_DYNAMIC_BYTES ? gk::bytes : gk::string, off, 0, 0, nullptr};
      break;
    case KOSU_TYPE_DYNAMIC_ARRAY: {
      const kosu_type_info_t *e = m->child;
      if (!e || e->is_have || e->obj_addr) return false;
      if (uint32_t sz = scalar_bytes(e->type_id)) {
        p.ops[p.n++] = gop{gk::vec, off, sz, sz, nullptr};
      } else if (plain_record(e)) {
        uint32_t wire = 0;
        for (const kosu_type_info_t *f = e->child; f->type_id != KOSU_TYPE_VOID; f++)
          wire += scalar_bytes(f->type_id);
        p.ops[p.n++] = gop{gk::vec, off, wire, e->obj_size, e, true};
      } else {
        return false;
      }
      break;
    }
    case KOSU_TYPE_STRUCT:
      return m->child && walk(p, m->child, off, nest + 1);
    case KOSU_TYPE_REFERENCE: /* the target lies at its own offset within the field */
      return m->child && member(p, m->child, off + (uint32_t)m->child->obj_addr, nest + 1);
    default:
      return false;
  }
  p.fixed += 2;
  add_zero(p, off, (uint32_t)sizeof(kosu_dynamic_array_t));
  p.dyn[p.nd++] = off;
  return true;
}

constexpr bool walk(plan &p, const kosu_type_info_t *m, uint32_t base, int nest) {
  for (; m->type_id != KOSU_TYPE_VOID; m++)
    if (!member(p, m, base + (uint32_t)m->obj_addr, nest)) return false;
  return true;
}

constexpr plan make_plan(const kosu_type_info_t *t) {
  plan p;
  if (t->type_id != KOSU_TYPE_STRUCT || t->is_have || t->obj_addr || !t->child) return p;
  p.ok = walk(p, t->child, 0, 0);
  return p;
}

/* False also when the tree is not visible to the compiler (a descriptor defined elsewhere). */
template <const kosu_type_info_t *T>
constexpr bool can_generate = requires {
  typename std::integral_constant<bool, make_plan(T).ok>;
}
&&make_plan(T).ok;

namespace {

template <const kosu_type_info_t *T>
constexpr plan plan_of = make_plan(T);

inline uint16_t ld16(const char *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

/* A length known only at run time, mostly short: overlapping moves instead of a call. */
inline void copy_var(char *d, const char *s, size_t n) {
  if (n > 16) return (void)memcpy(d, s, n);
  if (n >= 8) {
    uint64_t a, b;
    memcpy(&a, s, 8), memcpy(&b, s + n - 8, 8);
    memcpy(d, &a, 8), memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, s, 4), memcpy(&b, s + n - 4, 4);
    memcpy(d, &a, 4), memcpy(d + n - 4, &b, 4);
  } else if (n) {
    d[0] = s[0], d[n / 2] = s[n / 2], d[n - 1] = s[n - 1];
  }
}

/* 16-byte moves for a span of known size: the compilers' own zeroing of mid-sized spans is a
 * string instruction that costs more than the rest of an init. */
template <size_t N>
inline void zero_n(char *d) {
  if constexpr (N <= 16 || N > 256) {
    memset(d, 0, N);
  } else {
    static constexpr char z[16] = {};
    for (size_t i = 0; i + 16 < N; i += 16) memcpy(d + i, z, 16);
    memcpy(d + N - 16, z, 16);
  }
}

template <typename F, size_t... I>
inline void each(F &&f, std::index_sequence<I...>) {
  (void)f;
  (f(std::integral_constant<size_t, I>{}), ...);
}

/* One plain record's runs, to the wire (Decode false) or from it. */
template <const kosu_type_info_t *E, bool Decode>
inline void copy_record(char *rec, char *wire) {
  size_t at = 0;
  each(
      [&](auto i) {
        constexpr gop o = plan_of<E>.ops[i];
        if constexpr (Decode)
          memcpy(rec + o.off, wire + at, o.len);
        else
          memcpy(wire + at, rec + o.off, o.len);
        at += o.len;
      },
      std::make_index_sequence<plan_of<E>.n>{});
}

template <const kosu_type_info_t *T>
ssize_t enc(const char *rec, char *p, size_t room) {
  size_t need = plan_of<T>.fixed;
  bool bad = false;
  each(
      [&](auto i) {
        constexpr gop o = plan_of<T>.ops[i];
        if constexpr (o.k != gk::run) {
          const kosu_dynamic_array_t *a = (const kosu_dynamic_array_t *)(rec + o.off);
          bad |= a->count && !a->values;
          if constexpr (o.k == gk::string) bad |= a->count == 0xFFFF;
          need += (size_t)a->count * (o.k == gk::vec ? o.len : 1);
        }
      },
      std::make_index_sequence<plan_of<T>.n>{});
  if (bad || need > room) return -1;
  each(
      [&](auto i) {
        constexpr gop o = plan_of<T>.ops[i];
        if constexpr (o.k == gk::run) {
          memcpy(p, rec + o.off, o.len);
          p += o.len;
        } else {
          const kosu_dynamic_array_t *a = (const kosu_dynamic_array_t *)(rec + o.off);
          uint16_t n = kosu_encode_int16(a->count);
          memcpy(p, &n, 2);
          p += 2;
          if constexpr (o.k != gk::vec) {
            copy_var(p, (const char *)a->values, a->count);
            p += a->count;
          } else if constexpr (!o.records) {
            if (a->count) memcpy(p, a->values, (size_t)a->count * o.len);
            p += (size_t)a->count * o.len;
          } else {
            char *e = (char *)a->values;
            for (unsigned k = 0; k < a->count; k++, e += o.es, p += o.len)
              copy_record<o.elem, false>(e, p);
          }
        }
      },
      std::make_index_sequence<plan_of<T>.n>{});
  return (ssize_t)need;
}

template <const kosu_type_info_t *T>
ssize_t dec(char *rec, const char *p, size_t avail, bool view) {
  /* Every count checked against what the record holds before anything is written. */
  size_t at = 0;
  bool bad = false;
  each(
      [&](auto i) {
        constexpr gop o = plan_of<T>.ops[i];
        if constexpr (o.k == gk::run) {
          at += o.len;
        } else {
          if (bad || at + 2 > avail) {
            bad = true;
            return;
          }
          uint16_t n = kosu_decode_int16(ld16(p + at));
          if constexpr (o.k == gk::string) bad |= n == 0xFFFF;
          at += 2 + (size_t)n * (o.k == gk::vec ? o.len : 1);
        }
      },
      std::make_index_sequence<plan_of<T>.n>{});
  if (bad || at > avail) return -1;
  const size_t total = at;
  char *q = const_cast<char *>(p);
  each(
      [&](auto i) {
        constexpr gop o = plan_of<T>.ops[i];
        if constexpr (o.k == gk::run) {
          memcpy(rec + o.off, q, o.len);
          q += o.len;
        } else {
          kosu_dynamic_array_t *a = (kosu_dynamic_array_t *)(rec + o.off);
          uint16_t n = kosu_decode_int16(ld16(q));
          q += 2;
          void *v = nullptr;
          uint16_t owned = n;
          if constexpr (o.k == gk::bytes || o.k == gk::string) {
            if (view) {
              v = n ? q : nullptr;
              owned = 0;
            } else if constexpr (o.k == gk::bytes) {
              v = n >= kPoolBytesMin ? kosu_pkt_block(n) : n ? kosu_malloc_impl(n) : nullptr;
              copy_var((char *)v, q, n);
            } else {
              v = kosu_malloc_impl((size_t)n + 1);
              copy_var((char *)v, q, n);
              ((char *)v)[n] = '\0';
              owned = (uint16_t)(n + 1);
            }
            q += n;
          } else if (n) {
            size_t wire = (size_t)n * o.len;
            if constexpr (!o.records) {
              v = kosu_malloc_impl(wire);
              memcpy(v, q, wire);
            } else {
              /* Zeroed as the interpreter leaves them: the gaps between members too. */
              v = kosu_malloc_impl((size_t)n * o.es);
              char *e = (char *)v;
              for (unsigned k = 0; k < n; k++, e += o.es, q += o.len) {
                alignas(8) char tmp[o.es] = {};
                copy_record<o.elem, true>(tmp, q);
                memcpy(e, tmp, o.es);
              }
            }
            if constexpr (!o.records) q += wire;
          }
          *a = kosu_dynamic_array_t{n, owned, v};
        }
      },
      std::make_index_sequence<plan_of<T>.n>{});
  return (ssize_t)total;
}

template <const kosu_type_info_t *T>
void init(char *rec) {
  each(
      [&](auto i) {
        constexpr span z = plan_of<T>.zeros[i];
        zero_n<z.len>(rec + z.off);
      },
      std::make_index_sequence<plan_of<T>.nz>{});
}

template <const kosu_type_info_t *T>
void fini(char *rec) {
  each(
      [&](auto i) {
        kosu_dynamic_array_t *a = (kosu_dynamic_array_t *)(rec + plan_of<T>.dyn[i]);
        if (a->allocated) kosu_free_impl(a->values);
        *a = kosu_dynamic_array_t{0, 0, nullptr};
      },
      std::make_index_sequence<plan_of<T>.nd>{});
}

template <const kosu_type_info_t *T>
constexpr codec codec_of = {T, &enc<T>, &dec<T>, &init<T>, &fini<T>};

template <const kosu_type_info_t *T>
bool enrol() {
  if constexpr (can_generate<T>)
    return register_codec(&codec_of<T>);
  else
    return false;
}

}  // namespace

}  // namespace kosu_gen

/* Registers name's generated codec when its tree allows one. */
#define KOSU_GENERATE_CODEC(name) \
  [[maybe_unused]] static const bool name##_codec_enrolled = kosu_gen::enrol<&(name)>()

#endif
