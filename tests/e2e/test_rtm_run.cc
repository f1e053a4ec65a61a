// Two messaging peers (SDK processes) and testnet's messaging server in a private network
// namespace: peer messages both ways, compression-sized payloads, results, a user who is not
// logged in, withheld acknowledgements (one resend, then the time-out), a dropped message, a
// second login of the same user, the server closing a link, refused logins and link types, two
// users logging in at one instant.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/peer_world.h"

namespace {

using e2e::Child;
using e2e::kStart;
using e2e::kWait;
using e2e::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kControlPort = 7999;
const char kLoggedIn[] = "rtm event type=0 code=0";

class World : public e2e::PeerWorld {
 public:
  World() : PeerWorld(kControlPort, 7100) {}
  // Link type 1 (TCP) unless asked otherwise: the default one is not built yet.
  Peer &StartPeer(const std::string &uid, int link = 1, uint64_t login_at_ms = 0) {
    Peer &p = Add(uid);
    std::vector<std::string> argv = {
        E2E_RTM_PEER_BIN,    "--uid", uid, "--cmd-port", std::to_string(p.port), "--link",
        std::to_string(link)};
    if (login_at_ms) argv.insert(argv.end(), {"--login-at", std::to_string(login_at_ms)});
    Run(p, argv);
    return p;
  }
  Peer &LoggedIn(const std::string &uid) {
    Peer &p = StartPeer(uid);
    EXPECT_TRUE(p.c.WaitForLine(kLoggedIn, kStart)) << Dump(p);
    return p;
  }
  std::string Send(Peer &from, const Peer &to, size_t size, uint32_t id) {
    return Cmd(from, "send " + to.uid + " " + std::to_string(size) + " " + std::to_string(id));
  }
};

using Peer = World::Peer;

std::string Data(const Peer &from, size_t len, uint32_t id) {
  return "rtm data from=" + from.uid + " len=" + std::to_string(len) + " id=" + std::to_string(id) +
         " intact=1";
}
std::string Result(const Peer &to, uint32_t id, int state) {
  return "rtm result peer=" + to.uid + " msg=" + std::to_string(id) +
         " state=" + std::to_string(state);
}
size_t Count(const Child &c, const std::string &text) {
  size_t n = 0;
  for (const auto &l : c.OutLines()) n += l.find(text) != std::string::npos;
  return n;
}
// Reads c's output until it holds n lines with any of texts (in any order) or limit passes.
bool WaitForCount(Child &c, const std::vector<std::string> &texts, size_t n, milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (size_t seen = 0; seen < n;) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (left.count() <= 0 || c.WaitForAny(texts, left) < 0) return false;
    seen++;
  }
  return true;
}

TEST(RtmRun, PeersExchangeShortAndCompressedMessagesWithResults) {
  E2E_WORLD(World, w);
  Peer &alice = w.LoggedIn("alice");
  Peer &bob = w.LoggedIn("bob");
  const Peer carol{"carol", 0, {}, {}};
  struct {
    size_t size;
    uint32_t id;
  } sends[] = {{10, 1}, {129, 2}, {5000, 3}, {31744, 4}};
  for (const auto &s : sends) ASSERT_EQ("rc 0", w.Send(alice, bob, s.size, s.id));
  for (const auto &s : sends) {
    EXPECT_TRUE(bob.c.WaitForLine(Data(alice, s.size, s.id), kWait)) << World::Dump(bob);
    EXPECT_TRUE(alice.c.WaitForLine(Result(bob, s.id, 1), kWait)) << World::Dump(alice);
  }
  ASSERT_EQ("rc 0", w.Send(bob, alice, 300, 9));
  EXPECT_TRUE(alice.c.WaitForLine(Data(bob, 300, 9), kWait)) << World::Dump(alice);
  EXPECT_TRUE(bob.c.WaitForLine(Result(alice, 9, 1), kWait)) << World::Dump(bob);
  // Nobody logged in as carol: the server's result says unreachable.
  ASSERT_EQ("rc 0", w.Send(alice, carol, 10, 5));
  EXPECT_TRUE(alice.c.WaitForLine(Result(carol, 5, 2), kWait)) << World::Dump(alice);
  // The API's own refusals.
  EXPECT_EQ("rc -1003", w.Send(alice, alice, 10, 6));
  EXPECT_EQ("rc -1004", w.Send(alice, bob, 31745, 7));
  EXPECT_EQ("rc -1002", w.Cmd(alice, "login"));
  // Back to back, at most 60 a second get through: within 130 one is refused, by 120 at most.
  EXPECT_EQ("rc -1005", w.Cmd(alice, "burst bob 16 130"));
  std::string line;
  ASSERT_TRUE(alice.c.WaitForLine("burst refused rc=-1005 at ", kWait, &line));
  const int at = atoi(line.c_str() + line.rfind(' ') + 1);
  EXPECT_GE(at, 1);
  EXPECT_LE(at, 120);
  EXPECT_EQ("rc 0", w.Cmd(alice, "logout"));
  EXPECT_EQ("rc -1001", w.Send(alice, bob, 10, 8));
}

TEST(RtmRun, WithheldAcknowledgementsResendOnceThenTimeOut) {
  E2E_WORLD(World, w);
  Peer &alice = w.LoggedIn("alice");
  Peer &bob = w.LoggedIn("bob");
  ASSERT_EQ("ok", w.Control("rtm-ack off"));
  const auto sent = Clock::now();
  ASSERT_EQ("rc 0", w.Send(alice, bob, 50, 7));
  ASSERT_TRUE(alice.c.WaitForLine(Result(bob, 7, 3), kWait)) << World::Dump(alice);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count();
  EXPECT_GE(took, 10000);
  EXPECT_LE(took, 13000);
  // The resend reached bob as a second copy, delivered once.
  EXPECT_EQ("logins 2 relayed 2 results 0 dropped 0", w.Control("rtm-stats"));
  // A later message marks how far bob's output has been read.
  ASSERT_EQ("rc 0", w.Send(alice, bob, 10, 99));
  ASSERT_TRUE(bob.c.WaitForLine(Data(alice, 10, 99), kWait)) << World::Dump(bob);
  EXPECT_EQ(1u, Count(bob.c, Data(alice, 50, 7))) << World::Dump(bob);
}

TEST(RtmRun, DroppedMessageArrivesThroughItsResend) {
  E2E_WORLD(World, w);
  Peer &alice = w.LoggedIn("alice");
  Peer &bob = w.LoggedIn("bob");
  ASSERT_EQ("ok", w.Control("rtm-drop 1"));
  const auto sent = Clock::now();
  ASSERT_EQ("rc 0", w.Send(alice, bob, 2000, 8));
  ASSERT_TRUE(bob.c.WaitForLine(Data(alice, 2000, 8), kWait)) << World::Dump(bob);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count();
  EXPECT_GE(took, 6000);
  EXPECT_LE(took, 8500);
  EXPECT_TRUE(alice.c.WaitForLine(Result(bob, 8, 1), kWait)) << World::Dump(alice);
  EXPECT_EQ("logins 2 relayed 1 results 1 dropped 1", w.Control("rtm-stats"));
}

TEST(RtmRun, SecondLoginKicksTheFirst) {
  E2E_WORLD(World, w);
  Peer &first = w.LoggedIn("alice");
  Peer &bob = w.LoggedIn("bob");
  Peer &second = w.LoggedIn("alice");
  EXPECT_TRUE(first.c.WaitForLine("rtm event type=1 code=10019", kWait)) << World::Dump(first);
  EXPECT_EQ("rc -1001", w.Send(first, bob, 10, 1));  // the kicked manager is gone
  ASSERT_EQ("rc 0", w.Send(bob, second, 10, 2));
  EXPECT_TRUE(second.c.WaitForLine(Data(bob, 10, 2), kWait)) << World::Dump(second);
  EXPECT_EQ(0u, Count(first.c, "rtm data"));
}

TEST(RtmRun, ServerClosingTheLinkReconnects) {
  E2E_WORLD(World, w);
  Peer &alice = w.LoggedIn("alice");
  Peer &bob = w.LoggedIn("bob");
  ASSERT_EQ("ok", w.Control("rtm-close bob"));
  EXPECT_TRUE(bob.c.WaitForLine("rtm event type=2 code=9", kWait)) << World::Dump(bob);
  EXPECT_TRUE(bob.c.WaitForLine(kLoggedIn, kWait)) << World::Dump(bob);
  ASSERT_EQ("rc 0", w.Send(alice, bob, 10, 3));
  EXPECT_TRUE(bob.c.WaitForLine(Data(alice, 10, 3), kWait)) << World::Dump(bob);
}

TEST(RtmRun, ReliableUdpLinksLogInAndExchangeMessages) {
  E2E_WORLD(World, w);
  Peer &alice = w.StartPeer("alice", 3);
  ASSERT_TRUE(alice.c.WaitForLine(kLoggedIn, kStart)) << World::Dump(alice);
  Peer &bob = w.StartPeer("bob", 4);  // with key exchange and authenticated encryption
  ASSERT_TRUE(bob.c.WaitForLine(kLoggedIn, kStart)) << World::Dump(bob);
  ASSERT_EQ("rc 0", w.Send(alice, bob, 5000, 1));
  EXPECT_TRUE(bob.c.WaitForLine(Data(alice, 5000, 1), kWait)) << World::Dump(bob);
  EXPECT_TRUE(alice.c.WaitForLine(Result(bob, 1, 1), kWait)) << World::Dump(alice);
  ASSERT_EQ("rc 0", w.Send(bob, alice, 300, 2));
  EXPECT_TRUE(alice.c.WaitForLine(Data(bob, 300, 2), kWait)) << World::Dump(alice);
}

// Messages at the size limit that do not compress are 25 packets a hop: each hop's burst leaves
// as segmented sends and is read back coalesced where the kernel has it, on the clear link and
// on the encrypted one, both ways.
TEST(RtmRun, LargeMessagesThatDoNotCompressCrossBothReliableUdpLinks) {
  E2E_WORLD(World, w);
  Peer &alice = w.StartPeer("alice", 3);
  ASSERT_TRUE(alice.c.WaitForLine(kLoggedIn, kStart)) << World::Dump(alice);
  Peer &bob = w.StartPeer("bob", 4);
  ASSERT_TRUE(bob.c.WaitForLine(kLoggedIn, kStart)) << World::Dump(bob);
  constexpr uint32_t kNoise = 0x10000000u;
  for (uint32_t id = kNoise + 1; id <= kNoise + 3; id++) {
    ASSERT_EQ("rc 0", w.Send(alice, bob, 31744, id));
    EXPECT_TRUE(bob.c.WaitForLine(Data(alice, 31744, id), kWait)) << World::Dump(bob);
    EXPECT_TRUE(alice.c.WaitForLine(Result(bob, id, 1), kWait)) << World::Dump(alice);
    ASSERT_EQ("rc 0", w.Send(bob, alice, 31744, id + 100));
    EXPECT_TRUE(alice.c.WaitForLine(Data(bob, 31744, id + 100), kWait)) << World::Dump(alice);
    EXPECT_TRUE(bob.c.WaitForLine(Result(alice, id + 100, 1), kWait)) << World::Dump(bob);
  }
}

// Two SDKs logging in within one millisecond get ids of their own: over the reliable UDP link
// the server tells their messages and acknowledgements apart, so each side's batch arrives
// whole and every sender gets one result per message.
TEST(RtmRun, TwoUsersLoggingInAtOnceExchangeEveryMessageWithItsResult) {
  E2E_WORLD(World, w);
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  // Time for both to start; a late one logs in late, which weakens the run but fails nothing.
  const auto at =
      static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(wall).count()) + 2000;
  Peer &alice = w.StartPeer("alice", 3, at);
  Peer &bob = w.StartPeer("bob", 3, at);
  ASSERT_TRUE(alice.c.WaitForLine(kLoggedIn, kStart)) << World::Dump(alice);
  ASSERT_TRUE(bob.c.WaitForLine(kLoggedIn, kStart)) << World::Dump(bob);
  constexpr uint32_t kBatch = 25;
  for (uint32_t id = 1; id <= kBatch; id++) {
    ASSERT_EQ("rc 0", w.Send(alice, bob, 200, id));
    ASSERT_EQ("rc 0", w.Send(bob, alice, 300, 100 + id));
  }
  const std::vector<std::string> arrivals = {"rtm data", "rtm result"};
  EXPECT_TRUE(WaitForCount(alice.c, arrivals, 2 * kBatch, kWait)) << World::Dump(alice);
  EXPECT_TRUE(WaitForCount(bob.c, arrivals, 2 * kBatch, kWait)) << World::Dump(bob);
  for (uint32_t id = 1; id <= kBatch; id++) {
    EXPECT_EQ(1u, Count(bob.c, Data(alice, 200, id))) << id << World::Dump(bob);
    EXPECT_EQ(1u, Count(alice.c, Result(bob, id, 1))) << id << World::Dump(alice);
    EXPECT_EQ(1u, Count(alice.c, Data(bob, 300, 100 + id))) << id << World::Dump(alice);
    EXPECT_EQ(1u, Count(bob.c, Result(alice, 100 + id, 1))) << id << World::Dump(bob);
  }
  EXPECT_EQ("logins 2 relayed 50 results 50 dropped 0", w.Control("rtm-stats"));
}

// Sends probes from `from` to `to` until one is delivered: "rtm-damage off" has closed every
// connection that carried a damaged frame, so from then on a delivered probe means both links
// are up on honest connections and stay up. A probe that finds `to` offline waits for its next
// login. Probe ids start at *next (9000 and up: no batch pattern matches them); a delivered
// probe's data line has been read too, so Count sees what `to` printed before it.
bool DeliveredProbe(World &w, Peer &from, Peer &to, uint32_t *next) {
  const auto end = Clock::now() + kWait;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    const uint32_t id = (*next)++;
    const std::string rc = w.Send(from, to, 10, id);
    if (rc == "rc -1006") {  // from's own link is between connections
      from.c.WaitForLine(kLoggedIn, left);
      continue;
    }
    if (rc != "rc 0") return false;
    std::string line;
    const std::string result = "rtm result peer=" + to.uid + " msg=" + std::to_string(id) + " ";
    if (!from.c.WaitForLine(result, left, &line)) return false;
    // Its data line too, so that to's output has been read past what came before it.
    if (line.find(" state=1") != std::string::npos)
      return to.c.WaitForLine(Data(from, 10, id), left);
    to.c.WaitForLine(kLoggedIn, left);
  }
}

// The server's frames toward bob's TCP link damaged (lengths that lie, truncation, zero-length
// frames, extreme counts, 0xffff lengths, a request's type), then honest: the damaged link is
// dropped and logs in again, every message gets one result, a delivered one never the
// time-out, one that did not arrive never "received", and the link carries messages both ways
// as before.
TEST(RtmRun, DamagedFramesEndTheConnectionAndTheLinkLogsInAgain) {
  E2E_WORLD(World, w);
  Peer &alice = w.LoggedIn("alice");
  Peer &bob = w.LoggedIn("bob");
  uint32_t probe = 9000;
  ASSERT_EQ("ok", w.Control("rtm-damage on bob"));
  constexpr uint32_t kDamaged = 6;
  for (uint32_t id = 1; id <= kDamaged; id++) ASSERT_EQ("rc 0", w.Send(alice, bob, 40, id));
  // Every relay and answer toward bob is damaged: his link goes, however the damage shows.
  ASSERT_TRUE(bob.c.WaitForLine("rtm event type=2 code=", kWait)) << World::Dump(bob);
  ASSERT_EQ("ok", w.Control("rtm-damage off"));
  const std::vector<std::string> results = {"rtm result peer=bob msg="};
  ASSERT_TRUE(WaitForCount(alice.c, results, kDamaged, kWait)) << World::Dump(alice);
  ASSERT_TRUE(DeliveredProbe(w, alice, bob, &probe)) << World::Dump(alice) << World::Dump(bob);
  // Then toward alice: a zero-length frame first, whose framing error reconnects her
  // transport by itself; the link must still log in on the new connection.
  ASSERT_EQ("ok", w.Control("rtm-damage on alice"));
  ASSERT_EQ("rc 0", w.Send(bob, alice, 20, 50));
  ASSERT_TRUE(alice.c.WaitForLine("rtm event type=2 code=", kWait)) << World::Dump(alice);
  ASSERT_EQ("ok", w.Control("rtm-damage off"));
  ASSERT_TRUE(WaitForCount(bob.c, {"rtm result peer=alice msg=50 "}, 1, kWait)) << World::Dump(bob);
  ASSERT_TRUE(DeliveredProbe(w, bob, alice, &probe)) << World::Dump(bob) << World::Dump(alice);
  EXPECT_EQ(1u, Count(bob.c, "rtm result peer=alice msg=50 ")) << World::Dump(bob);
  EXPECT_EQ(Count(alice.c, Data(bob, 20, 50)), Count(bob.c, Result(alice, 50, 1)))
      << World::Dump(bob);
  // Honest from here on, with both links up: every message delivered once with its result.
  constexpr uint32_t kBatch = 20;
  for (uint32_t id = 1; id <= kBatch; id++) {
    ASSERT_EQ("rc 0", w.Send(alice, bob, 200, 100 + id)) << id << World::Dump(alice);
    ASSERT_EQ("rc 0", w.Send(bob, alice, 300, 200 + id)) << id << World::Dump(bob);
  }
  // The batch's lines only (results 101..120, data 201..220); earlier ones were read already.
  EXPECT_TRUE(WaitForCount(alice.c, {"rtm data from=bob len=300 ", "rtm result peer=bob msg=1"},
                           2 * kBatch, kWait))
      << World::Dump(alice);
  EXPECT_TRUE(WaitForCount(bob.c, {"rtm data from=alice len=200 ", "rtm result peer=alice msg=2"},
                           2 * kBatch, kWait))
      << World::Dump(bob);
  for (uint32_t id = 1; id <= kBatch; id++) {
    EXPECT_EQ(1u, Count(bob.c, Data(alice, 200, 100 + id))) << id << World::Dump(bob);
    EXPECT_EQ(1u, Count(alice.c, Result(bob, 100 + id, 1))) << id << World::Dump(alice);
    EXPECT_EQ(1u, Count(alice.c, Data(bob, 300, 200 + id))) << id << World::Dump(alice);
    EXPECT_EQ(1u, Count(bob.c, Result(alice, 200 + id, 1))) << id << World::Dump(bob);
  }
  // The damaged phase's messages: one result each, "received" exactly for those that arrived.
  for (uint32_t id = 1; id <= kDamaged; id++) {
    const size_t got = Count(bob.c, "rtm data from=alice len=40 id=" + std::to_string(id) + " ");
    EXPECT_LE(got, 1u) << id << World::Dump(bob);
    EXPECT_EQ(got, Count(bob.c, Data(alice, 40, id))) << id << World::Dump(bob);
    EXPECT_EQ(1u, Count(alice.c, "rtm result peer=bob msg=" + std::to_string(id) + " "))
        << id << World::Dump(alice);
    EXPECT_EQ(got, Count(alice.c, Result(bob, id, 1))) << id << World::Dump(alice);
  }
}

// A login answer that claims 0xffff bytes: no messaging frame is that long, so the connection
// goes at once and the link logs in again, instead of taking logins while 64 KiB pile up.
TEST(RtmRun, LengthFfffEndsTheConnectionAndTheLinkLogsInAgain) {
  E2E_WORLD(World, w);
  Peer &alice = w.LoggedIn("alice");
  Peer &bob = w.LoggedIn("bob");
  ASSERT_EQ("ok", w.Control("rtm-damage-ffff bob"));
  ASSERT_EQ("ok", w.Control("rtm-close bob"));  // the next login answer claims 0xffff
  ASSERT_TRUE(bob.c.WaitForLine("rtm event type=2 code=9", kWait)) << World::Dump(bob);
  ASSERT_TRUE(bob.c.WaitForLine(kLoggedIn, kWait)) << World::Dump(bob);
  ASSERT_EQ("rc 0", w.Send(alice, bob, 30, 7));
  EXPECT_TRUE(bob.c.WaitForLine(Data(alice, 30, 7), kWait)) << World::Dump(bob);
  EXPECT_TRUE(alice.c.WaitForLine(Result(bob, 7, 1), kWait)) << World::Dump(alice);
  EXPECT_NE(std::string::npos, w.Control("rtm-stats").find("relayed 1 results 1 dropped 0"));
}

TEST(RtmRun, RefusedLoginAndUnbuiltLinksFailClearly) {
  E2E_WORLD(World, w);
  ASSERT_EQ("ok", w.Control("rtm-login-code 18"));
  Peer &alice = w.StartPeer("alice");
  EXPECT_TRUE(alice.c.WaitForLine("rtm event type=0 code=5", kStart)) << World::Dump(alice);
  Peer &bob = w.StartPeer("bob");
  EXPECT_TRUE(bob.c.WaitForLine("rtm event type=0 code=5", kStart)) << World::Dump(bob);
  EXPECT_EQ("rc -1001", w.Send(alice, bob, 10, 1));
  // TLS over TCP is refused rather than run in clear; the reliable-UDP links (3, 4) start
  // their login, which the server then refuses like the others.
  for (int link : {2, 3, 4}) {
    Peer &p = w.StartPeer("link" + std::to_string(link), link);
    EXPECT_TRUE(p.c.WaitForLine(link == 2 ? "login rc=-1" : "login rc=0", kStart))
        << World::Dump(p);
  }
}

}  // namespace
