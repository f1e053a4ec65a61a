// The marshaller's typed objects: their empty state, their release, descriptor sizes and the
// descriptor check.
#include "kosu_log.h"
#include "kosu_mm.h"
#include "lib/marshalling_internal.h"

namespace kosu_mar {

namespace {

// Interprets type descriptors to empty a record, release what it owns, measure it in memory and
// check that the descriptor is well formed. Emptying and release are a recursive pair over the
// same descriptor tree. For structs both follow the op lists of the cached layout, or plan the
// members on the spot when there is none. The public calls at the end try a registered codec first
// and interpret only without one. An object must be emptied or filled before release, because
// release reads its pointers and counts.
inline void zero_scalar(kosu_type_id id, char *field) {
  switch (id) {
    case KOSU_TYPE_INT8:
      field[0] = 0;
      break;
    case KOSU_TYPE_INT16:
      memset(field, 0, 2);
      break;
    case KOSU_TYPE_INT64:
    case KOSU_TYPE_DOUBLE:
      memset(field, 0, 8);
      break;
    case KOSU_TYPE_INT128:
    case KOSU_TYPE_V6_IPADDR:
      memset(field, 0, 16);
      break;
    default:
      memset(field, 0, 4);
      break;
  }
}

}  // namespace

// Scalars at offset 0 are cleared in one memset: three INT32 elements take 12 bytes. An element
// with its own offset goes through init_field, which adds that offset. A size of zero or an error
// code leaves the memory untouched.
void init_elems(const kosu_type_info_t *elem, char *p, size_t n) {
  ssize_t es = kosu_type_size(elem);
  if (es <= 0) return;
  if (is_scalar(elem->type_id) && elem->obj_addr == 0) {
    memset(p, 0, n * (size_t)es);
    return;
  }
  for (size_t i = 0; i < n; i++) init_field(elem, p + i * (size_t)es);
}

// Presence tests are not consulted, so optional members are emptied as well. The field's address
// is base plus obj_addr, while count_var_addr counts from base itself.
void init_field(const kosu_type_info_t *t, char *base) {
  char *field = base + t->obj_addr;
  switch (t->type_id) {
    case KOSU_TYPE_INT8:
      field[0] = 0;
      break;
    case KOSU_TYPE_BYTES_WITH_NIL:
      // One zero byte makes the string empty and the rest keeps its old content. A field of size 0
      // has no byte to write.
      if (t->array_size) field[0] = 0;
      break;
    case KOSU_TYPE_INT16:
    case KOSU_TYPE_INT32:
    case KOSU_TYPE_INT64:
    case KOSU_TYPE_INT128:
    case KOSU_TYPE_FLOAT:
    case KOSU_TYPE_DOUBLE:
    case KOSU_TYPE_V4_IPADDR:
    case KOSU_TYPE_V6_IPADDR:
      zero_scalar(t->type_id, field);
      break;
    case KOSU_TYPE_POINTER:
    case KOSU_TYPE_STRING:
      memset(field, 0, sizeof(void *));
      break;
    case KOSU_TYPE_FIXED_BYTES:
      memset(field, 0, t->array_size);
      break;
    case KOSU_TYPE_VAR_BYTES:
    case KOSU_TYPE_VAR_ARRAY:
      // Only the count is cleared. The slots keep what they held, so the reader runs init_elems on
      // those a new count will cover.
      store_u16(base + t->count_var_addr, 0);
      break;
    case KOSU_TYPE_DYNAMIC_BYTES:
    case KOSU_TYPE_DYNAMIC_STRING:
    case KOSU_TYPE_DYNAMIC_ARRAY:
      kosu_dynamic_array_init(as_array(field));
      break;
    case KOSU_TYPE_REFERENCE:
      init_field(t->child, field);
      break;
    case KOSU_TYPE_STRUCT:
      /* Runs hold no scalar with a presence test; init_field clears those one by one. Gaps
       * between members are left alone. */
      if (const layout *l = find_layout(t->child)) [[likely]] {
        // An op without a descriptor is a span to zero, possibly several members merged. One with
        // a descriptor needs init_field's own handling.
        for (const init_op *o = l->inits; o != l->inits + l->ninits; o++) {
          if (o->m)
            init_field(o->m, field);
          else
            zero_small(field + o->off, o->len);
        }
        break;
      }
      // Reached when find_layout gives nothing, for instance because the probed slots all belong
      // to other tables.
      for_each_planned_step(t->child, [field](const step &st) {
        if (st.stop)
          zero_small(field + st.off, st.len);
        else if (is_dynamic(st.m->type_id))
          *as_array(field + st.m->obj_addr) = kosu_dynamic_array_t{0, 0, nullptr};
        else
          init_field(st.m, field);
      });
      break;
    case KOSU_TYPE_FIXED_ARRAY:
      init_elems(t->child, field, t->array_size);
      break;
    default:
      break;
  }
}

namespace {

/* Records whose members own nothing need no per-element release either. */
bool elem_holds_nothing(const kosu_type_info_t *elem) {
  if (holds_nothing(elem)) return true;
  if (elem->type_id != KOSU_TYPE_STRUCT) return false;
  // A nonzero fixed size means the record consists of scalar runs alone, so its members need not
  // be visited.
  if (const layout *l = find_layout(elem->child); l && l->fixed) return true;
  for (const kosu_type_info_t *m = elem->child; m->type_id != KOSU_TYPE_VOID; m++)
    if (!holds_nothing(m)) return false;
  return true;
}

void fini_elems(const kosu_type_info_t *elem, char *p, size_t n) {
  if (elem_holds_nothing(elem)) return;
  ssize_t es = kosu_type_size(elem);
  if (es <= 0) return;
  for (size_t i = 0; i < n; i++) fini_field(elem, p + i * (size_t)es);
}

}  // namespace

void fini_field(const kosu_type_info_t *t, char *base) {
  char *field = base + t->obj_addr;
  switch (t->type_id) {
    case KOSU_TYPE_POINTER: {
      char *target;
      // memcpy reads the pointer without assuming that the field is aligned for it.
      memcpy(&target, field, sizeof(target));
      if (target) {
        // The target is released before its block is freed, since its own pointers lie inside that
        // block. Clearing the field afterwards lets a second release skip it.
        fini_field(t->child, target);
        kosu_free_impl(target);
        memset(field, 0, sizeof(void *));
      }
      break;
    }
    case KOSU_TYPE_STRING: {
      char *s;
      memcpy(&s, field, sizeof(s));
      kosu_free_impl(s);
      memset(field, 0, sizeof(void *));
      break;
    }
    case KOSU_TYPE_REFERENCE:
      fini_field(t->child, field);
      break;
    case KOSU_TYPE_STRUCT:
      if (const layout *l = find_layout(t->child)) [[likely]] {
        for (const fini_op *o = l->finis; o != l->finis + l->nfinis; o++) {
          if (o->m) {
            fini_field(o->m, field);
            continue;
          }
          kosu_dynamic_array_t *a = as_array(field + o->off);
          // An allocated of 0 with values set marks borrowed bytes: a view read points into the
          // packet, which this object must not free.
          if (a->allocated) kosu_free_impl(a->values);
          *a = kosu_dynamic_array_t{0, 0, nullptr};
        }
        break;
      }
      for_each_planned_step(t->child, [field](const step &st) {
        const kosu_type_info_t *m = st.m;
        if (st.stop || holds_nothing(m)) return;
        if (m->type_id == KOSU_TYPE_DYNAMIC_BYTES || m->type_id == KOSU_TYPE_DYNAMIC_STRING) {
          kosu_dynamic_array_t *a = as_array(field + m->obj_addr);
          if (a->allocated) kosu_free_impl(a->values);
          *a = kosu_dynamic_array_t{0, 0, nullptr};
          return;
        }
        fini_field(m, field);
      });
      break;
    case KOSU_TYPE_DYNAMIC_BYTES:
    case KOSU_TYPE_DYNAMIC_STRING: {
      kosu_dynamic_array_t *a = as_array(field);
      if (a->allocated) kosu_free_impl(a->values);
      kosu_dynamic_array_init(a);
      break;
    }
    case KOSU_TYPE_FIXED_ARRAY:
      fini_elems(t->child, field, t->array_size);
      break;
    case KOSU_TYPE_VAR_ARRAY: {
      char *cnt = base + t->count_var_addr;
      // The count is capped by the array's capacity, so a count of 9 in an array of 4 releases 4
      // elements and stays inside the record.
      fini_elems(t->child, field, std::min<size_t>(load_u16(cnt), t->array_size));
      store_u16(cnt, 0);
      break;
    }
    case KOSU_TYPE_DYNAMIC_ARRAY: {
      kosu_dynamic_array_t *a = as_array(field);
      if (a->allocated) {
        // Elements go before the block that holds them. The smaller of the two numbers bounds the
        // walk: count 5 with allocated 3 releases 3. Borrowed values are not walked at all.
        fini_elems(t->child, (char *)a->values, std::min(a->count, a->allocated));
        kosu_free_impl(a->values);
      }
      kosu_dynamic_array_init(a);
      break;
    }
    default:
      break;
  }
}

namespace {

int check_fail(const kosu_type_info_t *t, const char *why) {
  kosu_log(KOSU_LOG_ERR, "[kosu][%s] descriptor %p (type %d, offset %zu): %s\n", __func__,
           (const void *)t, (int)t->type_id, (size_t)t->obj_addr, why);
  return -EINVAL;
}

// Returns 0, or the error of the first fault found, depth first. Pointer targets are not followed,
// so a type that points to itself passes, whereas a cycle through structs or references runs into
// the depth limit.
int check_type(const kosu_type_info_t *t, int depth) {
  if (depth > KOSU_MARSHAL_MAX_DEPTH) return check_fail(t, "nested too deep (a cycle?)");
  // The cast turns a negative id into a large number, so one comparison covers both ends of the
  // range.
  if ((unsigned)t->type_id > KOSU_TYPE_MAX) return check_fail(t, "unknown type id");
  switch (t->type_id) {
    case KOSU_TYPE_POINTER:
    case KOSU_TYPE_REFERENCE:
    case KOSU_TYPE_FIXED_ARRAY:
    case KOSU_TYPE_VAR_ARRAY:
    case KOSU_TYPE_DYNAMIC_ARRAY:
      if (!t->child) return check_fail(t, "no child descriptor");
      // Arrays step by the element size, so zero or an error code cannot serve as the stride.
      // Pointers and references do not step.
      if (t->type_id != KOSU_TYPE_REFERENCE && t->type_id != KOSU_TYPE_POINTER &&
          kosu_type_size(t->child) <= 0)
        return check_fail(t, "array element of no size");
      if (t->type_id == KOSU_TYPE_POINTER) return 0; /* the target may be this type again */
      return check_type(t->child, depth + 1);
    case KOSU_TYPE_BYTES_WITH_NIL:
    case KOSU_TYPE_FIXED_BYTES:
      if (!t->array_size) return check_fail(t, "byte field of no size");
      return 0;
    case KOSU_TYPE_STRUCT: {
      if (!t->child) return check_fail(t, "struct without members");
      for (const kosu_type_info_t *m = t->child; m->type_id != KOSU_TYPE_VOID; m++) {
        int rc = check_type(m, depth + 1);
        if (rc < 0) return rc;
        ssize_t sz = kosu_type_size(m);
        // An obj_size of 0 means none was given and skips the comparison. Structs are exempt
        // because their size is obj_size itself.
        if (m->obj_size && m->type_id != KOSU_TYPE_STRUCT && sz != (ssize_t)m->obj_size)
          return check_fail(m, "described size differs from the field's size");
        // The end of the member must not pass the record: 8 bytes at offset 12 end at 20 and are
        // refused in a record of 16.
        if (t->obj_size && m->obj_addr + (size_t)sz > t->obj_size)
          return check_fail(m, "member outside its record");
      }
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace

}  // namespace kosu_mar

using namespace kosu_mar;

// Gives the size in memory, not on the wire, or a negative error. The count of a VAR_BYTES or
// VAR_ARRAY is not included, as it is stored elsewhere in the record.
ssize_t kosu_type_size(const kosu_type_info_t *t) {
  switch (t->type_id) {
    case KOSU_TYPE_VOID:
      return 0;
    case KOSU_TYPE_INT8:
    case KOSU_TYPE_INT16:
    case KOSU_TYPE_INT32:
    case KOSU_TYPE_INT64:
    case KOSU_TYPE_INT128:
    case KOSU_TYPE_FLOAT:
    case KOSU_TYPE_DOUBLE:
    case KOSU_TYPE_V4_IPADDR:
    case KOSU_TYPE_V6_IPADDR:
      return (ssize_t)scalar_size(t->type_id);
    case KOSU_TYPE_POINTER:
    case KOSU_TYPE_STRING:
      return (ssize_t)sizeof(void *);
    case KOSU_TYPE_DYNAMIC_BYTES:
    case KOSU_TYPE_DYNAMIC_STRING:
    case KOSU_TYPE_DYNAMIC_ARRAY:
      return (ssize_t)sizeof(kosu_dynamic_array_t);
    case KOSU_TYPE_REFERENCE:
      // A reference is laid out in place, with no pointer stored, so it takes its child's size.
      return t->child ? kosu_type_size(t->child) : -EINVAL;
    case KOSU_TYPE_STRUCT:
      return t->obj_size;
    case KOSU_TYPE_FIXED_BYTES:
    case KOSU_TYPE_VAR_BYTES:
    case KOSU_TYPE_BYTES_WITH_NIL:
      return t->array_size;
    case KOSU_TYPE_FIXED_ARRAY:
    case KOSU_TYPE_VAR_ARRAY: {
      ssize_t es = t->child ? kosu_type_size(t->child) : -EINVAL;
      // An error from the element is passed on before the multiplication could distort it. Four
      // elements of 8 bytes give 32.
      return es < 0 ? es : es * (ssize_t)t->array_size;
    }
    default:
      return -EINVAL;
  }
}

// The descriptor is dereferenced at once, so it must not be null.
size_t kosu_type_min_wire_size(const kosu_type_info_t *type) {
  return kosu_desc::min_wire_size(*type);
}

int kosu_type_info_check(const kosu_type_info_t *type) {
  if (!type) return -EINVAL;
  return check_type(type, 0);
}

// The memory may hold anything beforehand, as nothing in it is interpreted by init_field. A null
// argument makes the call do nothing.
void kosu_init_typed_obj(const kosu_type_info_t *type, void *typed_obj_p) {
  if (!type || !typed_obj_p) return;
  if (const kosu_gen::codec *c = find_codec(type)) return c->init((char *)typed_obj_p);
  init_field(type, (char *)typed_obj_p);
}

void kosu_fini_typed_obj(const kosu_type_info_t *type, void *typed_obj_p) {
  if (!type || !typed_obj_p) return;
  if (const kosu_gen::codec *c = find_codec(type)) return c->fini((char *)typed_obj_p);
  fini_field(type, (char *)typed_obj_p);
}
