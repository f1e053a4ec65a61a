// Cut, drop and count rules of the stand-in LAN.
#include "testnet_lan.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace {

// Bounds what commands and traffic can make it hold.
constexpr size_t kMaxRules = 256;
// Once this many keys are held, datagrams with a new key still pass or drop by the rules but go
// uncounted, and p2p-seen answers zeros for them. Keys already held keep counting.
constexpr size_t kMaxCounts = 1024;

// One rule per direction. every is at least 1 in the map, since N = 0 erases the rule instead of
// storing it.
struct Drop {
  uint32_t every = 0;
  uint32_t n = 0;  // datagrams since the last drop
};

struct Count {
  uint64_t seen = 0, dropped = 0;
};

}  // namespace

struct testnet_lan {
  std::set<std::pair<uint32_t, uint32_t>> cut;                       // uid pairs, smaller first
  std::map<std::pair<uint32_t, uint32_t>, Drop> drop;                // from, to
  std::map<std::tuple<uint32_t, uint32_t, uint16_t>, Count> counts;  // from, to, uri
};

testnet_lan_t *testnet_lan_create(void) { return new testnet_lan; }

void testnet_lan_destroy(testnet_lan_t *l) { delete l; }

int testnet_lan_control(testnet_lan_t *l, const char *cmd, char *reply, size_t cap) {
  unsigned u1 = 0, u2 = 0, v = 0;
  char tail = 0;
  if (!l || !cmd) return 0;
  // The final %c catches extra text: "p2p-cut 1 2 x" converts three fields, not two, and ends as
  // bad arguments. The space before it lets a trailing newline through.
  const bool cut = sscanf(cmd, "p2p-cut %u %u %c", &u1, &u2, &tail) == 2;
  if (cut || sscanf(cmd, "p2p-mend %u %u %c", &u1, &u2, &tail) == 2) {
    // Ordering the pair makes one entry serve both directions: "p2p-cut 7 3" and "p2p-mend 3 7"
    // both use (3, 7).
    const auto key = u1 < u2 ? std::make_pair(u1, u2) : std::make_pair(u2, u1);
    if (!cut)
      l->cut.erase(key);
    else if (l->cut.size() < kMaxRules)
      l->cut.insert(key);
    else
      return snprintf(reply, cap, "error: too many rules"), 1;
    snprintf(reply, cap, "ok");
    return 1;
  }
  if (sscanf(cmd, "p2p-drop %u %u %u %c", &u1, &u2, &v, &tail) == 3) {
    if (v == 0) {
      l->drop.erase({u1, u2});
    } else if (l->drop.size() < kMaxRules || l->drop.count({u1, u2})) {
      // Replacing a rule works even when the table is full, and restarts its count.
      l->drop[{u1, u2}] = Drop{v, 0};
    } else {
      return snprintf(reply, cap, "error: too many rules"), 1;
    }
    snprintf(reply, cap, "ok");
    return 1;
  }
  if (sscanf(cmd, "p2p-seen %u %u %u %c", &u1, &u2, &v, &tail) == 3) {
    Count c;
    // A larger value would wrap in the cast and show another uri's counts: 65537 would read as 1.
    if (v <= 0xffff) {
      auto it = l->counts.find({u1, u2, (uint16_t)v});
      if (it != l->counts.end()) c = it->second;
    }
    snprintf(reply, cap, "seen %llu dropped %llu", (unsigned long long)c.seen,
             (unsigned long long)c.dropped);
    return 1;
  }
  if (!strncmp(cmd, "p2p-cut", 7) || !strncmp(cmd, "p2p-mend", 8) || !strncmp(cmd, "p2p-drop", 8) ||
      !strncmp(cmd, "p2p-seen", 8)) {
    snprintf(reply, cap, "error: bad arguments");
    return 1;
  }
  return 0;
}

bool testnet_lan_pass(testnet_lan_t *l, uint32_t from_uid, uint32_t to_uid, const uint8_t *data,
                      size_t len) {
  if (!l) return true;
  const auto key =
      from_uid < to_uid ? std::make_pair(from_uid, to_uid) : std::make_pair(to_uid, from_uid);
  // A cut path returns before the drop rule advances and before anything is counted.
  if (l->cut.count(key)) return false;
  bool pass = true;
  auto d = l->drop.find({from_uid, to_uid});
  // With every = 3, n goes 1, 2, 3: the third datagram is dropped and the count starts again.
  if (d != l->drop.end() && ++d->second.n >= d->second.every) {
    d->second.n = 0;
    pass = false;
  }
  // The header's uri, where the edge server's framing has it.
  if (data && len >= 6) {
    // Low byte first: 0x2c 0x01 gives 300.
    const auto k = std::make_tuple(from_uid, to_uid, (uint16_t)(data[4] | data[5] << 8));
    auto it = l->counts.find(k);
    if (it == l->counts.end() && l->counts.size() < kMaxCounts)
      it = l->counts.emplace(k, Count{}).first;
    if (it != l->counts.end()) {
      it->second.seen++;
      if (!pass) it->second.dropped++;
    }
  }
  return pass;
}
