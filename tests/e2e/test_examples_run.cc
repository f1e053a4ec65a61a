// The examples a device team starts from, run as they ship against testnet in a private
// network namespace. The camera (example/camera) sends H.264 split from an Annex-B file this
// test writes, PCM audio and status messages on an encrypted channel with encrypted data
// streams; a viewer that joins late asks for a key frame and from it on gets every frame byte
// for byte; a second camera hears the audio, the video and the messages; with a low bandwidth
// cap the camera drops whole groups of frames rather than break one; it leaves cleanly. Two
// messaging examples (example/messaging) exchange real-time messages and reliable per-user
// data.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/peer_world.h"

namespace {

using e2e::kStart;
using e2e::kWait;
using e2e::milliseconds;
using Args = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kControlPort = 7993;
constexpr char kKey[] = "camera-example-key";

uint64_t Fnv1a(const Bytes &b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

Bytes Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The NAL units of a fixture (each without its start code).
std::vector<Bytes> Nals(const Bytes &b) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 <= b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) at.push_back(i + 3);
  std::vector<Bytes> out;
  for (size_t k = 0; k < at.size(); k++) {
    size_t end = k + 1 < at.size() ? at[k + 1] - 3 : b.size();
    if (k + 1 < at.size() && end > at[k] && b[end - 1] == 0) end--;  // a 4-byte start code
    out.emplace_back(b.begin() + (long)at[k], b.begin() + (long)end);
  }
  return out;
}

// An Annex-B stream of `count` frames, a key frame every `gop`, from the committed fixtures:
// frame n has an access unit delimiter when n % 3 == 1, and ends in a filler NAL unit tagged
// with n (which the video peer reads back) and `pad` more bytes. Start codes alternate
// between 3 and 4 bytes. Each frame is also kept as a receiver gets it: 4-byte start codes.
struct Stream {
  Bytes file;
  std::vector<Bytes> frames;
  std::vector<int> key;
};

Stream MakeStream(int count, int gop, size_t pad) {
  const std::vector<Bytes> key = Nals(Slurp(VIDEO_FIXTURES "/h264_320x180_key.264"));
  const std::vector<Bytes> delta = Nals(Slurp(VIDEO_FIXTURES "/h264_320x180_delta.264"));
  EXPECT_EQ(key.size(), 4u);
  EXPECT_EQ(delta.size(), 1u);
  Stream s;
  for (int n = 0; n < count; n++) {
    std::vector<Bytes> nals;
    if (n % 3 == 1) nals.push_back({0x09, 0xF0});
    const bool is_key = n % gop == 0;
    for (const Bytes &b : is_key ? key : delta) nals.push_back(b);
    Bytes tag = {0x0C};
    const std::string text = "F" + std::to_string(n) + "T0.";
    tag.insert(tag.end(), text.begin(), text.end());
    for (size_t i = 0; i < pad; i++) tag.push_back((uint8_t)((n * 7 + i) % 250 + 2));
    tag.push_back(0x80);
    nals.push_back(tag);
    Bytes as_received;
    for (size_t j = 0; j < nals.size(); j++) {
      const Bytes sc = (n + j) % 2 ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
      s.file.insert(s.file.end(), sc.begin(), sc.end());
      s.file.insert(s.file.end(), nals[j].begin(), nals[j].end());
      as_received.insert(as_received.end(), {0, 0, 0, 1});
      as_received.insert(as_received.end(), nals[j].begin(), nals[j].end());
    }
    s.frames.push_back(as_received);
    s.key.push_back(is_key);
  }
  return s;
}

struct Got {
  unsigned n;
  int key;
  size_t len;
  unsigned long long hash;
};

// The frames of `from` the video peer printed, in order.
std::vector<Got> FramesFrom(e2e::PeerWorld::Peer &p, unsigned from) {
  std::vector<Got> out;
  for (const std::string &l : p.c.OutLines()) {
    Got g{};
    unsigned uid = 0;
    if (sscanf(l.c_str(), "rx uid=%u n=%u key=%d len=%zu hash=%llx", &uid, &g.n, &g.key, &g.len,
               &g.hash) == 5 &&
        uid == from)
      out.push_back(g);
  }
  return out;
}

void WaitFramesFrom(e2e::PeerWorld::Peer &p, unsigned from, size_t count) {
  for (int i = 0; i < 300 && FramesFrom(p, from).size() < count; i++)
    p.c.WaitForLine("rx uid=", milliseconds(200));
}

// A line holding text, printed already or within kWait.
bool Saw(e2e::PeerWorld::Peer &p, const std::string &text, std::string *line = nullptr) {
  for (const std::string &l : p.c.OutLines())
    if (l.find(text) != std::string::npos) {
      if (line) *line = l;
      return true;
    }
  return p.c.WaitForLine(text, kWait, line);
}

class World : public e2e::PeerWorld {
 public:
  World() : PeerWorld(kControlPort, 0, 8000) {}
  Peer &Camera(unsigned uid, const std::string &file, Args extra = {}) {
    Peer &p = Add(std::to_string(uid));
    Args argv = {E2E_CAMERA_BIN, "--app-id", "app",   "--channel", "cam",   "--uid", p.uid,
                 "--h264",       file,       "--key", kKey,        "--fps", "15"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Run(p, argv);
    EXPECT_TRUE(p.c.WaitForLine("joined uid=" + p.uid, kStart)) << Dump(p);
    return p;
  }
  // The video peer as a viewer with the camera's key (AES_128_GCM).
  Peer &Viewer(unsigned uid) {
    Peer &p = Add(std::to_string(uid));
    Run(p, {E2E_VIDEO_PEER_BIN, "--uid", p.uid, "--send", "0", "--channel", "cam", "--seconds",
            "90", "--crypto-mode", "5", "--crypto-key", kKey});
    EXPECT_TRUE(p.c.WaitForLine("joined uid=", kStart)) << Dump(p);
    return p;
  }
};

// The largest frame count a camera's status messages, as another user printed them, gave.
unsigned FramesSentPerStatus(World::Peer &listener, const std::string &camera) {
  unsigned best = 0;
  const std::string head = "message from " + camera + ": camera " + camera + ": ";
  for (const std::string &l : listener.c.OutLines())
    if (l.compare(0, head.size(), head) == 0)
      best = std::max(best, (unsigned)strtoul(l.c_str() + head.size(), nullptr, 10));
  return best;
}

TEST(ExamplesRun, CameraServesALateViewerAndAnotherCamera) {
  E2E_WORLD(World, w);
  e2e::TempDir dir;
  const int kCount = 45;
  const Stream s = MakeStream(kCount, kCount, 0);
  const std::string file = dir.Path() + "/camera.264";
  std::ofstream(file, std::ios::binary).write((const char *)s.file.data(), (long)s.file.size());

  World::Peer &cam = w.Camera(1001, file);
  EXPECT_TRUE(cam.c.Out().find(": 45 frames") != std::string::npos) << World::Dump(cam);
  World::Peer &other = w.Camera(1003, file);
  // The other camera reads the first one's encrypted status messages.
  for (int i = 0; i < 100 && FramesSentPerStatus(other, "1001") < 20; i++)
    other.c.WaitForLine("message from 1001", milliseconds(200));
  ASSERT_GE(FramesSentPerStatus(other, "1001"), 20u) << World::Dump(other) << World::Dump(cam);
  EXPECT_TRUE(Saw(other, "audio from 1001")) << World::Dump(other);
  std::string line;
  EXPECT_TRUE(Saw(other, "video from 1001", &line)) << World::Dump(other);
  EXPECT_NE(line.find("key frame"), std::string::npos) << line;

  // A viewer joining late asks for a key frame: the camera starts its file again, and from
  // that key frame on the viewer has every frame in order, byte for byte, across the file's
  // end.
  World::Peer &viewer = w.Viewer(1002);
  ASSERT_TRUE(Saw(cam, "key frame asked by 1002")) << World::Dump(cam);
  WaitFramesFrom(viewer, 1001, kCount + 15);
  const std::vector<Got> got = FramesFrom(viewer, 1001);
  ASSERT_GE(got.size(), (size_t)kCount + 15) << World::Dump(viewer);
  EXPECT_EQ(got.front().key, 1);
  EXPECT_EQ(got.front().n, 0u);
  for (size_t i = 0; i < got.size(); i++) {
    // The next frame of the file, or its first again (the end, or another key-frame request).
    const unsigned n = got[i].n;
    ASSERT_LT(n, (unsigned)kCount) << "frame " << i;
    if (i > 0 && n != 0) {
      ASSERT_EQ(n, got[i - 1].n + 1) << "frame " << i;
    }
    EXPECT_EQ(got[i].len, s.frames[n].size()) << "frame " << i;
    EXPECT_EQ(got[i].hash, Fnv1a(s.frames[n])) << "frame " << i;
    EXPECT_EQ(got[i].key, s.key[n]) << "frame " << i;
  }
  EXPECT_TRUE(cam.c.Out().find("target bit rate ") != std::string::npos) << World::Dump(cam);
  EXPECT_GE(e2e::LogCount(cam, "set enable_data_stream_encryption 0 -> 1"), 1u);

  // Leaving: the camera's summary, its exit status, and the others see it quit.
  ASSERT_TRUE(cam.c.Signal(SIGTERM));
  EXPECT_EQ(cam.c.Wait(kWait), 0) << World::Dump(cam);
  EXPECT_TRUE(cam.c.Out().find("\nleft\n") != std::string::npos) << World::Dump(cam);
  EXPECT_TRUE(Saw(other, "user 1001 left (reason 0)")) << World::Dump(other);
}

// A bandwidth cap below what the file needs: the camera drops frames until a key frame, so
// every frame the viewer gets after a gap is a key frame, and the rest arrive intact.
TEST(ExamplesRun, CameraDropsWholeGroupsUnderALowTarget) {
  E2E_WORLD(World, w);
  e2e::TempDir dir;
  const int kCount = 60, kGop = 10;
  const Stream s = MakeStream(kCount, kGop, 2500);  // about 340 kbit/s at 15 frames a second
  const std::string file = dir.Path() + "/camera.264";
  std::ofstream(file, std::ios::binary).write((const char *)s.file.data(), (long)s.file.size());

  World::Peer &viewer = w.Viewer(1002);
  World::Peer &cam = w.Camera(1001, file, {"--max-kbps", "150"});
  ASSERT_TRUE(Saw(cam, "frames dropped until a key frame")) << World::Dump(cam);
  WaitFramesFrom(viewer, 1001, 40);
  const std::vector<Got> got = FramesFrom(viewer, 1001);
  ASSERT_GE(got.size(), 40u) << World::Dump(viewer) << World::Dump(cam);
  unsigned gaps = 0;
  for (size_t i = 0; i < got.size(); i++) {
    const unsigned n = got[i].n % kCount;
    ASSERT_LT(got[i].n, (unsigned)kCount);
    EXPECT_EQ(got[i].hash, Fnv1a(s.frames[n])) << "frame " << i;
    const bool follows = i > 0 && got[i].n == (got[i - 1].n + 1) % kCount;
    if (i == 0 || !follows) {
      EXPECT_EQ(got[i].key, 1) << "frame " << i << " (n=" << n << ") after a gap";
      gaps += i > 0;
    }
  }
  EXPECT_GE(gaps, 1u) << "the camera sent everything under a 150 kbit/s cap";
  ASSERT_TRUE(cam.c.Signal(SIGTERM));
  EXPECT_EQ(cam.c.Wait(kWait), 0) << World::Dump(cam);
  unsigned sent = 0, keys = 0, dropped = 0;
  const size_t at = cam.c.Out().find("\nsent ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(3, sscanf(cam.c.Out().c_str() + at + 1, "sent %u video frames (%u key, %u dropped)",
                      &sent, &keys, &dropped));
  EXPECT_GT(dropped, 0u);
  EXPECT_GE(sent, got.size());
}

TEST(ExamplesRun, MessagingExamplesExchangeMessagesAndReliableData) {
  E2E_WORLD(World, w);
  World::Peer *peers[2];
  for (int i = 0; i < 2; i++) {
    peers[i] = &w.Add(i ? "2002" : "2001");
    w.Run(*peers[i],
          {E2E_MESSAGING_BIN, "--app-id", "app", "--channel", "messaging", "--uid",
           i ? "2002" : "2001", "--peer", i ? "2001" : "2002", "--count", "8", "--seconds", "60"});
  }
  for (World::Peer *p : peers) {
    EXPECT_EQ(p->c.Wait(milliseconds(90000)), 0) << World::Dump(*p);
    // A message to a peer not logged in yet is sent again: more than 8 may have gone.
    const size_t at = p->c.Out().find("\ndone: rtm ");
    ASSERT_NE(at, std::string::npos) << World::Dump(*p);
    unsigned sent = 0, delivered = 0, received = 0, cmds = 0, blocks = 0, cmds_in = 0,
             blocks_in = 0, bad = 9;
    ASSERT_EQ(8, sscanf(p->c.Out().c_str() + at + 1,
                        "done: rtm %u sent, %u delivered, %u received; rdt %u commands and %u "
                        "data blocks sent, %u and %u received, %u not as sent",
                        &sent, &delivered, &received, &cmds, &blocks, &cmds_in, &blocks_in, &bad));
    EXPECT_GE(sent, 8u);
    EXPECT_GE(delivered, 8u);
    EXPECT_GE(received, 8u);
    EXPECT_EQ(cmds, 8u);
    EXPECT_EQ(blocks, 8u);
    EXPECT_EQ(cmds_in, 8u);
    EXPECT_EQ(blocks_in, 8u);
    EXPECT_EQ(bad, 0u);
  }
}

}  // namespace
