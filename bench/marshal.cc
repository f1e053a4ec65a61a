/* Descriptor-driven marshalling of a typical 20-field message against a
 * hand-written encoder and decoder of the same wire form. Each descriptor
 * run reports ratio = its ns per message / the hand-written ns per message. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_psb.h"

namespace {

// Times encoding and decoding of one fixed message in two ways. A single Fixture, built on the
// first fx() call, holds the message and its encoded bytes and aborts the program if the two
// encoders differ, so the runs share one input. The encoded form is the fields back to back in
// host byte order, without padding, with a count before each variable part. The direct runs leave
// their times in globals that the separate descriptor runs divide by, so they have to run first;
// the paired runs time both forms in one loop and need no globals.
struct pair_t {
  uint8_t u8;
  uint32_t u32;
};
constexpr kosu_type_info_t pair_t_fields[] = {
    KOSU_FIELD_INT8(pair_t, u8),
    KOSU_FIELD_INT32(pair_t, u32),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(pair_t_type, pair_t, pair_t_fields);

// Fixture fills the leading members by position, so reordering them here silently moves its values
// to other fields.
struct PBench {
  uint32_t cid, uid;
  uint16_t seq;
  uint8_t flags;
  uint64_t ts;
  uint32_t version, res_code, peer_uid, stream_id;
  uint16_t uri, port;
  uint8_t v4[4];
  uint64_t server_ts;
  uint32_t bitrate, fps, width, height;
  kosu_dynamic_string_t name;
  kosu_dynamic_bytes_t payload;
  kosu_dynamic_array_t stats; /* pair_t */
};
// The order here is the wire order and has to match direct_encode and direct_decode. A field added
// to one needs adding to the others; Fixture's comparison stops the program when the two encoders
// drift apart.
constexpr kosu_type_info_t PBench_fields[] = {
    KOSU_FIELD_INT32(PBench, cid),
    KOSU_FIELD_INT32(PBench, uid),
    KOSU_FIELD_INT16(PBench, seq),
    KOSU_FIELD_INT8(PBench, flags),
    KOSU_FIELD_INT64(PBench, ts),
    KOSU_FIELD_INT32(PBench, version),
    KOSU_FIELD_INT32(PBench, res_code),
    KOSU_FIELD_INT32(PBench, peer_uid),
    KOSU_FIELD_INT32(PBench, stream_id),
    KOSU_FIELD_INT16(PBench, uri),
    KOSU_FIELD_INT16(PBench, port),
    KOSU_FIELD_V4_IPADDR(PBench, v4),
    KOSU_FIELD_INT64(PBench, server_ts),
    KOSU_FIELD_INT32(PBench, bitrate),
    KOSU_FIELD_INT32(PBench, fps),
    KOSU_FIELD_INT32(PBench, width),
    KOSU_FIELD_INT32(PBench, height),
    KOSU_FIELD_STRING(PBench, name),
    KOSU_FIELD_BYTES(PBench, payload),
    KOSU_FIELD_VECTOR(PBench, stats, pair_t_type),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(PBench_struct_type, PBench, PBench_fields);

/* ---- the hand-written baseline ---- */

struct writer {
  uint8_t *p, *end;
  // Once false it stays false, so a later, smaller field that still fits cannot hide an earlier
  // overflow from direct_encode.
  bool ok = true;
  void put(const void *v, size_t n) {
    // Comparing the room left with n avoids forming a pointer beyond the buffer.
    if ((size_t)(end - p) < n) {
      ok = false;
      return;
    }
    memcpy(p, v, n);
    p += n;
  }
  template <typename T>
  void val(T v) {
    // The width on the wire is the size of the member's type, so changing a member's type changes
    // the format.
    put(&v, sizeof(v));
  }
};

size_t direct_encode(const PBench *m, uint8_t *buf, size_t cap) {
  writer w{buf, buf + cap};
  w.val(m->cid), w.val(m->uid), w.val(m->seq), w.val(m->flags), w.val(m->ts);
  w.val(m->version), w.val(m->res_code), w.val(m->peer_uid), w.val(m->stream_id);
  w.val(m->uri), w.val(m->port), w.put(m->v4, 4), w.val(m->server_ts);
  w.val(m->bitrate), w.val(m->fps), w.val(m->width), w.val(m->height);
  w.val(m->name.count), w.put(m->name.values, m->name.count);
  w.val(m->payload.count), w.put(m->payload.values, m->payload.count);
  w.val(m->stats.count);
  const pair_t *s = (const pair_t *)m->stats.values;
  // The members go out one by one to keep struct padding off the wire: an element takes 1 + 4 = 5
  // bytes there, whatever sizeof(pair_t) is.
  for (unsigned i = 0; i < m->stats.count; i++) w.val(s[i].u8), w.val(s[i].u32);
  // 0 can only mean overflow, since the fixed fields alone take 67 bytes.
  return w.ok ? (size_t)(w.p - buf) : 0;
}

struct reader {
  const uint8_t *p, *end;
  bool ok = true;
  void get(void *v, size_t n) {
    // After the first short read nothing more is consumed, and the targets of later reads keep
    // their old values.
    if (!ok || (size_t)(end - p) < n) {
      ok = false;
      return;
    }
    memcpy(v, p, n);
    p += n;
  }
  template <typename T>
  void val(T &v) {
    get(&v, sizeof(v));
  }
  size_t left() const { return (size_t)(end - p); }
};

// The caller passes a zeroed m and calls direct_free whatever the result: a false return can leave
// the earlier parts allocated, and the parts not reached must still hold null pointers.
bool direct_decode(PBench *m, const uint8_t *buf, size_t len) {
  reader r{buf, buf + len};
  r.val(m->cid), r.val(m->uid), r.val(m->seq), r.val(m->flags), r.val(m->ts);
  r.val(m->version), r.val(m->res_code), r.val(m->peer_uid), r.val(m->stream_id);
  r.val(m->uri), r.val(m->port), r.get(m->v4, 4), r.val(m->server_ts);
  r.val(m->bitrate), r.val(m->fps), r.val(m->width), r.val(m->height);
  uint16_t n = 0;
  r.val(n);
  // The count is checked against the bytes left before anything is allocated. 0xFFFF is refused
  // because the capacity n + 1 = 65536 would become 0 in 16 bits.
  if (!r.ok || n == 0xFFFF || n > r.left()) return false;
  char *s = (char *)kosu_malloc_impl(n + 1u);
  r.get(s, n);
  s[n] = 0;
  // The count leaves out the terminator and the capacity includes it: 14 characters give {14, 15,
  // s} with s[14] = 0.
  m->name = {n, (uint16_t)(n + 1), s};
  r.val(n);
  if (!r.ok || n > r.left()) return false;
  m->payload = {n, n, n ? kosu_malloc_impl(n) : nullptr};
  r.get(m->payload.values, n);
  r.val(n);
  // Each element needs 5 wire bytes, so 20 bytes left admit at most 4 elements. Passing this check
  // means the loop below cannot run short.
  if (!r.ok || n > r.left() / 5) return false;
  pair_t *v = n ? (pair_t *)kosu_malloc_impl(n * sizeof(pair_t)) : nullptr;
  m->stats = {n, n, v};
  for (unsigned i = 0; i < n; i++) r.val(v[i].u8), r.val(v[i].u32);
  return r.ok;
}

void direct_free(PBench *m) {
  kosu_free_impl(m->name.values);
  kosu_free_impl(m->payload.values);
  kosu_free_impl(m->stats.values);
  // Clearing the counts and pointers leaves no dangling pointer behind in m.
  m->name = m->payload = m->stats = {};
}

/* ---- the message ---- */

struct Fixture {
  PBench msg{};
  // The first half keeps the hand-written encoding, which the decoding runs read later; the second
  // half is only for the comparison. The message takes 171 bytes with 16-bit counts, and it has to
  // stay within 256 or the halves would overlap.
  uint8_t wire[512];
  size_t wire_len;
  Fixture() {
    kosu_init_typed_obj(&PBench_struct_type, &msg);
    // This replaces the whole struct, including the three dynamic members it does not list, so
    // they can only be filled after it.
    msg = {1234, 5678, 42,  1,  0x123456789ull, 8, 0, 9999, 3, 119, 4001, {10, 0, 0, 1}, 77777,
           500,  30,   640, 480};
    kosu_dynamic_string_strcpy(&msg.name, "hello_stream_1");
    uint8_t pl[64];
    memset(pl, 0x5a, sizeof(pl));
    kosu_dynamic_bytes_copy_data(&msg.payload, pl, sizeof(pl));
    for (uint8_t i = 0; i < 4; i++) {
      pair_t p{i, 1000u * i};
      kosu_dynamic_array_add_elems(&msg.stats, &p, sizeof(p), 1);
    }
    wire_len = direct_encode(&msg, wire, sizeof(wire));
    kosu_psb_t *psb = kosu_alloc_user_psb(wire + 256, 256);
    ssize_t n = kosu_marshal(&PBench_struct_type, &msg, psb);
    // The lengths are compared first, so a negative result from kosu_marshal also ends up in the
    // abort.
    if (n != (ssize_t)wire_len || memcmp(wire, wire + 256, wire_len) != 0) {
      fprintf(stderr, "descriptor and hand-written encoder disagree\n");
      abort();
    }
    kosu_free_psb_list(psb);
  }
  ~Fixture() { kosu_fini_typed_obj(&PBench_struct_type, &msg); }
};

Fixture &fx() {
  static Fixture f;
  return f;
}

// Stay 0 when the direct runs are filtered out, in which case the descriptor runs report no ratio.
double g_direct_marshal_ns, g_direct_unmarshal_ns;

template <typename F>
double timed(benchmark::State &state, F &&f) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)state.iterations();
}

void BM_marshal_direct(benchmark::State &state) {
  Fixture &f = fx();
  uint8_t buf[512];
  g_direct_marshal_ns = timed(state, [&] {
    benchmark::DoNotOptimize(direct_encode(&f.msg, buf, sizeof(buf)));
    benchmark::ClobberMemory();
  });
}

void BM_marshal_descriptor(benchmark::State &state) {
  Fixture &f = fx();
  uint8_t buf[512];
  kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf)); /* a transport's send buffer */
  double ns = timed(state, [&] {
    // The same buffer serves every pass, so it is reset each time, and the reset counts in the
    // measured time.
    kosu_psb_reset(psb);
    benchmark::DoNotOptimize(kosu_marshal(&PBench_struct_type, &f.msg, psb));
    benchmark::ClobberMemory();
  });
  kosu_free_psb_list(psb);
  if (g_direct_marshal_ns > 0) state.counters["ratio"] = ns / g_direct_marshal_ns;
}

void BM_unmarshal_direct(benchmark::State &state) {
  Fixture &f = fx();
  g_direct_unmarshal_ns = timed(state, [&] {
    // Zeroing, allocation and freeing are timed too, matching the init and fini calls in the
    // descriptor run.
    PBench m{};
    benchmark::DoNotOptimize(direct_decode(&m, f.wire, f.wire_len));
    direct_free(&m);
  });
}

void BM_unmarshal_descriptor(benchmark::State &state) {
  Fixture &f = fx();
  kosu_psb_t *psb = kosu_alloc_user_psb(f.wire, f.wire_len);
  double ns = timed(state, [&] {
    kosu_psb_reset(psb);
    // The encoded bytes already lie in the buffer; after the reset, put is given only their
    // length.
    kosu_psb_put(psb, f.wire_len);
    PBench m;
    kosu_init_typed_obj(&PBench_struct_type, &m);
    benchmark::DoNotOptimize(kosu_unmarshal(&PBench_struct_type, &m, psb));
    kosu_fini_typed_obj(&PBench_struct_type, &m);
  });
  kosu_free_psb_list(psb);
  if (g_direct_unmarshal_ns > 0) state.counters["ratio"] = ns / g_direct_unmarshal_ns;
}

/* The runs above are timed one after another, so on a loaded machine their
 * ratio mixes two moments. These alternate short batches of both forms inside
 * one run and report the ratio of their summed times. */
template <typename D, typename K>
void paired(benchmark::State &state, D &&direct, K &&descriptor) {
  // Spreads the cost of two clock reads over 32 calls.
  constexpr int kBatch = 32;
  double t_direct = 0, t_desc = 0;
  bool desc_first = false;
  auto batch = [](auto &f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++) f();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    // The order flips on each iteration, so neither form regularly gains from running second.
    if (desc_first) {
      t_desc += batch(descriptor);
      t_direct += batch(direct);
    } else {
      t_direct += batch(direct);
      t_desc += batch(descriptor);
    }
    desc_first = !desc_first;
  }
  // One iteration runs a batch of each form, so 1000 iterations are 32000 messages per form. The
  // benchmark's own time column covers both batches together; the counters hold the per-message
  // figures.
  double n = (double)state.iterations() * kBatch;
  state.counters["direct_ns"] = t_direct / n;
  state.counters["descriptor_ns"] = t_desc / n;
  state.counters["ratio"] = t_desc / t_direct;
}

void BM_marshal_paired(benchmark::State &state) {
  Fixture &f = fx();
  uint8_t buf[512];
  kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
  // Both forms write to the same buf, which works because their batches never overlap in time.
  auto direct = [&] {
    benchmark::DoNotOptimize(direct_encode(&f.msg, buf, sizeof(buf)));
    benchmark::ClobberMemory();
  };
  auto descriptor = [&] {
    kosu_psb_reset(psb);
    benchmark::DoNotOptimize(kosu_marshal(&PBench_struct_type, &f.msg, psb));
    benchmark::ClobberMemory();
  };
  paired(state, direct, descriptor);
  kosu_free_psb_list(psb);
}

void BM_unmarshal_paired(benchmark::State &state) {
  Fixture &f = fx();
  kosu_psb_t *psb = kosu_alloc_user_psb(f.wire, f.wire_len);
  auto direct = [&] {
    PBench m{};
    benchmark::DoNotOptimize(direct_decode(&m, f.wire, f.wire_len));
    direct_free(&m);
  };
  auto descriptor = [&] {
    kosu_psb_reset(psb);
    kosu_psb_put(psb, f.wire_len);
    PBench m;
    kosu_init_typed_obj(&PBench_struct_type, &m);
    benchmark::DoNotOptimize(kosu_unmarshal(&PBench_struct_type, &m, psb));
    kosu_fini_typed_obj(&PBench_struct_type, &m);
  };
  paired(state, direct, descriptor);
  kosu_free_psb_list(psb);
}

// Registration order is run order: each direct run has to precede the descriptor run that divides
// by its time.
BENCHMARK(BM_marshal_direct);
BENCHMARK(BM_marshal_descriptor);
BENCHMARK(BM_unmarshal_direct);
BENCHMARK(BM_unmarshal_descriptor);
BENCHMARK(BM_marshal_paired);
BENCHMARK(BM_unmarshal_paired);

}  // namespace
