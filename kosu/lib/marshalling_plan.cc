// The marshaller's planner: a record's steps, and the cache of each member table's layout.
#include "kosu_mm.h"
#include "lib/marshalling_internal.h"

namespace kosu_mar {

std::atomic<const layout *> g_layouts[kLayoutSlots];
std::atomic<bool> g_plan_cache{true};

namespace {
constexpr size_t kLayoutProbes = 8;
}  // namespace

int plan_steps(const kosu_type_info_t *m, step *out, int cap, const kosu_type_info_t **next,
               size_t *fixed) {
  int n = 0;
  size_t wire = 0;
  bool all_runs = true;
  while (m->type_id != KOSU_TYPE_VOID && (!out || n < cap)) {
    step st;
    st.m = m;
    if (plain_size(m)) {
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

const layout *build_layout(const kosu_type_info_t *members) {
  const kosu_type_info_t *end;
  size_t fixed;
  int n = plan_steps(members, nullptr, 0, &end, &fixed);
  layout *l = (layout *)kosu_malloc_impl(sizeof(layout) + sizeof(step) * (size_t)std::max(n, 1));
  step *s = reinterpret_cast<step *>(l + 1);
  l->members = members;
  l->steps = s;
  l->n = plan_steps(members, s, n, &end, &l->fixed);
  return l;
}

}  // namespace

[[gnu::noinline]] const layout *find_layout_slow(const kosu_type_info_t *members) {
  size_t h = layout_hash(members);
  for (size_t i = 0; i < kLayoutProbes; i++) {
    std::atomic<const layout *> &slot = g_layouts[(h + i) % kLayoutSlots];
    const layout *l = slot.load(std::memory_order_acquire);
    if (!l) {
      const layout *mine = build_layout(members);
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

void kosu_marshal_set_plan_cache(bool on) {
  kosu_mar::g_plan_cache.store(on, std::memory_order_relaxed);
}
