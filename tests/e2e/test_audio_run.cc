// Two audio peers (SDK processes) and testnet in a private network namespace: a 440 Hz sine
// sent as PCM with each codec reaches the other's audio callback through the jitter buffer
// with its frequency and level, also with every tenth packet toward the receiver dropped;
// muting the sender stops it and unmuting brings it back; two loud senders of different
// tones reach a third peer's mixed-audio callback together, limited rather than wrapped; over
// a direct path lost frames are asked for and resent on that path.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/peer_world.h"

namespace {

using e2e::kStart;
using e2e::kWait;
using e2e::LogCount;
using e2e::milliseconds;
using e2e::ReportStat;

constexpr uint16_t kControlPort = 7998;
constexpr double kToneHz = 440.0;
// RMS of an 8000-peak sine in dBFS.
const double kToneDb = 20.0 * log10(8000.0 / sqrt(2.0) / 32768.0);

struct Codec {
  const char *name;
  int type;  // audio_codec_type_e
  int rate;
};

// A receiver whose log holds every received frame's line (at info it is rate-limited).
constexpr int kEveryFrameLogged = 8;  // debug

class World : public e2e::PeerWorld {
 public:
  World() : PeerWorld(kControlPort, 7200) {}
  Peer &Start(unsigned uid, const Codec &c, bool send, int log_level = 0,
              const std::vector<std::string> &extra = {}) {
    Peer &p = Add(std::to_string(uid));
    std::vector<std::string> argv = {
        E2E_AUDIO_PEER_BIN,       "--uid",   std::to_string(uid),    "--cmd-port",
        std::to_string(p.port),   "--codec", std::to_string(c.type), "--rate",
        std::to_string(c.rate),   "--send",  send ? "1" : "0",       "--log-level",
        std::to_string(log_level)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Run(p, argv);
    EXPECT_TRUE(p.c.WaitForLine("joined uid=", kStart)) << Dump(p);
    return p;
  }
};

// The next measured second of tone from uid, as (frequency, level).
bool NextTone(World::Peer &rx, unsigned from, double *hz, double *db) {
  std::string line;
  if (!rx.c.WaitForLine("rx uid=" + std::to_string(from) + " ", kWait, &line)) return false;
  unsigned u = 0;
  return sscanf(line.c_str(), "rx uid=%u freq=%lf db=%lf", &u, hz, db) == 3;
}

void ExpectTone(World::Peer &rx, unsigned from) {
  double hz = 0, db = 0;
  // The first second may hold the jitter buffer's start.
  ASSERT_TRUE(NextTone(rx, from, &hz, &db)) << World::Dump(rx);
  ASSERT_TRUE(NextTone(rx, from, &hz, &db)) << World::Dump(rx);
  EXPECT_NEAR(hz, kToneHz, kToneHz * 0.02) << World::Dump(rx);
  EXPECT_NEAR(db, kToneDb, 3.0) << World::Dump(rx);
}

// 1002 hears 1001's Opus tone; the receiver.
World::Peer &HearOpusTone(World &w) {
  const Codec opus{"opus", 1, 16000};
  World::Peer &rx = w.Start(1002, opus, false);
  w.Start(1001, opus, true);
  ExpectTone(rx, 1001);
  return rx;
}

class AudioRun : public ::testing::TestWithParam<Codec> {};

// G.711 and G.722 send 64 kbit/s of payload (plus the 3-byte header per frame); Opus asks for
// 64 kbit/s and spends less on a pure tone. Each statistics line holds the last second as the
// peer's timer cut it: a late tick moves frames into the next one, so the rate is the mean of
// a few seconds that carry audio.
unsigned StatsRate(World::Peer &p, bool rx) {
  constexpr unsigned kSeconds = 3;
  std::string line;
  unsigned sum = 0, n = 0;
  for (int i = 0; i < 8 && n < kSeconds; i++) {
    if (!p.c.WaitForLine("stats tx_a=", kWait, &line)) return 0;
    unsigned tx = 0, r = 0;
    if (sscanf(line.c_str(), "stats tx_a=%u rx_a=%u", &tx, &r) == 2 && (rx ? r : tx) > 0) {
      sum += rx ? r : tx;
      n++;
    }
  }
  return n == kSeconds ? (sum + n / 2) / n : 0;
}

TEST_P(AudioRun, SineReachesThePeerWithItsFrequencyAndLevel) {
  E2E_WORLD(World, w);
  World::Peer &rx = w.Start(1002, GetParam(), false);
  World::Peer &tx = w.Start(1001, GetParam(), true);
  ExpectTone(rx, 1001);
  // The rates both see in their statistics.
  const unsigned got = StatsRate(rx, true), sent = StatsRate(tx, false);
  EXPECT_GE(got, 30u) << World::Dump(rx);
  EXPECT_LE(got, 80u) << World::Dump(rx);
  EXPECT_NEAR(got, sent, 10) << World::Dump(tx);
  if (GetParam().type != 1) {
    EXPECT_NEAR(got, 65, 5);
  }
}

TEST_P(AudioRun, SineSurvivesTenPercentLossWithResends) {
  E2E_WORLD(World, w);
  World::Peer &rx = w.Start(1002, GetParam(), false, kEveryFrameLogged);
  ASSERT_NE(std::string::npos, w.Control("drop-every 1002 10").find("ok"));
  w.Start(1001, GetParam(), true);
  ExpectTone(rx, 1001);
  unsigned relayed = 0, impaired = 0;
  ASSERT_EQ(2, sscanf(w.Control("stats").c_str(), "relayed %u impaired %u", &relayed, &impaired));
  EXPECT_GE(impaired, 5u);
  // The receiver asked for each lost frame and got it back as a resend (the last loss may
  // still be on its way).
  EXPECT_GE(LogCount(rx, "audio rexfer req sent, uid=1001"), impaired - 1);
  EXPECT_GE(LogCount(rx, "audio_data: uid=1001 origin=0"), impaired - 1);
}

// What the stand-in LAN was given from one member for another under one uri: (seen, dropped).
std::pair<unsigned, unsigned> Seen(World &w, unsigned from, unsigned to, unsigned uri) {
  unsigned seen = 0, dropped = 0;
  const std::string cmd =
      "p2p-seen " + std::to_string(from) + " " + std::to_string(to) + " " + std::to_string(uri);
  const std::string r = w.Control(cmd);
  EXPECT_EQ(2, sscanf(r.c_str(), "seen %u dropped %u", &seen, &dropped)) << r;
  return {seen, dropped};
}

unsigned EdgeSent(World &w) {
  unsigned n = 0;
  const std::string r = w.Control("edge-sent");
  EXPECT_EQ(1, sscanf(r.c_str(), "edge-sent %u", &n)) << r;
  return n;
}

// With LAN acceleration on the tone goes over the direct path. Every tenth datagram toward
// the receiver dropped there, it asks for the lost frames in the direct path's form (uri
// 129), the sender resends them (uri 145) on the same path, and the edge server carries none
// of it.
TEST(AudioP2pRun, LostFramesAreAskedForAndResentOverTheDirectPath) {
  E2E_WORLD(World, w);
  const Codec opus{"opus", 1, 16000};
  World::Peer &rx = w.Start(1002, opus, false, kEveryFrameLogged, {"--lan", "1"});
  World::Peer &tx = w.Start(1001, opus, true, 0, {"--lan", "1"});
  ASSERT_TRUE(tx.c.WaitForLine("lan 1", kStart)) << World::Dump(tx);
  ASSERT_TRUE(rx.c.WaitForLine("lan 1", kStart)) << World::Dump(rx);
  // The frames may take a moment more to move onto the path; then a second settles the move.
  double hz = 0, db = 0;
  for (int i = 0; i < 10 && Seen(w, 1001, 1002, 144).first < 50; i++)
    ASSERT_TRUE(NextTone(rx, 1001, &hz, &db)) << World::Dump(rx);
  ASSERT_GE(Seen(w, 1001, 1002, 144).first, 50u) << "no audio over the direct path";
  ASSERT_TRUE(NextTone(rx, 1001, &hz, &db)) << World::Dump(rx);
  const unsigned edge0 = EdgeSent(w);
  const auto audio0 = Seen(w, 1001, 1002, 144), asks0 = Seen(w, 1002, 1001, 129),
             resends0 = Seen(w, 1001, 1002, 145);
  const size_t asked0 = LogCount(rx, "audio rexfer req sent, uid=1001"),
               got0 = LogCount(rx, "audio_data: uid=1001 origin=0");
  ASSERT_EQ("ok", w.Control("p2p-drop 1001 1002 10"));
  ExpectTone(rx, 1001);
  ASSERT_TRUE(NextTone(rx, 1001, &hz, &db)) << World::Dump(rx);
  EXPECT_NEAR(hz, kToneHz, kToneHz * 0.02) << World::Dump(rx);
  EXPECT_NEAR(db, kToneDb, 3.0) << World::Dump(rx);
  ASSERT_EQ("ok", w.Control("p2p-drop 1001 1002 0"));
  // A clean second settles the last losses.
  ASSERT_TRUE(NextTone(rx, 1001, &hz, &db)) << World::Dump(rx);
  const unsigned edge1 = EdgeSent(w);
  const auto audio = Seen(w, 1001, 1002, 144), asks = Seen(w, 1002, 1001, 129),
             resends = Seen(w, 1001, 1002, 145);
  const unsigned lost = audio.second - audio0.second;
  EXPECT_GE(audio.first - audio0.first, 100u) << "three seconds of frames over the direct path";
  EXPECT_GE(lost, 8u);
  EXPECT_GE(asks.first - asks0.first, lost / 2) << "requests in the direct path's form";
  EXPECT_EQ(asks.second, 0u);
  EXPECT_GE((resends.first - resends.second) - (resends0.first - resends0.second), lost)
      << "each lost frame resent through";
  EXPECT_GE(LogCount(rx, "audio rexfer req sent, uid=1001") - asked0, lost);
  EXPECT_GE(LogCount(rx, "audio_data: uid=1001 origin=0") - got0, lost);
  EXPECT_LE(edge1 - edge0, 2u) << "edge-sent " << edge0 << " -> " << edge1;
}

INSTANTIATE_TEST_SUITE_P(Codecs, AudioRun,
                         ::testing::Values(Codec{"opus", 1, 16000}, Codec{"g722", 2, 16000},
                                           Codec{"pcma", 3, 8000}, Codec{"pcmu", 4, 8000}),
                         [](const ::testing::TestParamInfo<Codec> &i) { return i.param.name; });

// The receiver's voice-quality reports (every 2 s per remote user's audio) reach testnet's
// report server, which decodes them; they name as destIp the address testnet's dispatch
// server saw the receiver at (127.0.0.1, network byte order read as a host integer).
TEST(AudioReportRun, VoiceQualityReportsReachTheReportServer) {
  E2E_WORLD(World, w);
  World::Peer &rx = HearOpusTone(w);
  std::string stats;
  for (int i = 0; i < 50 && ReportStat(stats, "JuspInfo") < 2; i++) {
    rx.c.WaitForLine("never printed", milliseconds(200));
    stats = w.Control("report-stats");
  }
  EXPECT_GE(ReportStat(stats, "JuspInfo"), 2) << stats;
  EXPECT_EQ(ReportStat(stats, "malformed"), 0) << stats;
  const uint8_t loopback[4] = {127, 0, 0, 1};
  int32_t want = 0;
  memcpy(&want, loopback, sizeof(want));
  EXPECT_EQ(w.Control("report-jusp-dest 1001"), "destip " + std::to_string(want));
}

// Both peers' 2 s and 6 s counter reports reach the report server, none malformed; the
// receiver's report about the sender holds the rate and the frames it got, and nothing
// from the silent peer.
TEST(AudioReportRun, CounterReportsReachTheReportServer) {
  E2E_WORLD(World, w);
  World::Peer &rx = HearOpusTone(w);
  // The first 6-second pass may cover the seconds before the tone: wait for the next.
  std::string stats;
  for (int i = 0;
       i < 100 && (ReportStat(stats, "Counter6s") < 4 || ReportStat(stats, "Counter2s") < 6); i++) {
    rx.c.WaitForLine("never printed", milliseconds(200));
    stats = w.Control("report-stats");
  }
  EXPECT_GE(ReportStat(stats, "Counter6s"), 4) << stats;
  EXPECT_GE(ReportStat(stats, "Counter2s"), 6) << stats;
  EXPECT_EQ(ReportStat(stats, "malformed"), 0) << stats;
  const long kbps = w.Counter(1001, 4300);  // receive rate of the sender's audio
  printf("counters about 1001: rx_kbps=%ld frames_to_user=%ld e2e_ms=%ld freeze200=%ld; %s\n", kbps,
         w.Counter(1001, 4304), w.Counter(1001, 572), w.Counter(1001, 160), stats.c_str());
  EXPECT_GE(kbps, 20) << stats;
  EXPECT_LE(kbps, 90) << stats;
  EXPECT_EQ(w.Counter(1001, 20), kbps);
  EXPECT_GE(w.Counter(1001, 4304), 6 * 40) << "frames handed to the application in 6 s";
  EXPECT_LE(w.Counter(1001, 4304), 6 * 55);
  EXPECT_EQ(w.Counter(1002, 4300), 0) << "the receiver sends nothing";
  EXPECT_GE(w.Counter(1001, 572), 20) << "end-to-end delay holds Opus's 20 ms";
  EXPECT_EQ(w.Counter(1001, 160), 0) << "no freezes on a clean link";
  // Audio alone gives the controller no feedback: no estimate names a version yet.
  EXPECT_EQ(w.Counter(0, 748), 0);
  EXPECT_EQ(w.Counter(0, 749), 0);
}

TEST(AudioMuteRun, MuteStopsTheToneAndUnmuteResumesIt) {
  E2E_WORLD(World, w);
  const Codec opus{"opus", 1, 16000};
  World::Peer &rx = w.Start(1002, opus, false);
  World::Peer &tx = w.Start(1001, opus, true);
  ExpectTone(rx, 1001);
  ASSERT_EQ("rc 0", w.Cmd(tx, "mute 1"));
  ASSERT_TRUE(tx.c.WaitForLine("send refused rc=-3", kWait)) << World::Dump(tx);
  // Whatever was under way when the mute came drains within a second; then nothing comes.
  rx.c.WaitForLine("rx uid=1001 ", milliseconds(1500));
  EXPECT_FALSE(rx.c.WaitForLine("rx uid=1001 ", milliseconds(3000))) << World::Dump(rx);
  ASSERT_EQ("rc 0", w.Cmd(tx, "mute 0"));
  ExpectTone(rx, 1001);
}

// Two senders whose tones together exceed full scale; the receiver takes only the mix.
TEST(AudioMixRun, TwoSendersReachTheMixBothTonesLimitedNotWrapped) {
  E2E_WORLD(World, w);
  const Codec opus{"opus", 1, 16000};
  World::Peer &rx =
      w.Start(1003, opus, false, 0,
              {"--mixed", "1", "--probe", "440", "--probe", "1000", "--probe", "700"});
  w.Start(1001, opus, true, 0, {"--tone", "440", "--amp", "20000"});
  w.Start(1002, opus, true, 0, {"--tone", "1000", "--amp", "20000"});
  // The first seconds hold the jitter buffers' start, one sender alone for a while; the
  // second after both are first heard is measured. No second of the mix ever wraps: a wrap
  // steps by more than 60000, a tone's onset by less than full scale.
  std::string line;
  int frames = 0, peak = 0, step = 0;
  double a440 = 0, a1000 = 0, a700 = 0;
  for (int i = 0, both = 0; i < 12 && both < 2; i++) {
    ASSERT_TRUE(rx.c.WaitForLine("mix frames=", kWait, &line)) << World::Dump(rx);
    ASSERT_EQ(6, sscanf(line.c_str(), "mix frames=%d peak=%d step=%d a0=%lf a1=%lf a2=%lf", &frames,
                        &peak, &step, &a440, &a1000, &a700))
        << line;
    EXPECT_LT(step, 40000) << line;
    if (both || (a440 > 1000 && a1000 > 1000)) both++;
  }
  // Both at 40% of their 20000 at least, alike, and nothing between them.
  EXPECT_GT(a440, 8000) << line;
  EXPECT_GT(a1000, 8000) << line;
  EXPECT_NEAR(a440 / a1000, 1.0, 0.25) << line;
  EXPECT_LT(a700, 0.05 * a440) << line;
  // The unlimited sum reaches 40000: it was limited to full scale, not cut to quiet.
  EXPECT_GT(peak, 24000) << line;
}

}  // namespace

// 300 frames of 20 ms pushed at once: the sender takes them all, the receiver's jitter buffer
// plays what it can and throws the excess away, with a warning that counts it.
TEST(AudioFloodRun, FramesPushedFasterThanRealTimeAreDroppedAloud) {
  E2E_WORLD(World, w);
  const Codec opus{"opus", 1, 16000};
  World::Peer &rx = w.Start(1002, opus, false, 5, {"--log-stdout", "1"});
  World::Peer &tx = w.Start(1001, opus, false, 4, {"--flood", "300"});
  ASSERT_TRUE(tx.c.WaitForLine("tx flood sent=300 ok=300", kWait)) << World::Dump(tx);
  // The buffer's speed-up sets in once the frames are there.
  EXPECT_TRUE(rx.c.WaitForLine("frames that came faster than real time", kWait)) << World::Dump(rx);
}
