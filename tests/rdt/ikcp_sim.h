// A simulated datagram link between two KCP engines on a fake clock: delay with jitter, loss,
// duplication and outages, all from a seeded generator so every run is the same.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ikcp.h"

namespace rdt_sim {

struct LinkModel {
  int loss_pct = 0;                         // each datagram lost with this chance
  int dup_pct = 0;                          // each delivered datagram sent twice with this chance
  uint32_t delay_ms = 30;                   // one way
  uint32_t jitter_ms = 0;                   // added uniformly in [0, jitter]: reorders datagrams
  uint32_t outage_from = 0, outage_to = 0;  // everything sent in [from, to) is lost
  // Every n-th datagram lost (0: none), on top of loss_pct.
  uint32_t drop_every = 0;
};

struct Datagram {
  uint32_t at;
  uint64_t order;
  std::string bytes;
};

// One direction of the link.
class Pipe {
 public:
  Pipe(const LinkModel &m, uint32_t seed) : m_(m), rng_(seed) {}
  void Send(const char *buf, int len, uint32_t now) {
    sent_++;
    if (m_.drop_every && sent_ % m_.drop_every == 0) return;
    if (now >= m_.outage_from && now < m_.outage_to) return;
    if (Pct() < m_.loss_pct) return;
    const int copies = Pct() < m_.dup_pct ? 2 : 1;
    for (int i = 0; i < copies; i++) {
      uint32_t jitter = m_.jitter_ms ? static_cast<uint32_t>(rng_() % (m_.jitter_ms + 1)) : 0;
      q_.push_back(
          {now + m_.delay_ms + jitter, order_++, std::string(buf, static_cast<size_t>(len))});
    }
  }
  // Hands every datagram due at `now` to fn, earliest first.
  void Deliver(uint32_t now, const std::function<void(const std::string &)> &fn) {
    for (;;) {
      size_t best = q_.size();
      for (size_t i = 0; i < q_.size(); i++)
        if (q_[i].at <= now && (best == q_.size() || q_[i].at < q_[best].at ||
                                (q_[i].at == q_[best].at && q_[i].order < q_[best].order)))
          best = i;
      if (best == q_.size()) return;
      Datagram d = std::move(q_[best]);
      q_.erase(q_.begin() + static_cast<long>(best));
      fn(d.bytes);
    }
  }
  uint64_t Sent() const { return sent_; }
  bool Empty() const { return q_.empty(); }

 private:
  int Pct() { return static_cast<int>(rng_() % 100); }
  LinkModel m_;
  std::mt19937 rng_;
  std::deque<Datagram> q_;
  uint64_t sent_ = 0, order_ = 0;
};

}  // namespace rdt_sim
