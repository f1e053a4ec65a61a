// Opus through the codec manager against libopus called directly (same settings, same
// frames, same loop): "overhead" is the manager's extra time in percent. The jitter
// buffer's push+get and the limiter per 20 ms 48 kHz stereo frame, with the fraction of
// real time they take. A remote stream's receive path (insert and pull) per frame, with the
// log written to a file at notice and at info.
#include <benchmark/benchmark.h>
#include <math.h>
#include <opus/opus.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "audio_codec.h"
#include "audio_jitter.h"
#include "audio_mixer.h"
#include "audio_receive.h"
#include "audio_stream.h"
#include "kosu_mm.h"
#include "rtc_log_service.h"
#include "wev_dek_audio.h"

namespace {

using clk = std::chrono::steady_clock;
double ns_since(clk::time_point t0) {
  return std::chrono::duration<double, std::nano>(clk::now() - t0).count();
}

// Samples are interleaved: sample i of channel c sits at i * ch + c. The first sine is shifted by
// c radians, so the two channels of a stereo signal differ. Peaks stay within 8000 + 4000 = 12000,
// inside int16_t.
std::vector<int16_t> music(int samples, int ch) {
  std::vector<int16_t> v((size_t)samples * ch);
  for (int i = 0; i < samples; i++)
    for (int c = 0; c < ch; c++)
      v[(size_t)(i * ch + c)] = (int16_t)(8000 * sin(i * 0.057 + c) + 4000 * sin(i * 0.0131));
  return v;
}

// Each iteration encodes and then decodes 25 frames of 20 ms, half a second of audio. A frame is
// rate / 50 samples per channel: 320 at 16 kHz, 960 at 48 kHz. The direct libopus encoder is
// configured by hand, so a change to the manager's settings must be repeated here or the overhead
// compares different work.
void BM_OpusManagerVsLibopus(benchmark::State &state) {
  const int rate = (int)state.range(0), ch = (int)state.range(1);
  const int frame = rate / 50, frames = 25;
  const auto pcm = music(frame * frames, ch);
  acm_encoder_t *menc = acm_encoder_create(AUDIO_CODEC_TYPE_OPUS, rate, ch);
  acm_decoder_t *mdec = acm_decoder_create(rate == 48000 ? 122 : 120, rate, ch);
  int err = 0;
  OpusEncoder *oenc = opus_encoder_create(rate, ch, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(oenc, OPUS_SET_BITRATE(64000));
  opus_encoder_ctl(oenc, OPUS_SET_SIGNAL(OPUS_AUTO));
  opus_encoder_ctl(oenc, OPUS_SET_DTX(0));
  opus_encoder_ctl(oenc, OPUS_SET_COMPLEXITY(0));
  OpusDecoder *odec = opus_decoder_create(rate, ch, &err);
  // Each packet has its own 1500-byte slot, so frame f starts at 1500 * f whatever its encoded
  // size; len keeps the real sizes for the decoders.
  std::vector<uint8_t> pkt(1500 * frames), pkt2(1500 * frames);
  std::vector<int> len((size_t)frames);
  std::vector<int16_t> out((size_t)(rate / 10 * ch));
  double t_me = 0, t_oe = 0, t_md = 0, t_od = 0;
  // Which side runs first alternates, so neither always pays for the other's cache traffic.
  bool manager_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; side++) {
      const bool manager = (side == 0) == manager_first;
      auto t0 = clk::now();
      for (int f = 0; f < frames; f++) {
        if (manager) {
          // n goes in as the size of the slot, and the value the call leaves there is kept as the
          // packet's length. It is set again for each frame, or the previous packet's length would
          // be passed as the room.
          int n = 1500;
          acm_encode(menc, pcm.data() + f * frame * ch, (uint32_t)(frame * ch * 2),
                     pkt.data() + 1500 * f, &n);
          len[(size_t)f] = n;
        } else {
          benchmark::DoNotOptimize(
              opus_encode(oenc, pcm.data() + f * frame * ch, frame, pkt2.data() + 1500 * f, 1500));
        }
      }
      (manager ? t_me : t_oe) += ns_since(t0);
    }
    // Both decoders take the manager's packets and lengths, so they decode the same bytes; pkt2
    // only gives libopus somewhere to write. Both encode sides have run by now, so pkt and len are
    // filled even when libopus went first.
    for (int side = 0; side < 2; side++) {
      const bool manager = (side == 0) == manager_first;
      auto t0 = clk::now();
      for (int f = 0; f < frames; f++) {
        if (manager) {
          // The capacity is in bytes, two per sample, and is passed by pointer, so it is set
          // afresh for each call.
          int cap = (int)out.size() * 2;
          acm_decode(mdec, pkt.data() + 1500 * f, (int16_t)len[(size_t)f], out.data(), &cap, false);
        } else {
          benchmark::DoNotOptimize(
              opus_decode(odec, pkt.data() + 1500 * f, len[(size_t)f], out.data(), 5760, 0));
        }
      }
      benchmark::DoNotOptimize(out.data());
      (manager ? t_md : t_od) += ns_since(t0);
    }
    manager_first = !manager_first;
  }
  const double n = (double)state.iterations() * frames;
  state.counters["enc_acm_ns"] = t_me / n;
  state.counters["enc_libopus_ns"] = t_oe / n;
  // Relative to libopus: 10500 ns against 10000 ns gives 5, and a negative value means the manager
  // was the faster side in this run.
  state.counters["enc_overhead_pct"] = 100 * (t_me - t_oe) / t_oe;
  state.counters["dec_acm_ns"] = t_md / n;
  state.counters["dec_libopus_ns"] = t_od / n;
  state.counters["dec_overhead_pct"] = 100 * (t_md - t_od) / t_od;
  acm_encoder_destroy(menc);
  acm_decoder_destroy(mdec);
  opus_encoder_destroy(oenc);
  opus_decoder_destroy(odec);
}
BENCHMARK(BM_OpusManagerVsLibopus)->Args({16000, 1})->Args({48000, 2});

// One stereo frame is 960 * 2 = 1920 samples, or 3840 bytes, and the push and get calls take the
// byte count.
void BM_JitterPushGet48kStereo(benchmark::State &state) {
  audio_pcm_param_t p{48000, 2, 20, 1920, 3840};
  audio_jitter_t *j = audio_jitter_create(&p, false, 1);
  const auto frame = music(960, 2);
  std::vector<char> out(3840);
  kosu_ts_t now = 1000;
  // Ten frames, 200 ms of audio, go in before timing starts, so the timed loop does not begin on
  // an empty buffer. After that each pass pushes one frame and asks for one.
  for (int i = 0; i < 10; i++) {
    audio_jitter_statistics(j, now += 20);
    audio_jitter_push_frame(j, reinterpret_cast<const char *>(frame.data()), 3840);
  }
  double t = 0;
  for (auto _ : state) {
    const auto t0 = clk::now();
    // Time is simulated: now moves on 20 ms per pass with no sleeping, so the loop runs as fast as
    // the calls allow. The statistics call is inside the timed span too.
    audio_jitter_statistics(j, now += 20);
    audio_jitter_push_frame(j, reinterpret_cast<const char *>(frame.data()), 3840);
    benchmark::DoNotOptimize(audio_jitter_get_frame(j, out.data(), 3840));
    t += ns_since(t0);
  }
  state.counters["ns_per_frame"] = t / (double)state.iterations();
  // A frame lasts 20 ms = 20e6 ns, so a cost of 20000 ns per frame gives 0.001 of real time.
  state.counters["realtime_fraction"] = t / (double)state.iterations() / 20e6;
  audio_jitter_destory(j);
}
BENCHMARK(BM_JitterPushGet48kStereo);

void BM_Limiter48kStereo(benchmark::State &state) {
  audio_pcm_param_t p{48000, 2, 20, 0, 0};
  audio_mixer_t *m = audio_mixer_create(&p);
  const auto a = music(960, 2);
  std::vector<int16_t> loud(a);
  for (auto &v : loud) v = (int16_t)(v * 3);
  double t = 0;
  for (auto _ : state) {
    // The length here counts samples over both channels, 960 * 2 = 1920, not bytes. Mixing happens
    // before the clock is read, so only the limiter is timed.
    audio_mixer_domix(m, a.data(), 1920, 48000);
    audio_mixer_domix(m, loud.data(), 1920, 48000);
    const auto t0 = clk::now();
    audio_mixer_limit(m);
    t += ns_since(t0);
    benchmark::DoNotOptimize(m->mixed_data);
    audio_mixer_reset(m);
  }
  state.counters["limit_ns_per_frame"] = t / (double)state.iterations();
  state.counters["realtime_fraction"] = t / (double)state.iterations() / 20e6;
  audio_mixer_destroy(m);
}
BENCHMARK(BM_Limiter48kStereo);

// One 20 ms G.711 frame after another into a remote stream and out of it, handed as it came.
void BM_ReceiveFrameWithLogAtLevel(benchmark::State &state) {
  // mkdtemp writes the final name into this array, so it must be writable. cfg.log_path points at
  // the same array, which stays in scope until the log is closed and the directory removed.
  char tmpl[] = "/tmp/bench_audio_rx_XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  log_config_t cfg{};
  cfg.log_level = (rtc_log_level_e)state.range(0);
  cfg.log_path = tmpl;
  cfg.log_tag = "";
  // The log is started before the stream is set up and closed after the stream is cleaned up, so
  // it is open for the stream's whole life.
  service_init_log(&cfg);
  user_audio_stream s{};
  audio_stream_owner_t o{};
  o.peer_uid = 1234;
  o.remote = true;
  audio_stream_init(&s, &o);
  std::vector<uint8_t> payload(3 + 160, 0x55);
  payload[1] = 0x27, payload[2] = 0x10;
  uint16_t seq = 1;
  kosu_ts_t now = 1000000;
  double t = 0;
  for (auto _ : state) {
    // The frame is rebuilt in each pass, outside the timed span, so building and copying the
    // payload do not count as receive cost.
    PAudioFrame f;
    memset(&f, 0, sizeof(f));
    f.seq = seq;
    // Only the low 16 bits of the clock are kept: the first value, 1000000, becomes 1000000 - 15 *
    // 65536 = 16960.
    f.sent_ts = (uint16_t)now;
    f.len = (uint16_t)(payload.size() + 7);
    // The timestamp advances by 160 per frame, which is 20 ms at 8 kHz, in step with the sequence
    // number.
    f.ts = seq * 160u;
    kosu_dynamic_array_init(&f.payload);
    kosu_dynamic_bytes_copy_data(&f.payload, payload.data(), payload.size());
    const auto t0 = clk::now();
    audio_stream_insert(&s, 7, &f, true, now);
    audio_stream_pull(&s, now);
    t += ns_since(t0);
    // The payload buffer was allocated for this pass's local frame, so whatever is still allocated
    // after the calls is released here; otherwise it would leak once per iteration.
    if (f.payload.allocated) kosu_free(f.payload.values);
    seq++;
    now += 20;
  }
  state.counters["ns_per_frame"] = t / (double)state.iterations();
  audio_stream_cleanup(&s);
  service_fini_log();
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_ReceiveFrameWithLogAtLevel)->Arg(RTC_LOG_NOTICE)->Arg(RTC_LOG_INFO);

}  // namespace
