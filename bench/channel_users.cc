// CPU per received stream message as a channel grows: a joined channel (no sockets, a fake
// clock) with 2 to 32 remote users, all made present first, is fed edge-server datagrams
// through the transport's entry, reliable ordered messages spread over the users in turn, in
// groups of 16 as a socket's read-ahead hands them out (the callback thread woken once a group).
// The time is the process's CPU (the callback thread that delivers them included); the
// baseline is the same SDK at 2 users, and "ratio_to_2_users" is the cost against it.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "kosu/kernel/mpq_internal.h"
#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "kosu_psb.h"
#include "kosu_time.h"
#include "rtc_channel.h"
#include "rtc_data_stream.h"
#include "rtc_log_service.h"
#include "rtc_service.h"
#include "rtc_user.h"
#include "wev_dek_stream.h"
#include "tests/common/fake_channel.h"
#include "tests/common/fake_service.h"

namespace {

using fake_channel::kCid;
constexpr uint32_t kFirstUid = 1000;
constexpr uint16_t kStream = DATA_STREAM_F_RELIABLE | DATA_STREAM_F_ORDERED | 1;
constexpr int kBatch = 256;     // messages between two waits for the callback thread
constexpr int kReadAhead = 16;  // a datagram socket's read-ahead
constexpr size_t kPayload = 64;

std::atomic<uint64_t> g_delivered{0};
std::map<std::string, double> g_base_ns;  // per message at 2 users, same run, by family

void on_stream(connection_id_t, uint32_t, int, const char *, size_t, uint64_t) {
  g_delivered.fetch_add(1, std::memory_order_relaxed);
}
void noop(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {}

FakeService *service() {
  FakeService *f = fake_channel::service(
      RTC_LOG_INFO, [](rtc_channel_t *, uint16_t, uint16_t, const kosu_type_info_t *, const void *,
                       int) { return 0; });
  f->svc.handler.on_stream_message = on_stream;
  return f;
}

// A joined channel as the login answer leaves it.
rtc_channel_t *make_channel(rtc_service_t *svc) {
  rtc_channel_t *ch = fake_channel::new_joined_record(svc);
  ch->join.last_joined_ts = fake_channel::now_ms.load();
  ch->dek.dek_timeout_at = ch->join.last_joined_ts + ch->join.dek_timeout;
  fake_channel::make_parts(ch);
  return ch;
}

struct Writer {
  std::vector<uint8_t> b;
  void u16(uint16_t v) { b.push_back(v & 0xFF), b.push_back(v >> 8); }
  void u32(uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); }
};

// [length][server type][uri] PStreamMessage
std::vector<uint8_t> stream_message(uint32_t uid, uint32_t seq) {
  Writer w;
  w.u16(0), w.u16(1), w.u16(URI_PStreamMessage);
  w.u32(kCid), w.u32(uid), w.u16(kStream), w.u32(seq), w.u32(static_cast<uint32_t>(seq * 20));
  w.u16(kPayload);
  w.b.resize(w.b.size() + kPayload, 0x5A);
  w.b[0] = static_cast<uint8_t>(w.b.size()), w.b[1] = static_cast<uint8_t>(w.b.size() >> 8);
  return w.b;
}

struct Feeder {
  rtc_channel_t *ch;
  kosu_psb_t *rx;
  void feed(std::vector<uint8_t> &d) { fake_channel::feed(ch, rx, d.data(), d.size()); }
};

void BM_StreamMessage(benchmark::State &state, const char * /*label*/) {
  const int users = static_cast<int>(state.range(0));
  FakeService *fake = service();
  rtc_channel_t *ch = make_channel(&fake->svc);
  Feeder f{ch, kosu_alloc_user_psb(nullptr, 0)};
  if (!f.rx) abort();
  // Each user's datagrams are built once; only the seq moves, rewritten in place.
  std::vector<std::vector<uint8_t>> msgs;
  std::vector<uint32_t> seq(users, 1);
  for (int u = 0; u < users; u++) msgs.push_back(stream_message(kFirstUid + u, 1));
  constexpr size_t kSeqAt = 6 + 4 + 4 + 2;
  auto put_seq = [&](int u) {
    uint8_t *p = msgs[u].data() + kSeqAt;
    const uint32_t s = seq[u]++;
    p[0] = s & 0xFF, p[1] = (s >> 8) & 0xFF, p[2] = (s >> 16) & 0xFF, p[3] = s >> 24;
  };
  for (int u = 0; u < users; u++) put_seq(u), f.feed(msgs[u]);  // all present first
  if (static_cast<int>(ch->users.rtc_users.count) != users) abort();
  kosu_mpq_call(fake->svc.cb_q, -1, "flush", noop, 0);
  const uint64_t before = g_delivered.load();
  int next = 0;
  // The feeding thread as a queue's, so that it can hold its kicks as a read-ahead does.
  kosu_mpq_current();
  struct mp_queue *self = mpq_this_q();
  if (!self) abort();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      if (i % kReadAhead == 0) mpq_kicks_hold(self);
      put_seq(next);
      f.feed(msgs[next]);
      next = next + 1 == users ? 0 : next + 1;
      if (i % kReadAhead == kReadAhead - 1) mpq_kicks_release(self);
    }
    kosu_mpq_call(fake->svc.cb_q, -1, "flush", noop, 0);
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  if (g_delivered.load() - before != static_cast<uint64_t>(n)) state.SkipWithError("lost");
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["users"] = users;
  kosu_psb_attach_buf(f.rx, nullptr, 0);
  kosu_free_psb_list(f.rx);
  rtc_list_del(&fake->svc.channels, &ch->node);
  service_delete_channel(&fake->svc, ch);
}

// Process CPU per message from the report; the ratio needs the 2-user figure of this run, so
// the rows (which come in the order the interleaved runs end) are printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred || r.aggregate_name == "cv" || r.aggregate_name == "stddev" ||
          r.benchmark_name().find("warm_up") != std::string::npos)
        continue;
      rows_.push_back(r);
      const double per = r.GetAdjustedCPUTime() / kBatch;  // ns, the time unit below
      rows_.back().counters["cpu_ns_per_msg"] = per;
      if (r.counters.at("users").value == 2) g_base_ns[family(r)] = per;
    }
  }
  void Finalize() override {
    for (Run &r : rows_) {
      const double base = g_base_ns[family(r)];
      if (base > 0) r.counters["ratio_to_2_users"] = r.counters["cpu_ns_per_msg"].value / base;
    }
    std::stable_sort(rows_.begin(), rows_.end(), [](const Run &a, const Run &b) {
      return family(a) != family(b) ? family(a) < family(b)
                                    : a.counters.at("users").value < b.counters.at("users").value;
    });
    ConsoleReporter::ReportRuns(rows_);
    ConsoleReporter::Finalize();
  }

 private:
  static std::string family(const Run &r) {
    return r.benchmark_name().substr(0, r.benchmark_name().find("/users")) + r.aggregate_name;
  }
  std::vector<Run> rows_;
};

// The whole process, and the receiving thread alone (less noise from the machine's load);
// nine runs each, as the machine is shared: their least is the steadiest figure.
double least(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
// First-use costs (pools, caches, page faults) go to an unreported run before the others.
BENCHMARK_CAPTURE(BM_StreamMessage, warm_up, "")->Arg(32)->Iterations(4000);
BENCHMARK_CAPTURE(BM_StreamMessage, process, "")
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->ArgName("users")
    ->MeasureProcessCPUTime()
    ->Repetitions(9)
    ->ComputeStatistics("min", least)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_StreamMessage, receiving_thread, "")
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->ArgName("users")
    ->Repetitions(9)
    ->ComputeStatistics("min", least)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char **argv) {
  // The sizes' runs interleaved in random order, so a change in the machine's load meets them
  // all alike; a flag given on the command line wins.
  std::vector<char *> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
