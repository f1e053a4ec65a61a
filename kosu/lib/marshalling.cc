#include <errno.h>
#include <string.h>

#include <algorithm>

#include "kosu_log.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "lib/psb_internal.h"

namespace {

constexpr size_t kChainBufSize = 4096;
constexpr size_t kMaxText = 65535; /* a text with its NUL must fit a u16 */

/* The write position is kept as a cursor and stored back into the record
 * when the writer moves on or finishes. */
struct wctx {
    ps_buff *cur;
    char *p, *end;
};

inline void w_load(wctx &w, ps_buff *pb)
{
    w.cur = pb;
    w.p = (char *)pb->psb.data + pb->psb.len;
    w.end = pb->head ? (char *)pb->head + pb->size : w.p;
}

inline void w_commit(wctx &w) { w.cur->psb.len = (size_t)(w.p - (char *)w.cur->psb.data); }

struct rctx {
    ps_buff *cur;
    size_t remaining; /* payload left along the chain from cur */
    int depth;
};

/* Continues a value into the next record, growing the chain at its end. */
[[gnu::noinline]] int put_slow(wctx &w, const char *src, size_t n)
{
    for (;;) {
        size_t k = std::min((size_t)(w.end - w.p), n);
        if (k) {
            memcpy(w.p, src, k);
            w.p += k;
            src += k;
            n -= k;
        }
        if (!n)
            return 0;
        w_commit(w);
        if (!w.cur->psb.next) {
            kosu_psb_t *nb = alloc_psb(kChainBufSize);
            if (psb_is_err(nb))
                return psb_err(nb);
            w.cur->psb.next = nb;
        }
        w_load(w, to_ps_buff(w.cur->psb.next));
    }
}

inline int put(wctx &w, const void *src, size_t n)
{
    if (n <= (size_t)(w.end - w.p)) [[likely]] {
        if (n)
            memcpy(w.p, src, n);
        w.p += n;
        return 0;
    }
    return put_slow(w, (const char *)src, n);
}

template <size_t N> inline ssize_t put_n(wctx &w, const void *src)
{
    if (N <= (size_t)(w.end - w.p)) [[likely]] {
        memcpy(w.p, src, N);
        w.p += N;
        return N;
    }
    int rc = put_slow(w, (const char *)src, N);
    return rc < 0 ? rc : (ssize_t)N;
}

inline int put_u16(wctx &w, uint16_t v)
{
    v = kosu_encode_int16(v);
    ssize_t r = put_n<2>(w, &v);
    return r < 0 ? (int)r : 0;
}

/* Moves cur past records that are used up, so cur holds the next byte. */
inline void skip_empty(rctx &r)
{
    while (!r.cur->psb.len && r.cur->psb.next)
        r.cur = to_ps_buff(r.cur->psb.next);
}

[[gnu::noinline]] void get_slow(rctx &r, char *dst, size_t n)
{
    while (n) {
        skip_empty(r);
        ps_buff *pb = r.cur;
        size_t k = std::min(pb->psb.len, n);
        memcpy(dst, pb->psb.data, k);
        pb->psb.data = (char *)pb->psb.data + k;
        pb->psb.len -= k;
        dst += k;
        n -= k;
    }
}

inline int get(rctx &r, void *dst, size_t n)
{
    if (n > r.remaining)
        return -EMSGSIZE;
    r.remaining -= n;
    ps_buff *pb = r.cur;
    if (n <= pb->psb.len) [[likely]] {
        if (n)
            memcpy(dst, pb->psb.data, n);
        pb->psb.data = (char *)pb->psb.data + n;
        pb->psb.len -= n;
        return 0;
    }
    get_slow(r, (char *)dst, n);
    return 0;
}

template <size_t N> inline ssize_t get_n(rctx &r, void *dst)
{
    if (N > r.remaining)
        return -EMSGSIZE;
    r.remaining -= N;
    ps_buff *pb = r.cur;
    if (N <= pb->psb.len) [[likely]] {
        memcpy(dst, pb->psb.data, N);
        pb->psb.data = (char *)pb->psb.data + N;
        pb->psb.len -= N;
    } else {
        get_slow(r, (char *)dst, N);
    }
    return N;
}

inline int get_u16(rctx &r, uint16_t *v)
{
    ssize_t rc = get_n<2>(r, v);
    *v = kosu_decode_int16(*v);
    return rc < 0 ? (int)rc : 0;
}

/* Offset of the first NUL among the next `limit` payload bytes, or -1. */
ssize_t find_nul(const rctx &r, size_t limit)
{
    size_t seen = 0;
    for (const kosu_psb_t *p = &r.cur->psb; p && seen < limit; p = p->next) {
        size_t k = std::min(p->len, limit - seen);
        if (!k)
            continue;
        const void *z = memchr(p->data, 0, k);
        if (z)
            return (ssize_t)(seen + (size_t)((const char *)z - (const char *)p->data));
        seen += k;
    }
    return -1;
}

inline kosu_dynamic_array_t *as_array(char *field) { return reinterpret_cast<kosu_dynamic_array_t *>(field); }
inline const kosu_dynamic_array_t *as_array(const char *field)
{
    return reinterpret_cast<const kosu_dynamic_array_t *>(field);
}

inline uint16_t load_u16(const char *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

inline void store_u16(char *p, uint16_t v) { memcpy(p, &v, 2); }

size_t scalar_size(kosu_type_id id)
{
    switch (id) {
    case KOSU_TYPE_INT8:
        return 1;
    case KOSU_TYPE_INT16:
        return 2;
    case KOSU_TYPE_INT32:
    case KOSU_TYPE_FLOAT:
    case KOSU_TYPE_V4_IPADDR:
        return 4;
    case KOSU_TYPE_INT64:
    case KOSU_TYPE_DOUBLE:
        return 8;
    case KOSU_TYPE_INT128:
    case KOSU_TYPE_V6_IPADDR:
        return 16;
    default:
        return 0;
    }
}

inline bool is_scalar(kosu_type_id id) { return id >= KOSU_TYPE_INT8 && id <= KOSU_TYPE_V6_IPADDR; }

/* Elements that own nothing need no per-element release. */
bool holds_nothing(const kosu_type_info_t *t)
{
    return is_scalar(t->type_id) || t->type_id == KOSU_TYPE_FIXED_BYTES ||
           t->type_id == KOSU_TYPE_VAR_BYTES || t->type_id == KOSU_TYPE_BYTES_WITH_NIL;
}

/* Members that need no recursion: the struct loops handle them inline. */
inline bool is_plain_scalar(const kosu_type_info_t *t) { return is_scalar(t->type_id) && !t->is_have; }

inline ssize_t put_scalar(wctx &w, kosu_type_id id, const char *field)
{
    switch (id) {
    case KOSU_TYPE_INT8:
        return put_n<1>(w, field);
    case KOSU_TYPE_INT16:
        return put_n<2>(w, field);
    case KOSU_TYPE_INT64:
    case KOSU_TYPE_DOUBLE:
        return put_n<8>(w, field);
    case KOSU_TYPE_INT128:
    case KOSU_TYPE_V6_IPADDR:
        return put_n<16>(w, field);
    default:
        return put_n<4>(w, field);
    }
}

inline ssize_t get_scalar(rctx &r, kosu_type_id id, char *field)
{
    switch (id) {
    case KOSU_TYPE_INT8:
        return get_n<1>(r, field);
    case KOSU_TYPE_INT16:
        return get_n<2>(r, field);
    case KOSU_TYPE_INT64:
    case KOSU_TYPE_DOUBLE:
        return get_n<8>(r, field);
    case KOSU_TYPE_INT128:
    case KOSU_TYPE_V6_IPADDR:
        return get_n<16>(r, field);
    default:
        return get_n<4>(r, field);
    }
}

inline void zero_scalar(kosu_type_id id, char *field)
{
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

ssize_t marshal_field(wctx &w, const kosu_type_info_t *t, const char *base);

ssize_t marshal_elems(wctx &w, const kosu_type_info_t *elem, const char *p, size_t n)
{
    ssize_t es = kosu_type_size(elem);
    if (es < 0)
        return es;
    if (is_scalar(elem->type_id) && !elem->is_have && elem->obj_addr == 0) {
        int rc = put(w, p, n * (size_t)es);
        return rc < 0 ? rc : (ssize_t)(n * (size_t)es);
    }
    ssize_t total = 0;
    for (size_t i = 0; i < n; i++) {
        ssize_t r = marshal_field(w, elem, p + i * (size_t)es);
        if (r < 0)
            return r;
        total += r;
    }
    return total;
}

ssize_t marshal_field(wctx &w, const kosu_type_info_t *t, const char *base)
{
    const char *field = base + t->obj_addr;
    if (t->is_have && !t->is_have(field))
        return 0;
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
        if ((rc = put(w, &present, 1)) < 0)
            return rc;
        if (!present)
            return 1;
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
        if (n >= kMaxText)
            return -EINVAL;
        if ((rc = put(w, &present, 1)) < 0)
            return rc;
        if (!present)
            return 1;
        rc = put(w, s, n + 1);
        return rc < 0 ? rc : (ssize_t)(n + 2);
    }
    case KOSU_TYPE_STRUCT: {
        ssize_t total = 0;
        for (const kosu_type_info_t *m = t->child; m->type_id != KOSU_TYPE_VOID; m++) {
            ssize_t r = is_plain_scalar(m) ? put_scalar(w, m->type_id, field + m->obj_addr)
                                           : marshal_field(w, m, field);
            if (r < 0)
                return r;
            total += r;
        }
        return total;
    }
    case KOSU_TYPE_FIXED_BYTES:
        rc = put(w, field, t->array_size);
        return rc < 0 ? rc : (ssize_t)t->array_size;
    case KOSU_TYPE_VAR_BYTES: {
        uint16_t n = load_u16(base + t->count_var_addr);
        if (n > t->array_size)
            return -EINVAL;
        if ((rc = put_u16(w, n)) < 0 || (rc = put(w, field, n)) < 0)
            return rc;
        return (ssize_t)n + 2;
    }
    case KOSU_TYPE_BYTES_WITH_NIL: {
        size_t n = strnlen(field, t->array_size);
        if (n >= t->array_size)
            return -EINVAL;
        rc = put(w, field, n + 1);
        return rc < 0 ? rc : (ssize_t)(n + 1);
    }
    case KOSU_TYPE_DYNAMIC_BYTES:
    case KOSU_TYPE_DYNAMIC_STRING: {
        const kosu_dynamic_array_t *a = as_array(field);
        /* A 65535-character string could not be read back (its size with
         * the NUL wraps the u16 field), so it is not sent either. */
        if ((a->count && !a->values) || (t->type_id == KOSU_TYPE_DYNAMIC_STRING && a->count == 0xFFFF))
            return -EINVAL;
        if ((rc = put_u16(w, a->count)) < 0 || (rc = put(w, a->values, a->count)) < 0)
            return rc;
        return (ssize_t)a->count + 2;
    }
    case KOSU_TYPE_FIXED_ARRAY:
        return marshal_elems(w, t->child, field, t->array_size);
    case KOSU_TYPE_VAR_ARRAY: {
        uint16_t n = load_u16(base + t->count_var_addr);
        if (n > t->array_size)
            return -EINVAL;
        if ((rc = put_u16(w, n)) < 0)
            return rc;
        ssize_t r = marshal_elems(w, t->child, field, n);
        return r < 0 ? r : r + 2;
    }
    case KOSU_TYPE_DYNAMIC_ARRAY: {
        const kosu_dynamic_array_t *a = as_array(field);
        if (a->count && !a->values)
            return -EINVAL;
        if ((rc = put_u16(w, a->count)) < 0)
            return rc;
        ssize_t r = marshal_elems(w, t->child, (const char *)a->values, a->count);
        return r < 0 ? r : r + 2;
    }
    default:
        return -EINVAL;
    }
}

void init_field(const kosu_type_info_t *t, char *base);
void fini_field(const kosu_type_info_t *t, char *base);

void init_elems(const kosu_type_info_t *elem, char *p, size_t n)
{
    ssize_t es = kosu_type_size(elem);
    if (es <= 0)
        return;
    if (is_scalar(elem->type_id) && elem->obj_addr == 0) {
        memset(p, 0, n * (size_t)es);
        return;
    }
    for (size_t i = 0; i < n; i++)
        init_field(elem, p + i * (size_t)es);
}

ssize_t unmarshal_field(rctx &r, const kosu_type_info_t *t, char *base);

ssize_t unmarshal_elems(rctx &r, const kosu_type_info_t *elem, char *p, size_t n)
{
    ssize_t es = kosu_type_size(elem);
    if (es < 0)
        return es;
    if (is_scalar(elem->type_id) && !elem->is_have && elem->obj_addr == 0) {
        int rc = get(r, p, n * (size_t)es);
        return rc < 0 ? rc : (ssize_t)(n * (size_t)es);
    }
    ssize_t total = 0;
    for (size_t i = 0; i < n; i++) {
        ssize_t k = unmarshal_field(r, elem, p + i * (size_t)es);
        if (k < 0)
            return k;
        total += k;
    }
    return total;
}

/* A received count is believed only when that many of the smallest possible
 * elements fit in what is left; so a short datagram never makes us allocate
 * for a large count. Elements that may take no bytes count as one. */
bool count_fits(const rctx &r, const kosu_type_info_t *elem, size_t n)
{
    size_t min = std::max<size_t>(1, kosu_type_min_wire_size(elem));
    return n <= r.remaining / min;
}

ssize_t unmarshal_body(rctx &r, const kosu_type_info_t *t, char *base, char *field)
{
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
        if ((rc = get(r, &present, 1)) < 0)
            return rc;
        void *target = nullptr;
        if (present) {
            ssize_t sz = kosu_type_size(t->child);
            if (sz < 0)
                return sz;
            /* Initialised before it is read, so a failed read can be
             * finalised. */
            target = kosu_malloc_impl(std::max<size_t>(1, (size_t)sz));
            memset(target, 0, (size_t)sz);
            init_field(t->child, (char *)target);
        }
        memcpy(field, &target, sizeof(target));
        if (!present)
            return 1;
        ssize_t k = unmarshal_field(r, t->child, (char *)target);
        return k < 0 ? k : k + 1;
    }
    case KOSU_TYPE_REFERENCE:
        return unmarshal_field(r, t->child, field);
    case KOSU_TYPE_STRING: {
        uint8_t present;
        if ((rc = get(r, &present, 1)) < 0)
            return rc;
        char *s = nullptr;
        ssize_t z = -1;
        if (present) {
            z = find_nul(r, r.remaining);
            if (z < 0)
                return -EMSGSIZE;
            s = (char *)kosu_malloc_impl((size_t)z + 1);
            get(r, s, (size_t)z + 1);
        }
        memcpy(field, &s, sizeof(s));
        return z + 2;
    }
    case KOSU_TYPE_STRUCT: {
        ssize_t total = 0;
        for (const kosu_type_info_t *m = t->child; m->type_id != KOSU_TYPE_VOID; m++) {
            ssize_t k = is_plain_scalar(m) ? get_scalar(r, m->type_id, field + m->obj_addr)
                                           : unmarshal_field(r, m, field);
            if (k < 0)
                return k;
            total += k;
        }
        return total;
    }
    case KOSU_TYPE_FIXED_BYTES:
        rc = get(r, field, t->array_size);
        return rc < 0 ? rc : (ssize_t)t->array_size;
    case KOSU_TYPE_VAR_BYTES: {
        uint16_t n;
        if ((rc = get_u16(r, &n)) < 0)
            return rc;
        if (n > t->array_size)
            return -ENOSPC;
        store_u16(base + t->count_var_addr, n);
        rc = get(r, field, n);
        return rc < 0 ? rc : (ssize_t)n + 2;
    }
    case KOSU_TYPE_BYTES_WITH_NIL: {
        ssize_t z = find_nul(r, std::min<size_t>(t->array_size, r.remaining));
        if (z < 0)
            return r.remaining < t->array_size ? -EMSGSIZE : -ENOSPC;
        get(r, field, (size_t)z + 1);
        return z + 1;
    }
    case KOSU_TYPE_DYNAMIC_BYTES: {
        kosu_dynamic_array_t *a = as_array(field);
        uint16_t n;
        if ((rc = get_u16(r, &n)) < 0)
            return rc;
        if (n > r.remaining)
            return -EMSGSIZE;
        a->count = a->allocated = n;
        a->values = n ? kosu_malloc_impl(n) : nullptr;
        get(r, a->values, n);
        return (ssize_t)n + 2;
    }
    case KOSU_TYPE_DYNAMIC_STRING: {
        kosu_dynamic_array_t *a = as_array(field);
        uint16_t n;
        if ((rc = get_u16(r, &n)) < 0)
            return rc;
        if (n == 0xFFFF) /* n + 1 would wrap `allocated` */
            return -ENOSPC;
        if (n > r.remaining)
            return -EMSGSIZE;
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
        if ((rc = get_u16(r, &n)) < 0)
            return rc;
        if (n > t->array_size)
            return -ENOSPC;
        if (!count_fits(r, t->child, n))
            return -EMSGSIZE;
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
        if ((rc = get_u16(r, &n)) < 0)
            return rc;
        if (!count_fits(r, t->child, n))
            return -EMSGSIZE;
        ssize_t es = kosu_type_size(t->child);
        if (es < 0)
            return es;
        void *v = nullptr;
        if (n) {
            /* Zeroed storage is every element's empty state, so a read that
             * stops half-way can still be finalised. */
            size_t bytes = std::max<size_t>(1, (size_t)n * (size_t)es);
            v = kosu_malloc_impl(bytes);
            if (!holds_nothing(t->child))
                memset(v, 0, bytes);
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

ssize_t unmarshal_field(rctx &r, const kosu_type_info_t *t, char *base)
{
    char *field = base + t->obj_addr;
    if (t->is_have && !t->is_have(field))
        return 0;
    if (r.depth >= KOSU_MARSHAL_MAX_DEPTH)
        return -EINVAL;
    r.depth++;
    ssize_t k = unmarshal_body(r, t, base, field);
    r.depth--;
    return k;
}

void init_field(const kosu_type_info_t *t, char *base)
{
    char *field = base + t->obj_addr;
    switch (t->type_id) {
    case KOSU_TYPE_INT8:
        field[0] = 0;
        break;
    case KOSU_TYPE_BYTES_WITH_NIL:
        if (t->array_size)
            field[0] = 0;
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
        for (const kosu_type_info_t *m = t->child; m->type_id != KOSU_TYPE_VOID; m++) {
            if (is_scalar(m->type_id))
                zero_scalar(m->type_id, field + m->obj_addr);
            else
                init_field(m, field);
        }
        break;
    case KOSU_TYPE_FIXED_ARRAY:
        init_elems(t->child, field, t->array_size);
        break;
    default:
        break;
    }
}

void fini_elems(const kosu_type_info_t *elem, char *p, size_t n)
{
    if (holds_nothing(elem))
        return;
    ssize_t es = kosu_type_size(elem);
    if (es <= 0)
        return;
    for (size_t i = 0; i < n; i++)
        fini_field(elem, p + i * (size_t)es);
}

void fini_field(const kosu_type_info_t *t, char *base)
{
    char *field = base + t->obj_addr;
    switch (t->type_id) {
    case KOSU_TYPE_POINTER: {
        char *target;
        memcpy(&target, field, sizeof(target));
        if (target) {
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
        for (const kosu_type_info_t *m = t->child; m->type_id != KOSU_TYPE_VOID; m++)
            if (!holds_nothing(m))
                fini_field(m, field);
        break;
    case KOSU_TYPE_DYNAMIC_BYTES:
    case KOSU_TYPE_DYNAMIC_STRING: {
        kosu_dynamic_array_t *a = as_array(field);
        if (a->allocated)
            kosu_free_impl(a->values);
        kosu_dynamic_array_init(a);
        break;
    }
    case KOSU_TYPE_FIXED_ARRAY:
        fini_elems(t->child, field, t->array_size);
        break;
    case KOSU_TYPE_VAR_ARRAY: {
        char *cnt = base + t->count_var_addr;
        fini_elems(t->child, field, std::min<size_t>(load_u16(cnt), t->array_size));
        store_u16(cnt, 0);
        break;
    }
    case KOSU_TYPE_DYNAMIC_ARRAY: {
        kosu_dynamic_array_t *a = as_array(field);
        if (a->allocated) {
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

int check_fail(const kosu_type_info_t *t, const char *why)
{
    kosu_log(KOSU_LOG_ERR, "[kosu][%s] descriptor %p (type %d, offset %zu): %s\n", __func__,
             (const void *)t, (int)t->type_id, (size_t)t->obj_addr, why);
    return -EINVAL;
}

int check_type(const kosu_type_info_t *t, int depth)
{
    if (depth > KOSU_MARSHAL_MAX_DEPTH)
        return check_fail(t, "nested too deep (a cycle?)");
    if ((unsigned)t->type_id > KOSU_TYPE_MAX)
        return check_fail(t, "unknown type id");
    switch (t->type_id) {
    case KOSU_TYPE_POINTER:
    case KOSU_TYPE_REFERENCE:
    case KOSU_TYPE_FIXED_ARRAY:
    case KOSU_TYPE_VAR_ARRAY:
    case KOSU_TYPE_DYNAMIC_ARRAY:
        if (!t->child)
            return check_fail(t, "no child descriptor");
        if (t->type_id != KOSU_TYPE_REFERENCE && t->type_id != KOSU_TYPE_POINTER &&
            kosu_type_size(t->child) <= 0)
            return check_fail(t, "array element of no size");
        if (t->type_id == KOSU_TYPE_POINTER)
            return 0; /* the target may be this type again */
        return check_type(t->child, depth + 1);
    case KOSU_TYPE_BYTES_WITH_NIL:
    case KOSU_TYPE_FIXED_BYTES:
        if (!t->array_size)
            return check_fail(t, "byte field of no size");
        return 0;
    case KOSU_TYPE_STRUCT: {
        if (!t->child)
            return check_fail(t, "struct without members");
        for (const kosu_type_info_t *m = t->child; m->type_id != KOSU_TYPE_VOID; m++) {
            int rc = check_type(m, depth + 1);
            if (rc < 0)
                return rc;
            ssize_t sz = kosu_type_size(m);
            if (m->obj_size && m->type_id != KOSU_TYPE_STRUCT && sz != (ssize_t)m->obj_size)
                return check_fail(m, "described size differs from the field's size");
            if (t->obj_size && m->obj_addr + (size_t)sz > t->obj_size)
                return check_fail(m, "member outside its record");
        }
        return 0;
    }
    default:
        return 0;
    }
}

int set_errno(ssize_t r)
{
    errno = (int)-r;
    return -1;
}

} // namespace

ssize_t kosu_type_size(const kosu_type_info_t *t)
{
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
        return 8;
    case KOSU_TYPE_DYNAMIC_BYTES:
    case KOSU_TYPE_DYNAMIC_STRING:
    case KOSU_TYPE_DYNAMIC_ARRAY:
        return (ssize_t)sizeof(kosu_dynamic_array_t);
    case KOSU_TYPE_REFERENCE:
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
        return es < 0 ? es : es * (ssize_t)t->array_size;
    }
    default:
        return -EINVAL;
    }
}

size_t kosu_type_min_wire_size(const kosu_type_info_t *type) { return kosu_desc::min_wire_size(*type); }

int kosu_type_info_check(const kosu_type_info_t *type)
{
    if (!type)
        return -EINVAL;
    return check_type(type, 0);
}

int8_t kosu_is_have_never(const void *) { return 0; }

ssize_t kosu_marshal(const kosu_type_info_t *type, const void *typed_obj_p, kosu_psb_t *psb)
{
    if (!type || !typed_obj_p || !psb)
        return set_errno(-EINVAL);
    wctx w;
    w_load(w, to_ps_buff(psb));
    ssize_t r = marshal_field(w, type, (const char *)typed_obj_p);
    w_commit(w);
    return r < 0 ? set_errno(r) : r;
}

ssize_t kosu_unmarshal(const kosu_type_info_t *type, void *typed_obj_p, kosu_psb_t *psb)
{
    if (!type || !typed_obj_p || !psb)
        return set_errno(-EINVAL);
    rctx r{to_ps_buff(psb), kosu_psb_total_len(psb), 0};
    skip_empty(r);
    ssize_t k = unmarshal_field(r, type, (char *)typed_obj_p);
    return k < 0 ? set_errno(k) : k;
}

void kosu_init_typed_obj(const kosu_type_info_t *type, void *typed_obj_p)
{
    if (type && typed_obj_p)
        init_field(type, (char *)typed_obj_p);
}

void kosu_fini_typed_obj(const kosu_type_info_t *type, void *typed_obj_p)
{
    if (type && typed_obj_p)
        fini_field(type, (char *)typed_obj_p);
}
