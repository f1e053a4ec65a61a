// The marshaller's planner: a record's steps, and the cache of each member table's layout.
#include "kosu_mm.h"
#include "lib/marshalling_internal.h"

namespace kosu_mar {

// Plans how a member table is copied, emptied and released, and keeps each plan in a fixed hash
// table keyed by the table's address. plan_steps cuts the members into runs and single members;
// build_layout turns these into op lists; find_layout_slow publishes the result with a
// compare-and-swap instead of a lock. Nothing here replaces or removes a published entry, so
// readers may keep the pointer. Codecs sit in a second table probed the same way, and two flags
// hold the switches for the plan cache and codegen.
std::atomic<const layout *> g_layouts[kLayoutSlots];
std::atomic<bool> g_plan_cache{true};
std::atomic<const kosu_gen::codec *> g_codecs[kCodecSlots];
std::atomic<bool> g_codegen{true};

namespace {
constexpr size_t kLayoutProbes = 8;
}  // namespace

// With a null out it only counts, ignoring cap. Otherwise it stops after cap steps and next tells
// where to resume. fixed is the wire size if these steps are all runs: one 8-byte run gives 8, but
// the same run followed by a DYNAMIC_BYTES gives 0.
int plan_steps(const kosu_type_info_t *m, step *out, int cap, const kosu_type_info_t **next,
               size_t *fixed) {
  int n = 0;
  size_t wire = 0;
  bool all_runs = true;
  while (m->type_id != KOSU_TYPE_VOID && (!out || n < cap)) {
    step st;
    st.m = m;
    if (plain_size(m)) {
      // scan_run moves m past the run, which is why st.m was saved first and the new m becomes the
      // stop.
      st.len = scan_run(m, &m, &st.off);
      st.stop = m;
      wire += st.len;
    } else {
      st.stop = nullptr;
      st.off = st.len = 0;
      all_runs = false;
      m++;
    }
    if (out) out[n] = st;
    n++;
  }
  *next = m;
  *fixed = all_runs ? wire : 0;
  return n;
}

namespace {

size_t count_members(const kosu_type_info_t *m) {
  size_t n = 0;
  while (m[n].type_id != KOSU_TYPE_VOID) n++;
  return n;
}

/* Vector elements the ops copy themselves: plain scalars, or records of them. */
bool plain_elem(const kosu_type_info_t *e) {
  // Vector ops step by element size alone, so an element with a presence test or an offset of its
  // own cannot use them.
  if (e->is_have || e->obj_addr) return false;
  if (is_scalar(e->type_id)) return true;
  if (e->type_id != KOSU_TYPE_STRUCT || !e->child || !e->obj_size) return false;
  const kosu_type_info_t *m = e->child;
  if (m->type_id == KOSU_TYPE_VOID) return false;
  for (; m->type_id != KOSU_TYPE_VOID; m++)
    if (!plain_size(m)) return false;
  return true;
}

// Works from the members alone, without find_layout, so building one layout does not start
// building another.
bool owns_nothing(const kosu_type_info_t *e) {
  if (holds_nothing(e)) return true;
  if (e->type_id != KOSU_TYPE_STRUCT || !e->child) return false;
  for (const kosu_type_info_t *m = e->child; m->type_id != KOSU_TYPE_VOID; m++)
    if (!holds_nothing(m)) return false;
  return true;
}

/* What init_field leaves zero, as a span of the record; false for members it handles
 * otherwise. */
bool zero_span(const kosu_type_info_t *m, uint32_t *off, uint32_t *len) {
  *off = (uint32_t)m->obj_addr;
  switch (m->type_id) {
    case KOSU_TYPE_POINTER:
    case KOSU_TYPE_STRING:
      *len = sizeof(void *);
      return true;
    case KOSU_TYPE_FIXED_BYTES:
      *len = m->array_size;
      return true;
    // A field of size 0 yields an empty span and still returns true: there is nothing to clear, so
    // no init op is made.
    case KOSU_TYPE_BYTES_WITH_NIL:
      *len = m->array_size ? 1 : 0;
      return true;
    // What gets cleared is the count, so the span lies at the count's offset and not at the
    // payload's.
    case KOSU_TYPE_VAR_BYTES:
    case KOSU_TYPE_VAR_ARRAY:
      *off = (uint32_t)m->count_var_addr;
      *len = 2;
      return true;
    case KOSU_TYPE_DYNAMIC_BYTES:
    case KOSU_TYPE_DYNAMIC_STRING:
    case KOSU_TYPE_DYNAMIC_ARRAY:
      *len = sizeof(kosu_dynamic_array_t);
      return true;
    default:
      *len = (uint32_t)scalar_size(m->type_id);
      return *len != 0;
  }
}

// Everything lives in one block, so a single free drops it: header, steps, ops, inits, finis, then
// the steps of vector elements. The first plan_steps call sizes the block and the second fills it.
const layout *build_layout(const kosu_type_info_t *members) {
  const kosu_type_info_t *end;
  size_t fixed;
  int n = plan_steps(members, nullptr, 0, &end, &fixed);
  size_t nm = count_members(members), nes = 0;
  // Reserves one step per element member, which is enough because a run covers at least one. The
  // condition must admit every vector that takes element steps below, or they would overrun the
  // block.
  for (const kosu_type_info_t *m = members; m->type_id != KOSU_TYPE_VOID; m++)
    if (m->type_id == KOSU_TYPE_DYNAMIC_ARRAY && m->child &&
        m->child->type_id == KOSU_TYPE_STRUCT && plain_elem(m->child))
      nes += count_members(m->child->child);
  size_t ns = (size_t)std::max(n, 1);
  size_t bytes = sizeof(layout) + sizeof(step) * (ns + nes) + sizeof(op) * ns +
                 (sizeof(init_op) + sizeof(fini_op)) * std::max<size_t>(nm, 1);
  layout *l = (layout *)kosu_malloc_impl(bytes);
  step *s = reinterpret_cast<step *>(l + 1);
  op *o = reinterpret_cast<op *>(s + ns);
  init_op *in = reinterpret_cast<init_op *>(o + ns);
  fini_op *fi = reinterpret_cast<fini_op *>(in + std::max<size_t>(nm, 1));
  step *es = reinterpret_cast<step *>(fi + std::max<size_t>(nm, 1));
  l->members = members;
  l->steps = s;
  l->n = plan_steps(members, s, n, &end, &l->fixed);
  l->ops = o;
  l->nops = l->n;
  for (int i = 0; i < l->n; i++) {
    const step &st = s[i];
    const kosu_type_info_t *m = st.m;
    op &x = o[i];
    // Each op starts as a plain member for the interpreter. One with a presence test stays so,
    // because the specialised ops do not run the test.
    x = op{opk::member, false, (uint32_t)m->obj_addr, 0, 0, 0, m, st.stop, nullptr};
    if (st.stop) {
      x.k = opk::run, x.off = (uint32_t)st.off, x.len = (uint32_t)st.len;
    } else if (m->is_have) {
    } else if (m->type_id == KOSU_TYPE_DYNAMIC_BYTES) {
      x.k = opk::bytes;
    } else if (m->type_id == KOSU_TYPE_DYNAMIC_STRING) {
      x.k = opk::string;
    } else if (m->type_id == KOSU_TYPE_DYNAMIC_ARRAY && m->child && plain_elem(m->child)) {
      const kosu_type_info_t *e = m->child;
      x.k = opk::vec;
      x.es = (uint32_t)kosu_type_size(e);
      if (e->type_id == KOSU_TYPE_STRUCT) {
        size_t efixed;
        x.esteps = es;
        x.ens = plan_steps(e->child, es, (int)count_members(e->child), &end, &efixed);
        x.len = (uint32_t)efixed;
        // Wide lets the reader store 8 bytes per run, so the excess must land on bytes written
        // later. INT32 at 0 and INT64 at 8 in a 16-byte record qualify: runs of 4 and 8, in rising
        // order, with es 16 and len 12.
        x.wide = x.es >= 8;
        for (int j = 0; j < x.ens; j++)
          x.wide = x.wide && es[j].len <= 8 && (!j || es[j].off >= es[j - 1].off + es[j - 1].len);
        es += x.ens;
      } else {
        x.len = x.es;
      }
    }
  }
  int ni = 0, nf = 0;
  for (const kosu_type_info_t *m = members; m->type_id != KOSU_TYPE_VOID; m++) {
    uint32_t off, len;
    if (!zero_span(m, &off, &len)) {
      in[ni++] = init_op{0, 0, m};
    } else if (len) {
      // A span that starts where the last one ended extends it: 8 bytes at 0 and 8 at 8 become 16
      // at 0. A gap starts a new op.
      if (ni && !in[ni - 1].m && in[ni - 1].off + in[ni - 1].len == off)
        in[ni - 1].len += len;
      else
        in[ni++] = init_op{off, len, nullptr};
    }
    if (holds_nothing(m)) continue;
    // These need only their values block freed, which a null descriptor tells fini_field. An array
    // whose elements own memory keeps its descriptor so that they are released first.
    bool plain_free = m->type_id == KOSU_TYPE_DYNAMIC_BYTES ||
                      m->type_id == KOSU_TYPE_DYNAMIC_STRING ||
                      (m->type_id == KOSU_TYPE_DYNAMIC_ARRAY && m->child && owns_nothing(m->child));
    fi[nf++] = fini_op{(uint32_t)m->obj_addr, plain_free ? nullptr : m};
  }
  l->inits = in, l->ninits = ni;
  l->finis = fi, l->nfinis = nf;
  return l;
}

}  // namespace

// The key is the table's address and the layout points into the table, so descriptors must stay in
// place unchanged. A null result sends callers to planning on the stack.
[[gnu::noinline]] const layout *find_layout_slow(const kosu_type_info_t *members) {
  size_t h = layout_hash(members);
  for (size_t i = 0; i < kLayoutProbes; i++) {
    std::atomic<const layout *> &slot = g_layouts[(h + i) % kLayoutSlots];
    const layout *l = slot.load(std::memory_order_acquire);
    if (!l) {
      const layout *mine = build_layout(members);
      // Release on success pairs with the acquire loads, so other threads see a finished layout.
      // On failure l receives the winner's layout, which may belong to another table and is
      // therefore compared below.
      if (slot.compare_exchange_strong(l, mine, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
        return mine;
      kosu_free_impl((void *)mine); /* another thread filled the slot */
    }
    if (l->members == members) return l;
  }
  return nullptr;
}

}  // namespace kosu_mar

bool kosu_gen::register_codec(const codec *c) {
  using namespace kosu_mar;
  size_t h = layout_hash(c->type);
  for (size_t i = 0; i < kCodecProbes; i++) {
    const codec *cur = nullptr;
    std::atomic<const codec *> &slot = g_codecs[(h + i) % kCodecSlots];
    // A failed exchange puts the occupant in cur. If it has the same type the call still succeeds,
    // but the earlier codec stays. The pointer itself is stored, so the codec must outlive its
    // use.
    if (slot.compare_exchange_strong(cur, c, std::memory_order_acq_rel) || cur->type == c->type)
      return true;
  }
  return false;
}

void kosu_marshal_set_codegen(bool on) { kosu_mar::g_codegen.store(on, std::memory_order_relaxed); }

bool kosu_marshal_has_codec(const kosu_type_info_t *type) {
  size_t h = kosu_mar::layout_hash(type);
  for (size_t i = 0; i < kosu_mar::kCodecProbes; i++) {
    const kosu_gen::codec *c =
        kosu_mar::g_codecs[(h + i) % kosu_mar::kCodecSlots].load(std::memory_order_acquire);
    // Registration fills the first free slot in probe order and slots are not emptied, so a free
    // one ends the search. The codegen switch is not consulted.
    if (!c) return false;
    if (c->type == type) return true;
  }
  return false;
}

// Only the flag changes; layouts already published stay in their slots.
void kosu_marshal_set_plan_cache(bool on) {
  kosu_mar::g_plan_cache.store(on, std::memory_order_relaxed);
}
