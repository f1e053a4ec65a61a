// A healthy session with everything at once, through testnet: video, a reliable data stream
// and messaging from one SDK process to another. Everything arrives, and each SDK log holds
// no error line, only the critical lines a healthy run writes (the README's list), and each
// of the warnings a healthy run writes where it belongs.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/healthy_log.h"
#include "tests/e2e/peer_world.h"
#include "tests/e2e/video_frames.h"

namespace {

using e2e::kStart;
using e2e::kWait;
using Peer = e2e::PeerWorld::Peer;

constexpr int kFrames = 45;
constexpr int kMessages = (kFrames - 1) / 5 + 1;  // every fifth frame carries one

size_t Count(const Peer &p, const std::string &text) {
  size_t n = 0;
  for (const auto &l : p.c.OutLines()) n += l.find(text) != std::string::npos;
  return n;
}

// Reads p's output on until done() holds or kWait passed.
template <typename F>
bool Eventually(Peer &p, F done) {
  for (int i = 0; i < kWait.count() / 200 && !done(); i++)
    p.c.WaitForLine("never printed", e2e::milliseconds(200));
  return done();
}

std::vector<std::string> PeerArgs(const std::string &uid, bool send, const char *rtm_uid) {
  std::vector<std::string> a = {E2E_VIDEO_PEER_BIN,
                                "--uid",
                                uid,
                                "--fixtures",
                                VIDEO_FIXTURES,
                                "--send",
                                send ? "1" : "0",
                                "--rtm-uid",
                                rtm_uid,
                                "--seconds",
                                "60",
                                "--log-level",
                                "5"};  // warnings and above
  if (send) {
    for (const char *s : {"--frames", "45", "--fps", "15", "--key-every", "15", "--stream", "1",
                          "--rtm-peer", "bob"})
      a.push_back(s);
  }
  return a;
}

// A namespace with a default route, as a device on a network has: without one the service
// holds back its server sockets, and messaging's first address request finds none.
class World : public e2e::PeerWorld {
 public:
  World() : PeerWorld(7994, 7400, 6000) {}
  bool Create() { return PeerWorld::Create(true); }
};

TEST(SessionLogRun, VideoStreamsAndMessagingLogOnlyWhatAHealthyRunWrites) {
  E2E_WORLD(World, w);
  Peer &bob = w.Add("1002");
  w.Run(bob, PeerArgs("1002", false, "bob"));
  ASSERT_TRUE(bob.c.WaitForLine("joined uid=1002", kStart)) << e2e::PeerWorld::Dump(bob);
  ASSERT_TRUE(bob.c.WaitForLine("rtm event type=0 code=0", kStart)) << e2e::PeerWorld::Dump(bob);
  Peer &alice = w.Add("1001");
  w.Run(alice, PeerArgs("1001", true, "alice"));
  ASSERT_TRUE(alice.c.WaitForLine("tx done", kWait)) << e2e::PeerWorld::Dump(alice);
  e2e::WaitFrames(bob, kFrames);
  EXPECT_EQ(e2e::Received(bob).size(), (size_t)kFrames) << e2e::PeerWorld::Dump(bob);
  EXPECT_TRUE(Eventually(bob, [&] { return Count(bob, "stream msg uid=1001 ") >= kFrames; }))
      << e2e::PeerWorld::Dump(bob);
  EXPECT_TRUE(Eventually(bob, [&] { return Count(bob, "rtm data from=alice ") >= kMessages; }))
      << e2e::PeerWorld::Dump(bob);
  EXPECT_TRUE(Eventually(alice, [&] {
    return Count(alice, "rtm result peer=bob ") >= (size_t)kMessages;
  })) << e2e::PeerWorld::Dump(alice);
  EXPECT_EQ(Count(alice, "rc=-") + Count(alice, "sdk error"), 0u) << e2e::PeerWorld::Dump(alice);
  EXPECT_EQ(Count(bob, "sdk error"), 0u) << e2e::PeerWorld::Dump(bob);
  // Both leave cleanly (messaging logs out, the channel is left), then the logs are whole.
  for (Peer *p : {&alice, &bob}) {
    ASSERT_TRUE(p->c.Signal(SIGTERM));
    ASSERT_EQ(p->c.Wait(kWait), 0) << e2e::PeerWorld::Dump(*p);
  }
  const std::vector<std::string> may = e2e::HealthyCriticalLines(true);
  for (Peer *p : {&alice, &bob}) {
    const std::string &dir = p->dir.Path();
    for (const char *level : {"emg", "alt", "err"}) {
      for (const auto &l : e2e::LogTextsAt(dir, level))
        ADD_FAILURE() << p->uid << ": an error line a healthy run should not write: " << l;
    }
    const auto critical = e2e::LogTextsAt(dir, "crt");
    EXPECT_GE(critical.size(), 25u + 5u) << "the module list and the start-up lines";
    for (const auto &l : critical)
      EXPECT_TRUE(e2e::StartsWithAny(l, may))
          << p->uid << ": a critical line a healthy run should not write: " << l;
    // The warnings such a run writes, at their level (a loaded machine may add others).
    size_t rtm_connects = 0, pelmo = 0;
    for (const auto &l : e2e::LogTextsAt(dir, "wrn")) {
      rtm_connects += l.rfind("Connecting to RTM server", 0) == 0;
      pelmo += l.rfind("Can not get pelmo addr", 0) == 0;
      EXPECT_EQ(l.find("feedback of offline uid"), std::string::npos) << p->uid << ": " << l;
    }
    EXPECT_GE(rtm_connects, 1u) << p->uid;
    EXPECT_GE(pelmo, 1u) << p->uid;
    const auto rtm_critical = [&](const char *text) {
      size_t n = 0;
      for (const auto &l : critical) n += l.rfind(text, 0) == 0;
      return n;
    };
    EXPECT_EQ(rtm_critical("Rtm manager start called, reason=GetAddrOK"), 1u) << p->uid;
    EXPECT_EQ(rtm_critical("Rtm manager stop called, code=0 reason=Logout"), 1u) << p->uid;
    EXPECT_EQ(rtm_critical("add peer_id=bob, dialogue_id="), p == &alice ? 1u : 0u) << p->uid;
  }
}

}  // namespace
