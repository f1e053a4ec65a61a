/* Event reports: building and framing one report through the SDK (builder, envelope, report
 * sender, packet in a transport buffer, acknowledgement) against protobuf-c's own build and
 * pack of the same message and envelope, in the same run; and the report path's CPU per
 * second of a joined idle SDK (service ticks, resend pass, server watch). */
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "compiled/hempi_report_items.pb-c.h"
#include "compiled/payload.pb-c.h"
#include "kosu_psb.h"
#include "kosu_time.h"
#include "pelmo_report.h"
#include "pelmo_service.h"
#include "rtc_channel.h"
#include "rtc_pelmo_report.h"

namespace {

uint8_t g_wire[1500];
size_t g_wire_len;
uint32_t g_last_seq;

ssize_t frame_send(void *, const struct pelmo_report *r) {
  static kosu_psb_t *p = kosu_alloc_user_psb(g_wire, sizeof(g_wire));
  kosu_psb_attach_buf(p, g_wire, sizeof(g_wire));
  const int n = marshal_pelmo_marshal(p, r);
  g_wire_len = n > 0 ? static_cast<size_t>(n) : 0;
  g_last_seq = r->header.seq;
  benchmark::DoNotOptimize(g_wire);
  return n;
}
uint32_t vid(void *) { return 7; }
size_t limit(void *) { return 1352; }

struct World {
  rtc_service_t service;
  rtc_channel_t *ch;
  char name[8] = "room";
  World() {
    memset(&service, 0, sizeof(service));
    rtc_list_init(&service.channels);
    pelmo_service_ops_t ops = {frame_send, vid, limit, nullptr};
    service.pelmo = pelmo_service_create(&ops);
    ch = static_cast<rtc_channel_t *>(calloc(1, sizeof(rtc_channel_t)));
    ch->service = &service;
    ch->join.name = name;
    ch->join.uid = 1001;
    ch->join.cid = 77;
    strcpy(ch->join.session_uuid, "fedcba9876543210fedcba9876543210");
  }
  ~World() {
    pelmo_service_destroy(service.pelmo);
    free(ch);
  }
};

// protobuf-c alone: the same message built and packed, then its envelope.
size_t baseline(rtc_channel_t *ch, uint32_t peer, const kosu_ts_t *now) {
  Io__Zeltu__Pb__Hempi__PeerOnlineStatus m;
  io__zeltu__pb__hempi__peer_online_status__init(&m);
  m.sid = ch->join.session_uuid;
  m.cname = ch->join.name;
  m.cid = ch->join.cid;
  m.lts = static_cast<int64_t>(kosu_time_ms());
  m.uid = ch->join.uid;
  m.elapse = channel_elapsed(ch, now);
  m.peer = peer;
  uint8_t inner[512], outer[600];
  const size_t n = io__zeltu__pb__hempi__peer_online_status__get_packed_size(&m);
  io__zeltu__pb__hempi__peer_online_status__pack(&m, inner);
  Io__Zeltu__Pb__Message env;
  io__zeltu__pb__message__init(&env);
  env.has_id = env.has_msg = 1;
  env.id = 17;
  env.msg = {n, inner};
  const size_t k = io__zeltu__pb__message__get_packed_size(&env);
  io__zeltu__pb__message__pack(&env, outer);
  benchmark::DoNotOptimize(outer);
  return k;
}

void BM_EventReport(benchmark::State &st) {
  World w;
  constexpr int kBatch = 256;
  double sdk = 0, raw = 0;
  const kosu_ts_t now = kosu_tick_now();
  for (auto _ : st) {
    // Each report acknowledged before the next, as on a joined idle SDK: its whole life
    // (record, framing, pending tree, release) is in the SDK's time.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++) {
      pelmo_peer_online_data_t d = {1002u + i};
      pelmo_report_peer_online_status_event(w.ch, &d, &now);
      PReportHeader h = {4, 0, g_last_seq, 0, 0, 0};
      pelmo_service_handle_report_response(w.service.pelmo, "", &h, &now);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++) benchmark::DoNotOptimize(baseline(w.ch, 1002u + i, &now));
    auto t2 = std::chrono::steady_clock::now();
    sdk += std::chrono::duration<double, std::nano>(t1 - t0).count();
    raw += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  if (w.service.pelmo->sent_reports.count != 0 || g_wire_len == 0) st.SkipWithError("not acked");
  const double n = static_cast<double>(st.iterations()) * kBatch;
  st.counters["sdk_ns"] = sdk / n;
  st.counters["protobuf_c_ns"] = raw / n;
  st.counters["ratio"] = sdk / raw;
  st.counters["overhead%"] = (sdk / raw - 1) * 100;
}
BENCHMARK(BM_EventReport);

// One second of a joined idle SDK's report path: two service ticks (server watch), a fifth of
// a resend pass (every 5000 ms) over what an idle channel keeps pending (nothing, or a few
// reports awaiting their acknowledgement).
void BM_IdleReportPathPerSecond(benchmark::State &st) {
  World w;
  const int pending = static_cast<int>(st.range(0));
  const kosu_ts_t now = kosu_tick_now();
  for (int i = 0; i < pending; i++) {
    pelmo_peer_online_data_t d = {1002u + i};
    pelmo_report_peer_online_status_event(w.ch, &d, &now);
  }
  kosu_ts_t t = now;
  for (auto _ : st) {
    for (int s = 0; s < 5; s++) {  // five simulated seconds per iteration
      for (int k = 0; k < 2; k++) {
        t += 500;
        benchmark::DoNotOptimize(pelmo_service_server_silent(w.service.pelmo, t));
      }
    }
    // Young reports: the walk stops at the first; the clock is held inside the window.
    kosu_ts_t pass = now + 1000;
    pelmo_service_resend_reports(w.service.pelmo, 10, &pass);
  }
  st.counters["ns_per_s"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * 5,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdleReportPathPerSecond)->Arg(0)->Arg(3);

}  // namespace
