// The marshaller's reader: wire bytes from a packet-buffer chain into typed records, every
// count and length checked against what is left before anything is allocated.
#include "kosu_mm.h"
#include "kosu_pkt_pool.h"
#include "lib/marshalling_internal.h"

namespace kosu_mar {

[[gnu::noinline]] void get_slow(rctx &r, char *dst, size_t n) {
  while (n) {
    skip_empty(r);
    size_t k = std::min((size_t)(r.end - r.p), n);
    memcpy(dst, r.p, k);
    r.p += k;
    dst += k;
    n -= k;
  }
}

ssize_t find_nul(const rctx &r, size_t limit) {
  size_t k = std::min((size_t)(r.end - r.p), limit);
  if (k) {
    const void *z = memchr(r.p, 0, k);
    if (z) return (ssize_t)((const char *)z - r.p);
  }
  size_t seen = k;
  for (const kosu_psb_t *p = r.cur->psb.next; p && seen < limit; p = p->next) {
    k = std::min(p->len, limit - seen);
    if (!k) continue;
    const void *z = memchr(p->data, 0, k);
    if (z) return (ssize_t)(seen + (size_t)((const char *)z - (const char *)p->data));
    seen += k;
  }
  return -1;
}

namespace {

// Smaller byte strings (names, keys, feedback) stay on the heap: they may live long.
constexpr size_t kPoolBytesMin = 256;

ssize_t unmarshal_struct(rctx &r, const kosu_type_info_t *m, char *rec);
bool count_fits(const rctx &r, const kosu_type_info_t *elem, size_t n);
ssize_t unmarshal_elems(rctx &r, const kosu_type_info_t *elem, char *p, size_t n);

/* A run that is not all there: read what is, field by field, as far as the
 * first field that is cut. */
[[gnu::noinline]] int get_run_cut(rctx &r, const kosu_type_info_t *m, const kosu_type_info_t *stop,
                                  char *rec) {
  for (; m != stop; m++) {
    int rc = get(r, rec + m->obj_addr, plain_size(m));
    if (rc < 0) return rc;
  }
  return 0;
}

/* One record by its steps; the cursor is kept in registers as in
 * marshal_steps. */
inline ssize_t unmarshal_steps(rctx &r, const step *s, int ns, size_t fixed, char *rec) {
  const char *p = r.p, *end = r.end;
  if (fixed && fixed <= (size_t)(end - p)) {
    for (const step *st = s; st != s + ns; st++) {
      copy_small(rec + st->off, p, st->len);
      p += st->len;
    }
    r.p = (char *)p;
    return (ssize_t)fixed;
  }
  ssize_t total = 0;
  for (const step *st = s; st != s + ns; st++) {
    if (st->stop) {
      if (st->len <= (size_t)(end - p)) [[likely]] {
        copy_small(rec + st->off, p, st->len);
        p += st->len;
      } else {
        r.p = (char *)p;
        if (st->len <= r_left(r)) {
          get_slow(r, rec + st->off, st->len);
        } else {
          int rc = get_run_cut(r, st->m, st->stop, rec);
          if (rc < 0) return rc;
        }
        p = r.p, end = r.end;
      }
      total += (ssize_t)st->len;
      continue;
    }
    r.p = (char *)p;
    ssize_t k = unmarshal_field(r, st->m, rec);
    if (k < 0) return k;
    p = r.p, end = r.end;
    total += k;
  }
  r.p = (char *)p;
  return total;
}

/* One record by its cached ops: as unmarshal_steps, with each member kind's work inline. A
 * member not whole in the current record goes to the interpreter before anything of it is
 * read, so it is refused, or read across records, exactly as there. */
ssize_t unmarshal_ops(rctx &r, const layout *l, char *rec) {
  const char *p = r.p, *end = r.end;
  if (l->fixed && l->fixed <= (size_t)(end - p)) {
    for (const op *o = l->ops; o != l->ops + l->nops; o++) {
      copy_run(rec + o->off, p, o->len);
      p += o->len;
    }
    r.p = (char *)p;
    return (ssize_t)l->fixed;
  }
  ssize_t total = 0;
  for (const op *o = l->ops; o != l->ops + l->nops; o++) {
    size_t room = (size_t)(end - p);
    switch (o->k) {
      case opk::run:
        if (o->len <= room) [[likely]] {
          copy_run(rec + o->off, p, o->len);
          p += o->len;
        } else {
          r.p = (char *)p;
          if (o->len <= r_left(r)) {
            get_slow(r, rec + o->off, o->len);
          } else {
            int rc = get_run_cut(r, o->m, o->stop, rec);
            if (rc < 0) return rc;
          }
          p = r.p, end = r.end;
        }
        total += o->len;
        continue;
      case opk::bytes:
      case opk::string: {
        if (room < 2) break;
        uint16_t n = kosu_decode_int16(load_u16(p));
        if ((size_t)n + 2 > room || (o->k == opk::string && n == 0xFFFF)) break;
        kosu_dynamic_array_t *a = as_array(rec + o->off);
        const char *src = p + 2;
        if (r.view) {
          *a = kosu_dynamic_array_t{n, 0, n ? (void *)src : nullptr};
        } else if (o->k == opk::bytes) {
          void *v = n >= kPoolBytesMin ? kosu_pkt_block(n) : n ? kosu_malloc_impl(n) : nullptr;
          copy_run((char *)v, src, n);
          *a = kosu_dynamic_array_t{n, n, v};
        } else {
          char *v = (char *)kosu_malloc_impl((size_t)n + 1);
          copy_run(v, src, n);
          v[n] = '\0';
          *a = kosu_dynamic_array_t{n, (uint16_t)(n + 1), v};
        }
        p += (size_t)n + 2;
        total += (ssize_t)n + 2;
        continue;
      }
      case opk::vec: {
        if (room < 2) break;
        uint16_t n = kosu_decode_int16(load_u16(p));
        size_t wire = (size_t)n * o->len;
        if (wire + 2 > room) break;
        char *v = nullptr;
        if (n) {
          size_t bytes = std::max<size_t>(1, (size_t)n * o->es);
          v = (char *)kosu_malloc_impl(bytes + (o->wide ? 8 : 0)); /* room for the last spill */
          if (o->esteps) memset(v, 0, bytes);
        }
        *as_array(rec + o->off) = kosu_dynamic_array_t{n, n, v};
        p += 2;
        if (!o->esteps) {
          if (wire) memcpy(v, p, wire);
          p += wire;
        } else {
          /* Held in registers: the stores into the elements could alias the op. */
          const size_t es = o->es;
          const step *sb = o->esteps, *se = sb + o->ens;
          char *e = v, *last = n ? v + (size_t)(n - 1) * es : v;
          /* Runs in order, es >= 8: each 8-byte store's spill lands on bytes a later run of
           * this element or the next one writes, or past the array's end. */
          if (o->wide && wire + 2 + 8 <= room) /* 8 to spare for the last 8-byte read */
            for (; n && e <= last; e += es)
              for (const step *st = sb; st != se; st++) {
                copy8(e + st->off, p);
                p += st->len;
              }
          for (; n && e <= last; e += es)
            for (const step *st = sb; st != se; st++) {
              copy_small(e + st->off, p, st->len);
              p += st->len;
            }
        }
        total += (ssize_t)wire + 2;
        continue;
      }
      case opk::member:
        break;
    }
    r.p = (char *)p;
    ssize_t k = unmarshal_field(r, o->m, rec);
    if (k < 0) return k;
    p = r.p, end = r.end;
    total += k;
  }
  r.p = (char *)p;
  return total;
}

ssize_t unmarshal_struct(rctx &r, const kosu_type_info_t *m, char *rec) {
  if (const layout *l = find_layout(m)) [[likely]] {
    /* Members at the depth limit are refused by the interpreter's checks. */
    if (r.depth + 1 < KOSU_MARSHAL_MAX_DEPTH) [[likely]]
      return unmarshal_ops(r, l, rec);
    return unmarshal_steps(r, l->steps, l->n, l->fixed, rec);
  }
  step local[kMaxSteps];
  ssize_t total = 0;
  while (m->type_id != KOSU_TYPE_VOID) {
    size_t fixed;
    int ns = plan_steps(m, local, kMaxSteps, &m, &fixed);
    ssize_t k = unmarshal_steps(r, local, ns, fixed, rec);
    if (k < 0) return k;
    total += k;
  }
  return total;
}

ssize_t unmarshal_elems(rctx &r, const kosu_type_info_t *elem, char *p, size_t n) {
  ssize_t es = kosu_type_size(elem);
  if (es < 0) return es;
  if (is_scalar(elem->type_id) && !elem->is_have && elem->obj_addr == 0) {
    int rc = get(r, p, n * (size_t)es);
    return rc < 0 ? rc : (ssize_t)(n * (size_t)es);
  }
  ssize_t total = 0;
  if (elem->type_id == KOSU_TYPE_STRUCT && !elem->is_have && n) {
    /* The depth check unmarshal_field makes per element, made once. */
    if (r.depth >= KOSU_MARSHAL_MAX_DEPTH) return -EINVAL;
    step local[kMaxSteps];
    const step *plan = local;
    size_t fixed;
    int ns;
    if (const layout *l = find_layout(elem->child)) {
      plan = l->steps, ns = l->n, fixed = l->fixed;
    } else {
      const kosu_type_info_t *rest;
      ns = plan_steps(elem->child, local, kMaxSteps, &rest, &fixed);
      if (rest->type_id != KOSU_TYPE_VOID)
        ns = -1; /* more steps than the stack holds: each element plans its own */
    }
    p += elem->obj_addr;
    if (fixed && n * fixed <= (size_t)(r.end - r.p)) {
      /* Elements of scalars only, all in this record: no checks. */
      const char *rp = r.p;
      for (size_t i = 0; i < n; i++, p += es)
        for (const step *st = plan; st != plan + ns; st++) {
          copy_small(p + st->off, rp, st->len);
          rp += st->len;
        }
      r.p = (char *)rp;
      return (ssize_t)(n * fixed);
    }
    r.depth++;
    for (size_t i = 0; i < n; i++, p += es) {
      ssize_t k =
          ns < 0 ? unmarshal_struct(r, elem->child, p) : unmarshal_steps(r, plan, ns, fixed, p);
      if (k < 0) {
        total = k;
        break;
      }
      total += k;
    }
    r.depth--;
    return total;
  }
  for (size_t i = 0; i < n; i++) {
    ssize_t k = unmarshal_field(r, elem, p + i * (size_t)es);
    if (k < 0) return k;
    total += k;
  }
  return total;
}

/* A received count is believed only when that many of the smallest possible
 * elements fit in what is left; so a short datagram never makes us allocate
 * for a large count. Elements that may take no bytes count as one. */
bool count_fits(const rctx &r, const kosu_type_info_t *elem, size_t n) {
  size_t min = 0;
  const layout *l = elem->type_id == KOSU_TYPE_STRUCT ? find_layout(elem->child) : nullptr;
  if (l && l->fixed && !elem->is_have) {
    min = l->fixed; /* scalars only: their sizes are the least */
  } else if (elem->type_id == KOSU_TYPE_STRUCT && !elem->is_have) {
    for (const kosu_type_info_t *m = elem->child; m->type_id != KOSU_TYPE_VOID; m++) {
      size_t sz = plain_size(m);
      min += sz ? sz : kosu_desc::min_wire_size(*m);
    }
  } else {
    min = kosu_desc::min_wire_size(*elem);
  }
  min = std::max<size_t>(1, min);
  return n <= r_left(r) / min;
}

ssize_t unmarshal_body(rctx &r, const kosu_type_info_t *t, char *base, char *field) {
  int rc = 0;
  switch (t->type_id) {
    case KOSU_TYPE_VOID:
      return 0;
    case KOSU_TYPE_INT8:
      return get_n<1>(r, field);
    case KOSU_TYPE_INT16:
      return get_n<2>(r, field);
    case KOSU_TYPE_INT32:
    case KOSU_TYPE_FLOAT:
    case KOSU_TYPE_V4_IPADDR:
      return get_n<4>(r, field);
    case KOSU_TYPE_INT64:
    case KOSU_TYPE_DOUBLE:
      return get_n<8>(r, field);
    case KOSU_TYPE_INT128:
    case KOSU_TYPE_V6_IPADDR:
      return get_n<16>(r, field);
    case KOSU_TYPE_POINTER: {
      uint8_t present;
      if ((rc = get(r, &present, 1)) < 0) return rc;
      void *target = nullptr;
      if (present) {
        ssize_t sz = kosu_type_size(t->child);
        if (sz < 0) return sz;
        /* Initialised before it is read, so a failed read can be
         * finalised. */
        target = kosu_malloc_impl(std::max<size_t>(1, (size_t)sz));
        memset(target, 0, (size_t)sz);
        init_field(t->child, (char *)target);
      }
      memcpy(field, &target, sizeof(target));
      if (!present) return 1;
      ssize_t k = unmarshal_field(r, t->child, (char *)target);
      return k < 0 ? k : k + 1;
    }
    case KOSU_TYPE_REFERENCE:
      return unmarshal_field(r, t->child, field);
    case KOSU_TYPE_STRING: {
      uint8_t present;
      if ((rc = get(r, &present, 1)) < 0) return rc;
      char *s = nullptr;
      ssize_t z = -1;
      if (present) {
        z = find_nul(r, r_left(r));
        if (z < 0) return -EMSGSIZE;
        s = (char *)kosu_malloc_impl((size_t)z + 1);
        get(r, s, (size_t)z + 1);
      }
      memcpy(field, &s, sizeof(s));
      return z + 2;
    }
    case KOSU_TYPE_STRUCT:
      return unmarshal_struct(r, t->child, field);
    case KOSU_TYPE_FIXED_BYTES:
      rc = get(r, field, t->array_size);
      return rc < 0 ? rc : (ssize_t)t->array_size;
    case KOSU_TYPE_VAR_BYTES: {
      uint16_t n;
      if ((rc = get_u16(r, &n)) < 0) return rc;
      if (n > t->array_size) return -ENOSPC;
      store_u16(base + t->count_var_addr, n);
      rc = get(r, field, n);
      return rc < 0 ? rc : (ssize_t)n + 2;
    }
    case KOSU_TYPE_BYTES_WITH_NIL: {
      ssize_t z = find_nul(r, std::min<size_t>(t->array_size, r_left(r)));
      if (z < 0) return r_left(r) < t->array_size ? -EMSGSIZE : -ENOSPC;
      get(r, field, (size_t)z + 1);
      return z + 1;
    }
    case KOSU_TYPE_DYNAMIC_BYTES: {
      kosu_dynamic_array_t *a = as_array(field);
      uint16_t n;
      if ((rc = get_u16(r, &n)) < 0) return rc;
      if (n > r_left(r)) return -EMSGSIZE;
      if (r.view && n <= (size_t)(r.end - r.p)) {
        *a = kosu_dynamic_array_t{n, 0, n ? r.p : nullptr};
        r.p += n;
        return (ssize_t)n + 2;
      }
      a->count = a->allocated = n;
      // Media payloads take pool blocks: freed per packet, often on another thread.
      a->values = n >= kPoolBytesMin ? kosu_pkt_block(n) : n ? kosu_malloc_impl(n) : nullptr;
      get(r, a->values, n);
      return (ssize_t)n + 2;
    }
    case KOSU_TYPE_DYNAMIC_STRING: {
      kosu_dynamic_array_t *a = as_array(field);
      uint16_t n;
      if ((rc = get_u16(r, &n)) < 0) return rc;
      if (n == 0xFFFF) /* n + 1 would wrap `allocated` */
        return -ENOSPC;
      if (n > r_left(r)) return -EMSGSIZE;
      if (r.view && n <= (size_t)(r.end - r.p)) {
        *a = kosu_dynamic_array_t{n, 0, n ? r.p : nullptr};
        r.p += n;
        return (ssize_t)n + 2;
      }
      char *s = (char *)kosu_malloc_impl((size_t)n + 1);
      get(r, s, n);
      s[n] = '\0';
      a->count = n;
      a->allocated = (uint16_t)(n + 1);
      a->values = s;
      return (ssize_t)n + 2;
    }
    case KOSU_TYPE_FIXED_ARRAY:
      return unmarshal_elems(r, t->child, field, t->array_size);
    case KOSU_TYPE_VAR_ARRAY: {
      uint16_t n;
      if ((rc = get_u16(r, &n)) < 0) return rc;
      if (n > t->array_size) return -ENOSPC;
      if (!count_fits(r, t->child, n)) return -EMSGSIZE;
      /* In-place slots hold whatever was there: initialise the ones the
       * count will cover before the count is stored. */
      init_elems(t->child, field, n);
      store_u16(base + t->count_var_addr, n);
      ssize_t k = unmarshal_elems(r, t->child, field, n);
      return k < 0 ? k : k + 2;
    }
    case KOSU_TYPE_DYNAMIC_ARRAY: {
      kosu_dynamic_array_t *a = as_array(field);
      uint16_t n;
      if ((rc = get_u16(r, &n)) < 0) return rc;
      if (!count_fits(r, t->child, n)) return -EMSGSIZE;
      ssize_t es = kosu_type_size(t->child);
      if (es < 0) return es;
      void *v = nullptr;
      if (n) {
        /* Zeroed storage is every element's empty state, so a read that
         * stops half-way can still be finalised. */
        size_t bytes = std::max<size_t>(1, (size_t)n * (size_t)es);
        v = kosu_malloc_impl(bytes);
        if (!holds_nothing(t->child)) memset(v, 0, bytes);
      }
      a->count = a->allocated = n;
      a->values = v;
      ssize_t k = unmarshal_elems(r, t->child, (char *)v, n);
      return k < 0 ? k : k + 2;
    }
    default:
      return -EINVAL;
  }
}

}  // namespace

ssize_t unmarshal_field(rctx &r, const kosu_type_info_t *t, char *base) {
  char *field = base + t->obj_addr;
  if (t->is_have && !t->is_have(field)) return 0;
  if (r.depth >= KOSU_MARSHAL_MAX_DEPTH) return -EINVAL;
  r.depth++;
  ssize_t k = unmarshal_body(r, t, base, field);
  r.depth--;
  return k;
}

}  // namespace kosu_mar

using namespace kosu_mar;

namespace {

ssize_t unmarshal_from(const kosu_type_info_t *type, void *typed_obj_p, kosu_psb_t *psb,
                       bool view) {
  if (!type || !typed_obj_p || !psb) return set_errno(-EINVAL);
  rctx r;
  r_load(r, to_ps_buff(psb));
  r.rest = psb->next ? kosu_psb_total_len(psb->next) : 0;
  r.depth = 0;
  r.view = view;
  skip_empty(r);
  if (const kosu_gen::codec *c = find_codec(type)) {
    ssize_t k = c->dec((char *)typed_obj_p, r.p, (size_t)(r.end - r.p), view);
    if (k >= 0) [[likely]] {
      r.p += k;
      r_commit(r);
      return k;
    }
  }
  ssize_t k;
  if (type->type_id == KOSU_TYPE_STRUCT && !type->is_have) { /* unmarshal_field, switch done */
    r.depth = 1;
    k = unmarshal_struct(r, type->child, (char *)typed_obj_p + type->obj_addr);
  } else {
    k = unmarshal_field(r, type, (char *)typed_obj_p);
  }
  r_commit(r);
  return k < 0 ? set_errno(k) : k;
}

}  // namespace

ssize_t kosu_unmarshal(const kosu_type_info_t *type, void *typed_obj_p, kosu_psb_t *psb) {
  return unmarshal_from(type, typed_obj_p, psb, false);
}

ssize_t kosu_unmarshal_view(const kosu_type_info_t *type, void *typed_obj_p, kosu_psb_t *psb) {
  return unmarshal_from(type, typed_obj_p, psb, true);
}
