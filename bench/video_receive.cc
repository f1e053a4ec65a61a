// The receiver's CPU for video at rising rates: two SDK processes and testnet on loopback, A
// sending H.264 fixture frames at 30 fps (a key frame every second) grown with filler to 0.3-8
// Mbit/s, B receiving them. B's CPU is read from its threads' scheduler statistics over the
// middle of the run, per second, per delivered frame and by thread; a straight line through
// the runs' CPU per second against their bit rates splits it into a part per Mbit/s and a part
// per frame (B's idle cost, measured before A starts, taken off).
//
// A's pacer is off (rtc.pacer_enable false), so that every frame leaves when it is sent
// whatever the sender's congestion target: this bench measures the receiver, not the sender's
// rate control. `--paced PAD` instead runs A with its pacer on at that filler for 20 s and
// prints, second by second, A's congestion target, the frames B got and A's error events:
// what an application sending above its target sees.
//
// Baseline (the same work, no SDK code): the same datagrams (each frame cut into 1200-byte
// datagrams, a frame's back to back every 33 ms) over loopback UDP to a reading thread that
// copies each into a frame buffer and hands each whole frame to a callback thread, both at the
// priority the SDK's service and callback threads ask for: the kernel's and the two wake-ups'
// share of the same traffic on this machine.
#include <dirent.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/peer_run.h"
#include "bench/queue_floor.h"

#ifndef VL_TESTNET_BIN
#error "VL_TESTNET_BIN must name the testnet binary"
#endif
#ifndef VL_PEER_BIN
#error "VL_PEER_BIN must name the video peer"
#endif

namespace {

using e2e::Child;
using e2e::milliseconds;

constexpr int kFps = 30;
constexpr int kFrames = 300;          // 10 s
constexpr int kFrom = 60, kTo = 270;  // the frames between the two snapshots

double now_s() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// CPU nanoseconds of each thread of pid by name (threads of one name summed).
std::map<std::string, double> thread_cpu(pid_t pid) {
  std::map<std::string, double> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string t = dir + "/" + e->d_name;
    char name[64] = "";
    unsigned long long ns = 0;
    if (FILE *f = fopen((t + "/comm").c_str(), "r")) {
      if (!fgets(name, sizeof(name), f)) name[0] = 0;
      fclose(f);
    }
    name[strcspn(name, "\n")] = 0;
    if (FILE *f = fopen((t + "/schedstat").c_str(), "r")) {
      if (fscanf(f, "%llu", &ns) != 1) ns = 0;
      fclose(f);
    }
    out[name] += (double)ns;
  }
  closedir(d);
  return out;
}

double total(const std::map<std::string, double> &m) {
  double s = 0;
  for (const auto &[k, v] : m) s += v;
  return s;
}

struct Rx {
  size_t lines = 0, frames = 0, bytes = 0;
};
// The frames B reported so far.
Rx received(const Child &b) {
  Rx r;
  for (const std::string &l : b.OutLines()) {
    unsigned uid = 0, n = 0;
    int key = 0;
    size_t len = 0;
    if (sscanf(l.c_str(), "rx uid=%u n=%u key=%d len=%zu", &uid, &n, &key, &len) == 4)
      r.frames++, r.bytes += len;
  }
  return r;
}

struct Run {
  int pad = 0;
  bool ok = false;
  double secs = 0, fps = 0, mbps = 0, cpu_ms_s = 0, us_per_frame = 0;
  std::map<std::string, double> by_thread;  // ms/s
  size_t frame_bytes = 0;                   // mean delivered frame
  double base_ms_s = 0;                     // baseline's CPU for the same datagrams
};

// The baseline for frames of `bytes` (mean) at kFps for `secs`: the reading and callback
// threads' CPU per second (the sending thread's own CPU left out).
double baseline_ms_per_s(size_t bytes, double secs) {
  const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in at {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(at);
  int big = 4 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  struct timeval limit = {1, 0};
  if (rx < 0 || tx < 0 || bind(rx, (struct sockaddr *)&at, sizeof(at)) != 0 ||
      getsockname(rx, (struct sockaddr *)&at, &len) != 0 ||
      setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) {
    if (rx >= 0) close(rx);
    if (tx >= 0) close(tx);
    return -1;
  }
  const size_t kDgram = 1200, per_frame = std::max<size_t>(1, (bytes + kDgram - 1) / kDgram);
  const int frames = (int)(secs * kFps);
  std::vector<uint8_t> frame(per_frame * kDgram + 8);
  std::atomic<int> delivered{0};
  struct timespec p0, p1, s0, s1;
  {
    bench::QueueHop callback;
    std::thread reader([&] {
      bench::as_sdk_queue_thread();
      std::vector<uint8_t> buf(2048);
      for (int f = 0; f < frames; f++) {
        for (size_t i = 0; i < per_frame; i++) {
          const ssize_t n = recv(rx, buf.data(), buf.size(), 0);
          if (n <= 0) return;
          memcpy(frame.data() + i * kDgram, buf.data(), (size_t)n);
        }
        callback.Post([](void *d) { static_cast<std::atomic<int> *>(d)->fetch_add(1); },
                      &delivered);
      }
    });
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &p0);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &s0);
    std::vector<uint8_t> d(kDgram, 0x5a);
    const double t0 = now_s();
    for (int f = 0; f < frames; f++) {
      const double due = t0 + (double)f / kFps, t = now_s();
      if (due > t) usleep((useconds_t)((due - t) * 1e6));
      for (size_t i = 0; i < per_frame; i++)
        sendto(tx, d.data(), i + 1 < per_frame ? kDgram : bytes - (per_frame - 1) * kDgram, 0,
               (struct sockaddr *)&at, sizeof(at));
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &s1);
    reader.join();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &p1);
  }
  close(rx);
  close(tx);
  auto ns = [](const timespec &a, const timespec &b) {
    return (double)(b.tv_sec - a.tv_sec) * 1e9 + (double)(b.tv_nsec - a.tv_nsec);
  };
  // The process's CPU less the sender's: the two receiving threads (and nothing else runs).
  return (ns(p0, p1) - ns(s0, s1)) / 1e6 / ((double)frames / kFps);
}

Run one(int pad, double *idle_ms_s, std::map<std::string, double> *idle_by_thread) {
  Run r;
  r.pad = pad;
  bench::PeerRun run;
  if (!run.StartTestnet(VL_TESTNET_BIN)) return r;
  Child &a = run.a, &b = run.b;
  const std::string fixtures = VL_FIXTURES;
  if (!run.StartB({VL_PEER_BIN, "--uid", "1002", "--send", "0", "--seconds", "40"}) ||
      !b.WaitForLine("joined uid=", milliseconds(30000))) {
    fprintf(stderr, "receiver did not join\n%s\n", b.Out().c_str());
    return r;
  }
  if (idle_ms_s) {
    // Joined and alone: its timers' cost, taken off the per-frame part.
    const auto c0 = thread_cpu(b.Pid());
    const double t0 = now_s();
    usleep(3000000);
    const auto c1 = thread_cpu(b.Pid());
    const double secs = now_s() - t0;
    *idle_ms_s = (total(c1) - total(c0)) / 1e6 / secs;
    for (const auto &[name, ns] : c1) {
      const auto it = c0.find(name);
      (*idle_by_thread)[name] = (ns - (it == c0.end() ? 0 : it->second)) / 1e6 / secs;
    }
  }
  if (!run.StartA({VL_PEER_BIN, "--uid", "1001", "--fixtures", fixtures, "--frames",
                   std::to_string(kFrames), "--fps", std::to_string(kFps), "--key-every",
                   std::to_string(kFps), "--pad", std::to_string(pad), "--params",
                   "{\"rtc.pacer_enable\": false}", "--seconds", "40"})) {
    fprintf(stderr, "sender did not start\n");
    return r;
  }
  // Snapshots at frames kFrom and kTo: the start-up and the end are left out.
  const bool first = b.WaitForLine("n=" + std::to_string(kFrom) + " ", milliseconds(30000));
  const auto c0 = thread_cpu(b.Pid());
  const double t0 = now_s();
  const Rx r0 = received(b);
  const bool second = b.WaitForLine("n=" + std::to_string(kTo) + " ", milliseconds(30000));
  const auto c1 = thread_cpu(b.Pid());
  const double t1 = now_s();
  const Rx r1 = received(b);
  a.WaitForLine("tx done", milliseconds(20000));
  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
  a.Wait(milliseconds(10000));
  b.Wait(milliseconds(10000));
  run.StopTestnet();
  r.secs = t1 - t0;
  const size_t frames = r1.frames - r0.frames;
  r.ok = first && second && frames > 0 && r.secs > 0;
  if (!r.ok) {
    fprintf(stderr, "pad %d: frames %zu -> %zu (snapshots %d %d)\n", pad, r0.frames, r1.frames,
            first, second);
    return r;
  }
  r.fps = (double)frames / r.secs;
  r.frame_bytes = (r1.bytes - r0.bytes) / frames;
  r.mbps = (double)(r1.bytes - r0.bytes) * 8 / r.secs / 1e6;
  r.cpu_ms_s = (total(c1) - total(c0)) / 1e6 / r.secs;
  r.us_per_frame = (total(c1) - total(c0)) / 1e3 / (double)frames;
  for (const auto &[name, ns] : c1) {
    const auto it = c0.find(name);
    r.by_thread[name] = (ns - (it == c0.end() ? 0 : it->second)) / 1e6 / r.secs;
  }
  r.base_ms_s = baseline_ms_per_s(r.frame_bytes, 4.0);
  return r;
}

// One paced run: A at the given filler with its pacer on, second by second.
int paced(int pad) {
  bench::PeerRun run;
  if (!run.StartTestnet(VL_TESTNET_BIN)) return 1;
  Child &a = run.a, &b = run.b;
  const std::string fixtures = VL_FIXTURES;
  const int secs = 20;
  if (!run.StartB({VL_PEER_BIN, "--uid", "1002", "--send", "0", "--seconds", "40"}) ||
      !b.WaitForLine("joined uid=", milliseconds(30000)) ||
      !run.StartA({VL_PEER_BIN, "--uid", "1001", "--fixtures", fixtures, "--frames",
                   std::to_string(kFps * secs), "--fps", std::to_string(kFps), "--key-every",
                   std::to_string(kFps), "--pad", std::to_string(pad), "--seconds", "40"}) ||
      !a.WaitForLine("joined uid=", milliseconds(30000))) {
    fprintf(stderr, "peers did not start\n");
    return 1;
  }
  printf("paced sender, filler %d B a delta frame (%d a key frame), %d fps, %d s\n", pad, 2 * pad,
         kFps, secs);
  printf("%-4s %-14s %-14s %-12s %s\n", "s", "target kbit/s", "frames sent", "B got", "A's errors");
  size_t a_seen = 0, b_seen = 0;
  unsigned target = 0;
  for (int t = 1; t <= secs + 2; t++) {
    // Reads both outputs for a second.
    a.WaitForLine("\x01never", milliseconds(500));
    b.WaitForLine("\x01never", milliseconds(500));
    const std::vector<std::string> al = a.OutLines(), bl = b.OutLines();
    int sent = 0, got = 0;
    std::string errors;
    for (size_t i = a_seen; i < al.size(); i++) {
      unsigned v = 0;
      if (sscanf(al[i].c_str(), "target bps=%u", &v) == 1) target = v;
      if (!strncmp(al[i].c_str(), "tx n=", 5)) sent++;
      if (!strncmp(al[i].c_str(), "sdk error", 9)) errors += " [" + al[i].substr(10) + "]";
    }
    for (size_t i = b_seen; i < bl.size(); i++)
      if (!strncmp(bl[i].c_str(), "rx uid=", 7)) got++;
    a_seen = al.size(), b_seen = bl.size();
    printf("%-4d %-14.0f %-14d %-12d%s\n", t, target / 1000.0, sent, got, errors.c_str());
  }
  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
  a.Wait(milliseconds(10000));
  b.Wait(milliseconds(10000));
  run.StopTestnet();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 2 && !strcmp(argv[1], "--paced")) return paced(atoi(argv[2]));
  // Filler per delta frame (a key frame twice that): about 0.3, 1, 2, 4, 6 and 8 Mbit/s.
  std::vector<int> pads = {1000, 4000, 8000, 16000, 24000, 32000};
  if (argc > 1) {
    pads.clear();
    for (int i = 1; i < argc; i++) pads.push_back(atoi(argv[i]));
  }
  double idle = 0;
  std::map<std::string, double> idle_by;
  std::vector<Run> runs;
  for (size_t i = 0; i < pads.size(); i++)
    runs.push_back(one(pads[i], i == 0 ? &idle : nullptr, &idle_by));
  std::string idle_threads;
  for (const auto &[name, ms] : idle_by) {
    char b[96];
    snprintf(b, sizeof(b), " %s %.2f", name.c_str(), ms);
    idle_threads += b;
  }
  printf("receiver B joined and idle: %.2f ms/s of CPU (by thread:%s)\n", idle,
         idle_threads.c_str());
  printf(
      "baseline (same work, no SDK code): the same datagrams over loopback UDP to a reading\n"
      "thread that copies them into a frame buffer and hands each frame to a callback thread,\n"
      "both at the SDK's queue priority\n");
  printf("%-6s %-8s %-7s %-9s %-11s %-11s %-12s %-10s %s\n", "pad", "frame B", "fps", "Mbit/s",
         "cpu ms/s", "us/frame", "base ms/s", "ratio", "by thread ms/s");
  std::vector<double> xs, ys;
  for (const Run &r : runs) {
    if (!r.ok) {
      printf("%-6d failed\n", r.pad);
      continue;
    }
    std::string threads;
    for (const auto &[name, ms] : r.by_thread) {
      if (ms < 0.05) continue;
      char b[96];
      snprintf(b, sizeof(b), " %s %.2f", name.c_str(), ms);
      threads += b;
    }
    printf("%-6d %-8zu %-7.1f %-9.2f %-11.2f %-11.0f %-12.2f %-10.2f%s\n", r.pad, r.frame_bytes,
           r.fps, r.mbps, r.cpu_ms_s, r.us_per_frame, r.base_ms_s,
           r.base_ms_s > 0 ? r.cpu_ms_s / r.base_ms_s : 0, threads.c_str());
    // Each thread's CPU over its idle cost, per delivered frame.
    std::string over;
    for (const auto &[name, ms] : r.by_thread) {
      const auto it = idle_by.find(name);
      const double extra = ms - (it == idle_by.end() ? 0 : it->second);
      if (fabs(extra) < 0.05) continue;
      char b[96];
      snprintf(b, sizeof(b), " %s %.0f", name.c_str(), extra * 1000.0 / r.fps);
      over += b;
    }
    printf("       per frame over idle, us:%s\n", over.c_str());
    xs.push_back(r.mbps);
    ys.push_back(r.cpu_ms_s);
  }
  if (xs.size() >= 2) {
    // Least squares: CPU ms/s = intercept + slope * Mbit/s.
    double mx = 0, my = 0;
    for (size_t i = 0; i < xs.size(); i++) mx += xs[i], my += ys[i];
    mx /= (double)xs.size(), my /= (double)xs.size();
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < xs.size(); i++)
      sxy += (xs[i] - mx) * (ys[i] - my), sxx += (xs[i] - mx) * (xs[i] - mx);
    const double slope = sxx > 0 ? sxy / sxx : 0, icpt = my - slope * mx;
    printf(
        "fit: CPU ms/s = %.2f + %.2f per Mbit/s; per frame at %d fps, idle %.2f ms/s taken "
        "off: %.0f us\n",
        icpt, slope, kFps, idle, (icpt - idle) * 1000.0 / kFps);
  }
  return 0;
}
