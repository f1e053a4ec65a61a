/* Feeds hostile audio messages to a joined channel on a fake clock: frames and resends of a
 * remote user (any seq, ssrc, codec, payload), resend requests against the local stream, local
 * sends, downlink two-channel payloads, and the user timer's audio steps (hand-over, jitter
 * output, resend requests). The input is a list of records
 *   [op][step][body length][body...]
 * whose bodies fill the message fields in order; the rest is the payload or the numbers.
 * After each record the remote window's count must match its held slots.
 * A channel per receive and codec mode is made once and reset between inputs: making one
 * built its encoder (a 64 KB table for G.711) and cost more than most inputs. */
#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "audio_codec.h"
#include "audio_jitter.h"
#include "audio_stream.h"
#include "recv_analyzer.h"
#include "rtc_channel_audio.h"
#include "kosu_mm.h"
#include "kosu_time.h"
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_user.h"
#include "rtc_service.h"
#include "tests/common/fake_service.h"
#include "wev_dek_audio.h"

namespace {

constexpr uint32_t kLocal = 5;
constexpr uint32_t kPeer = 77;

std::atomic<uint64_t> g_now_ms{1000000};
uint64_t fake_ns() { return g_now_ms.load() * 1000000ull; }
int sink(rtc_channel_t *, uint16_t, uint16_t, const kosu_type_info_t *, const void *, int) {
  return 1;
}
void on_audio(connection_id_t, uint32_t, uint16_t, const void *, size_t,
              const audio_frame_info_t *) {}

struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t u8() { return n ? (n--, *p++) : 0; }
  uint16_t u16() { return (uint16_t)(u8() | u8() << 8); }
  uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
};

// The harness's own check is not coverage: left out, it stays cheap.
__attribute__((no_sanitize("coverage"))) void check_window(const user_audio_stream *s) {
  const rtc_audio_frames_t &q = s->audio_frames_q;
  if (!q.audio_frames) return;
  int held = 0;
  for (int i = 0; i < q.capacity; i++)
    held += q.audio_frames[i].data.values != nullptr || q.audio_frames[i].data.count != 0;
  if (held != q.count) __builtin_trap();
}

struct Mode {
  rtc_channel_t *ch;
  rtc_channel_options_t opts;
  kosu_sk_addr_t edge;
  bool stateful_codec;  // Opus and G.722 carry coding state from frame to frame
};

// Lives for the whole run, as the fuzzer exits without tearing down.
FakeService *g_fake;

// A joined channel as the first byte of the input asks for it.
Mode *make_mode(uint8_t mode) {
  Mode *m = new Mode;
  rtc_channel_t *ch = g_fake->NewChannel();
  m->ch = ch;
  ch->join.cid = 1;
  ch->join.uid = kLocal;
  ch->join.state = cst_joined;
  ch->dek.ms_dek_rtt = 40;
  ch->opt.enable_audio_decode = mode & 1;
  ch->opt.enable_audio_jitter_buffer = (mode & 3) == 3;
  rtc_channel_options_t &o = m->opts;
  memset(&o, 0, sizeof(o));
  const audio_codec_type_e types[] = {AUDIO_CODEC_TYPE_OPUS, AUDIO_CODEC_TYPE_G722,
                                      AUDIO_CODEC_TYPE_G711A, AUDIO_CODEC_TYPE_G711U};
  const audio_codec_type_e t = types[(mode >> 2) & 3];
  o.audio_codec_opt = {t, t == AUDIO_CODEC_TYPE_G711A || t == AUDIO_CODEC_TYPE_G711U ? 8000 : 16000,
                       (mode & 0x10) ? 2 : 1, 20};
  o.enable_audio_downlink_aec = (mode & 0x20) && t != AUDIO_CODEC_TYPE_OPUS;
  m->stateful_codec = t == AUDIO_CODEC_TYPE_OPUS || t == AUDIO_CODEC_TYPE_G722;
  ch->opt.audio_codec_opt = o.audio_codec_opt;
  channel_media_prepare(ch, &o);
  memset(&m->edge, 0, sizeof(m->edge));
  m->edge.in.sin_family = AF_INET;
  m->edge.in.sin_port = htons(8001);
  inet_pton(AF_INET, "127.0.0.2", &m->edge.in.sin_addr);
  channel_find_or_add_dek_server(ch, &m->edge, nullptr, SERVER_TYPE_WEV);
  channel_try_next_dek(ch);
  return m;
}

// The peer's stream as its first frame leaves it, keeping the window's memory: the decoder
// and jitter buffer come back on its next frame, as for a new peer.
void reset_peer(rtc_user_t *peer) {
  peer->user_flags = 0;
  user_audio_stream *r = peer->audio_stream;
  if (!r) return;
  acm_decoder_destroy(r->acm_decoder);
  r->acm_decoder = nullptr;
  audio_jitter_destory(r->audio_jitter);
  r->audio_jitter = nullptr;
  net_rcv_analyzer_del(&r->old_net_rcv_quality);
  audio_stream_reset(r, true);
  rtc_audio_frames_t &q = r->audio_frames_q;
  memset(q.tc_pairs, 0, (size_t)q.capacity * sizeof(*q.tc_pairs));
}

// Back to what make_mode left, for all an input reaches: the peer's stream (or the peer,
// when the input lets it leave), the local stream's window, numbers and coding state start
// again, and the resend budget is full. Byte counters are left to grow.
void reset(Mode &m, rtc_user_t *peer, bool peer_leaves) {
  rtc_channel_t *ch = m.ch;
  if (peer_leaves)
    channel_destroy_all_rtc_users(ch);
  else if (peer)
    reset_peer(peer);
  user_audio_stream *s = &ch->media.audio_stream;
  audio_stream_reset(s, false);
  s->frm_seq = s->pkt_seq = 0;
  memset(ch->media.audio_rexfer_budget, 0, sizeof(ch->media.audio_rexfer_budget));
  ch->dek.ms_dek_rtt = 40;
  if (!m.stateful_codec) return;  // G.711 is a table lookup
  acm_encoder_destroy(s->acm_encoder);
  s->acm_encoder = nullptr;
  audio_stream_init_encoder(s);
  if (ch->media.audio_downlink_3a) {
    audio_downlink_3a_destroy(ch->media.audio_downlink_3a);
    ch->media.audio_downlink_3a = audio_downlink_3a_create(s, nullptr, &m.opts);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    kosu_ctor();
    kosu_tick_set_source(fake_ns);
    g_fake = new FakeService;
    g_fake->svc.handler.on_audio_data = on_audio;
    channel_set_send_hook(sink);
    return true;
  }();
  (void)once;
  static Mode *modes[64];
  Reader in{data, size};
  // The first byte picks the receive options and the local codec, and whether the peer
  // leaves at the end (its teardown then meets what the input left).
  const uint8_t mode = in.u8() & 0x3F;
  if (!modes[mode]) modes[mode] = make_mode(mode);
  Mode &md = *modes[mode];
  rtc_channel_t *ch = md.ch;
  kosu_sk_addr_t a = md.edge;
  rtc_user_t *peer = channel_get_rtc_user(ch, kPeer);
  while (in.n >= 4 && peer) {
    const uint8_t op = in.u8();
    g_now_ms += in.u8();
    size_t len = in.u16();
    if (len > in.n) len = in.n;
    Reader b{in.p, len};
    in.p += len;
    in.n -= len;
    kosu_ts_t now = g_now_ms.load();
    switch (op % 6) {
      case 0:
      case 1: {  // a frame of the peer, original or resent
        PAudioFrame f;
        memset(&f, 0, sizeof(f));
        const uint16_t ssrc = b.u16();
        f.seq = b.u16();
        f.sent_ts = b.u16();
        f.codec = b.u8();
        f.ts = b.u32();
        kosu_dynamic_array_init_with(&f.payload, const_cast<uint8_t *>(b.p), (uint16_t)b.n);
        f.len = (uint16_t)(b.n + 7);
        PAudioData_v3 m;
        memset(&m, 0, sizeof(m));
        m.cid = 1;
        m.uid = kPeer;
        m.ssrc = ssrc;
        kosu_dynamic_array_init_with(&m.frames, &f, 1);
        if (op % 6 == 0)
          handle_PAudioData_v3(ch, &a, &m, &now);
        else
          handle_PAudioRexferRes_v4(ch, &a, &m, &now);
        break;
      }
      case 2: {  // a resend request for the local stream
        PAudioRexferReq_v2 r;
        r.cid = 1;
        r.uid = b.u8() & 1 ? kPeer : 4242;
        r.peer_uid = b.u8() & 1 ? kLocal : kPeer;
        std::vector<uint16_t> seqs(b.n / 2);
        if (!seqs.empty()) memcpy(seqs.data(), b.p, seqs.size() * 2);
        kosu_dynamic_array_init_with(&r.seqs, seqs.data(), (uint16_t)seqs.size());
        handle_PAudioRexferReq_v2(ch, &a, &r, &now);
        break;
      }
      case 3: {  // a local send: encoded bytes or PCM behind the header
        const bool pcm = b.u8() & 1;
        std::vector<uint8_t> frame = {0x00, 0x27, 0x10};
        if (pcm) frame.push_back(0);
        frame.insert(frame.end(), b.p, b.p + b.n);
        auto *buf =
            static_cast<kosu_dynamic_bytes_t *>(kosu_calloc(1, sizeof(kosu_dynamic_bytes_t)));
        kosu_dynamic_bytes_copy_data(buf, frame.data(), frame.size());
        channel_send_audio_frame(ch, pcm ? AUDIO_DATA_TYPE_PCM : AUDIO_DATA_TYPE_PCMU, buf, 3,
                                 pcm ? 1 : 0, now, &now);
        if (buf->allocated) kosu_free(buf->values);
        kosu_free(buf);
        break;
      }
      case 4: {  // a downlink two-channel payload reduced in place
        std::vector<uint8_t> p(b.p, b.p + b.n);
        size_t n = p.size();
        audio_downlink_3a_stereo_2_mono_process(p.data(), &n, b.n ? b.p[0] : 0);
        if (n > p.size()) __builtin_trap();
        break;
      }
      case 5:  // the user timer's audio part
        audio_stream_pull(peer->audio_stream, now);
        rtc_send_audio_rexfer_req(ch, peer, &now);
        break;
    }
    if (peer->audio_stream) check_window(peer->audio_stream);
    check_window(&ch->media.audio_stream);
  }
  reset(md, peer, data[0] & 0x40);
  return 0;
}
