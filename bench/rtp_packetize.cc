// Packetizing a 200 KB H.264 key frame into RTP packets (NAL search, STAP-A/FU-A, headers)
// and depacketizing them back, each against a plain memcpy of the frame's bytes in the same
// loop (first as it comes, then again with both buffers in cache). Counters: MB/s and the
// memcpy time over ours (1.0 = as fast as memcpy, 0.5 = twice its time).
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <random>
#include <vector>

#include "kosu_mm.h"
#include "rtp_packet.h"
#include "video_codec.h"
#include "rtc_priv_cfg.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> key_frame() {
  std::vector<uint8_t> f;
  f.reserve(256 * 1024);
  std::mt19937 rng(1);
  auto unit = [&](uint8_t hdr, size_t n) {
    for (uint8_t b : {0, 0, 0, 1}) f.push_back(b);
    f.push_back(hdr);
    for (size_t i = 1; i < n; i++) f.push_back((uint8_t)(rng() % 254 + 2));
  };
  unit(0x67, 20);
  unit(0x68, 6);
  unit(0x06, 600);
  for (int s = 0; s < 4; s++) unit(0x65, 50000);
  return f;
}

double ns(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

void BM_H264KeyFrame(benchmark::State &st) {
  rtc_global_priv_cfg_set_default_if_needed();
  std::vector<uint8_t> frame = key_frame(), back(frame.size() + 64 * 1024);
  std::vector<uint8_t> copy(frame.size() + 4096);
  auto *tmpl = static_cast<RtpPacket_t *>(kosu_calloc(1, 1504));
  SetPayloadOffset(tmpl, 0);
  rtp_sender_status_t s;
  rtp_sender_status_init(&s, RTC_PACKET_TYPE_VIDEO);
  rtc_video_snd_frm_info_t info{};
  info.codec = VIDEO_TYPE_H264;
  info.fps = 30;
  double pack = 0, depack = 0, mem = 0, hot = 0;
  for (auto _ : st) {
    auto t2 = Clock::now();
    memcpy(copy.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
    // Again with both buffers in cache: the strictest baseline.
    auto th = Clock::now();
    memcpy(copy.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
    auto t0 = Clock::now();
    uint32_t n = 0;
    kosu_dynamic_bytes_t *p = payload_h264_packetizer(frame.data(), frame.size(), tmpl, &n);
    rtp_sender_set_header(&s, p, n, tmpl, &info);
    auto t1 = Clock::now();
    size_t off = 0, size = 0;
    for (uint32_t i = 0; i < n; i++) {
      const auto *b = static_cast<const uint8_t *>(p[i].values);
      int h = rtp_header_length(b, p[i].count);
      depacketizer_h264_packet(back.data(), back.size(), b + h, b + p[i].count, &off, &size);
    }
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(back[off - 1]);
    for (uint32_t i = 0; i < n; i++) kosu_free(p[i].values);
    kosu_free(p);
    pack += ns(t0, t1), depack += ns(t1, t3), mem += ns(t2, th), hot += ns(th, t0);
  }
  double bytes = (double)frame.size() * (double)st.iterations();
  st.counters["packetize_MBps"] = bytes / pack * 1e3;
  st.counters["depacketize_MBps"] = bytes / depack * 1e3;
  st.counters["memcpy_MBps"] = bytes / mem * 1e3;
  st.counters["hot_memcpy_MBps"] = bytes / hot * 1e3;
  st.counters["packetize_x_memcpy"] = mem / pack;
  st.counters["depacketize_x_memcpy"] = mem / depack;
  st.counters["packetize_x_hot_memcpy"] = hot / pack;
  st.counters["depacketize_x_hot_memcpy"] = hot / depack;
  kosu_free(tmpl);
}

}  // namespace

BENCHMARK(BM_H264KeyFrame);

static void BM_MemcpyOnly(benchmark::State &st) {
  std::vector<uint8_t> a(200000, 1), b(200000);
  for (auto _ : st) {
    memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed((int64_t)st.iterations() * 200000);
}
BENCHMARK(BM_MemcpyOnly);
