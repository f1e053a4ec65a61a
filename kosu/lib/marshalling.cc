/*
 * Walks a tree of type descriptors to write an object into a chain of packet records, read it
 * back, set it empty or release what it owns. The public calls load a cursor from the first
 * record, recurse by type, and store the cursor back at the end. Records take a quicker path
 * through a shared cache that splits each member table into runs of plain scalars and single
 * members. Errors travel up as negative errno values and become -1 with errno set. Initialise an
 * object before reading into it, since a failed read leaves later members untouched and the
 * release still visits them.
 */
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "kosu_log.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "lib/psb_internal.h"

namespace {

// Size asked for each record that put_slow appends; a longer value spreads over as many records as
// it needs.
constexpr size_t kChainBufSize = 4096;
// The longest text sent is therefore 65534 characters, as 65534 + 1 = 65535.
constexpr size_t kMaxText = 65535; /* a text with its NUL must fit a u16 */

/* The write position is kept as a cursor and stored back into the record
 * when the writer moves on or finishes. */
struct wctx {
    ps_buff *cur;
    char *p, *end;
};

// Writing starts behind the payload already present. A record without a head gets end equal to p,
// so it offers no room and the first non-empty put moves on to the next record.
inline void w_load(wctx &w, ps_buff *pb)
{
    w.cur = pb;
    w.p = (char *)pb->psb.data + pb->psb.len;
    w.end = pb->head ? (char *)pb->head + pb->size : w.p;
}

// Must run before cur changes and before the chain goes back to the caller, or the bytes copied
// since w_load are missing from the record's length. Running it twice does no harm.
inline void w_commit(wctx &w) { w.cur->psb.len = (size_t)(w.p - (char *)w.cur->psb.data); }

/* Continues a value into the next record, growing the chain at its end. */
[[gnu::noinline]] int put_slow(wctx &w, const char *src, size_t n)
{
    for (;;) {
        // Fills what is left and carries the remainder over: with 3 bytes of room and n = 8, this
        // pass copies 3 and the next record takes 5.
        size_t k = std::min((size_t)(w.end - w.p), n);
        if (k) {
            memcpy(w.p, src, k);
            w.p += k;
            src += k;
            n -= k;
        }
        if (!n)
            return 0;
        // Done before the allocation, so the bytes written so far are counted even when no new
        // record can be had.
        w_commit(w);
        if (!w.cur->psb.next) {
            kosu_psb_t *nb = alloc_psb(kChainBufSize);
            if (psb_is_err(nb))
                return psb_err(nb);
            w.cur->psb.next = nb;
        }
        // A record that was already linked is filled from the end of its own payload, like the
        // first one.
        w_load(w, to_ps_buff(w.cur->psb.next));
    }
}

inline int put(wctx &w, const void *src, size_t n)
{
    if (n <= (size_t)(w.end - w.p)) [[likely]] {
        // An empty dynamic field passes a null pointer here, which memcpy must not get even for
        // zero bytes.
        if (n)
            memcpy(w.p, src, n);
        w.p += n;
        return 0;
    }
    return put_slow(w, (const char *)src, n);
}

// Returns the size rather than 0, so the scalar cases of marshal_field can hand the result
// straight back. The constant N lets memcpy become a plain store.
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

// Counts pass through kosu_encode_int16, while scalar members are copied exactly as they lie in
// memory.
inline int put_u16(wctx &w, uint16_t v)
{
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
};

// Unread bytes in the whole chain. The readers compare against this before they call get_slow or
// allocate for a received length.
inline size_t r_left(const rctx &r) { return (size_t)(r.end - r.p) + r.rest; }

inline void r_load(rctx &r, ps_buff *pb)
{
    r.cur = pb;
    r.p = (char *)pb->psb.data;
    r.end = r.p + pb->psb.len;
}

// Consumed bytes are cut from the front: data moves up and len shrinks. A record that was read to
// its end stays in the chain with len 0.
inline void r_commit(rctx &r)
{
    r.cur->psb.data = r.p;
    r.cur->psb.len = (size_t)(r.end - r.p);
}

/* Moves the cursor past records that are used up, so it holds the next byte. */
inline void skip_empty(rctx &r)
{
    while (r.p == r.end && r.cur->psb.next) {
        r_commit(r);
        r_load(r, to_ps_buff(r.cur->psb.next));
        // The new record's bytes move from rest into the cursor, so r_left does not change: an
        // empty record followed by 10 of 30 bytes becomes 10 + 20.
        r.rest -= (size_t)(r.end - r.p);
    }
}

/* Small copies of a length known only at run time: two overlapping moves
 * instead of a library call. */
inline void copy_small(char *dst, const char *src, size_t n)
{
    if (n >= 8) {
        if (n > 16) {
            memcpy(dst, src, n);
            return;
        }
        // Both halves are loaded before either is stored. For n = 11 they cover bytes 0 to 7 and 3
        // to 10, and the shared bytes are written twice with the same value.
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

inline void zero_small(char *dst, size_t n)
{
    static constexpr char zeros[16] = {};
    // The zero block holds 16 bytes, the most that copy_small may read from it.
    if (n <= 16)
        copy_small(dst, zeros, n);
    else
        memset(dst, 0, n);
}

/* Continues a value across records; the caller checked that it is there. */
[[gnu::noinline]] void get_slow(rctx &r, char *dst, size_t n)
{
    while (n) {
        skip_empty(r);
        // If the chain were used up, k would stay 0 and the loop would never end. Hence the rule
        // that callers check r_left first.
        size_t k = std::min((size_t)(r.end - r.p), n);
        memcpy(dst, r.p, k);
        r.p += k;
        dst += k;
        n -= k;
    }
}

inline int get(rctx &r, void *dst, size_t n)
{
    if (n <= (size_t)(r.end - r.p)) [[likely]] {
        if (n)
            memcpy(dst, r.p, n);
        r.p += n;
        return 0;
    }
    // The whole length is checked before a byte is taken, so a value that is cut short leaves the
    // cursor where it was.
    if (n > r_left(r))
        return -EMSGSIZE;
    get_slow(r, (char *)dst, n);
    return 0;
}

// The reading twin of put_n: it gives the constant size on success, so callers can return it as
// the bytes consumed.
template <size_t N> inline ssize_t get_n(rctx &r, void *dst)
{
    if (N <= (size_t)(r.end - r.p)) [[likely]] {
        memcpy(dst, r.p, N);
        r.p += N;
        return N;
    }
    if (N > r_left(r))
        return -EMSGSIZE;
    get_slow(r, (char *)dst, N);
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
    size_t k = std::min((size_t)(r.end - r.p), limit);
    if (k) {
        const void *z = memchr(r.p, 0, k);
        if (z)
            return (ssize_t)((const char *)z - r.p);
    }
    size_t seen = k;
    // The search goes on through later records without moving the cursor. Offsets count from r.p:
    // with 5 bytes left in the current record, a NUL at index 2 of the next one gives 7.
    for (const kosu_psb_t *p = r.cur->psb.next; p && seen < limit; p = p->next) {
        k = std::min(p->len, limit - seen);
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

// The count is reached through a byte offset, so it is copied out rather than read through a cast
// pointer, which would assume alignment.
inline uint16_t load_u16(const char *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

inline void store_u16(char *p, uint16_t v) { memcpy(p, &v, 2); }

/* Wire (and memory) size of each scalar kind; 0 for every other kind. */
constexpr uint8_t kScalarSize[KOSU_TYPE_MAX + 1] = {
    0, 1, 2, 4, 8, 16, 4, 8, 4, 16, /* VOID .. V6_IPADDR */
};
// The table is indexed by type id. If the ids are renumbered, this stops the build before sizes go
// to the wrong kinds.
static_assert(KOSU_TYPE_V6_IPADDR == 9 && KOSU_TYPE_INT128 == 5 && KOSU_TYPE_DOUBLE == 7);

inline size_t scalar_size(kosu_type_id id)
{
    // The unsigned cast turns a negative id into a large one, so it also gets size 0.
    return (unsigned)id <= KOSU_TYPE_MAX ? kScalarSize[(unsigned)id] : 0;
}

inline bool is_scalar(kosu_type_id id) { return scalar_size(id) != 0; }

/* Elements that own nothing need no per-element release. */
inline bool holds_nothing(const kosu_type_info_t *t)
{
    return is_scalar(t->type_id) || t->type_id == KOSU_TYPE_FIXED_BYTES ||
           t->type_id == KOSU_TYPE_VAR_BYTES || t->type_id == KOSU_TYPE_BYTES_WITH_NIL;
}

inline bool is_dynamic(kosu_type_id id)
{
    return id == KOSU_TYPE_DYNAMIC_BYTES || id == KOSU_TYPE_DYNAMIC_STRING || id == KOSU_TYPE_DYNAMIC_ARRAY;
}

/* Size of a member the struct loops copy themselves (a scalar without a
 * presence test), else 0. */
inline size_t plain_size(const kosu_type_info_t *m) { return m->is_have ? 0 : scalar_size(m->type_id); }

/* Consecutive plain scalars that also lie back to back in the record are
 * one run on the wire: [m, *stop) covers `len` bytes from `off`. */
inline size_t scan_run(const kosu_type_info_t *m, const kosu_type_info_t **stop, size_t *off)
{
    *off = m->obj_addr;
    // Takes members while each starts where the last one ended. An int32 at 0 with int16s at 4 and
    // 6 makes one run of 8; an int8 at 0 and an int32 at 4 do not join, as 4 is not 0 + 1. The
    // VOID terminator has size 0 and ends the scan, so the first member must itself be plain.
    size_t len = plain_size(m), sz;
    for (m++; (sz = plain_size(m)) && m->obj_addr == *off + len; m++)
        len += sz;
    *stop = m;
    return len;
}

/* A record's members as the struct loops see them, found once for all the
 * elements of an array: a run of plain scalars [m, stop) of len bytes at
 * off, or (stop null) a member handled on its own. */
struct step {
    const kosu_type_info_t *m, *stop;
    size_t off, len;
};
// Limits only the stack plan used when the layout cache has no room. A run counts as one step, so
// a record may have more members than this.
constexpr int kMaxSteps = 16;

/* Number of steps, or -1 when they do not fit kMaxSteps. *fixed is the
 * record's wire size when every step is a run, else 0. */
int plan_record(const kosu_type_info_t *m, step *s, size_t *fixed)
{
    int n = 0;
    size_t wire = 0;
    bool all_runs = true;
    while (m->type_id != KOSU_TYPE_VOID) {
        // On -1 the callers go through the member table again for each element instead.
        if (n == kMaxSteps)
            return -1;
        step &st = s[n++];
        st.m = m;
        if (plain_size(m)) {
            // scan_run takes m as its start and also stores the following member in it, so no
            // increment is needed here.
            st.len = scan_run(m, &m, &st.off);
            st.stop = m;
            wire += st.len;
        } else {
            // off and len stay unset for a single member; the loops may read them only when stop
            // is set.
            st.stop = nullptr;
            all_runs = false;
            m++;
        }
    }
    *fixed = all_runs ? wire : 0;
    return n;
}

/* A record's steps worked out once per member table. Descriptors are
 * read-only and live as long as the program, so the table's address names
 * its layout. */
struct layout {
    const kosu_type_info_t *members;
    const step *steps;
    int n;
    // Bytes on the wire when the record is made of runs alone, else 0. A non-zero value lets
    // callers check room once for the whole record.
    size_t fixed;
};
constexpr size_t kLayoutSlots = 512;
// How many neighbouring slots are tried before a table goes without a cached layout.
constexpr size_t kLayoutProbes = 8;
// A slot goes from null to a layout once and is not replaced or freed afterwards, so readers may
// keep the pointer without a lock.
std::atomic<const layout *> g_layouts[kLayoutSlots];

const layout *build_layout(const kosu_type_info_t *members)
{
    int n = 0;
    // The first pass only counts steps, so the header and its steps can share one allocation. It
    // must split the members exactly as the filling pass below does.
    for (const kosu_type_info_t *m = members; m->type_id != KOSU_TYPE_VOID; n++) {
        const kosu_type_info_t *stop = m + 1;
        size_t off;
        if (plain_size(m))
            scan_run(m, &stop, &off);
        m = stop;
    }
    layout *l = (layout *)kosu_malloc_impl(sizeof(layout) + sizeof(step) * (size_t)std::max(n, 1));
    // The steps lie directly behind the header and are released with it.
    step *s = reinterpret_cast<step *>(l + 1);
    l->members = members;
    l->steps = s;
    l->n = n;
    size_t wire = 0;
    bool all_runs = true;
    const kosu_type_info_t *m = members;
    for (int i = 0; i < n; i++) {
        s[i].m = m;
        if (plain_size(m)) {
            s[i].len = scan_run(m, &m, &s[i].off);
            s[i].stop = m;
            wire += s[i].len;
        } else {
            s[i].stop = nullptr;
            s[i].off = s[i].len = 0;
            all_runs = false;
            m++;
        }
    }
    l->fixed = all_runs ? wire : 0;
    return l;
}

inline size_t layout_hash(const kosu_type_info_t *members)
{
    // The multiply spreads the address over the high bits, and the shift keeps the top 24. The low
    // bits of an address vary little because of alignment, so they would make poor slot numbers.
    return (size_t)(((uint64_t)(uintptr_t)members * 0x9E3779B97F4A7C15ull) >> 40);
}

[[gnu::noinline]] const layout *find_layout_slow(const kosu_type_info_t *members)
{
    size_t h = layout_hash(members);
    for (size_t i = 0; i < kLayoutProbes; i++) {
        std::atomic<const layout *> &slot = g_layouts[(h + i) % kLayoutSlots];
        // Acquire pairs with the release in the exchange below: a thread that sees the pointer
        // also sees the filled-in steps.
        const layout *l = slot.load(std::memory_order_acquire);
        if (!l) {
            const layout *mine = build_layout(members);
            // When the exchange fails, it loads the winner's layout into l. The test after this
            // block then either accepts it, if the other thread built the same table, or goes on
            // to the next slot.
            if (slot.compare_exchange_strong(l, mine, std::memory_order_acq_rel, std::memory_order_acquire))
                return mine;
            kosu_free_impl((void *)mine); /* another thread filled the slot */
        }
        if (l->members == members)
            return l;
    }
    return nullptr;
}

/* The layout of a member table, or NULL when the cache has no room for it
 * (the callers then walk the table). */
inline const layout *find_layout(const kosu_type_info_t *members)
{
    // The first slot is tried inline, so a table found there costs one load and one comparison.
    const layout *l = g_layouts[layout_hash(members) % kLayoutSlots].load(std::memory_order_acquire);
    if (l && l->members == members) [[likely]]
        return l;
    return find_layout_slow(members);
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
    // The 4-byte kinds land here: INT32, FLOAT and V4_IPADDR.
    default:
        memset(field, 0, 4);
        break;
    }
}

ssize_t marshal_field(wctx &w, const kosu_type_info_t *t, const char *base);

/* A byte or string member without a presence test, written in place when it
 * fits; false with *rc set when it fails. */
inline bool put_dynamic(wctx &w, char *&p, char *&end, const kosu_type_info_t *m, const char *rec, ssize_t *total)
{
    // *total has two uses: on success the bytes written are added to it, on failure it is replaced
    // by the error that the caller returns.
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
        // The count is encoded as in put_u16, so both branches put the same bytes on the wire.
        uint16_t v = kosu_encode_int16(n);
        memcpy(p, &v, 2);
        if (n)
            memcpy(p + 2, a->values, n);
        p += (size_t)n + 2;
    } else {
        // The local cursor is stored before the slow calls and fetched again afterwards, since
        // they may have moved on to another record.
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

inline bool is_plain_dynamic(const kosu_type_info_t *m)
{
    return (m->type_id == KOSU_TYPE_DYNAMIC_BYTES || m->type_id == KOSU_TYPE_DYNAMIC_STRING) && !m->is_have;
}

/* One record by its steps. The cursor lives in registers here (the copies
 * cannot alias it) and is stored back only around calls that move it. */
inline ssize_t marshal_steps(wctx &w, const step *s, int ns, size_t fixed, const char *rec)
{
    char *p = w.p, *end = w.end;
    // One comparison covers the record. When fixed is 0, or the record crosses the end of the
    // buffer, the loop below checks each step.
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
                // put_slow continues from w.p, so the steps copied through the local cursor would
                // be overwritten without this store.
                w.p = p;
                int rc = put_slow(w, rec + st->off, st->len);
                if (rc < 0)
                    return rc;
                p = w.p, end = w.end;
            }
            total += (ssize_t)st->len;
            continue;
        }
        if (is_plain_dynamic(st->m)) {
            if (!put_dynamic(w, p, end, st->m, rec, &total))
                return total;
            continue;
        }
        // marshal_field works on w and may switch records, so p and end are stale until they are
        // reloaded below.
        w.p = p;
        ssize_t r = marshal_field(w, st->m, rec);
        if (r < 0)
            return r;
        p = w.p, end = w.end;
        total += r;
    }
    w.p = p;
    return total;
}

/* The members of a record, from its first member descriptor. */
ssize_t marshal_struct(wctx &w, const kosu_type_info_t *m, const char *rec)
{
    // Both paths produce the same bytes; the walk below only serves tables that got no cache slot.
    if (const layout *l = find_layout(m)) [[likely]]
        return marshal_steps(w, l->steps, l->n, l->fixed, rec);
    char *p = w.p, *end = w.end;
    ssize_t total = 0;
    for (;; m++) {
        if (plain_size(m)) {
            size_t off;
            // The run's end is written back into m, which is why the loop has to step back before
            // its own increment.
            size_t len = scan_run(m, &m, &off);
            if (len <= (size_t)(end - p)) [[likely]] {
                copy_small(p, rec + off, len);
                p += len;
            } else {
                w.p = p;
                int rc = put_slow(w, rec + off, len);
                if (rc < 0)
                    return rc;
                p = w.p, end = w.end;
            }
            total += (ssize_t)len;
            m--; /* scan_run stopped on the next member */
            continue;
        }
        // Tested after plain_size, which is 0 for the terminator, so a run cannot swallow it.
        if (m->type_id == KOSU_TYPE_VOID)
            break;
        if (is_plain_dynamic(m)) {
            if (!put_dynamic(w, p, end, m, rec, &total))
                return total;
            continue;
        }
        w.p = p;
        ssize_t r = marshal_field(w, m, rec);
        if (r < 0)
            return r;
        p = w.p, end = w.end;
        total += r;
    }
    w.p = p;
    return total;
}

ssize_t marshal_elems(wctx &w, const kosu_type_info_t *elem, const char *p, size_t n)
{
    // es is the distance between elements in memory, padding included; it can be larger than what
    // an element takes on the wire.
    ssize_t es = kosu_type_size(elem);
    if (es < 0)
        return es;
    // Bare scalars lie back to back in memory and on the wire, so ten int32 values go out as one
    // copy of 40 bytes. A presence test or an offset means each element must be visited.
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
            ns = plan_record(elem->child, local, &fixed);
        }
        // Added once here because marshal_steps and marshal_struct take the record's own address,
        // while marshal_field adds the offset itself.
        p += elem->obj_addr;
        // For example, 100 records with 12 wire bytes each need 1200 bytes of room in the current
        // buffer. The source still advances by es, so padding is skipped.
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
            // ns is negative when the record has neither a cached layout nor a plan that fits the
            // stack array.
            ssize_t r = ns < 0 ? marshal_struct(w, elem->child, p) : marshal_steps(w, plan, ns, fixed, p);
            if (r < 0)
                return r;
            total += r;
        }
        return total;
    }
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
    // An absent member puts nothing on the wire, not even a mark. The reader runs the same test on
    // its own object, so both sides must reach the same answer or everything after the member is
    // misread.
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
    // A pointer is sent as a presence byte, followed by its target if there is one. Null therefore
    // costs 1 byte, and an int32 target 1 + 4 = 5.
    case KOSU_TYPE_POINTER: {
        const char *target;
        memcpy(&target, field, sizeof(target));
        uint8_t present = target != nullptr;
        if ((rc = put(w, &present, 1)) < 0)
            return rc;
        if (!present)
            return 1;
        // The target is a new base: offsets in the child descriptor count from it, not from the
        // record that holds the pointer.
        ssize_t r = marshal_field(w, t->child, target);
        return r < 0 ? r : r + 1;
    }
    case KOSU_TYPE_REFERENCE:
        return marshal_field(w, t->child, field);
    case KOSU_TYPE_STRING: {
        const char *s;
        memcpy(&s, field, sizeof(s));
        uint8_t present = s != nullptr;
        // The length is bounded before anything is written, so an overlong text fails without
        // leaving its presence byte behind.
        size_t n = present ? strnlen(s, kMaxText) : 0;
        if (n >= kMaxText)
            return -EINVAL;
        if ((rc = put(w, &present, 1)) < 0)
            return rc;
        if (!present)
            return 1;
        rc = put(w, s, n + 1);
        // Presence byte, text and NUL: "abc" takes 3 + 2 = 5 bytes.
        return rc < 0 ? rc : (ssize_t)(n + 2);
    }
    case KOSU_TYPE_STRUCT:
        return marshal_struct(w, t->child, field);
    case KOSU_TYPE_FIXED_BYTES:
        rc = put(w, field, t->array_size);
        return rc < 0 ? rc : (ssize_t)t->array_size;
    case KOSU_TYPE_VAR_BYTES: {
        // The count is a sibling member, so its offset is taken from base, the enclosing record,
        // and not from the field.
        uint16_t n = load_u16(base + t->count_var_addr);
        if (n > t->array_size)
            return -EINVAL;
        if ((rc = put_u16(w, n)) < 0 || (rc = put(w, field, n)) < 0)
            return rc;
        return (ssize_t)n + 2;
    }
    case KOSU_TYPE_BYTES_WITH_NIL: {
        // No count is sent, so the NUL marks the end for the reader and must lie inside the field.
        // The bytes behind it are not sent.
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
        // Only the n slots in use follow the count; the reader may have a different capacity as
        // long as n fits.
        if ((rc = put_u16(w, n)) < 0)
            return rc;
        ssize_t r = marshal_elems(w, t->child, field, n);
        return r < 0 ? r : r + 2;
    }
    case KOSU_TYPE_DYNAMIC_ARRAY: {
        const kosu_dynamic_array_t *a = as_array(field);
        // A null values pointer is accepted for an empty array, which is sent as just its two
        // count bytes.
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
    // Offset 0 is required, as the elements then fill the storage without gaps. A presence test
    // does not matter here: absent scalars are cleared too.
    if (is_scalar(elem->type_id) && elem->obj_addr == 0) {
        memset(p, 0, n * (size_t)es);
        return;
    }
    for (size_t i = 0; i < n; i++)
        init_field(elem, p + i * (size_t)es);
}

ssize_t unmarshal_field(rctx &r, const kosu_type_info_t *t, char *base);

/* A run that is not all there: read what is, field by field, as far as the
 * first field that is cut. */
[[gnu::noinline]] int get_run_cut(rctx &r, const kosu_type_info_t *m, const kosu_type_info_t *stop, char *rec)
{
    // With two int32 members and 6 bytes left, the first is stored and the second fails with
    // -EMSGSIZE, leaving 2 bytes unread. This is what reading the members one at a time would
    // give.
    for (; m != stop; m++) {
        int rc = get(r, rec + m->obj_addr, plain_size(m));
        if (rc < 0)
            return rc;
    }
    return 0;
}

/* One record by its steps; the cursor is kept in registers as in
 * marshal_steps. */
inline ssize_t unmarshal_steps(rctx &r, const step *s, int ns, size_t fixed, char *rec)
{
    const char *p = r.p, *end = r.end;
    // The bytes are known to be there, so the record is filled without further checks and cannot
    // fail.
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
                // Decides before copying whether the run is complete across all records; only then
                // may get_slow be used.
                if (st->len <= r_left(r)) {
                    get_slow(r, rec + st->off, st->len);
                } else {
                    int rc = get_run_cut(r, st->m, st->stop, rec);
                    if (rc < 0)
                        return rc;
                }
                p = r.p, end = r.end;
            }
            total += (ssize_t)st->len;
            continue;
        }
        // Everything outside a run goes through unmarshal_field, which applies the presence test
        // and the depth limit. The cursor is handed over and taken back around it.
        r.p = (char *)p;
        ssize_t k = unmarshal_field(r, st->m, rec);
        if (k < 0)
            return k;
        p = r.p, end = r.end;
        total += k;
    }
    r.p = (char *)p;
    return total;
}

ssize_t unmarshal_struct(rctx &r, const kosu_type_info_t *m, char *rec)
{
    if (const layout *l = find_layout(m)) [[likely]]
        return unmarshal_steps(r, l->steps, l->n, l->fixed, rec);
    const char *p = r.p, *end = r.end;
    ssize_t total = 0;
    for (;; m++) {
        if (plain_size(m)) {
            // scan_run overwrites m, but get_run_cut needs the first member of the run.
            const kosu_type_info_t *first = m;
            size_t off;
            size_t len = scan_run(m, &m, &off);
            if (len <= (size_t)(end - p)) [[likely]] {
                copy_small(rec + off, p, len);
                p += len;
            } else {
                r.p = (char *)p;
                if (len <= r_left(r)) {
                    get_slow(r, rec + off, len);
                } else {
                    int rc = get_run_cut(r, first, m, rec);
                    if (rc < 0)
                        return rc;
                }
                p = r.p, end = r.end;
            }
            total += (ssize_t)len;
            m--; /* scan_run stopped on the next member */
            continue;
        }
        if (m->type_id == KOSU_TYPE_VOID)
            break;
        r.p = (char *)p;
        ssize_t k = unmarshal_field(r, m, rec);
        if (k < 0)
            return k;
        p = r.p, end = r.end;
        total += k;
    }
    r.p = (char *)p;
    return total;
}

ssize_t unmarshal_elems(rctx &r, const kosu_type_info_t *elem, char *p, size_t n)
{
    ssize_t es = kosu_type_size(elem);
    if (es < 0)
        return es;
    // The same condition as in marshal_elems, so both sides treat bare scalars as one block.
    if (is_scalar(elem->type_id) && !elem->is_have && elem->obj_addr == 0) {
        int rc = get(r, p, n * (size_t)es);
        return rc < 0 ? rc : (ssize_t)(n * (size_t)es);
    }
    ssize_t total = 0;
    if (elem->type_id == KOSU_TYPE_STRUCT && !elem->is_have && n) {
        /* The depth check unmarshal_field makes per element, made once. */
        if (r.depth >= KOSU_MARSHAL_MAX_DEPTH)
            return -EINVAL;
        step local[kMaxSteps];
        const step *plan = local;
        size_t fixed;
        int ns;
        if (const layout *l = find_layout(elem->child)) {
            plan = l->steps, ns = l->n, fixed = l->fixed;
        } else {
            ns = plan_record(elem->child, local, &fixed);
        }
        p += elem->obj_addr;
        // The received bytes are packed while the elements are es apart, so only the target skips
        // padding. Depth is left alone, as nothing in this loop recurses.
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
        // The steps are called directly and bypass unmarshal_field, so the level it would add is
        // added here for members nested inside the elements.
        r.depth++;
        for (size_t i = 0; i < n; i++, p += es) {
            ssize_t k = ns < 0 ? unmarshal_struct(r, elem->child, p) : unmarshal_steps(r, plan, ns, fixed, p);
            if (k < 0) {
                total = k;
                // Leaves the loop instead of returning, so the depth is lowered again on failure
                // too.
                break;
            }
            total += k;
        }
        r.depth--;
        return total;
    }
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
    size_t min = 0;
    const layout *l = elem->type_id == KOSU_TYPE_STRUCT ? find_layout(elem->child) : nullptr;
    if (l && l->fixed && !elem->is_have) {
        min = l->fixed; /* scalars only: their sizes are the least */
    } else if (elem->type_id == KOSU_TYPE_STRUCT && !elem->is_have) {
        // Adds up the least each member can take. Variable-length members count with their
        // minimum, so the sum never asks for more than a valid sender must have sent.
        for (const kosu_type_info_t *m = elem->child; m->type_id != KOSU_TYPE_VOID; m++) {
            size_t sz = plain_size(m);
            min += sz ? sz : kosu_desc::min_wire_size(*m);
        }
    } else {
        min = kosu_desc::min_wire_size(*elem);
    }
    // Keeps the division below from dividing by zero and caps the count at the number of bytes
    // left.
    min = std::max<size_t>(1, min);
    // With 600 bytes left and 12 per element at most 50 are accepted, so a count of 1000 is
    // refused. Dividing, unlike multiplying n by min, cannot overflow.
    return n <= r_left(r) / min;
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
            // init_field leaves padding and the unused slots of counted fields alone; this gives
            // them known contents.
            memset(target, 0, (size_t)sz);
            init_field(t->child, (char *)target);
        }
        // The target is linked in before it is read, so that after a failure fini_field can reach
        // and free it.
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
        // Starting at -1 makes one return serve both cases: an absent text gives -1 + 2 = 1, and
        // "abc" gives 3 + 2 = 5.
        ssize_t z = -1;
        if (present) {
            // The NUL is located first, so nothing is allocated for a text that does not end
            // within the message, and the copy that follows cannot run short.
            z = find_nul(r, r_left(r));
            if (z < 0)
                return -EMSGSIZE;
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
        if ((rc = get_u16(r, &n)) < 0)
            return rc;
        // The sender's count is measured against the room here before the object is changed.
        // -ENOSPC tells this apart from a message that is too short.
        if (n > t->array_size)
            return -ENOSPC;
        store_u16(base + t->count_var_addr, n);
        rc = get(r, field, n);
        return rc < 0 ? rc : (ssize_t)n + 2;
    }
    case KOSU_TYPE_BYTES_WITH_NIL: {
        ssize_t z = find_nul(r, std::min<size_t>(t->array_size, r_left(r)));
        // With fewer bytes left than the field can hold, the message ended early. Otherwise the
        // field's full size was searched without a NUL, so the text does not fit.
        if (z < 0)
            return r_left(r) < t->array_size ? -EMSGSIZE : -ENOSPC;
        get(r, field, (size_t)z + 1);
        return z + 1;
    }
    case KOSU_TYPE_DYNAMIC_BYTES: {
        kosu_dynamic_array_t *a = as_array(field);
        uint16_t n;
        if ((rc = get_u16(r, &n)) < 0)
            return rc;
        // Checked before the allocation, so a count larger than the remaining message costs no
        // memory.
        if (n > r_left(r))
            return -EMSGSIZE;
        a->count = a->allocated = n;
        // An empty field gets no block, and allocated = 0 tells fini_field that there is nothing
        // to free.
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
        if (n > r_left(r))
            return -EMSGSIZE;
        // The extra byte holds a NUL that is not on the wire, so the text can be used as a C
        // string.
        char *s = (char *)kosu_malloc_impl((size_t)n + 1);
        get(r, s, n);
        s[n] = '\0';
        a->count = n;
        // fini_field frees by this value, so it must not be 0 while a block exists: even an empty
        // string has 0 + 1 = 1.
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
        // A second limit besides the capacity: n may fit the array and still be more than the
        // message can hold.
        if (!count_fits(r, t->child, n))
            return -EMSGSIZE;
        /* In-place slots hold whatever was there: initialise the ones the
         * count will cover before the count is stored. */
        init_elems(t->child, field, n);
        store_u16(base + t->count_var_addr, n);
        // If this fails, the stored count still covers all n slots, and fini_field releases those
        // that were read along with the ones still empty.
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
            // Elements without pointers are not followed on release, so clearing them would be
            // wasted work.
            if (!holds_nothing(t->child))
                memset(v, 0, bytes);
        }
        // The array is attached before its elements are read; otherwise a failure among them would
        // lose the block and whatever the earlier elements own.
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
    // The test looks at the object being filled, not at the message. An absent member consumes
    // nothing and keeps its present value.
    if (t->is_have && !t->is_have(field))
        return 0;
    // Bounds the recursion that the message can drive: in a linked list each node's presence byte
    // asks for one more level.
    if (r.depth >= KOSU_MARSHAL_MAX_DEPTH)
        return -EINVAL;
    r.depth++;
    ssize_t k = unmarshal_body(r, t, base, field);
    r.depth--;
    return k;
}

// Overwrites without releasing, so it suits raw or already released storage; on a live object it
// would lose the blocks it owns. Presence tests are not consulted, so optional members start out
// empty as well.
void init_field(const kosu_type_info_t *t, char *base)
{
    char *field = base + t->obj_addr;
    switch (t->type_id) {
    case KOSU_TYPE_INT8:
        field[0] = 0;
        break;
    case KOSU_TYPE_BYTES_WITH_NIL:
        // An empty text needs just its first byte; the rest of the field keeps its old contents.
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
        // Only the count is cleared. The slots stay as they are until unmarshal_body prepares
        // those a received count covers.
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
        if (const layout *l = find_layout(t->child)) {
            /* Runs hold no scalar with a presence test; init_field clears
             * those one by one. */
            for (const step *st = l->steps; st != l->steps + l->n; st++) {
                if (st->stop)
                    zero_small(field + st->off, st->len);
                else if (is_dynamic(st->m->type_id))
                    *as_array(field + st->m->obj_addr) = kosu_dynamic_array_t{0, 0, nullptr};
                else
                    init_field(st->m, field);
            }
            break;
        }
        for (const kosu_type_info_t *m = t->child; m->type_id != KOSU_TYPE_VOID;) {
            // Uses scalar_size, not plain_size: scalars with a presence test must be cleared too,
            // so here they may join a run.
            size_t sz = scalar_size(m->type_id);
            if (sz) {
                /* Back-to-back scalars are cleared together; gaps between
                 * members are left alone. */
                size_t off = m->obj_addr, len = sz;
                for (m++; (sz = scalar_size(m->type_id)) && m->obj_addr == off + len; m++)
                    len += sz;
                zero_small(field + off, len);
                continue;
            }
            if (is_dynamic(m->type_id))
                *as_array(field + m->obj_addr) = kosu_dynamic_array_t{0, 0, nullptr};
            else
                init_field(m, field);
            m++;
        }
        break;
    case KOSU_TYPE_FIXED_ARRAY:
        init_elems(t->child, field, t->array_size);
        break;
    default:
        break;
    }
}

/* Records whose members own nothing need no per-element release either. */
bool elem_holds_nothing(const kosu_type_info_t *elem)
{
    if (holds_nothing(elem))
        return true;
    if (elem->type_id != KOSU_TYPE_STRUCT)
        return false;
    // A non-zero fixed size means the record consists of runs, and so of scalars alone.
    if (const layout *l = find_layout(elem->child); l && l->fixed)
        return true;
    // Looks one level deep: a nested record or array counts as owning something, even if it does
    // not. That costs a walk over the elements but misses no release.
    for (const kosu_type_info_t *m = elem->child; m->type_id != KOSU_TYPE_VOID; m++)
        if (!holds_nothing(m))
            return false;
    return true;
}

void fini_elems(const kosu_type_info_t *elem, char *p, size_t n)
{
    if (elem_holds_nothing(elem))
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
            // Contents first, then the block, since the child's pointers are stored inside it.
            fini_field(t->child, target);
            kosu_free_impl(target);
            // The cleared pointer makes a second release of the same object skip this target.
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
        if (const layout *l = find_layout(t->child)) {
            for (const step *st = l->steps; st != l->steps + l->n; st++) {
                const kosu_type_info_t *m = st->m;
                // Runs and byte fields stored in place own no memory and keep their values.
                if (st->stop || holds_nothing(m))
                    continue;
                if (m->type_id == KOSU_TYPE_DYNAMIC_BYTES || m->type_id == KOSU_TYPE_DYNAMIC_STRING) {
                    kosu_dynamic_array_t *a = as_array(field + m->obj_addr);
                    // allocated, not values, says whether the object owns the block. An array that
                    // points at the caller's storage with allocated 0 is only reset, not freed.
                    if (a->allocated)
                        kosu_free_impl(a->values);
                    *a = kosu_dynamic_array_t{0, 0, nullptr};
                    continue;
                }
                fini_field(m, field);
            }
            break;
        }
        for (const kosu_type_info_t *m = t->child; m->type_id != KOSU_TYPE_VOID; m++) {
            if (holds_nothing(m))
                continue;
            if (m->type_id == KOSU_TYPE_DYNAMIC_BYTES || m->type_id == KOSU_TYPE_DYNAMIC_STRING) {
                kosu_dynamic_array_t *a = as_array(field + m->obj_addr);
                if (a->allocated)
                    kosu_free_impl(a->values);
                *a = kosu_dynamic_array_t{0, 0, nullptr};
                continue;
            }
            fini_field(m, field);
        }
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
        // The count may have been set by the caller, so it is capped at the capacity to keep the
        // loop inside the array.
        fini_elems(t->child, field, std::min<size_t>(load_u16(cnt), t->array_size));
        // With the count at 0 a repeated release visits no slots.
        store_u16(cnt, 0);
        break;
    }
    case KOSU_TYPE_DYNAMIC_ARRAY: {
        kosu_dynamic_array_t *a = as_array(field);
        if (a->allocated) {
            // The smaller of the two is used, so a count raised above the allocation does not lead
            // past the block. Elements in storage the array does not own are not released.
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
    // A reference or record that contains itself in place has no end; the limit turns that into an
    // error.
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
        // Arrays step by the element's size, which has to be positive. This also refuses children
        // whose size cannot be worked out.
        if (t->type_id != KOSU_TYPE_REFERENCE && t->type_id != KOSU_TYPE_POINTER &&
            kosu_type_size(t->child) <= 0)
            return check_fail(t, "array element of no size");
        // Stopping here lets a list node point to its own type. The target's descriptor is not
        // examined through the pointer.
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
            // Records are left out because kosu_type_size returns their obj_size, so the
            // comparison would prove nothing. An obj_size of 0 skips the test.
            if (m->obj_size && m->type_id != KOSU_TYPE_STRUCT && sz != (ssize_t)m->obj_size)
                return check_fail(m, "described size differs from the field's size");
            // An 8-byte member at offset 12 of a 16-byte record ends at 20 and is refused.
            if (t->obj_size && m->obj_addr + (size_t)sz > t->obj_size)
                return check_fail(m, "member outside its record");
        }
        return 0;
    }
    default:
        return 0;
    }
}

// Turns the internal convention into the public one: -EINVAL becomes errno = EINVAL with a result
// of -1. r must be negative.
int set_errno(ssize_t r)
{
    errno = (int)-r;
    return -1;
}

} // namespace

// The size in memory, which is also the step between array elements; wire sizes come from
// kosu_type_min_wire_size and the marshalling results. An unknown kind or a missing child gives
// -EINVAL.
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
        // Pointer fields count as 8 bytes, which assumes a 64-bit target.
        return 8;
    case KOSU_TYPE_DYNAMIC_BYTES:
    case KOSU_TYPE_DYNAMIC_STRING:
    case KOSU_TYPE_DYNAMIC_ARRAY:
        return (ssize_t)sizeof(kosu_dynamic_array_t);
    case KOSU_TYPE_REFERENCE:
        // A reference adds no pointer: its child lies in place at the same address and so sets the
        // size.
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
        // Counted arrays take their full capacity, however many slots are in use.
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

// A presence test that always answers no: a member using it is neither sent nor read, though init
// and fini still handle it.
int8_t kosu_is_have_never(const void *) { return 0; }

ssize_t kosu_marshal(const kosu_type_info_t *type, const void *typed_obj_p, kosu_psb_t *psb)
{
    if (!type || !typed_obj_p || !psb)
        return set_errno(-EINVAL);
    wctx w;
    w_load(w, to_ps_buff(psb));
    ssize_t r = marshal_field(w, type, (const char *)typed_obj_p);
    // Runs on failure too, so a failed call can leave part of the object in the chain, and the
    // caller should not send it as a complete message.
    w_commit(w);
    return r < 0 ? set_errno(r) : r;
}

ssize_t kosu_unmarshal(const kosu_type_info_t *type, void *typed_obj_p, kosu_psb_t *psb)
{
    if (!type || !typed_obj_p || !psb)
        return set_errno(-EINVAL);
    rctx r;
    r_load(r, to_ps_buff(psb));
    // The cursor covers the first record, so only the payload of the records behind it is counted
    // here.
    r.rest = psb->next ? kosu_psb_total_len(psb->next) : 0;
    r.depth = 0;
    // Leading empty records are passed over, so the in-place paths can be used from the first
    // member.
    skip_empty(r);
    ssize_t k = unmarshal_field(r, type, (char *)typed_obj_p);
    // Consumed bytes leave the records even when the read fails. Payload behind the object is no
    // error and stays for the next call.
    r_commit(r);
    return k < 0 ? set_errno(k) : k;
}

void kosu_init_typed_obj(const kosu_type_info_t *type, void *typed_obj_p)
{
    if (type && typed_obj_p)
        init_field(type, (char *)typed_obj_p);
}

// Blocks are freed and their pointers and counts reset, so a second call finds nothing to free.
// Scalars keep their values.
void kosu_fini_typed_obj(const kosu_type_info_t *type, void *typed_obj_p)
{
    if (type && typed_obj_p)
        fini_field(type, (char *)typed_obj_p);
}
