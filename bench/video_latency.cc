// Video through two SDK processes and testnet on loopback: the latency of each frame from
// zeltu_rtc_send_video_data on A to B's video callback (H.264 fixture frames, 30 fps, a key
// frame every second), p50/p99, against the pacer's own schedule bound for the same frames:
// a frame waits at most one 20 ms slot and then drains at the pacer's bytes per slot (2.5
// times the rate, 50 slots a second). The bound is given for the 1 Mbit/s target and for the
// rate the pacer runs at while the channel has no bandwidth estimate, and the floor of the
// SDK's two receiving threads measured in the same run.
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pacer.h"
#include "bench/peer_run.h"
#include "bench/queue_floor.h"

#ifndef VL_TESTNET_BIN
#error "VL_TESTNET_BIN must name the testnet binary"
#endif
#ifndef VL_PEER_BIN
#error "VL_PEER_BIN must name the video peer"
#endif

namespace {

using e2e::Child;
using e2e::milliseconds;

constexpr int kFrames = 240;
constexpr int kFps = 30;
constexpr double kSlotMs = 20.0;

// The pacer's schedule bound for a frame of `bytes` at `bps`: one slot of waiting, then the
// slots its bytes need beyond the first.
double pacer_bound_ms(size_t bytes, double bps) {
  const double per_slot = bps * 2.5 / 8.0 / 50.0;
  return kSlotMs + kSlotMs * std::max(0.0, ceil((double)bytes / per_slot) - 1.0);
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::PeerRun run;
  if (!run.StartTestnet(VL_TESTNET_BIN)) return 1;
  Child &a = run.a, &b = run.b;
  const std::string fixtures = VL_FIXTURES;
  if (!run.StartB({VL_PEER_BIN, "--uid", "1002", "--send", "0", "--seconds", "30"}) ||
      !b.WaitForLine("joined uid=", milliseconds(30000)) ||
      !run.StartA({VL_PEER_BIN, "--uid", "1001", "--fixtures", fixtures, "--frames",
                   std::to_string(kFrames), "--fps", std::to_string(kFps), "--key-every",
                   std::to_string(kFps), "--seconds", "30"}) ||
      !a.WaitForLine("tx done", milliseconds(60000))) {
    fprintf(stderr, "peers did not run\n%s\n", a.Out().c_str());
    return 1;
  }
  b.WaitForLine("n=" + std::to_string(kFrames - 1) + " ", milliseconds(5000));
  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
  a.Wait(milliseconds(10000));
  b.Wait(milliseconds(10000));
  run.StopTestnet();

  std::vector<double> lat, bound_1m, bound_free;
  for (const std::string &l : b.OutLines()) {
    unsigned uid = 0, n = 0;
    int key = 0;
    size_t len = 0;
    unsigned long long hash = 0;
    long long us = 0;
    if (sscanf(l.c_str(), "rx uid=%u n=%u key=%d len=%zu hash=%llx lat_us=%lld", &uid, &n, &key,
               &len, &hash, &us) != 6 ||
        us < 0)
      continue;
    lat.push_back((double)us / 1000.0);
    bound_1m.push_back(pacer_bound_ms(len, 1e6));
    bound_free.push_back(pacer_bound_ms(len, (double)VIDEO_PACER_NO_BWE_BPS));
  }
  if (lat.empty()) {
    fprintf(stderr, "no frames measured\n%s\n", b.Out().c_str());
    return 1;
  }
  const double p50 = bench::Percentile(lat, 50), p99 = bench::Percentile(lat, 99);
  const double b50 = bench::Percentile(bound_1m, 50), b99 = bench::Percentile(bound_1m, 99);
  printf("frames %zu of %d\n", lat.size(), kFrames);
  printf("latency_ms p50 %.2f p99 %.2f\n", p50, p99);
  printf("pacer_bound_ms at 1 Mbit/s p50 %.2f p99 %.2f; without an estimate p50 %.2f\n", b50, b99,
         bench::Percentile(bound_free, 50));
  printf("p50 - bound %.2f ms (goal <= 5)\n", p50 - b50);
  // What the SDK's two receiving threads take at the least, of what is left over the bound.
  const double floor_us = bench::handoff_floor_p50_us(300, 1200, 2000);
  if (floor_us >= 0)
    printf(
        "floor of the receiving thread layout (a 1200 B datagram, reading thread and callback "
        "thread at the SDK's priority): p50 %.3f ms\n",
        floor_us / 1000.0);
  return 0;
}
