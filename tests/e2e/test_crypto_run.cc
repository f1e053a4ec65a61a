// Every kind of traffic between two SDK processes through testnet on an encrypted channel:
// video in each packet-encryption mode (its receive path once freed a decrypted packet
// twice), and audio, unreliable and reliable ordered data streams, reliable per-user data and
// messaging in the clear, in a mode without a tag and in a GCM mode, each arriving intact; and
// a receiver with another key, or none, refuses what it gets.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/peer_world.h"
#include "tests/e2e/video_frames.h"

namespace {

using e2e::kStart;
using e2e::kWait;
using e2e::milliseconds;
using Args = std::vector<std::string>;
using Peer = e2e::PeerWorld::Peer;

constexpr uint16_t kControlPort = 7995;

enum class Kind { kVideo, kAudio, kStream, kOrderedStream, kRdt, kRtm };

struct CryptoCase {
  Kind kind;
  int mode;  // crypto_mode_e, 0: encryption off
};

std::string CaseName(const ::testing::TestParamInfo<CryptoCase> &i) {
  static const char *const kKinds[] = {"Video", "Audio", "Stream", "OrderedStream", "Rdt", "Rtm"};
  static const char *const kModes[] = {"Clear",     "Aes128Xts",  "Aes128Ecb",
                                       "Aes256Xts", "Sm4128Ecb",  "Aes128Gcm",
                                       "Aes256Gcm", "Aes128Gcm2", "Aes256Gcm2"};
  return std::string(kKinds[static_cast<int>(i.param.kind)]) + kModes[i.param.mode];
}

Args Crypto(int mode, const std::string &key = "e2e-key") {
  if (!mode) return {};
  return {"--crypto-mode", std::to_string(mode), "--crypto-key", key};
}

Args operator+(Args a, const Args &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr int kFrames = 30;
constexpr char kClearStreamsWarning[] =
    "data stream messages of this encrypted channel go in the clear";
constexpr int kMessages = 100;

std::string Name(Kind k, bool sender) {
  if (k == Kind::kRtm) return sender ? "alice" : "bob";
  return sender ? "1001" : "1002";
}

// The program and options of a kind's receiver or sender, with its encryption options;
// "CMD_PORT" stands for the peer's command port.
Args PeerArgs(Kind k, bool sender, const Args &crypto) {
  const std::string uid = Name(k, sender), other = Name(k, !sender);
  switch (k) {
    case Kind::kVideo:
      return Args{E2E_VIDEO_PEER_BIN,
                  "--uid",
                  uid,
                  "--fixtures",
                  VIDEO_FIXTURES,
                  "--send",
                  sender ? "1" : "0",
                  "--frames",
                  std::to_string(kFrames),
                  "--fps",
                  "15",
                  "--key-every",
                  "10"} +
             crypto;
    case Kind::kAudio:
      return Args{E2E_AUDIO_PEER_BIN, "--uid", uid,      "--cmd-port", "CMD_PORT",
                  "--codec",          "1",     "--rate", "16000",      "--send",
                  sender ? "1" : "0"} +
             crypto;
    case Kind::kRtm:
      // Messaging over the encrypted reliable-UDP link while both are in the channel.
      return Args{E2E_RTM_PEER_BIN,
                  "--uid",
                  uid,
                  "--cmd-port",
                  "CMD_PORT",
                  "--link",
                  "4",
                  "--join",
                  "rtm-crypt",
                  "--channel-uid",
                  sender ? "2001" : "2002"} +
             crypto;
    default:
      break;
  }
  Args a{E2E_RDT_PEER_BIN, "--uid", uid, "--peer", other, "--seconds", "60"};
  if (sender) {
    const char *type = k == Kind::kStream          ? "ustream"
                       : k == Kind::kOrderedStream ? "stream"
                                                   : "data";
    a = a + Args{"--send",   std::to_string(kMessages),
                 "--size",   k == Kind::kRdt ? "3000" : "500",
                 "--type",   type,
                 "--gap-ms", "2"};
  }
  // Data streams are encrypted only when the channel is asked to.
  if (k != Kind::kRdt && !crypto.empty())
    a = a + Args{"--params", "{\"rtc.enable_data_stream_encryption\":true}"};
  return a + crypto;
}

const char *ReadyLine(Kind k) {
  switch (k) {
    case Kind::kRtm:
      return "rtm event type=0 code=0";  // logged in
    case Kind::kVideo:
    case Kind::kAudio:
      return "joined uid=";
    default:
      return "joined ";
  }
}

class World : public e2e::PeerWorld {
 public:
  World() : PeerWorld(kControlPort, 7300, 6000) {}
  Peer &Start(Kind k, bool sender, const Args &crypto) {
    Peer &p = Add(Name(k, sender));
    Args argv = PeerArgs(k, sender, crypto);
    for (std::string &a : argv)
      if (a == "CMD_PORT") a = std::to_string(p.port);
    Run(p, argv);
    EXPECT_TRUE(p.c.WaitForLine(ReadyLine(k), kStart)) << Dump(p);
    return p;
  }
};

size_t Count(const Peer &p, const std::string &text) {
  size_t n = 0;
  for (const auto &l : p.c.OutLines()) n += l.find(text) != std::string::npos;
  return n;
}

// Whether done() came true within kWait, p's output read on meanwhile.
template <typename F>
bool Eventually(Peer &p, F done) {
  for (int i = 0; i < kWait.count() / 200; i++) {
    if (done()) return true;
    p.c.WaitForLine("never printed", milliseconds(200));
  }
  return done();
}

void ExpectVideo(Peer &rx, Peer &tx) {
  ASSERT_TRUE(tx.c.WaitForLine("tx done", kWait)) << World::Dump(tx);
  e2e::WaitFrames(rx, kFrames);
  e2e::ExpectSame(e2e::Sent(tx), e2e::Received(rx), 0);
}

void ExpectTone(Peer &rx) {
  // The first second may hold the jitter buffer's start; the second is the tone.
  std::string line;
  ASSERT_TRUE(rx.c.WaitForLine("rx uid=1001 ", kWait)) << World::Dump(rx);
  ASSERT_TRUE(rx.c.WaitForLine("rx uid=1001 ", kWait, &line)) << World::Dump(rx);
  unsigned uid = 0;
  double hz = 0, db = 0;
  ASSERT_EQ(sscanf(line.c_str(), "rx uid=%u freq=%lf db=%lf", &uid, &hz, &db), 3) << line;
  EXPECT_NEAR(hz, 440.0, 440.0 * 0.02) << line;
}

// Every message once, intact, in order (on the unreliable stream too: nothing on this link
// loses or reorders datagrams).
void ExpectMessages(Peer &rx, Peer &tx) {
  ASSERT_TRUE(tx.c.WaitForLine("sent " + std::to_string(kMessages), kWait)) << World::Dump(tx);
  ASSERT_TRUE(rx.c.WaitForLine("rdt msg " + std::to_string(kMessages - 1), kWait))
      << World::Dump(rx);
  std::vector<int> got, want;
  for (const auto &l : rx.c.OutLines())
    if (l.rfind("rdt msg ", 0) == 0) got.push_back(atoi(l.c_str() + 8));
  for (int i = 0; i < kMessages; i++) want.push_back(i);
  EXPECT_EQ(got, want);
  EXPECT_EQ(Count(rx, "rdt wrong") + Count(rx, "rdt bad"), 0u) << World::Dump(rx);
}

void ExpectRtm(World &w, Peer &alice, Peer &bob) {
  // Each joined the channel before logging in.
  EXPECT_EQ(Count(alice, "joined uid=2001"), 1u) << World::Dump(alice);
  EXPECT_EQ(Count(bob, "joined uid=2002"), 1u) << World::Dump(bob);
  const struct {
    Peer &from, &to;
    size_t size;
    unsigned id;
  } sends[] = {{alice, bob, 10, 1}, {alice, bob, 5000, 2}, {bob, alice, 300, 3}};
  for (const auto &s : sends) {
    const std::string size = std::to_string(s.size), id = std::to_string(s.id);
    ASSERT_EQ("rc 0", w.Cmd(s.from, "send " + s.to.uid + " " + size + " " + id));
    EXPECT_TRUE(s.to.c.WaitForLine(
        "rtm data from=" + s.from.uid + " len=" + size + " id=" + id + " intact=1", kWait))
        << World::Dump(s.to);
    EXPECT_TRUE(
        s.from.c.WaitForLine("rtm result peer=" + s.to.uid + " msg=" + id + " state=1", kWait))
        << World::Dump(s.from);
  }
}

class CryptoRun : public ::testing::TestWithParam<CryptoCase> {};

TEST_P(CryptoRun, TrafficArrivesIntact) {
  const CryptoCase &c = GetParam();
  E2E_WORLD(World, w);
  const Args crypto = Crypto(c.mode);
  Peer &rx = w.Start(c.kind, false, crypto);
  Peer &tx = w.Start(c.kind, true, crypto);
  switch (c.kind) {
    case Kind::kVideo:
      ExpectVideo(rx, tx);
      break;
    case Kind::kAudio:
      ExpectTone(rx);
      break;
    case Kind::kRtm:
      ExpectRtm(w, tx, rx);
      break;
    default:
      ExpectMessages(rx, tx);
      break;
  }
  if (c.kind != Kind::kStream && c.kind != Kind::kOrderedStream && c.kind != Kind::kRdt) {
    EXPECT_EQ(Count(rx, "sdk error"), 0u) << World::Dump(rx);
  } else {
    // A data stream's refused message is only logged.
    EXPECT_EQ(Count(rx, "sdk error") + e2e::LogCount(rx, "decrypt stream message failed"), 0u)
        << World::Dump(rx);
    if (!crypto.empty() && c.kind != Kind::kRdt) {
      EXPECT_EQ(Count(tx, "params rc=0"), 1u) << World::Dump(tx);
    }
  }
  EXPECT_EQ(Count(tx, "sdk error"), 0u) << World::Dump(tx);
  // Each join of an encrypted channel whose data streams stay in the clear says so once.
  const bool ds_encrypted = c.kind == Kind::kStream || c.kind == Kind::kOrderedStream;
  const size_t warned = !crypto.empty() && !ds_encrypted ? 1 : 0;
  for (Peer *p : {&rx, &tx})
    EXPECT_EQ(e2e::LogCount(*p, kClearStreamsWarning), warned) << World::Dump(*p);
}

std::vector<CryptoCase> Cases() {
  std::vector<CryptoCase> v;
  for (int mode = 0; mode <= 8; mode++) v.push_back({Kind::kVideo, mode});
  // In the clear, AES-128-ECB (no tag, decrypted in place) and AES-128-GCM2 (tag and salt).
  for (Kind k : {Kind::kAudio, Kind::kStream, Kind::kOrderedStream, Kind::kRdt, Kind::kRtm})
    for (int mode : {0, 2, 7}) v.push_back({k, mode});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Modes, CryptoRun, ::testing::ValuesIn(Cases()), CaseName);

// The sender does encrypt: a receiver with another key, or without encryption, refuses what
// it gets, and nothing reaches its application but the refusal.
struct Mismatch {
  const char *name;
  Kind kind;
  Args rx_crypto;
  const char *refusal;  // on the receiver's output, or (data streams) in its log
};

class CryptoMismatchRun : public ::testing::TestWithParam<Mismatch> {};

TEST_P(CryptoMismatchRun, ReceiverRefusesWhatItCannotDecrypt) {
  const Mismatch &m = GetParam();
  E2E_WORLD(World, w);
  Peer &rx = w.Start(m.kind, false, m.rx_crypto);
  const auto tx_started = std::chrono::steady_clock::now();
  Peer &tx = w.Start(m.kind, true, Crypto(5));
  const bool logged = m.kind == Kind::kOrderedStream;
  const bool refused = logged ? Eventually(rx, [&] { return e2e::LogCount(rx, m.refusal) > 0; })
                              : rx.c.WaitForLine(m.refusal, kWait);
  EXPECT_TRUE(refused) << World::Dump(rx) << World::Dump(tx);
  if (!logged) {
    // The first refusal is told at once; the next event, a second or more later, carries the
    // packets refused meanwhile. Never more than one event a second for the one sender.
    std::string line;
    const std::string more = std::string(m.refusal).substr(0, 14);  // "sdk error 120 "
    EXPECT_TRUE(rx.c.WaitForLine(more, kWait, &line)) << World::Dump(rx) << World::Dump(tx);
    const auto elapsed =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - tx_started);
    const size_t at = line.find(", uid=1001 refused=");
    ASSERT_NE(at, std::string::npos) << line;
    unsigned refused_since = 0;
    EXPECT_EQ(sscanf(line.c_str() + at, ", uid=1001 refused=%u", &refused_since), 1) << line;
    EXPECT_GT(refused_since, 1u) << line;
    const size_t events = Count(rx, more);
    EXPECT_LE(events, static_cast<size_t>(elapsed.count() / 1000 + 1))
        << elapsed.count() << " ms " << World::Dump(rx);
    for (const auto &l : rx.c.OutLines())
      if (l.find(more) != std::string::npos) {
        EXPECT_NE(l.find(", uid=1001 refused="), std::string::npos) << l;
      }
  }
  if (m.kind == Kind::kVideo) {
    ASSERT_TRUE(tx.c.WaitForLine("tx done", kWait)) << World::Dump(tx);
    EXPECT_TRUE(e2e::Received(rx).empty()) << World::Dump(rx);
  }
  EXPECT_EQ(Count(rx, "rx uid=") + Count(rx, "rdt msg"), 0u) << World::Dump(rx);
  // The session itself opens (the receiver ends cleanly only after it did).
  if (logged || m.kind == Kind::kRdt) {
    EXPECT_TRUE(Eventually(rx, [&] { return Count(rx, "rdt state 1001 1") > 0; }))
        << World::Dump(rx);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CryptoMismatchRun,
    ::testing::Values(Mismatch{"VideoOtherKey", Kind::kVideo, Crypto(5, "other-key"),
                               "sdk error 120 video:decrypt err"},
                      Mismatch{
                          "VideoNoEncryption", Kind::kVideo, {}, "sdk error 120 video:not enabled"},
                      Mismatch{"AudioOtherKey", Kind::kAudio, Crypto(5, "other-key"),
                               "sdk error 120 audio:decrypt error"},
                      Mismatch{"OrderedStreamOtherKey", Kind::kOrderedStream,
                               Crypto(5, "other-key"), "decrypt stream message failed"},
                      Mismatch{"RdtOtherKey", Kind::kRdt, Crypto(5, "other-key"),
                               "sdk error 120 rdt: decrypt err"}),
    [](const ::testing::TestParamInfo<Mismatch> &i) { return std::string(i.param.name); });

}  // namespace
