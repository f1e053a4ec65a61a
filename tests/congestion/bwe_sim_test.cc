// The congestion-control stack over the deterministic link simulator.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/congestion/link_sim.h"

namespace {

TEST(BweSim, Print) {
  for (int ver : {1, 2}) {
    linksim::LinkConfig l;
    if (getenv("QMS")) l.queue_ms = atoi(getenv("QMS"));
    linksim::Sim sim(ver, l);
    sim.Run(20000);
    l.bottleneck_bps = 300000;
    sim.set_link(l);
    sim.Run(10000);
    for (auto &s : sim.samples())
      printf("v%d t=%lld target=%u delivered=%u loss=%.3f qd=%lld fec=%u\n", ver,
             (long long)s.t_ms, s.target_bps, s.delivered_bps, s.loss, (long long)s.queue_delay_ms,
             s.fec);
  }
}

}  // namespace
