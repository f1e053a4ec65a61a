/* Shared by the marshaller's files (plan, write, read, objects): the read and write cursors
 * over packet-buffer chains, the kinds of member, and a record's steps.
 *
 * A record is walked as steps, worked out by plan_steps alone, in both directions and for
 * init/fini: a step is either a run of plain scalars that lie back to back in the record and
 * on the wire, or one member handled on its own. A member table's steps are planned once and
 * cached (find_layout); without room in the cache, or with the cache switched off for a
 * comparison, the steps are planned kMaxSteps at a time on the stack. */
#ifndef KOSU_LIB_MARSHALLING_INTERNAL_H
#define KOSU_LIB_MARSHALLING_INTERNAL_H

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "kosu_marshalling.h"
#include "lib/psb_internal.h"

namespace kosu_mar {

constexpr size_t kChainBufSize = 4096;
constexpr size_t kMaxText = 65535; /* a text with its NUL must fit a u16 */

/* The write position is kept as a cursor and stored back into the record
 * when the writer moves on or finishes. */
struct wctx {
  ps_buff *cur;
  char *p, *end;
};

inline void w_load(wctx &w, ps_buff *pb) {
  w.cur = pb;
  w.p = (char *)pb->psb.data + pb->psb.len;
  w.end = pb->head ? (char *)pb->head + pb->size : w.p;
}

inline void w_commit(wctx &w) { w.cur->psb.len = (size_t)(w.p - (char *)w.cur->psb.data); }

/* Continues a value into the next record, growing the chain at its end:
 * 0, or the -errno of a record that could not be made. */
int put_slow(wctx &w, const char *src, size_t n);

/* Writers: 0 (put_n: N), or put_slow's -errno. */
inline int put(wctx &w, const void *src, size_t n) {
  if (n <= (size_t)(w.end - w.p)) [[likely]] {
    if (n) memcpy(w.p, src, n);
    w.p += n;
    return 0;
  }
  return put_slow(w, (const char *)src, n);
}

template <size_t N>
inline ssize_t put_n(wctx &w, const void *src) {
  if (N <= (size_t)(w.end - w.p)) [[likely]] {
    memcpy(w.p, src, N);
    w.p += N;
    return N;
  }
  int rc = put_slow(w, (const char *)src, N);
  return rc < 0 ? rc : (ssize_t)N;
}

inline int put_u16(wctx &w, uint16_t v) {
  v = kosu_encode_int16(v);
  ssize_t r = put_n<2>(w, &v);
  return r < 0 ? (int)r : 0;
}

/* The read position is a cursor into the current record; consumed bytes are
 * stored back into the records when the reader leaves one or finishes. */
struct rctx {
  ps_buff *cur;
  char *p, *end;
  size_t rest; /* payload in the records after cur */
  int depth;
  bool view; /* byte and string members whole in cur are left there (kosu_unmarshal_view) */
};

inline size_t r_left(const rctx &r) { return (size_t)(r.end - r.p) + r.rest; }

inline void r_load(rctx &r, ps_buff *pb) {
  r.cur = pb;
  r.p = (char *)pb->psb.data;
  r.end = r.p + pb->psb.len;
}

inline void r_commit(rctx &r) {
  r.cur->psb.data = r.p;
  r.cur->psb.len = (size_t)(r.end - r.p);
}

/* Moves the cursor past records that are used up, so it holds the next byte. */
inline void skip_empty(rctx &r) {
  while (r.p == r.end && r.cur->psb.next) {
    r_commit(r);
    r_load(r, to_ps_buff(r.cur->psb.next));
    r.rest -= (size_t)(r.end - r.p);
  }
}

/* Small copies of a length known only at run time: two overlapping moves
 * instead of a library call. */
inline void copy_small(char *dst, const char *src, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      memcpy(dst, src, n);
      return;
    }
    uint64_t a, b;
    memcpy(&a, src, 8);
    memcpy(&b, src + n - 8, 8);
    memcpy(dst, &a, 8);
    memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, src, 4);
    memcpy(&b, src + n - 4, 4);
    memcpy(dst, &a, 4);
    memcpy(dst + n - 4, &b, 4);
  } else if (n >= 2) {
    uint16_t a, b;
    memcpy(&a, src, 2);
    memcpy(&b, src + n - 2, 2);
    memcpy(dst, &a, 2);
    memcpy(dst + n - 2, &b, 2);
  } else if (n) {
    *dst = *src;
  }
}

/* A run of a record, or a short text: up to 64 bytes as overlapping 16-byte moves. */
inline void copy_run(char *dst, const char *src, size_t n) {
  if (n <= 16 || n > 64) return copy_small(dst, src, n);
  char t[16];
  for (size_t i = 0; i + 16 < n; i += 16) {
    memcpy(t, src + i, 16);
    memcpy(dst + i, t, 16);
  }
  memcpy(t, src + n - 16, 16);
  memcpy(dst + n - 16, t, 16);
}

/* 8 bytes whatever the run's length: for runs whose spill the next copy overwrites. */
inline void copy8(char *dst, const char *src) {
  uint64_t v;
  memcpy(&v, src, 8);
  memcpy(dst, &v, 8);
}

inline void zero_small(char *dst, size_t n) {
  static constexpr char zeros[16] = {};
  if (n <= 16) return copy_small(dst, zeros, n);
  if (n > 128) return (void)memset(dst, 0, n);
  for (size_t i = 0; i + 16 < n; i += 16) memcpy(dst + i, zeros, 16);
  memcpy(dst + n - 16, zeros, 16);
}

/* Continues a value across records; the caller checked that it is there. */
void get_slow(rctx &r, char *dst, size_t n);

/* Readers: 0 (get_n: N), or -EMSGSIZE when the input holds fewer bytes. */
inline int get(rctx &r, void *dst, size_t n) {
  if (n <= (size_t)(r.end - r.p)) [[likely]] {
    if (n) memcpy(dst, r.p, n);
    r.p += n;
    return 0;
  }
  if (n > r_left(r)) return -EMSGSIZE;
  get_slow(r, (char *)dst, n);
  return 0;
}

template <size_t N>
inline ssize_t get_n(rctx &r, void *dst) {
  if (N <= (size_t)(r.end - r.p)) [[likely]] {
    memcpy(dst, r.p, N);
    r.p += N;
    return N;
  }
  if (N > r_left(r)) return -EMSGSIZE;
  get_slow(r, (char *)dst, N);
  return N;
}

inline int get_u16(rctx &r, uint16_t *v) {
  ssize_t rc = get_n<2>(r, v);
  *v = kosu_decode_int16(*v);
  return rc < 0 ? (int)rc : 0;
}

/* Offset of the first NUL among the next `limit` payload bytes, or -1. */
ssize_t find_nul(const rctx &r, size_t limit);

inline kosu_dynamic_array_t *as_array(char *field) {
  return reinterpret_cast<kosu_dynamic_array_t *>(field);
}
inline const kosu_dynamic_array_t *as_array(const char *field) {
  return reinterpret_cast<const kosu_dynamic_array_t *>(field);
}

inline uint16_t load_u16(const char *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

inline void store_u16(char *p, uint16_t v) { memcpy(p, &v, 2); }

/* Wire (and memory) size of each scalar kind; 0 for every other kind. */
constexpr uint8_t kScalarSize[KOSU_TYPE_MAX + 1] = {
    0, 1, 2, 4, 8, 16, 4, 8, 4, 16, /* VOID .. V6_IPADDR */
};
static_assert(KOSU_TYPE_V6_IPADDR == 9 && KOSU_TYPE_INT128 == 5 && KOSU_TYPE_DOUBLE == 7);

inline size_t scalar_size(kosu_type_id id) {
  return (unsigned)id <= KOSU_TYPE_MAX ? kScalarSize[(unsigned)id] : 0;
}

inline bool is_scalar(kosu_type_id id) { return scalar_size(id) != 0; }

/* Elements that own nothing need no per-element release. */
inline bool holds_nothing(const kosu_type_info_t *t) {
  return is_scalar(t->type_id) || t->type_id == KOSU_TYPE_FIXED_BYTES ||
         t->type_id == KOSU_TYPE_VAR_BYTES || t->type_id == KOSU_TYPE_BYTES_WITH_NIL;
}

inline bool is_dynamic(kosu_type_id id) {
  return id == KOSU_TYPE_DYNAMIC_BYTES || id == KOSU_TYPE_DYNAMIC_STRING ||
         id == KOSU_TYPE_DYNAMIC_ARRAY;
}

/* Size of a member the struct loops copy themselves (a scalar without a
 * presence test), else 0. */
inline size_t plain_size(const kosu_type_info_t *m) {
  return m->is_have ? 0 : scalar_size(m->type_id);
}

/* Consecutive plain scalars that also lie back to back in the record are
 * one run on the wire: [m, *stop) covers `len` bytes from `off`. */
inline size_t scan_run(const kosu_type_info_t *m, const kosu_type_info_t **stop, size_t *off) {
  *off = m->obj_addr;
  size_t len = plain_size(m), sz;
  for (m++; (sz = plain_size(m)) && m->obj_addr == *off + len; m++) len += sz;
  *stop = m;
  return len;
}

/* One step of a record: a run of plain scalars [m, stop) of len bytes at off, or (stop
 * null) the member m handled on its own. */
struct step {
  const kosu_type_info_t *m, *stop;
  size_t off, len;
};
constexpr int kMaxSteps = 16;

/* The one planner. Plans the steps of a member table from m on, writing at most cap of them
 * to out (with out null, only counts the steps of the whole table). Returns the number of
 * steps planned (counted); *next is the member planning stopped at (the VOID end when the
 * table is done); *fixed is the wire size of the planned steps when every one is a run, else
 * 0. */
int plan_steps(const kosu_type_info_t *m, step *out, int cap, const kosu_type_info_t **next,
               size_t *fixed);

/* The cached form of a record, one op per step, each with what it needs worked out. */
enum class opk : uint8_t {
  run,    /* plain scalars [m, stop): len bytes at off */
  bytes,  /* dynamic bytes at off */
  string, /* dynamic string at off */
  vec,    /* dynamic array at off of elements es bytes apart, len wire bytes each: scalars,
           * or records of plain scalars laid out by esteps */
  member, /* m by the interpreter */
};
struct op {
  opk k;
  bool wide; /* vec: element runs of at most 8 bytes, in order, es >= 8 (copy8 may be used) */
  uint32_t off, len, es;
  int ens;
  const kosu_type_info_t *m, *stop;
  const step *esteps;
};
/* init: zero [off, off + len), or (m set) init_field(m). fini: release the dynamic member at
 * off whose elements own nothing, or (m set) fini_field(m). */
struct init_op {
  uint32_t off, len;
  const kosu_type_info_t *m;
};
struct fini_op {
  uint32_t off;
  const kosu_type_info_t *m;
};

/* A member table's steps and ops, planned once. Descriptors are read-only and live as long as
 * the program, so the table's address names its layout. */
struct layout {
  const kosu_type_info_t *members;
  const step *steps;
  int n;
  size_t fixed;
  const op *ops;
  int nops;
  const init_op *inits;
  int ninits;
  const fini_op *finis;
  int nfinis;
};
constexpr size_t kLayoutSlots = 512;
extern std::atomic<const layout *> g_layouts[kLayoutSlots];
extern std::atomic<bool> g_plan_cache;

inline size_t layout_hash(const kosu_type_info_t *members) {
  return (size_t)(((uint64_t)(uintptr_t)members * 0x9E3779B97F4A7C15ull) >> 40);
}

const layout *find_layout_slow(const kosu_type_info_t *members);

/* The layout of a member table, or NULL when the cache has no room for it or is off (the
 * callers then plan on the stack). */
inline const layout *find_layout(const kosu_type_info_t *members) {
  if (!g_plan_cache.load(std::memory_order_relaxed)) [[unlikely]]
    return nullptr;
  const layout *l = g_layouts[layout_hash(members) % kLayoutSlots].load(std::memory_order_acquire);
  if (l && l->members == members) [[likely]]
    return l;
  return find_layout_slow(members);
}

/* Generated codecs by descriptor address (kosu_marshal_gen.h); used for whole messages only. */
constexpr size_t kCodecSlots = 1024;
constexpr size_t kCodecProbes = 8;
extern std::atomic<const kosu_gen::codec *> g_codecs[kCodecSlots];
extern std::atomic<bool> g_codegen;

inline const kosu_gen::codec *find_codec(const kosu_type_info_t *type) {
  if (!g_codegen.load(std::memory_order_relaxed) || !g_plan_cache.load(std::memory_order_relaxed))
      [[unlikely]]
    return nullptr;
  size_t h = layout_hash(type);
  for (size_t i = 0; i < kCodecProbes; i++) {
    const kosu_gen::codec *c = g_codecs[(h + i) % kCodecSlots].load(std::memory_order_acquire);
    if (!c || c->type == type) [[likely]]
      return c;
  }
  return nullptr;
}

/* Calls f(step) for every step of a member table planned on the stack. */
template <typename F>
inline void for_each_planned_step(const kosu_type_info_t *members, F &&f) {
  step local[kMaxSteps];
  size_t fixed;
  for (const kosu_type_info_t *m = members; m->type_id != KOSU_TYPE_VOID;) {
    int n = plan_steps(m, local, kMaxSteps, &m, &fixed);
    for (int i = 0; i < n; i++) f(local[i]);
  }
}

/* One member (or a whole typed object) at base: bytes written or read, or -errno. */
ssize_t marshal_field(wctx &w, const kosu_type_info_t *t, const char *base);
ssize_t unmarshal_field(rctx &r, const kosu_type_info_t *t, char *base);
/* The empty state every member starts from, and the release back to it. */
void init_field(const kosu_type_info_t *t, char *base);
void init_elems(const kosu_type_info_t *elem, char *p, size_t n);
void fini_field(const kosu_type_info_t *t, char *base);

/* -1 with errno set from the -errno r: the public functions' form. */
inline int set_errno(ssize_t r) {
  errno = (int)-r;
  return -1;
}

}  // namespace kosu_mar

/* Tests and fuzz targets: with the cache off every record is planned on the stack, so the
 * two paths can be compared on the same input. On by default. */
void kosu_marshal_set_plan_cache(bool on);
/* Tests and fuzz targets: with this off, whole messages take the cached ops instead of their
 * generated codecs (the cache off turns both off). On by default. */
void kosu_marshal_set_codegen(bool on);
/* Whether type has a generated codec registered. */
bool kosu_marshal_has_codec(const kosu_type_info_t *type);

#endif
