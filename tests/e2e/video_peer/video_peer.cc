// A video peer for the end-to-end runs: joins a channel and sends H.264 frames built from the
// committed fixtures (a key frame every --key-every frames, and whenever a receiver asks),
// each made unique by a trailing filler NAL unit that carries its number and send time; or
// receives and prints every frame its video callback gets with its hash and latency. With
// --hooks 1 its packet hooks wrap every packet it sends and unwrap every one it receives; with
// --video-stream 1 it sends the low stream instead of the high one. With
// --stream 1 a sender also sends one reliable data-stream message per frame, and with
// --rtm-uid it logs in to messaging (a sender with --rtm-peer messages that peer every fifth
// frame): a whole session's traffic, printed on the receiving side.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/peer_util.h"
#include "zeltu_rtc_api.h"

namespace {

std::atomic<bool> g_joined{false};
std::atomic<bool> g_key_asked{false};
std::atomic<bool> g_hooked_in{false}, g_hooked_out{false};

// The packet hooks (--hooks 1): out wraps every packet as "ZH", its length (2 bytes, big
// endian), then its bytes XORed with 0x5A; in unwraps it and leaves anything else as it is.
constexpr uint8_t kHookXor = 0x5A;

int hook_out(connection_id_t, rtc_packet_type_e type, const void *in, uint16_t in_len, void *out,
             uint16_t out_cap) {
  if (in_len == 0 || in_len + 4u > out_cap) return 0;
  const auto *b = static_cast<const uint8_t *>(in);
  auto *o = static_cast<uint8_t *>(out);
  o[0] = 'Z';
  o[1] = 'H';
  o[2] = (uint8_t)(in_len >> 8);
  o[3] = (uint8_t)in_len;
  for (uint16_t i = 0; i < in_len; i++) o[4 + i] = (uint8_t)(b[i] ^ kHookXor);
  if (type == RTC_PACKET_TYPE_VIDEO && !g_hooked_out.exchange(true)) printf("hook out video\n");
  return in_len + 4;
}

int hook_in(connection_id_t, rtc_packet_type_e type, const void *in, uint16_t in_len, void *out,
            uint16_t out_cap) {
  const auto *b = static_cast<const uint8_t *>(in);
  if (in_len <= 4 || b[0] != 'Z' || b[1] != 'H' || (b[2] << 8 | b[3]) != in_len - 4 ||
      in_len - 4 > out_cap)
    return 0;
  auto *o = static_cast<uint8_t *>(out);
  for (uint16_t i = 4; i < in_len; i++) o[i - 4] = (uint8_t)(b[i] ^ kHookXor);
  if (type == RTC_PACKET_TYPE_VIDEO && !g_hooked_in.exchange(true)) printf("hook in video\n");
  return in_len - 4;
}

uint64_t fnv1a(const uint8_t *p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::vector<uint8_t> slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// RTP carries NAL units, not their start codes: a receiver writes 4-byte ones, so the frames
// sent use 4-byte start codes throughout.
std::vector<uint8_t> four_byte_start_codes(const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < in.size(); i++) {
    if (i + 2 < in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 &&
        (i == 0 || in[i - 1] != 0)) {
      out.insert(out.end(), {0, 0, 0, 1});
      i += 2;
      continue;
    }
    out.push_back(in[i]);
  }
  return out;
}

// Filler NAL (type 12): "F<number>T<send time us>" then pad bytes, none of them zero.
void append_tag(std::vector<uint8_t> *f, unsigned n, uint64_t sent_us, size_t pad) {
  const uint8_t start[] = {0, 0, 0, 1, 0x0C};
  f->insert(f->end(), start, start + 5);
  char tag[64];
  const int len = snprintf(tag, sizeof(tag), "F%uT%llu.", n, (unsigned long long)sent_us);
  f->insert(f->end(), tag, tag + len);
  for (size_t i = 0; i < pad; i++) f->push_back((uint8_t)((n * 7 + i) % 250 + 2));
  f->push_back(0x80);
}

void on_join(connection_id_t, uint32_t uid, int) {
  printf("joined uid=%u\n", uid);
  g_joined = true;
}

void on_target(connection_id_t, uint32_t target_bps) { printf("target bps=%u\n", target_bps); }

void on_stream(connection_id_t, uint32_t uid, int, const char *, size_t len, uint64_t) {
  printf("stream msg uid=%u len=%zu\n", uid, len);
}

std::atomic<bool> g_rtm_in{false};

void on_rtm_event(const char *uid, rtm_event_type_e ev, rtm_err_code_e code) {
  printf("rtm event type=%d code=%d user=%s\n", (int)ev, (int)code, uid ? uid : "");
  if (ev == RTM_EVENT_TYPE_LOGIN && code == ERR_RTM_OK) g_rtm_in = true;
}
void on_rtm_data(const char *peer, const void *, size_t len) {
  printf("rtm data from=%s len=%zu\n", peer ? peer : "", len);
}
void on_rtm_result(const char *peer, uint32_t msg_id, rtm_msg_state_e st) {
  printf("rtm result peer=%s msg=%u state=%d\n", peer ? peer : "", msg_id, (int)st);
}
const zeltu_rtm_handler_t kRtm = {on_rtm_event, on_rtm_data, on_rtm_result};

void on_key_req(connection_id_t, uint32_t uid, video_stream_type_e) {
  printf("keyreq uid=%u\n", uid);
  g_key_asked = true;
}

void on_video(connection_id_t, uint32_t uid, uint16_t, const void *data, size_t len,
              const video_frame_info_t *info) {
  const uint64_t at = peer::NowUs();
  const auto *b = static_cast<const uint8_t *>(data);
  unsigned n = 0;
  unsigned long long sent = 0;
  // The tag sits behind the last start code with NAL type 12.
  for (size_t i = len >= 5 ? len - 5 : 0; i-- > 0;)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1f) == 12) {
      std::string s(reinterpret_cast<const char *>(b + i + 4), len - i - 4 < 40 ? len - i - 4 : 40);
      sscanf(s.c_str(), "F%uT%llu.", &n, &sent);
      break;
    }
  printf("rx uid=%u n=%u key=%d len=%zu hash=%016llx lat_us=%lld\n", uid, n,
         info && info->frame_type == VIDEO_FRAME_KEY ? 1 : 0, len,
         (unsigned long long)fnv1a(b, len), sent ? (long long)(at - sent) : -1LL);
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int uid = 0, seconds = 30, send = 1, log_level = 0, frames = 60, fps = 15, key_every = 30,
      fec = 0, pad = 1500, hooks = 0, video_stream = 0, stream = 0;
  const char *channel = "video", *fixtures_dir = "";
  const char *params = nullptr, *rtm_uid = nullptr, *rtm_peer = nullptr;
  peer::ParseOptions(argc, argv,
                     {{"--uid", &uid, nullptr},
                      {"--seconds", &seconds, nullptr},
                      {"--send", &send, nullptr},
                      {"--frames", &frames, nullptr},
                      {"--fps", &fps, nullptr},
                      {"--key-every", &key_every, nullptr},
                      {"--fec", &fec, nullptr},
                      {"--pad", &pad, nullptr},
                      {"--hooks", &hooks, nullptr},
                      {"--video-stream", &video_stream, nullptr},
                      {"--fixtures", nullptr, &fixtures_dir},
                      {"--channel", nullptr, &channel},
                      {"--params", nullptr, &params},
                      {"--stream", &stream, nullptr},
                      {"--rtm-uid", nullptr, &rtm_uid},
                      {"--rtm-peer", nullptr, &rtm_peer},
                      {"--log-level", &log_level, nullptr}});
  const std::string fixtures = fixtures_dir;
  const std::vector<uint8_t> key = four_byte_start_codes(slurp(fixtures + "/h264_320x180_key.264"));
  const std::vector<uint8_t> delta =
      four_byte_start_codes(slurp(fixtures + "/h264_320x180_delta.264"));
  if (!uid || (send && (key.empty() || delta.empty())) || fps <= 0) {
    fprintf(
        stderr,
        "usage: video_peer --uid N --fixtures DIR [--send 0|1] [--frames N] "
        "[--fps N] [--key-every N] [--fec R] [--pad BYTES] [--video-stream 0|1] "
        "[--seconds S] [--log-level N] [--params JSON] [--hooks 0|1] "
        "[--crypto-mode 1..8 [--crypto-key K]] [--stream 0|1] [--rtm-uid ID [--rtm-peer ID]]\n");
    return 2;
  }
  peer::StopOnSignals();
  static zeltu_rtc_event_handler_t events;
  events.on_join_channel_success = on_join;
  events.on_video_data = on_video;
  events.on_key_frame_gen_req = on_key_req;
  events.on_target_bitrate_changed = on_target;
  events.on_stream_message = on_stream;
  events.on_error = peer::PrintError;
  if (hooks) {
    events.on_packet_input_hook = hook_in;
    events.on_packet_output_hook = hook_out;
  }
  connection_id_t conn = 0;
  if (!peer::StartSdk(&events, log_level, &conn)) return 1;
  // Before the join: the channel's estimators take their settings when they are created.
  if (params) printf("params rc=%d\n", zeltu_rtc_set_params(conn, params));
  rtc_channel_options_t ch;
  memset(&ch, 0, sizeof(ch));
  ch.auto_subscribe_video = true;
  peer::CryptoOption(argc, argv, &ch);
  printf("join rc=%d\n", zeltu_rtc_join_channel(conn, channel, (uint32_t)uid, nullptr, &ch));
  if (fec) printf("fec rc=%d\n", zeltu_rtc_set_fec_config(conn, true, fec));
  int stream_id = 0;
  if (stream) printf("stream rc=%d\n", zeltu_rtc_create_data_stream(conn, &stream_id, true, true));
  if (rtm_uid) printf("login rc=%d\n", zeltu_rtc_login_rtm(rtm_uid, "tok", &kRtm));
  // A sender that messages starts once it may: every fifth frame then carries a message.
  for (int ticks = 0; send && rtm_peer && !g_rtm_in && !peer::g_stop && ticks < 500; ticks++)
    usleep(20000);

  const uint64_t period = 1000000ull / (uint64_t)fps;
  const uint64_t end = peer::NowUs() + (uint64_t)seconds * 1000000ull;
  uint64_t next = peer::NowUs();
  int sent = 0;
  while (!peer::g_stop && peer::NowUs() < end) {
    if (send && sent == frames) {
      printf("tx done\n");
      sent++;
    }
    if (!send || !g_joined || sent >= frames) {
      usleep(20000);
      continue;
    }
    const uint64_t t = peer::NowUs();
    if (t < next) {
      usleep((useconds_t)(next - t));
      continue;
    }
    next += period;
    const bool is_key =
        sent == 0 || (key_every && sent % key_every == 0) || g_key_asked.exchange(false);
    std::vector<uint8_t> f = is_key ? key : delta;
    append_tag(&f, (unsigned)sent, peer::NowUs(), (size_t)(is_key ? 2 * pad : pad));
    video_frame_info_t info;
    memset(&info, 0, sizeof(info));
    info.data_type = VIDEO_DATA_TYPE_H264;
    info.stream_type = video_stream ? VIDEO_STREAM_LOW : VIDEO_STREAM_HIGH;
    info.frame_type = is_key ? VIDEO_FRAME_KEY : VIDEO_FRAME_DELTA;
    info.frame_rate = (video_frame_rate_e)fps;
    const int rc = zeltu_rtc_send_video_data(conn, f.data(), f.size(), &info);
    printf("tx n=%d key=%d len=%zu hash=%016llx rc=%d\n", sent, is_key ? 1 : 0, f.size(),
           (unsigned long long)fnv1a(f.data(), f.size()), rc);
    if (stream) {
      const std::string m = "message " + std::to_string(sent);
      printf("stream send rc=%d\n",
             zeltu_rtc_send_stream_message(conn, stream_id, m.data(), m.size()));
    }
    if (rtm_peer && g_rtm_in && sent % 5 == 0) {
      const std::string m = "rtm " + std::to_string(sent);
      printf("rtm send rc=%d\n",
             zeltu_rtc_send_rtm_data(rtm_peer, m.data(), m.size(), (uint32_t)sent));
    }
    sent++;
  }
  if (rtm_uid) zeltu_rtc_logout_rtm();
  zeltu_rtc_leave_channel(conn);
  zeltu_rtc_fini();
  return 0;
}
