// Two SDK peer processes and testnet in a private network namespace (this host's loopback
// where none can be made), as the latency benchmarks run them, and the percentile they report.
#pragma once

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/child_process.h"

namespace bench {

struct PeerRun {
  e2e::Netns ns;
  e2e::TempDir tn_dir, a_dir, b_dir;
  e2e::Child tn, a, b;

  // False, with a line on stderr, when testnet did not start.
  bool StartTestnet(const char *bin) {
    if (!ns.Create(e2e::milliseconds(10000)))
      printf("no private network namespace: running on this host's loopback\n");
    if (!tn.Start(ns.Inside({bin, "--bind", "127.0.0.1", "--time-limit", "60"}), tn_dir.Path()) ||
        !tn.WaitForLine("testnet ready", e2e::milliseconds(30000))) {
      fprintf(stderr, "testnet did not start\n");
      return false;
    }
    return true;
  }
  bool StartA(std::vector<std::string> argv) { return a.Start(ns.Inside(argv), a_dir.Path()); }
  // PEER_B_WRAP="perf record -g -o b.data" runs B under that command (split at spaces), to
  // look at one peer's threads.
  bool StartB(std::vector<std::string> argv) {
    if (const char *w = getenv("PEER_B_WRAP")) {
      std::vector<std::string> v;
      std::string s = w;
      for (size_t at = 0; at < s.size();) {
        size_t sp = s.find(' ', at);
        if (sp == std::string::npos) sp = s.size();
        if (sp > at) v.push_back(s.substr(at, sp - at));
        at = sp + 1;
      }
      v.insert(v.end(), argv.begin(), argv.end());
      argv = v;
    }
    return b.Start(ns.Inside(argv), b_dir.Path());
  }
  void StopTestnet() {
    tn.Signal(SIGTERM);
    tn.Wait(e2e::milliseconds(10000));
  }
};

inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[(size_t)std::min<double>(v.size() - 1, floor(p / 100.0 * (double)v.size()))];
}

}  // namespace bench
