// Simulation report of the congestion-control stack over the deterministic link simulator:
// convergence to a 1 Mbit/s bottleneck, back-off to 300 kbit/s, FEC under random loss and
// the queueing delay caused, for both controller versions; writes a table and an SVG plot.
// Also times the feedback intake and rate process per message.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rsfec.h"
#include "tests/congestion/link_sim.h"

namespace {

// Runs the congestion-control stack through simulated links and boils each run down to figures
// that a table and a plot can show. Converge takes a link through a capacity drop and folds its
// samples into a Run, while RandomLoss holds a lossy link steady and yields a FecRun. Report
// drives both for controller versions 1 and 2, prints every table to stdout and to a Markdown
// file, and hands the main runs to WriteSvg. main does all this before the benchmark library
// starts. In both result structs a time of -1 means the event was never seen, which the tables
// print as "never".
struct Run {
  int version;
  int64_t queue_ms;
  bool retransmit;
  bool fec_packets;
  std::vector<linksim::Sample> samples;
  double converge_s = -1;       // first second the target is within 15% of 1 Mbit/s
  bool stays = false;           // and stays there until the drop
  double settled_s = -1;        // from when it stays within 15% until the drop
  int in_band_s = 0;            // seconds within 15% before the drop
  double loss_max = 0;          // largest reported loss from the first time within 15% to the drop
  double backoff_s = -1;        // from the drop to a target below 330 kbit/s
  uint32_t after_max_bps = 0;   // highest target from 2 s after the drop to the end
  int64_t p95_queue_ms = 0;     // the whole run
  int64_t p95_queue_1m_ms = 0;  // at the 1 Mbit/s bottleneck, before the drop
};

// Takes its own copy, so sorting leaves the caller's order alone. The index rounds down and stays
// below the size: 100 values give index 95, a single value gives index 0.
int64_t P95(std::vector<int64_t> q) {
  if (q.empty()) return 0;
  std::sort(q.begin(), q.end());
  return q[q.size() * 95 / 100];
}

// The table headings, the captions and the 0 to 30 s axis labels spell these times out as
// literals, so a change here has to be carried over to them.
constexpr int64_t kDropAt = 20000;  // ms after the start
constexpr int64_t kEnd = 30000;

Run Converge(int version, int64_t queue_ms, bool retransmit, bool fec_packets = true) {
  Run r{version, queue_ms, retransmit, fec_packets, {}};
  linksim::LinkConfig l;
  l.bottleneck_bps = 1000000;
  l.queue_ms = queue_ms;
  l.retransmit = retransmit;
  l.fec_packets = fec_packets;
  linksim::Sim sim(version, l);
  int64_t t0 = sim.now();
  sim.Run(kDropAt);
  // Has to be read before the link changes, as the same call after the second Run also covers the
  // 300 kbit/s phase.
  r.p95_queue_1m_ms = P95(sim.queue_delays());
  l.bottleneck_bps = 300000;
  // Only the bottleneck differs in l, so the queue, retransmission and FEC settings carry on, and
  // the same Sim keeps its controller state across the drop.
  sim.set_link(l);
  sim.Run(kEnd - kDropAt);
  r.samples = sim.samples();
  // The simulator's clock need not start at zero. From here on sample times count from the start
  // of the run and compare directly with kDropAt.
  for (auto &s : r.samples) s.t_ms -= t0;
  // One pass fills the figures from before the drop, and a sample at exactly 20000 ms still
  // counts. If the target enters the band at 5 s, leaves at 9 s and is back from 10 s on,
  // converge_s is 5, stays is false and settled_s is 10.
  for (auto &s : r.samples) {
    if (s.t_ms > kDropAt) break;
    bool in = s.target_bps >= 850000 && s.target_bps <= 1150000;
    if (in && r.converge_s < 0) {
      r.converge_s = s.t_ms / 1000.0;
      r.stays = true;
    } else if (!in && r.converge_s >= 0) {
      // Final once set: converge_s is never reset, so the branch that sets stays to true cannot
      // run again.
      r.stays = false;
    }
    if (r.converge_s >= 0) r.loss_max = std::max(r.loss_max, s.loss);
    // Adds one per sample, which equals seconds as long as samples come once a second.
    r.in_band_s += in;
    if (!in)
      r.settled_s = -1;
    else if (r.settled_s < 0)
      r.settled_s = s.t_ms / 1000.0;
  }
  // The limit is the new 300 kbit/s bottleneck plus 10%. The sample at the drop itself is left
  // out, so backoff_s is above zero when found.
  for (auto &s : r.samples)
    if (s.t_ms > kDropAt && s.target_bps < 330000) {
      r.backoff_s = (s.t_ms - kDropAt) / 1000.0;
      break;
    }
  for (auto &s : r.samples)
    if (s.t_ms > kDropAt + 2000) r.after_max_bps = std::max(r.after_max_bps, s.target_bps);
  r.p95_queue_ms = P95(sim.queue_delays());
  return r;
}

struct FecRun {
  int version;
  uint8_t fec_15s;
  uint8_t fec_end;
  double first_s = -1;  // the first second with the expected level
  uint8_t expected;
};

constexpr int64_t kFecRunMs = 40000;

// A bottleneck of 0 stands for no rate limit, leaving random loss as the only impairment. The loss
// is a fraction in the link settings but a whole percentage in the call that gives the expected
// level, so 0.10 and 10 must change together.
FecRun RandomLoss(int version) {
  linksim::LinkConfig l;
  l.bottleneck_bps = 0;
  l.random_loss = 0.10;
  linksim::Sim sim(version, l);
  int64_t t0 = sim.now();
  sim.Run(kFecRunMs);
  FecRun f{version, 0, sim.fec(), -1, fec_ratio_cal_target_native(10)};
  for (auto &s : sim.samples()) {
    // Needs a sample at exactly 15000 ms after the start; without one fec_15s stays 0.
    if (s.t_ms - t0 == 15000) f.fec_15s = s.fec;
    if (f.first_s < 0 && s.fec == f.expected) f.first_s = (s.t_ms - t0) / 1000.0;
  }
  return f;
}

void WriteSvg(const std::vector<Run> &runs, const char *path) {
  FILE *f = fopen(path, "w");
  if (!f) return;
  const int W = 420, H = 220, pad = 40;
  // Rounds up so that an odd run still gets a row: 3 runs take 2 rows, as do 4.
  int cols = 2, rows = (int)(runs.size() + 1) / 2;
  fprintf(f,
          "<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='%d' font-family='sans-serif' "
          "font-size='11'>\n",
          W * cols, H * rows);
  for (size_t i = 0; i < runs.size(); i++) {
    const Run &r = runs[i];
    int ox = (int)(i % 2) * W, oy = (int)(i / 2) * H;
    double xs = (W - 2 * pad) / (double)kEnd, ys = (H - 2 * pad) / 2500000.0;
    auto X = [&](double t) { return ox + pad + t * xs; };
    // SVG y grows downwards, so the height is subtracted from the bottom edge. With 140 px for 2.5
    // Mbit/s, 1 Mbit/s lies 56 px above the axis; higher rates are clamped to the top of the
    // frame.
    auto Y = [&](double bps) { return oy + H - pad - std::min(bps, 2500000.0) * ys; };
    fprintf(f, "<rect x='%d' y='%d' width='%d' height='%d' fill='none' stroke='#999'/>\n", ox + pad,
            oy + pad, W - 2 * pad, H - 2 * pad);
    fprintf(f,
            "<text x='%d' y='%d'>version %d, queue %lld ms: target (blue), delivered (green), "
            "bottleneck (grey)</text>\n",
            ox + pad, oy + pad - 8, r.version, (long long)r.queue_ms);
    for (int k = 0; k <= 5; k++)
      fprintf(f, "<text x='%d' y='%.1f' text-anchor='end'>%d</text>\n", ox + pad - 4,
              Y(k * 500000.0) + 4, k * 500);
    for (int s = 0; s <= 30; s += 5)
      fprintf(f, "<text x='%.1f' y='%d' text-anchor='middle'>%ds</text>\n", X(s * 1000.0),
              oy + H - pad + 14, s);
    // Two points share the x of kDropAt, which draws the drop as a vertical step.
    fprintf(f,
            "<polyline fill='none' stroke='#aaa' stroke-dasharray='4 3' points='%.1f,%.1f "
            "%.1f,%.1f %.1f,%.1f %.1f,%.1f'/>\n",
            X(0), Y(1e6), X(kDropAt), Y(1e6), X(kDropAt), Y(3e5), X(kEnd), Y(3e5));
    for (int which = 0; which < 2; which++) {
      fprintf(f, "<polyline fill='none' stroke='%s' stroke-width='1.5' points='",
              which ? "#2a2" : "#24c");
      for (auto &s : r.samples)
        fprintf(f, "%.1f,%.1f ", X((double)s.t_ms), Y(which ? s.delivered_bps : s.target_bps));
      fprintf(f, "'/>\n");
    }
  }
  fprintf(f, "</svg>\n");
  fclose(f);
}

void Report() {
  const char *dir = getenv("BWE_SIM_OUT");
  std::string out = dir ? dir : ".";
  // Only runs gets curves and per-second tables; other appears in the summary table alone.
  std::vector<Run> runs, other;
  for (int v : {1, 2})
    for (int64_t q : {300, 1000}) {
      runs.push_back(Converge(v, q, true));
      other.push_back(Converge(v, q, false));
    }
  for (int v : {1, 2})
    for (int64_t q : {300, 1000}) other.push_back(Converge(v, q, true, false));
  FILE *md = fopen((out + "/bwe_sim.md").c_str(), "w");
  // The text is itself the format string, so a literal percent sign must be doubled. If the
  // Markdown file could not be opened, stdout still gets everything.
  auto both = [&](const char *fmt, auto... a) {
    printf(fmt, a...);
    if (md) fprintf(md, fmt, a...);
  };
  both(
      "Link: a drop-tail bottleneck (1 Mbit/s, 300 kbit/s from 20 s; queue given as its drain "
      "time), 20 ms one way, the edge server half-way (its uplink reports feed the uplink "
      "estimator), 30 frames/s of the media share of the target. The receiver hands frames on "
      "in order on its 20 ms timer (a stall is given up after 2048 ms) and its real receiver "
      "statistics write the reports; with retransmission it asks for lost packets again as a "
      "channel does, so round-trip samples under loss include that waiting. With FEC packets "
      "the channel adds them at the ratio its room allows (the curves below are with both). "
      "The sender's rate for the estimator is read once a second. Start rate 500 kbit/s.\n\n");
  both(
      "| version | queue | retransmission | FEC packets | within 15%% of 1 Mbit/s at | stays until "
      "drop | within 15%% for good from | seconds within 15%% (of 20) | max "
      "loss from then to the drop | below 330 kbit/s after drop | highest target from 2 s after "
      "drop | p95 "
      "queueing delay at 1 Mbit/s | p95 queueing delay, whole run |\n");
  both("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::vector<Run> all = runs;
  all.insert(all.end(), other.begin(), other.end());
  // The strings built for the time columns are temporaries that live until the whole call ends, so
  // their c_str() pointers hold while both prints. The int casts cut fractions off: 5.9 would show
  // as 5 s.
  for (auto &r : all)
    both(
        "| %d | %lld ms | %s | %s | %s | %s | %s | %d | %.1f%% | %s | %u kbit/s | %lld ms | %lld "
        "ms "
        "|\n",
        r.version, (long long)r.queue_ms, r.retransmit ? "on" : "off", r.fec_packets ? "on" : "off",
        r.converge_s < 0 ? "never" : (std::to_string((int)r.converge_s) + " s").c_str(),
        r.stays ? "yes" : "no",
        r.settled_s < 0 ? "never" : (std::to_string((int)r.settled_s) + " s").c_str(), r.in_band_s,
        r.loss_max * 100,
        r.backoff_s < 0 ? "never" : (std::to_string((int)r.backoff_s) + " s").c_str(),
        r.after_max_bps / 1000, (long long)r.p95_queue_1m_ms, (long long)r.p95_queue_ms);
  both(
      "\n| version | 10%% random loss, no bottleneck: FEC level at 15 s | at 40 s | expected level "
      "first at | expected for 10%% |\n|---|---|---|---|---|\n");
  for (int v : {1, 2}) {
    FecRun f = RandomLoss(v);
    both("| %d | %u | %u | %s | %u |\n", f.version, f.fec_15s, f.fec_end,
         f.first_s < 0 ? "never" : (std::to_string((int)f.first_s) + " s").c_str(), f.expected);
  }
  for (auto &r : runs) {
    both("\nversion %d, queue %lld ms (bottleneck 1 Mbit/s, 300 kbit/s from 20 s)\n\n", r.version,
         (long long)r.queue_ms);
    both(
        "| time s | target kbit/s | delivered kbit/s | loss | queueing delay ms "
        "|\n|---|---|---|---|---|\n");
    // Every second sample suffices for the steady parts, but the 4 s after the drop are listed in
    // full, so 21 s and 23 s appear as well.
    for (auto &s : r.samples)
      if (s.t_ms % 2000 == 0 || (s.t_ms > kDropAt && s.t_ms <= kDropAt + 4000))
        both("| %lld | %u | %u | %.1f%% | %lld |\n", (long long)(s.t_ms / 1000),
             s.target_bps / 1000, s.delivered_bps / 1000, s.loss * 100,
             (long long)s.queue_delay_ms);
  }
  if (md) fclose(md);
  WriteSvg(runs, (out + "/bwe_sim.svg").c_str());
}

// Per-message cost of intake, rate process and combination.
void BM_FeedbackToEstimate(benchmark::State &state) {
  linksim::LinkConfig l;
  for (auto _ : state) {
    // Built afresh in each iteration so that no controller state carries over; its construction is
    // therefore part of the measured time.
    linksim::Sim sim((int)state.range(0), l);
    sim.Run(10000);
    benchmark::DoNotOptimize(sim.target_bps());
  }
  state.SetLabel("10 s of simulated link per iteration");
}
BENCHMARK(BM_FeedbackToEstimate)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

// The report comes before the flags are parsed, so it is written whichever benchmarks are
// selected. Its figures do not affect the exit status.
int main(int argc, char **argv) {
  Report();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
