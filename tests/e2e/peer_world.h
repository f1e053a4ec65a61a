// The world of an end-to-end run with SDK peer programs: a private network namespace holding
// testnet (with its control port) and the peers the run starts, each in a directory of its
// own; at the end every peer gets SIGTERM and must exit cleanly (sanitizer reports end it
// otherwise).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/child_process.h"

namespace e2e {

constexpr milliseconds kStart(30000);
constexpr milliseconds kWait(30000);

// Starts testnet as tn in dir inside ns: bound to 127.0.0.1, ending after time_limit seconds,
// with its control port and then extra; true once it is ready.
inline bool StartTestnet(Child &tn, const Netns &ns, const std::string &dir, uint16_t control_port,
                         const std::vector<std::string> &extra = {}, int time_limit = 120) {
  std::vector<std::string> argv = {E2E_TESTNET_BIN,
                                   "--bind",
                                   "127.0.0.1",
                                   "--time-limit",
                                   std::to_string(time_limit),
                                   "--control-port",
                                   std::to_string(control_port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return tn.Start(ns.Inside(argv), dir) && tn.WaitForLine("testnet ready", kStart);
}

class PeerWorld {
 public:
  struct Peer {
    std::string uid;
    uint16_t port = 0;  // its command port
    Child c;
    TempDir dir;
    size_t dump_out = std::string::npos;  // stdout shown by Dump
  };

  // Peers get command ports cmd_port_base + 1, + 2, ... in start order.
  PeerWorld(uint16_t control_port, uint16_t cmd_port_base, size_t dump_out = std::string::npos)
      : control_port_(control_port), cmd_port_base_(cmd_port_base), dump_out_(dump_out) {}
  PeerWorld(const PeerWorld &) = delete;
  PeerWorld &operator=(const PeerWorld &) = delete;
  ~PeerWorld() {
    for (auto &p : peers_) p->c.Signal(SIGTERM);
    for (auto &p : peers_) EXPECT_EQ(0, p->c.Wait(kWait)) << Dump(*p);
  }

  bool Create(bool default_route = false) { return ns_.Create(milliseconds(10000), default_route); }
  bool StartTestnet() { return e2e::StartTestnet(tn_, ns_, dir_.Path(), control_port_); }
  // A peer with its command port, not started yet.
  Peer &Add(const std::string &uid) {
    peers_.push_back(std::make_unique<Peer>());
    Peer &p = *peers_.back();
    p.uid = uid;
    p.port = static_cast<uint16_t>(cmd_port_base_ + peers_.size());
    p.dump_out = dump_out_;
    return p;
  }
  // Starts argv (the program's path first) as p inside the namespace.
  void Run(Peer &p, const std::vector<std::string> &argv) {
    EXPECT_TRUE(p.c.Start(ns_.Inside(argv), p.dir.Path())) << p.c.Error();
  }
  // testnet's answer, or what went wrong.
  std::string Control(const std::string &cmd) {
    std::string r = UdpRequest(ns_.Pid(), control_port_, cmd, milliseconds(5000));
    return r.empty() ? "no answer to " + cmd : r;
  }
  // The report server's value of counter id in its last report from peer, or -1.
  long Counter(unsigned peer, int id) {
    long v = -1;
    const std::string r =
        Control("report-counter " + std::to_string(peer) + " " + std::to_string(id));
    return sscanf(r.c_str(), "value %ld", &v) == 1 ? v : -1L;
  }
  // The peer's answer to one command ("rc N"), or what went wrong.
  std::string Cmd(Peer &p, const std::string &cmd) {
    std::string r = UdpRequest(ns_.Pid(), p.port, cmd, milliseconds(10000));
    return r.empty() ? "no answer to " + cmd : r;
  }
  static std::string Dump(Peer &p) {
    return "--- " + p.uid + " stdout:\n" + p.c.Out().substr(0, p.dump_out) + "--- stderr:\n" +
           p.c.Err().substr(0, 4000);
  }

 private:
  const uint16_t control_port_, cmd_port_base_;
  const size_t dump_out_;
  Netns ns_;
  TempDir dir_;
  Child tn_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

// The count of name in a "reports N malformed N Name=N..." line of testnet's report server, or -1.
inline long ReportStat(const std::string &stats, const std::string &name) {
  const std::string key = " " + name + (name == "reports" || name == "malformed" ? " " : "=");
  size_t at = (" " + stats).find(key);
  if (at == std::string::npos) return -1;
  return strtol(stats.c_str() + at - 1 + key.size(), nullptr, 10);
}

// Lines holding text in the SDK logs a peer wrote in its directory.
inline size_t LogCount(const PeerWorld::Peer &p, const std::string &text) {
  size_t n = 0;
  for (const auto &e : std::filesystem::recursive_directory_iterator(p.dir.Path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
  }
  return n;
}

}  // namespace e2e

// Declares world w of type Type; skips the test where no private namespace can be made.
#define E2E_WORLD(Type, w)                                              \
  Type w;                                                               \
  if (!w.Create()) GTEST_SKIP() << "no private network namespace here"; \
  ASSERT_TRUE(w.StartTestnet())
