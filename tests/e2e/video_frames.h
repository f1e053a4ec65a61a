// The frames a video peer printed: those it sent ("tx n=..") and those its video callback got
// ("rx uid=.."), and the check that a receiver got a sender's frames intact and in order.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/e2e/peer_world.h"

namespace e2e {

// The receiver's per-user check gives a stalled stream up after this long.
constexpr long long kSkipWindowUs = 2047 * 1000;

struct Frame {
  unsigned n;
  int key;
  size_t len;
  unsigned long long hash;
  long long lat_us;
};

inline std::vector<Frame> Sent(PeerWorld::Peer &p) {
  std::vector<Frame> out;
  for (const std::string &l : p.c.OutLines()) {
    Frame f{};
    if (sscanf(l.c_str(), "tx n=%u key=%d len=%zu hash=%llx", &f.n, &f.key, &f.len, &f.hash) == 4)
      out.push_back(f);
  }
  return out;
}

inline std::vector<Frame> Received(PeerWorld::Peer &p) {
  std::vector<Frame> out;
  for (const std::string &l : p.c.OutLines()) {
    Frame f{};
    unsigned uid = 0;
    if (sscanf(l.c_str(), "rx uid=%u n=%u key=%d len=%zu hash=%llx lat_us=%lld", &uid, &f.n, &f.key,
               &f.len, &f.hash, &f.lat_us) == 6)
      out.push_back(f);
  }
  return out;
}

// B got exactly A's frames from `from` on, in order, byte-identical, key flags kept, each
// within the skip window.
inline void ExpectSame(const std::vector<Frame> &tx, const std::vector<Frame> &rx, size_t from) {
  ASSERT_GE(tx.size(), from);
  ASSERT_EQ(rx.size(), tx.size() - from);
  for (size_t i = 0; i < rx.size(); i++) {
    const Frame &a = tx[from + i], &b = rx[i];
    EXPECT_EQ(b.n, a.n) << i;
    EXPECT_EQ(b.hash, a.hash) << "frame " << a.n;
    EXPECT_EQ(b.len, a.len) << "frame " << a.n;
    EXPECT_EQ(b.key, a.key) << "frame " << a.n;
    EXPECT_GE(b.lat_us, 0) << "frame " << a.n;
    EXPECT_LT(b.lat_us, kSkipWindowUs) << "frame " << a.n;
  }
}

// Waits until B printed `count` frames (or the time is up).
inline void WaitFrames(PeerWorld::Peer &rx, size_t count) {
  for (int i = 0; i < 200 && Received(rx).size() < count; i++)
    if (!rx.c.WaitForLine("rx uid=", milliseconds(200))) continue;
}

}  // namespace e2e
