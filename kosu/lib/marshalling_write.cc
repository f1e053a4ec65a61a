// The marshaller's writer: typed records to wire bytes in a packet-buffer chain.
#include "kosu_mm.h"
#include "lib/marshalling_internal.h"

namespace kosu_mar {

[[gnu::noinline]] int put_slow(wctx &w, const char *src, size_t n) {
  for (;;) {
    size_t k = std::min((size_t)(w.end - w.p), n);
    if (k) {
      memcpy(w.p, src, k);
      w.p += k;
      src += k;
      n -= k;
    }
    if (!n) return 0;
    w_commit(w);
    if (!w.cur->psb.next) {
      kosu_psb_t *nb = alloc_psb(kChainBufSize);
      if (psb_is_err(nb)) return psb_err(nb);
      w.cur->psb.next = nb;
    }
    w_load(w, to_ps_buff(w.cur->psb.next));
  }
}

namespace {

ssize_t marshal_struct(wctx &w, const kosu_type_info_t *m, const char *rec);

/* A byte or string member without a presence test, written in place when it
 * fits; false with *rc set when it fails. */
inline bool put_dynamic(wctx &w, char *&p, char *&end, const kosu_type_info_t *m, const char *rec,
                        ssize_t *total) {
  const kosu_dynamic_array_t *a = as_array(rec + m->obj_addr);
  uint16_t n = a->count;
  /* A 65535-character string could not be read back (its size with the
   * NUL wraps the u16 field), so it is not sent either. */
  if ((n && !a->values) || (m->type_id == KOSU_TYPE_DYNAMIC_STRING && n == 0xFFFF)) {
    w.p = p;
    *total = -EINVAL;
    return false;
  }
  if ((size_t)n + 2 <= (size_t)(end - p)) [[likely]] {
    uint16_t v = kosu_encode_int16(n);
    memcpy(p, &v, 2);
    copy_run(p + 2, (const char *)a->values, n);
    p += (size_t)n + 2;
  } else {
    w.p = p;
    int rc;
    if ((rc = put_u16(w, n)) < 0 || (rc = put(w, a->values, n)) < 0) {
      *total = rc;
      return false;
    }
    p = w.p, end = w.end;
  }
  *total += (ssize_t)n + 2;
  return true;
}

inline bool is_plain_dynamic(const kosu_type_info_t *m) {
  return (m->type_id == KOSU_TYPE_DYNAMIC_BYTES || m->type_id == KOSU_TYPE_DYNAMIC_STRING) &&
         !m->is_have;
}

/* One record by its steps. The cursor lives in registers here (the copies
 * cannot alias it) and is stored back only around calls that move it. */
inline ssize_t marshal_steps(wctx &w, const step *s, int ns, size_t fixed, const char *rec) {
  char *p = w.p, *end = w.end;
  if (fixed && fixed <= (size_t)(end - p)) {
    for (const step *st = s; st != s + ns; st++) {
      copy_small(p, rec + st->off, st->len);
      p += st->len;
    }
    w.p = p;
    return (ssize_t)fixed;
  }
  ssize_t total = 0;
  for (const step *st = s; st != s + ns; st++) {
    if (st->stop) {
      if (st->len <= (size_t)(end - p)) [[likely]] {
        copy_small(p, rec + st->off, st->len);
        p += st->len;
      } else {
        w.p = p;
        int rc = put_slow(w, rec + st->off, st->len);
        if (rc < 0) return rc;
        p = w.p, end = w.end;
      }
      total += (ssize_t)st->len;
      continue;
    }
    if (is_plain_dynamic(st->m)) {
      if (!put_dynamic(w, p, end, st->m, rec, &total)) return total;
      continue;
    }
    w.p = p;
    ssize_t r = marshal_field(w, st->m, rec);
    if (r < 0) return r;
    p = w.p, end = w.end;
    total += r;
  }
  w.p = p;
  return total;
}

/* Elements of plain records, all in this record's room. */
inline char *put_records(char *p, const op &o, const char *e, size_t n, bool wide) {
  const size_t es = o.es;
  const step *sb = o.esteps, *se = sb + o.ens;
  size_t i = 0;
  /* Every element but the last can be read 8 bytes a run: es >= 8 keeps the reads inside the
   * array, and the caller left 8 bytes of room past the elements for the spill. */
  if (wide)
    for (; i + 1 < n; i++, e += es)
      for (const step *st = sb; st != se; st++) {
        copy8(p, e + st->off);
        p += st->len;
      }
  for (; i < n; i++, e += es)
    for (const step *st = sb; st != se; st++) {
      copy_small(p, e + st->off, st->len);
      p += st->len;
    }
  return p;
}

/* One record by its cached ops: as marshal_steps, with each member kind's work inline.
 * Whatever does not fit the current record goes to the interpreter whole. */
ssize_t marshal_ops(wctx &w, const layout *l, const char *rec) {
  char *p = w.p, *end = w.end;
  if (l->fixed && l->fixed <= (size_t)(end - p)) {
    for (const op *o = l->ops; o != l->ops + l->nops; o++) {
      copy_run(p, rec + o->off, o->len);
      p += o->len;
    }
    w.p = p;
    return (ssize_t)l->fixed;
  }
  ssize_t total = 0;
  for (const op *o = l->ops; o != l->ops + l->nops; o++) {
    switch (o->k) {
      case opk::run:
        if (o->len <= (size_t)(end - p)) [[likely]] {
          copy_run(p, rec + o->off, o->len);
          p += o->len;
        } else {
          w.p = p;
          int rc = put_slow(w, rec + o->off, o->len);
          if (rc < 0) return rc;
          p = w.p, end = w.end;
        }
        total += o->len;
        continue;
      case opk::bytes:
      case opk::string:
        if (!put_dynamic(w, p, end, o->m, rec, &total)) return total;
        continue;
      case opk::vec: {
        const kosu_dynamic_array_t *a = as_array(rec + o->off);
        size_t n = a->count, wire = n * o->len;
        size_t room = (size_t)(end - p);
        if ((a->values || !n) && wire + 2 <= room) {
          store_u16(p, kosu_encode_int16(a->count));
          p += 2;
          if (!o->esteps) {
            if (wire) memcpy(p, a->values, wire);
            p += wire;
          } else {
            p = put_records(p, *o, (const char *)a->values, n, o->wide && wire + 2 + 8 <= room);
          }
          total += (ssize_t)wire + 2;
          continue;
        }
        break;
      }
      case opk::member:
        break;
    }
    w.p = p;
    ssize_t r = marshal_field(w, o->m, rec);
    if (r < 0) return r;
    p = w.p, end = w.end;
    total += r;
  }
  w.p = p;
  return total;
}

/* The members of a record, from its first member descriptor. */
ssize_t marshal_struct(wctx &w, const kosu_type_info_t *m, const char *rec) {
  if (const layout *l = find_layout(m)) [[likely]]
    return marshal_ops(w, l, rec);
  step local[kMaxSteps];
  ssize_t total = 0;
  while (m->type_id != KOSU_TYPE_VOID) {
    size_t fixed;
    int ns = plan_steps(m, local, kMaxSteps, &m, &fixed);
    ssize_t r = marshal_steps(w, local, ns, fixed, rec);
    if (r < 0) return r;
    total += r;
  }
  return total;
}

ssize_t marshal_elems(wctx &w, const kosu_type_info_t *elem, const char *p, size_t n) {
  ssize_t es = kosu_type_size(elem);
  if (es < 0) return es;
  if (is_scalar(elem->type_id) && !elem->is_have && elem->obj_addr == 0) {
    int rc = put(w, p, n * (size_t)es);
    return rc < 0 ? rc : (ssize_t)(n * (size_t)es);
  }
  ssize_t total = 0;
  if (elem->type_id == KOSU_TYPE_STRUCT && !elem->is_have && n) {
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
    if (fixed && n * fixed <= (size_t)(w.end - w.p)) {
      /* Elements of scalars only, all in this record: no checks. */
      char *wp = w.p;
      for (size_t i = 0; i < n; i++, p += es)
        for (const step *st = plan; st != plan + ns; st++) {
          copy_small(wp, p + st->off, st->len);
          wp += st->len;
        }
      w.p = wp;
      return (ssize_t)(n * fixed);
    }
    for (size_t i = 0; i < n; i++, p += es) {
      ssize_t r = ns < 0 ? marshal_struct(w, elem->child, p) : marshal_steps(w, plan, ns, fixed, p);
      if (r < 0) return r;
      total += r;
    }
    return total;
  }
  for (size_t i = 0; i < n; i++) {
    ssize_t r = marshal_field(w, elem, p + i * (size_t)es);
    if (r < 0) return r;
    total += r;
  }
  return total;
}

}  // namespace

ssize_t marshal_field(wctx &w, const kosu_type_info_t *t, const char *base) {
  const char *field = base + t->obj_addr;
  if (t->is_have && !t->is_have(field)) return 0;
  int rc = 0;
  switch (t->type_id) {
    case KOSU_TYPE_VOID:
      return 0;
    /* Constant sizes let the compiler copy scalars without a memcpy call. */
    case KOSU_TYPE_INT8:
      return put_n<1>(w, field);
    case KOSU_TYPE_INT16:
      return put_n<2>(w, field);
    case KOSU_TYPE_INT32:
    case KOSU_TYPE_FLOAT:
    case KOSU_TYPE_V4_IPADDR:
      return put_n<4>(w, field);
    case KOSU_TYPE_INT64:
    case KOSU_TYPE_DOUBLE:
      return put_n<8>(w, field);
    case KOSU_TYPE_INT128:
    case KOSU_TYPE_V6_IPADDR:
      return put_n<16>(w, field);
    case KOSU_TYPE_POINTER: {
      const char *target;
      memcpy(&target, field, sizeof(target));
      uint8_t present = target != nullptr;
      if ((rc = put(w, &present, 1)) < 0) return rc;
      if (!present) return 1;
      ssize_t r = marshal_field(w, t->child, target);
      return r < 0 ? r : r + 1;
    }
    case KOSU_TYPE_REFERENCE:
      return marshal_field(w, t->child, field);
    case KOSU_TYPE_STRING: {
      const char *s;
      memcpy(&s, field, sizeof(s));
      uint8_t present = s != nullptr;
      size_t n = present ? strnlen(s, kMaxText) : 0;
      if (n >= kMaxText) return -EINVAL;
      if ((rc = put(w, &present, 1)) < 0) return rc;
      if (!present) return 1;
      rc = put(w, s, n + 1);
      return rc < 0 ? rc : (ssize_t)(n + 2);
    }
    case KOSU_TYPE_STRUCT:
      return marshal_struct(w, t->child, field);
    case KOSU_TYPE_FIXED_BYTES:
      rc = put(w, field, t->array_size);
      return rc < 0 ? rc : (ssize_t)t->array_size;
    case KOSU_TYPE_VAR_BYTES: {
      uint16_t n = load_u16(base + t->count_var_addr);
      if (n > t->array_size) return -EINVAL;
      if ((rc = put_u16(w, n)) < 0 || (rc = put(w, field, n)) < 0) return rc;
      return (ssize_t)n + 2;
    }
    case KOSU_TYPE_BYTES_WITH_NIL: {
      size_t n = strnlen(field, t->array_size);
      if (n >= t->array_size) return -EINVAL;
      rc = put(w, field, n + 1);
      return rc < 0 ? rc : (ssize_t)(n + 1);
    }
    case KOSU_TYPE_DYNAMIC_BYTES:
    case KOSU_TYPE_DYNAMIC_STRING: {
      const kosu_dynamic_array_t *a = as_array(field);
      /* A 65535-character string could not be read back (its size with
       * the NUL wraps the u16 field), so it is not sent either. */
      if ((a->count && !a->values) ||
          (t->type_id == KOSU_TYPE_DYNAMIC_STRING && a->count == 0xFFFF))
        return -EINVAL;
      if ((rc = put_u16(w, a->count)) < 0 || (rc = put(w, a->values, a->count)) < 0) return rc;
      return (ssize_t)a->count + 2;
    }
    case KOSU_TYPE_FIXED_ARRAY:
      return marshal_elems(w, t->child, field, t->array_size);
    case KOSU_TYPE_VAR_ARRAY: {
      uint16_t n = load_u16(base + t->count_var_addr);
      if (n > t->array_size) return -EINVAL;
      if ((rc = put_u16(w, n)) < 0) return rc;
      ssize_t r = marshal_elems(w, t->child, field, n);
      return r < 0 ? r : r + 2;
    }
    case KOSU_TYPE_DYNAMIC_ARRAY: {
      const kosu_dynamic_array_t *a = as_array(field);
      if (a->count && !a->values) return -EINVAL;
      if ((rc = put_u16(w, a->count)) < 0) return rc;
      ssize_t r = marshal_elems(w, t->child, (const char *)a->values, a->count);
      return r < 0 ? r : r + 2;
    }
    default:
      return -EINVAL;
  }
}

}  // namespace kosu_mar

using namespace kosu_mar;

ssize_t kosu_marshal(const kosu_type_info_t *type, const void *typed_obj_p, kosu_psb_t *psb) {
  if (!type || !typed_obj_p || !psb) return set_errno(-EINVAL);
  wctx w;
  w_load(w, to_ps_buff(psb));
  if (const kosu_gen::codec *c = find_codec(type)) {
    ssize_t r = c->enc((const char *)typed_obj_p, w.p, (size_t)(w.end - w.p));
    if (r >= 0) [[likely]] {
      w.p += r;
      w_commit(w);
      return r;
    }
  }
  ssize_t r = type->type_id == KOSU_TYPE_STRUCT && !type->is_have
                  ? marshal_struct(w, type->child, (const char *)typed_obj_p + type->obj_addr)
                  : marshal_field(w, type, (const char *)typed_obj_p);
  w_commit(w);
  return r < 0 ? set_errno(r) : r;
}
