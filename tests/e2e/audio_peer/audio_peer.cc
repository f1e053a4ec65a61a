// An audio peer for the end-to-end runs: joins a channel with a PCM encoder, sends a 440 Hz
// sine every 20 ms (unless receive-only) and measures the PCM its audio callback gets: once
// a second of non-silent audio has arrived it prints the tone's frequency (from rising zero
// crossings) and level (RMS, dBFS). Text commands on a loopback UDP port mute and unmute.
// With --mixed 1 it takes the channel's mix instead and prints, per second of it, the
// amplitude of each --probe frequency (Goertzel), the peak and the largest sample-to-sample
// step. With --lan 1 it asks for LAN acceleration and prints "lan 1" / "lan 0" as its
// statistics see the direct path come and go.
#include <arpa/inet.h>
#include <dirent.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "tests/common/tone.h"
#include "tests/e2e/peer_util.h"
#include "zeltu_rtc_api.h"

namespace {

std::atomic<bool> g_joined{false};
int g_rate = 16000;
bool g_onsets = false;  // print the arrival time of each burst after silence
bool g_was_silent = true;
std::atomic<int> g_lan{-1};  // direct path state from the statistics; -1 before any

double cpu_now_ms() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

double thread_cpu_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// Main thread CPU spent inside SDK calls: the send body the SDK runs on this thread is its
// work, the tone, the polls and the printing are not.
double g_in_sdk_ms = 0;
template <typename F>
int sdk_call(F f) {
  const double t0 = thread_cpu_ms();
  const int rc = f();
  g_in_sdk_ms += thread_cpu_ms() - t0;
  return rc;
}

// Sleeps (voluntary context switches) and CPU (µs on a processor) of each of this
// process's threads, by thread name.
struct ThreadUse {
  long sleeps = 0, cpu_us = 0;
};
std::map<std::string, ThreadUse> thread_use() {
  std::map<std::string, ThreadUse> m;
  DIR *d = opendir("/proc/self/task");
  if (!d) return m;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[300], line[256], name[64] = "";
    long n = -1;
    snprintf(path, sizeof(path), "/proc/self/task/%s/status", e->d_name);
    FILE *f = fopen(path, "r");
    if (!f) continue;
    while (fgets(line, sizeof(line), f)) {
      if (sscanf(line, "Name: %63s", name) == 1) continue;
      if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
    }
    fclose(f);
    unsigned long long run_ns = 0;
    snprintf(path, sizeof(path), "/proc/self/task/%s/schedstat", e->d_name);
    if ((f = fopen(path, "r"))) {
      if (fscanf(f, "%llu", &run_ns) != 1) run_ns = 0;
      fclose(f);
    }
    if (n >= 0 && name[0]) {
      m[name].sleeps += n;
      m[name].cpu_us += (long)(run_ns / 1000);
    }
  }
  closedir(d);
  return m;
}

// Callback thread only.
struct Meter {
  std::vector<int16_t> win;
  int16_t last = 0;
  long frames = 0, silent = 0;
} g_meter;

void on_join(connection_id_t, uint32_t uid, int) {
  printf("joined uid=%u\n", uid);
  g_joined = true;
}

void on_audio(connection_id_t, uint32_t uid, uint16_t, const void *data, size_t len,
              const audio_frame_info_t *) {
  const auto *s = static_cast<const int16_t *>(data);
  const size_t n = len / 2;
  g_meter.frames++;
  double e = 0;
  for (size_t i = 0; i < n; i++) e += (double)s[i] * s[i];
  if (g_onsets) {
    const bool loud = n > 0 && e / (double)n > 1e6;
    if (loud && g_was_silent) printf("rx onset %llu\n", (unsigned long long)peer::NowUs());
    g_was_silent = !loud;
  }
  if (n == 0 || e / (double)n < 100.0) {
    g_meter.silent++;
    return;
  }
  g_meter.win.insert(g_meter.win.end(), s, s + n);
  if (g_meter.win.size() < (size_t)g_rate) return;
  long rising = 0;
  double sum = 0;
  int16_t prev = g_meter.win[0];
  for (size_t i = 1; i < g_meter.win.size(); i++) {
    const int16_t v = g_meter.win[i];
    if (prev < 0 && v >= 0) rising++;
    prev = v;
    sum += (double)v * v;
  }
  const double secs = (double)g_meter.win.size() / g_rate;
  const double rms = sqrt(sum / (double)g_meter.win.size());
  printf("rx uid=%u freq=%.1f db=%.2f frames=%ld silent=%ld\n", uid, rising / secs,
         20.0 * log10(rms / 32768.0), g_meter.frames, g_meter.silent);
  g_meter.win.clear();
}

std::vector<double> g_probes;  // Hz
struct MixMeter {
  std::vector<int16_t> win;
  long frames = 0;
} g_mix;

void on_mixed(connection_id_t, const void *data, size_t len, const audio_frame_info_t *) {
  const auto *s = static_cast<const int16_t *>(data);
  g_mix.frames++;
  g_mix.win.insert(g_mix.win.end(), s, s + len / 2);
  if (g_mix.win.size() < (size_t)g_rate) return;
  int peak = 0, step = 0;
  for (size_t i = 0; i < g_mix.win.size(); i++) {
    peak = std::max(peak, abs((int)g_mix.win[i]));
    if (i) step = std::max(step, abs((int)g_mix.win[i] - (int)g_mix.win[i - 1]));
  }
  printf("mix frames=%ld peak=%d step=%d", g_mix.frames, peak, step);
  for (size_t i = 0; i < g_probes.size(); i++)
    printf(" a%zu=%.0f", i, tone_amplitude(g_mix.win, g_probes[i], g_rate));
  printf("\n");
  g_mix.win.clear();
}

void on_stats(connection_id_t, rtc_stats_t st) {
  printf("stats tx_a=%u rx_a=%u users=%u\n", (unsigned)st.tx_audio_kbitrate,
         (unsigned)st.rx_audio_kbitrate, (unsigned)st.user_count);
  printf("rx total frames=%ld\n", g_meter.frames);
  const int lan = st.lan_accelerate_state ? 1 : 0;
  if (g_lan.exchange(lan) != lan) printf("lan %d\n", lan);
}

uint64_t now_ms() { return peer::NowUs() / 1000; }

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int uid = 0, port = 0, seconds = 60, codec = 1, send = 1, log_level = 0, onsets = 0;
  int burst = 0;  // 1: silence with one loud frame every 500 ms instead of the tone
  int mixed = 0, lan = 0;
  int jitter = 1;      // 0: decoded frames as they come, no jitter buffer
  int flood = 0;       // N: N frames pushed back to back once joined, then nothing
  int log_stdout = 0;  // 1: the SDK's log lines on stdout, not in the log file
  double tone_hz = 440.0, amp = 8000.0;
  const char *channel = "audio";
  const char *tone_text = nullptr, *amp_text = nullptr;
  peer::ParseOptions(argc, argv,
                     {{"--uid", &uid, nullptr},
                      {"--cmd-port", &port, nullptr},
                      {"--seconds", &seconds, nullptr},
                      {"--codec", &codec, nullptr},
                      {"--rate", &g_rate, nullptr},
                      {"--send", &send, nullptr},
                      {"--channel", nullptr, &channel},
                      {"--log-level", &log_level, nullptr},
                      {"--burst", &burst, nullptr},
                      {"--onsets", &onsets, nullptr},
                      {"--tone", nullptr, &tone_text},
                      {"--amp", nullptr, &amp_text},
                      {"--mixed", &mixed, nullptr},
                      {"--lan", &lan, nullptr},
                      {"--jitter", &jitter, nullptr},
                      {"--flood", &flood, nullptr},
                      {"--log-stdout", &log_stdout, nullptr}});
  g_onsets = onsets != 0;
  if (tone_text) tone_hz = atof(tone_text);
  if (amp_text) amp = atof(amp_text);
  // --probe may be given more than once.
  for (int i = 1; i + 1 < argc; i += 2)
    if (!strcmp(argv[i], "--probe")) g_probes.push_back(atof(argv[i + 1]));
  if (!uid || !port) {
    fprintf(stderr,
            "usage: audio_peer --uid N --cmd-port N [--codec 1..4] [--rate HZ] "
            "[--send 0|1] [--seconds S] [--log-level N] [--tone HZ] [--amp A] "
            "[--mixed 0|1] [--probe HZ]... [--lan 0|1] [--jitter 0|1] [--flood N] "
            "[--log-stdout 0|1]\n"
            "       [--crypto-mode 1..8 [--crypto-key K]]\n");
    return 2;
  }
  peer::StopOnSignals();
  const int fd = peer::BindCommandPort(port);
  if (fd < 0) return 1;
  static zeltu_rtc_event_handler_t events;
  events.on_join_channel_success = on_join;
  if (mixed)
    events.on_mixed_audio_data = on_mixed;
  else
    events.on_audio_data = on_audio;
  events.on_rtc_stats = on_stats;
  events.on_error = peer::PrintError;
  connection_id_t conn = 0;
  if (!peer::StartSdk(&events, log_level, &conn, log_stdout != 0)) return 1;
  rtc_channel_options_t ch;
  memset(&ch, 0, sizeof(ch));
  ch.auto_subscribe_audio = true;
  ch.enable_audio_jitter_buffer = jitter != 0;
  ch.enable_audio_decode = true;
  ch.enable_audio_mixer = mixed != 0;
  ch.enable_lan_accelerate = lan != 0;
  ch.audio_codec_opt.audio_codec_type = static_cast<audio_codec_type_e>(codec);
  ch.audio_codec_opt.pcm_sample_rate = g_rate;
  ch.audio_codec_opt.pcm_channel_num = 1;
  ch.audio_codec_opt.pcm_duration = 20;
  peer::CryptoOption(argc, argv, &ch);
  printf("join rc=%d\n", zeltu_rtc_join_channel(conn, channel, (uint32_t)uid, nullptr, &ch));

  const int per_frame = g_rate / 50;
  std::vector<int16_t> pcm((size_t)per_frame);
  long phase = 0, sent = 0, refused = 0;
  double cpu_from_ms = -1;  // from the first send on: the joined SDK's own work
  double main_from_ms = 0, in_sdk_from_ms = 0;
  uint64_t wall_from_ms = 0;
  std::map<std::string, ThreadUse> use_from;
  uint64_t next = now_ms();
  const uint64_t end = next + (uint64_t)seconds * 1000;
  while (!peer::g_stop && now_ms() < end) {
    if (flood > 0 && g_joined) {
      // Faster than real time, as a careless application would.
      long ok = 0;
      int last = 0;
      for (int k = 0; k < flood; k++, ok += last == 0) {
        for (int i = 0; i < per_frame; i++, phase++)
          pcm[(size_t)i] = (int16_t)(amp * sin(2.0 * M_PI * tone_hz * (double)phase / g_rate));
        audio_frame_info_t info;
        info.data_type = AUDIO_DATA_TYPE_PCM;
        last = zeltu_rtc_send_audio_data(conn, pcm.data(), pcm.size() * 2, &info);
      }
      printf("tx flood sent=%d ok=%ld\n", flood, ok);
      flood = 0;
      send = 0;
    }
    const uint64_t t = now_ms();
    if (t >= next) {
      next += 20;
      if (send && g_joined) {
        if (cpu_from_ms < 0) {
          cpu_from_ms = cpu_now_ms();
          main_from_ms = thread_cpu_ms();
          in_sdk_from_ms = g_in_sdk_ms;
          wall_from_ms = now_ms();
          use_from = thread_use();
        }
        const bool loud = !burst || (sent + refused) % 25 == 0;
        const double a = burst ? 16000.0 : amp;
        for (int i = 0; i < per_frame; i++, phase++)
          pcm[(size_t)i] =
              loud ? (int16_t)(a * sin(2.0 * M_PI * tone_hz * (double)phase / g_rate)) : 0;
        audio_frame_info_t info;
        info.data_type = AUDIO_DATA_TYPE_PCM;
        if (burst && loud) printf("tx burst %llu\n", (unsigned long long)peer::NowUs());
        const int rc = sdk_call(
            [&] { return zeltu_rtc_send_audio_data(conn, pcm.data(), pcm.size() * 2, &info); });
        if (rc == 0) {
          sent++;
        } else if (refused++ == 0) {
          printf("send refused rc=%d\n", rc);
        }
        if ((sent + refused) % 50 == 0) printf("tx sent=%ld refused=%ld\n", sent, refused);
      }
    }
    const uint64_t t2 = now_ms();
    peer::Command cmd;
    if (!peer::NextCommand(fd, next > t2 ? (int)(next - t2) : 0, &cmd)) continue;
    int rc = -100;
    if (!strncmp(cmd.text, "mute ", 5))
      rc = sdk_call([&] { return zeltu_rtc_mute_local_audio(conn, atoi(cmd.text + 5) != 0); });
    printf("cmd %s rc=%d\n", cmd.text, rc);
    peer::Reply(fd, cmd, rc);
  }
  if (cpu_from_ms >= 0) {
    const double app_ms = (thread_cpu_ms() - main_from_ms) - (g_in_sdk_ms - in_sdk_from_ms);
    const double cpu_ms = cpu_now_ms() - cpu_from_ms;
    printf("cpu_ms %.1f over_ms %llu sent %ld\n", cpu_ms,
           (unsigned long long)(now_ms() - wall_from_ms), sent);
    printf("sdk_cpu_ms %.1f app_main_ms %.1f\n", cpu_ms - app_ms, app_ms);
    printf("sleeps");
    const auto use = thread_use();
    for (const auto &[name, u] : use)
      if (use_from.count(name)) printf(" %s=%ld", name.c_str(), u.sleeps - use_from[name].sleeps);
    printf("\n");
    printf("thread_cpu_us");
    for (const auto &[name, u] : use)
      if (use_from.count(name)) printf(" %s=%ld", name.c_str(), u.cpu_us - use_from[name].cpu_us);
    printf("\n");
  }
  zeltu_rtc_leave_channel(conn);
  zeltu_rtc_fini();
  close(fd);
  printf("bye\n");
  return 0;
}
