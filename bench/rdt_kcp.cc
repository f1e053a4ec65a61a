// Delivery latency and goodput of the KCP engine in its fast configuration against a plain
// sliding window with cumulative acknowledgements and RTO doubling (TCP without SACK), both
// over the same simulated link (10% loss, round trip 60-125 ms) with the same message stream,
// on a fake clock. The ratio of the average latencies is reported.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ikcp.h"
#include "tests/rdt/ikcp_sim.h"

namespace {

using rdt_sim::LinkModel;
using rdt_sim::Pipe;

constexpr uint32_t kMessages = 3000;  // one every 10 ms: 30 s of traffic
constexpr uint32_t kMessageBytes = 1000;
constexpr uint32_t kStepMs = 5;
constexpr uint32_t kLimitMs = 600000;

LinkModel Model() {
  LinkModel m;
  m.loss_pct = 10;
  m.delay_ms = 30;
  m.jitter_ms = 32;  // one way 30..62 ms: round trip 60..125 ms
  return m;
}

struct Result {
  double avg_ms = 0, max_ms = 0, goodput_kbps = 0;
  uint32_t delivered = 0;
  uint64_t datagrams = 0;
};

Result Summarise(const std::vector<uint32_t> &sent_at, const std::vector<uint32_t> &got_at,
                 uint64_t datagrams) {
  Result r;
  double sum = 0;
  uint32_t last = 0;
  for (size_t i = 0; i < got_at.size(); i++) {
    const double l = double(got_at[i] - sent_at[i]);
    sum += l;
    r.max_ms = std::max(r.max_ms, l);
    last = std::max(last, got_at[i]);
  }
  r.delivered = uint32_t(got_at.size());
  r.avg_ms = got_at.empty() ? 0 : sum / double(got_at.size());
  r.goodput_kbps = last ? double(got_at.size()) * kMessageBytes * 8 / double(last) : 0;
  r.datagrams = datagrams;
  return r;
}

// ---- KCP ----
struct Side {
  Pipe *out;
  const uint32_t *now;
};
int Output(const char *buf, int len, ze_ikcpcb *, void *user) {
  auto *s = static_cast<Side *>(user);
  s->out->Send(buf, len, *s->now);
  return 0;
}

Result RunKcp(uint32_t seed) {
  uint32_t now = 0;
  Pipe ab(Model(), seed), ba(Model(), seed + 1);
  Side sa{&ab, &now}, sb{&ba, &now};
  std::unique_ptr<ze_ikcpcb, void (*)(ze_ikcpcb *)> a(ze_ikcp_create(1, &sa), ze_ikcp_release),
      b(ze_ikcp_create(1, &sb), ze_ikcp_release);
  for (ze_ikcpcb *k : {a.get(), b.get()}) {
    k->output = Output;
    ze_ikcp_nodelay(k, 1, 10, 2, 1);  // the fast configuration
    ze_ikcp_wndsize(k, 128, 256);
    ze_ikcp_setmtu(k, 1400 - 78);
  }
  std::vector<uint32_t> sent_at, got_at;
  std::string msg(kMessageBytes, 'k');
  char buf[4096];
  for (now = 0; now < kLimitMs && got_at.size() < kMessages; now += kStepMs) {
    ab.Deliver(now,
               [&](const std::string &d) { ze_ikcp_input(b.get(), d.data(), long(d.size())); });
    ba.Deliver(now,
               [&](const std::string &d) { ze_ikcp_input(a.get(), d.data(), long(d.size())); });
    while (sent_at.size() < kMessages && sent_at.size() * 10 <= now) {
      ze_ikcp_send(a.get(), msg.data(), int(msg.size()), 0);
      sent_at.push_back(now);
    }
    ze_ikcp_update(a.get(), now);
    ze_ikcp_update(b.get(), now);
    while (ze_ikcp_recv(b.get(), buf, sizeof(buf), nullptr) >= 0) got_at.push_back(now);
  }
  return Summarise(sent_at, got_at, ab.Sent() + ba.Sent());
}

// ---- Baseline: cumulative acks, go-back-N on a time-out, RTO doubled per time-out ----
struct BaseSender {
  uint32_t una = 0, nxt = 0, window = 128;
  int64_t srtt = 0, rttvar = 0, rto = 1000;
  uint32_t backoff = 1;
  uint32_t timer_at = 0;
  bool timer_on = false;
  std::map<uint32_t, uint32_t> first_sent;  // seq -> time, for RTT samples of unresent ones
  std::map<uint32_t, bool> resent;
  uint32_t last_retx_at = 0;
  bool any_retx = false;
};

std::string Encode(uint8_t kind, uint32_t seq) {
  std::string d(5, '\0');
  d[0] = char(kind);
  memcpy(&d[1], &seq, 4);
  return d;
}

// go_back_n: a time-out resends every unacknowledged segment, else only the oldest.
Result RunBaseline(uint32_t seed, bool go_back_n) {
  uint32_t now = 0;
  Pipe ab(Model(), seed), ba(Model(), seed + 1);
  BaseSender s;
  uint32_t rcv_nxt = 0;
  std::map<uint32_t, bool> ooo;  // buffered out of order
  std::vector<uint32_t> sent_at, got_at;
  const std::string pad(kMessageBytes, 'b');
  auto send_seg = [&](uint32_t seq) {
    ab.Send((Encode(0, seq) + pad).data(), int(5 + pad.size()), now);
  };
  for (now = 0; now < kLimitMs && got_at.size() < kMessages; now += kStepMs) {
    ab.Deliver(now, [&](const std::string &d) {
      uint32_t seq;
      memcpy(&seq, &d[1], 4);
      if (seq >= rcv_nxt) ooo[seq] = true;
      while (ooo.count(rcv_nxt)) {
        ooo.erase(rcv_nxt);
        rcv_nxt++;
        got_at.push_back(now);
      }
      ba.Send(Encode(1, rcv_nxt).data(), 5, now);
    });
    ba.Deliver(now, [&](const std::string &d) {
      uint32_t ack;
      memcpy(&ack, &d[1], 4);
      if (ack <= s.una) return;
      // Karn: only segments never resent give samples.
      // and only when nothing was resent since: an ack that waited for a repaired hole
      // says nothing about the path.
      auto it = s.first_sent.find(ack - 1);
      if (it != s.first_sent.end() && !s.resent.count(ack - 1) &&
          (!s.any_retx || it->second > s.last_retx_at)) {
        const int64_t rtt = int64_t(now - it->second);
        if (s.srtt == 0) {
          s.srtt = rtt;
          s.rttvar = rtt / 2;
        } else {
          s.rttvar = (3 * s.rttvar + std::abs(rtt - s.srtt)) / 4;
          s.srtt = (7 * s.srtt + rtt) / 8;
        }
        s.rto = std::max<int64_t>(200, s.srtt + 4 * s.rttvar);
      }
      for (uint32_t q = s.una; q < ack; q++) {
        s.first_sent.erase(q);
        s.resent.erase(q);
      }
      s.una = ack;
      s.backoff = 1;
      s.timer_on = s.una != s.nxt;
      s.timer_at = now + uint32_t(s.rto);
    });
    while (sent_at.size() < kMessages && sent_at.size() * 10 <= now) sent_at.push_back(now);
    while (s.nxt < sent_at.size() && s.nxt - s.una < s.window) {
      s.first_sent[s.nxt] = now;
      send_seg(s.nxt++);
      if (!s.timer_on) {
        s.timer_on = true;
        s.timer_at = now + uint32_t(s.rto);
      }
    }
    if (s.timer_on && now >= s.timer_at) {
      // The oldest unacknowledged segment again (or all of them), the timer doubled.
      const uint32_t end = go_back_n ? s.nxt : s.una + 1;
      for (uint32_t q = s.una; q < end; q++) {
        s.resent[q] = true;
        send_seg(q);
      }
      s.any_retx = true;
      s.last_retx_at = now;
      s.backoff = std::min<uint32_t>(s.backoff * 2, 64);
      s.timer_at = now + uint32_t(std::min<int64_t>(s.rto * s.backoff, 60000));
    }
  }
  return Summarise(sent_at, got_at, ab.Sent() + ba.Sent());
}

void Report(benchmark::State &state, const Result &r, const char *prefix) {
  state.counters[std::string(prefix) + "avg_ms"] = r.avg_ms;
  state.counters[std::string(prefix) + "max_ms"] = r.max_ms;
  state.counters[std::string(prefix) + "goodput_kbps"] = r.goodput_kbps;
  state.counters[std::string(prefix) + "delivered"] = r.delivered;
}

// range(0): 1 for go-back-N on a time-out, 0 for the oldest segment only.
void BM_KcpFastVsPlainWindow(benchmark::State &state) {
  Result k, b;
  uint32_t seed = 11;
  for (auto _ : state) {
    k = RunKcp(seed);
    b = RunBaseline(seed, state.range(0) != 0);
    seed += 2;
  }
  Report(state, k, "kcp_");
  Report(state, b, "base_");
  state.counters["avg_latency_ratio"] = b.avg_ms > 0 ? k.avg_ms / b.avg_ms : 0;
}
BENCHMARK(BM_KcpFastVsPlainWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// CPU cost of one simulated run of each, for the engine's hot path.
void BM_KcpRun(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(RunKcp(5));
}
void BM_PlainWindowRun(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(RunBaseline(5, true));
}
BENCHMARK(BM_KcpRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWindowRun)->Unit(benchmark::kMillisecond);

}  // namespace
