// Audio through two SDK processes and testnet on loopback: the latency from
// zeltu_rtc_send_audio_data on A to B's audio callback (a loud 20 ms burst every 500 ms in
// silence, Opus 16 kHz), p50/p99, against the delay the receiver's jitter buffer itself aims
// at in the same run (the frames it holds when it starts, from its log line); and the CPU
// per second of a joined SDK sending and receiving one Opus 20 ms stream at 64 kbit/s (the
// peer process less its main loop outside SDK calls), against libopus encoding and decoding
// the same stream alone in this process, with the sleeps per second of each of its threads.
#include <arpa/inet.h>
#include <linux/futex.h>
#include <math.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <opus/opus.h>

#include "bench/peer_run.h"
#include "bench/sdk_priority.h"

#ifndef AL_TESTNET_BIN
#error "AL_TESTNET_BIN must name the testnet binary"
#endif
#ifndef AL_PEER_BIN
#error "AL_PEER_BIN must name the audio peer"
#endif

namespace {

using e2e::Child;
using e2e::milliseconds;

constexpr int kSeconds = 14;
constexpr int kRate = 16000;

std::vector<unsigned long long> values(const Child &c, const char *prefix) {
  std::vector<unsigned long long> v;
  const size_t n = strlen(prefix);
  for (const std::string &l : c.OutLines())
    if (l.compare(0, n, prefix) == 0) v.push_back(strtoull(l.c_str() + n, nullptr, 10));
  return v;
}

// The receiver's jitter buffer start: the frames it held and its jitter estimate (ms).
bool jitter_start(const std::string &dir, int *frames, double *jitter_ms) {
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) {
      const size_t at = l.find("NULL to NORMAL: jitter=");
      if (at == std::string::npos) continue;
      if (sscanf(l.c_str() + at, "NULL to NORMAL: jitter=%lf, frame_cnt=%d", jitter_ms, frames) ==
          2)
        return true;
    }
  }
  return false;
}

// An encoder with the SDK's settings: 64 kbit/s, complexity 0, no DTX.
OpusEncoder *sdk_opus_encoder() {
  int err = 0;
  OpusEncoder *enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  opus_encoder_ctl(enc, OPUS_SET_DTX(0));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(0));
  return enc;
}

// CPU ms libopus needs per second of one 20 ms 16 kHz stream, encoded and decoded (the SDK's
// settings: 64 kbit/s, complexity 0, no DTX).
// With paced, it sleeps 20 ms between frames as an application using libopus alone would,
// so each frame meets the cold caches the SDK's frames meet (informative only).
double libopus_cpu_ms_per_s(bool paced) {
  OpusEncoder *enc = sdk_opus_encoder();
  int err = 0;
  OpusDecoder *dec = opus_decoder_create(kRate, 1, &err);
  const int frame = kRate / 50, frames = paced ? 50 * 3 : 50 * 20;
  std::vector<int16_t> pcm((size_t)frame), out((size_t)frame * 6);
  unsigned char pkt[1500];
  long phase = 0;
  struct timespec a, b;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  int sink = 0;
  for (int f = 0; f < frames; f++) {
    if (paced) {
      const struct timespec frame_gap = {0, 20 * 1000 * 1000};
      nanosleep(&frame_gap, nullptr);
    }
    for (int i = 0; i < frame; i++, phase++)
      pcm[(size_t)i] = (int16_t)(8000.0 * sin(2.0 * M_PI * 440.0 * (double)phase / kRate));
    const int n = opus_encode(enc, pcm.data(), frame, pkt, sizeof(pkt));
    sink += opus_decode(dec, pkt, n, out.data(), (int)out.size(), 0);
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  if (sink == 42) printf(" ");  // keeps the decodes
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
  const double ms = (double)(b.tv_sec - a.tv_sec) * 1000.0 + (double)(b.tv_nsec - a.tv_nsec) / 1e6;
  return ms / (frames / 50.0);
}

double thread_cpu_ms() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

// The least this thread layout can cost with libopus doing the work: a sender that wakes
// every 20 ms, encodes and sends the packet over loopback; a receiving thread woken by it
// (epoll, then the read) that decodes and wakes a third thread that does nothing else, as
// the service thread hands a frame to the callback thread. Counted as the SDK is counted:
// the sender only inside its encode and send, the other two whole. The two run at the
// SDK's queue priority when the process may set it, as the SDK's own threads then do.
// parts: the sender, receiving thread and callback thread apart.
double layout_floor_cpu_ms_per_s(double parts[3]) {
  const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in at {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_len = sizeof(at);
  const int ep = epoll_create1(0);
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  if (rx < 0 || tx < 0 || ep < 0 || bind(rx, (struct sockaddr *)&at, sizeof(at)) != 0 ||
      getsockname(rx, (struct sockaddr *)&at, &at_len) != 0 ||
      epoll_ctl(ep, EPOLL_CTL_ADD, rx, &ev) != 0) {
    if (rx >= 0) close(rx);
    if (tx >= 0) close(tx);
    if (ep >= 0) close(ep);
    return -1;
  }
  OpusEncoder *enc = sdk_opus_encoder();
  int err = 0;
  OpusDecoder *dec = opus_decoder_create(kRate, 1, &err);
  const int frame = kRate / 50, frames = 50 * 3;
  std::atomic<uint32_t> handed{0};
  std::atomic<bool> stop{false};
  double rx_ms = 0, cb_ms = 0;
  std::thread cb([&] {
    bench::as_sdk_queue_thread();
    const double c0 = thread_cpu_ms();
    for (uint32_t seen = 0;;) {
      const uint32_t now = handed.load();
      if (now == seen) {
        if (stop.load()) break;
        syscall(SYS_futex, &handed, FUTEX_WAIT_PRIVATE, now, nullptr, nullptr, 0);
        continue;
      }
      seen = now;
    }
    cb_ms = thread_cpu_ms() - c0;
  });
  std::thread rcv([&] {
    bench::as_sdk_queue_thread();
    const double c0 = thread_cpu_ms();
    std::vector<int16_t> out((size_t)frame * 6);
    unsigned char pkt[1500];
    for (;;) {
      struct epoll_event got;
      if (epoll_wait(ep, &got, 1, 1000) <= 0) break;
      const ssize_t n = recv(rx, pkt, sizeof(pkt), 0);
      if (n <= 0) break;
      if (n == 1) break;  // the end mark
      if (opus_decode(dec, pkt, (int)n, out.data(), (int)out.size(), 0) < 0) break;
      handed.fetch_add(1);
      syscall(SYS_futex, &handed, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    rx_ms = thread_cpu_ms() - c0;
  });
  std::vector<int16_t> pcm((size_t)frame);
  unsigned char pkt[1500];
  long phase = 0;
  double tx_ms = 0;
  for (int f = 0; f < frames; f++) {
    const struct timespec frame_gap = {0, 20 * 1000 * 1000};
    nanosleep(&frame_gap, nullptr);
    const double c0 = thread_cpu_ms();
    for (int i = 0; i < frame; i++, phase++)
      pcm[(size_t)i] = (int16_t)(8000.0 * sin(2.0 * M_PI * 440.0 * (double)phase / kRate));
    const int n = opus_encode(enc, pcm.data(), frame, pkt, sizeof(pkt));
    if (n > 1) sendto(tx, pkt, (size_t)n, 0, (struct sockaddr *)&at, sizeof(at));
    tx_ms += thread_cpu_ms() - c0;
  }
  sendto(tx, "x", 1, 0, (struct sockaddr *)&at, sizeof(at));
  rcv.join();
  stop.store(true);
  handed.fetch_add(1);
  syscall(SYS_futex, &handed, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  cb.join();
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
  close(ep);
  close(rx);
  close(tx);
  parts[0] = tx_ms / (frames / 50.0);
  parts[1] = rx_ms / (frames / 50.0);
  parts[2] = cb_ms / (frames / 50.0);
  return (tx_ms + rx_ms + cb_ms) / (frames / 50.0);
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::PeerRun run;
  if (!run.StartTestnet(AL_TESTNET_BIN)) return 1;
  Child &a = run.a, &b = run.b;
  const std::string secs = std::to_string(kSeconds);
  // B sends the tone and receives A's bursts; A sends the bursts.
  if (!run.StartB({AL_PEER_BIN, "--uid", "1002", "--cmd-port", "7302", "--codec", "1", "--rate",
                   "16000", "--onsets", "1", "--seconds", secs}) ||
      !b.WaitForLine("joined uid=", milliseconds(30000)) ||
      !run.StartA({AL_PEER_BIN, "--uid", "1001", "--cmd-port", "7301", "--codec", "1", "--rate",
                   "16000", "--burst", "1", "--seconds", secs})) {
    fprintf(stderr, "peers did not start\n");
    return 1;
  }
  a.Wait(milliseconds((kSeconds + 30) * 1000));
  b.Wait(milliseconds((kSeconds + 30) * 1000));
  run.StopTestnet();

  const auto tx = values(a, "tx burst ");
  const auto rx = values(b, "rx onset ");
  // Each burst is matched with the first onset after it (a burst lost in silence has none).
  std::vector<double> lat;
  size_t j = 0;
  for (size_t i = 2; i < tx.size(); i++) {  // the first ones meet a filling jitter buffer
    while (j < rx.size() && rx[j] < tx[i]) j++;
    if (j < rx.size() && rx[j] - tx[i] < 450000) lat.push_back((double)(rx[j] - tx[i]) / 1000.0);
  }
  int frames = 0;
  double jitter = 0;
  const bool started = jitter_start(run.b_dir.Path(), &frames, &jitter);
  if (lat.empty() || !started) {
    fprintf(stderr, "no measurements (bursts %zu, onsets %zu, jitter start %d)\n%s\n%s\n",
            tx.size(), rx.size(), (int)started, a.Out().c_str(), b.Out().c_str());
    return 1;
  }
  const double target = frames * 20.0;
  const double p50 = bench::Percentile(lat, 50), p99 = bench::Percentile(lat, 99);
  printf("audio latency over %zu bursts: p50 %.1f ms, p99 %.1f ms\n", lat.size(), p50, p99);
  printf("jitter buffer target: %d frames held at start = %.0f ms (jitter estimate %.1f ms)\n",
         frames, target, jitter);
  printf("p50 / (target + 10 ms) = %.2f, p99 / (target + 10 ms) = %.2f (goal <= 1)\n",
         p50 / (target + 10), p99 / (target + 10));

  double cpu = 0, sdk_cpu = -1, app_main = 0;
  unsigned long long over = 0;
  for (const std::string &l : b.OutLines()) {
    double c = 0;
    unsigned long long o = 0;
    if (sscanf(l.c_str(), "cpu_ms %lf over_ms %llu", &c, &o) == 2) cpu = c, over = o;
    sscanf(l.c_str(), "sdk_cpu_ms %lf app_main_ms %lf", &sdk_cpu, &app_main);
  }
  const double base = libopus_cpu_ms_per_s(false);
  const double paced = libopus_cpu_ms_per_s(true);
  double floor_parts[3] = {0, 0, 0};
  const double floor = layout_floor_cpu_ms_per_s(floor_parts);
  if (over > 0 && sdk_cpu >= 0) {
    const double secs = (double)over / 1000.0;
    const double per_s = cpu / secs, sdk_per_s = sdk_cpu / secs;
    printf("CPU of the peer process: %.2f ms/s (its own main loop outside SDK calls: %.2f ms/s)\n",
           per_s, app_main / secs);
    printf("libopus encode+decode alone paced at 20 ms: %.2f ms/s\n", paced);
    // What a sender, a receiving thread and a callback thread cost here doing nothing but
    // libopus and the hand-offs: the floor of this layout on this machine.
    if (floor < 0) {
      printf("libopus with the hand-offs alone: not measured (no loopback socket)\n");
    } else {
      printf(
          "libopus with the hand-offs alone (sender, receiving thread, callback thread): %.2f "
          "ms/s, ratio %.2f\n",
          floor, floor / base);
      printf("  of which sender %.2f, receiving thread %.2f, callback thread %.2f ms/s\n",
             floor_parts[0], floor_parts[1], floor_parts[2]);
    }
    // The main thread's own tone, polls and printing are the application's, not the SDK's.
    printf(
        "baseline (same work): libopus encoding and decoding the same 20 ms frames at the same\n"
        "rate and bit rate, in a tight loop in this process\n");
    printf(
        "CPU of the joined SDK sending and receiving: %.2f ms/s; libopus encode+decode "
        "alone: %.2f ms/s; ratio %.2f (goal <= 2)\n",
        sdk_per_s, base, sdk_per_s / base);
    // Wake-ups cost far more than the work between them here: each thread's sleeps, and
    // its CPU (the main thread's whole, the application's share included).
    for (const std::string &l : b.OutLines()) {
      const bool sleeps = l.compare(0, 7, "sleeps ") == 0;
      const bool cpu_line = l.compare(0, 14, "thread_cpu_us ") == 0;
      if (!sleeps && !cpu_line) continue;
      printf(sleeps ? "sleeps per second of the joined SDK's threads:"
                    : "CPU ms/s of the joined SDK's threads:");
      std::string rest = l.substr(sleeps ? 7 : 14);
      const double scale = sleeps ? 1.0 : 1000.0;
      for (size_t at = 0; at < rest.size();) {
        size_t sp = rest.find(' ', at), eq = rest.find('=', at);
        if (sp == std::string::npos) sp = rest.size();
        if (eq != std::string::npos && eq < sp)
          printf(sleeps ? " %s %.0f" : " %s %.2f", rest.substr(at, eq - at).c_str(),
                 strtod(rest.c_str() + eq + 1, nullptr) / scale / ((double)over / 1000.0));
        at = sp + 1;
      }
      printf("\n");
    }
  }
  return 0;
}
