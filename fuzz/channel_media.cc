/* Feeds hostile media, data and reliable-session messages of a remote user to a joined channel
 * on a fake clock, in clear or encrypted, through the transport's entry: audio data and
 * resends (v2, v3, v4), audio resend requests (v2, v3), video data, stream messages and the
 * session datagrams carried in feedback messages. The first byte picks encryption and the
 * reliable sessions; then records
 *   [op][step][body length][body...]
 * whose bodies fill the message fields in order, the rest being the payload. On an encrypted
 * channel the harness seals each payload with the channel's own key as a sender would (op
 * bit 7 leaves it as it came), so decryption passes and the handlers behind it are reached;
 * the raw op hands a fuzzed body to any of these uris unchanged, the last op a session message
 * in a segment of its own. Video is not sealed yet.
 * A channel is made for each input and deleted after it. */
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "crypt_obj.h"
#include "fuzz/fuzz_block.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "kosu_psb.h"
#include "netc.h"
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_user.h"
#include "tests/common/fake_channel.h"
#include "tests/crypto/crypto_test_util.h"
#include "wev_dek_audio.h"
#include "wev_dek_stream.h"
#include "wev_dek_video.h"

namespace {

using fake_channel::kCid;
using fake_channel::kLocalUid;
constexpr uint32_t kPeer = 1001;
constexpr size_t kMaxRecords = 48;

int sink(rtc_channel_t *, uint16_t server_type, uint16_t uri, const kosu_type_info_t *type,
         const void *msg, int) {
  // What the channel sends must marshal.
  static uint8_t buf[70000];
  kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
  const ssize_t n = netc_marshal_typed_data(psb, server_type, uri, type, msg);
  kosu_free_psb_list(psb);
  return n < 0 ? -1 : static_cast<int>(n);
}
void on_audio(connection_id_t, uint32_t, uint16_t, const void *, size_t,
              const audio_frame_info_t *) {}
void on_video(connection_id_t, uint32_t, uint16_t, const void *, size_t,
              const video_frame_info_t *) {}
void on_stream(connection_id_t, uint32_t, int, const char *, size_t, uint64_t) {}
void on_rdt_msg(connection_id_t, uint32_t, rdt_stream_type_e, const void *, size_t) {}
void on_rdt_state(connection_id_t, uint32_t, rdt_state_e) {}
void on_error(connection_id_t, int, const char *) {}
void noop(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {}

rtc_service_t *g_svc;
kosu_psb_t *g_rx;

void setup_once() {
  g_svc = &fake_channel::service(RTC_LOG_DEBUG, sink)->svc;
  g_svc->handler.on_audio_data = on_audio;
  g_svc->handler.on_video_data = on_video;
  g_svc->handler.on_stream_message = on_stream;
  g_svc->handler.on_rdt_msg = on_rdt_msg;
  g_svc->handler.on_rdt_state = on_rdt_state;
  g_svc->handler.on_error = on_error;
  g_rx = kosu_alloc_user_psb(nullptr, 0);
  if (!g_rx) abort();
}

struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t u8() { return n ? (n--, *p++) : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
  // Up to max bytes, as a borrowed byte array.
  wev_bytes_t bytes(size_t max) {
    const size_t k = n < max ? n : max;
    wev_bytes_t b;
    kosu_dynamic_array_init_with(&b, const_cast<uint8_t *>(p), static_cast<uint32_t>(k));
    b.allocated = 0;
    p += k, n -= k;
    return b;
  }
  wev_bytes_t rest() { return bytes(n); }
};

uint32_t sender(uint8_t s) {
  static const uint32_t kOther[] = {0, kLocalUid, 1002, 0xFFFFFFFFu};
  return s < 0xF0 ? kPeer : kOther[s & 3];
}

// Sealed blocks live until the datagram is marshalled.
std::vector<void *> g_sealed;

// The payload as a sender on this channel encrypts it (type, uid and seq are its AAD).
void seal(rtc_channel_t *ch, bool on, rtc_packet_type_e type, uint32_t uid, uint16_t seq,
          wev_bytes_t *b) {
  if (!on || !ch->join.crypt_obj) return;
  rtc_packet_t pkt;
  memset(&pkt, 0, sizeof(pkt));
  pkt.type = type;
  pkt.uid = uid;
  pkt.seq = seq;
  pkt.payload = *b;  // borrowed: the result comes in a block of its own
  if (crypt_obj_encrypt_pkt(ch->join.crypt_obj, &pkt) != 0) return;
  g_sealed.push_back(pkt.payload.values);
  *b = pkt.payload;
  b->allocated = 0;
}

void free_sealed() {
  for (void *b : g_sealed) kosu_free(b);
  g_sealed.clear();
}

void feed_msg(rtc_channel_t *ch, uint16_t uri, const kosu_type_info_t *type, const void *msg) {
  static uint8_t buf[70000];
  kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
  const ssize_t n = netc_marshal_typed_data(psb, 1, uri, type, msg);
  kosu_free_psb_list(psb);
  free_sealed();
  if (n <= 0) return;
  fuzz::Block blk(buf, static_cast<size_t>(n));
  fake_channel::feed(ch, g_rx, blk.data(), blk.size());
}

enum Op : uint8_t {
  kAudio2,
  kAudioRes2,
  kAudio3,
  kAudioRes4,
  kAudioReq2,
  kAudioReq3,
  kVideo,
  kStream,
  kStreamUnreliable,
  kRdt,
  kRaw,
  kRdtSealed,
  kOpCount
};

void audio_v3(rtc_channel_t *ch, bool sealing, uint16_t uri, Reader &r) {
  PAudioData_v3 m;
  memset(&m, 0, sizeof(m));
  m.cid = kCid;
  m.uid = sender(r.u8());
  m.ssrc = r.u16();
  m.seq = r.u16();
  m.ts = r.u16();
  m.flags = r.u8();
  PAudioFrame frames[4];
  const uint16_t count = r.u8() % 5;
  for (uint16_t i = 0; i < count; i++) {
    PAudioFrame &f = frames[i];
    f.seq = r.u16();
    f.sent_ts = r.u16();
    f.codec = r.u8();
    f.ts = r.u32();
    f.payload = r.bytes(r.u8());
    seal(ch, sealing, RTC_PACKET_TYPE_AUDIO, m.uid, f.seq, &f.payload);
    f.len = static_cast<uint16_t>(f.payload.count + 7);
  }
  kosu_dynamic_array_init_with(&m.frames, frames, count);
  m.frames.allocated = 0;
  feed_msg(ch, uri, &PAudioData_v3_struct_type, &m);
}

void record(rtc_channel_t *ch, uint8_t op, Reader r) {
  const bool sealing = !(op & 0x80);
  switch (op % kOpCount) {
    case kAudio2:
    case kAudioRes2: {
      PAudioData_v2 m;
      memset(&m, 0, sizeof(m));
      m.cid = kCid;
      m.uid = sender(r.u8());
      m.seq = r.u16();
      m.sent_ts = r.u16();
      m.codec = r.u8();
      m.ts = r.u32();
      m.payload = r.rest();
      seal(ch, sealing, RTC_PACKET_TYPE_AUDIO, m.uid, m.seq, &m.payload);
      m.len = static_cast<uint16_t>(m.payload.count + 7);
      feed_msg(ch, op % kOpCount == kAudio2 ? URI_PAudioData_v2 : URI_PAudioRexferRes_v2,
               &PAudioData_v2_struct_type, &m);
      return;
    }
    case kAudio3:
      audio_v3(ch, sealing, URI_PAudioData_v3, r);
      return;
    case kAudioRes4:
      audio_v3(ch, sealing, URI_PAudioRexferRes_v4, r);
      return;
    case kAudioReq2:
    case kAudioReq3: {
      PAudioRexferReq_v3 m;
      memset(&m, 0, sizeof(m));
      m.cid = kCid;
      m.uid = sender(r.u8());
      m.peer_uid = r.u8() < 0xF0 ? kLocalUid : r.u32();
      uint16_t seqs[64];
      const uint16_t count = r.u8() % 65;
      for (uint16_t i = 0; i < count; i++) seqs[i] = r.u16();
      kosu_dynamic_array_init_with(&m.seqs, seqs, count);
      m.seqs.allocated = 0;
      m.req_ms = r.u32();
      if (op % kOpCount == kAudioReq2)
        feed_msg(ch, URI_PAudioRexferReq_v2, &PAudioRexferReq_v2_struct_type, &m);
      else
        feed_msg(ch, URI_PAudioRexferReq_v3, &PAudioRexferReq_v3_struct_type, &m);
      return;
    }
    case kVideo: {
      PVideoData4 m;
      memset(&m, 0, sizeof(m));
      m.common.cid = kCid;
      m.common.uid = sender(r.u8());
      m.common.seq = r.u16();
      m.common.sent_ts = r.u16();
      m.header.frame_seq = r.u32();
      m.header.n_pkts = r.u8();
      m.header.subseq = r.u8();
      m.header.video_type = r.u8();
      m.header.codec = r.u8();
      m.header.flags = r.u8();
      m.header.reserved = r.u8() & ~0x40u;  // no extension
      m.payload = r.rest();
      // Video goes unsealed (then refused on an encrypted channel): a sealed packet that opens
      // frees its payload twice in the receive path, which is mended apart.
      if (sealing && ch->join.crypt_obj) {
        m.header.reserved |= 0x2;  // the encrypted flag
        seal(ch, true, RTC_PACKET_TYPE_VIDEO, m.common.uid, m.common.seq, &m.payload);
      }
      feed_msg(ch, URI_PVideoData4, &PVideoData4_struct_type, &m);
      return;
    }
    case kStream:
    case kStreamUnreliable: {
      PStreamMessage m;
      memset(&m, 0, sizeof(m));
      m.cid = kCid;
      m.uid = sender(r.u8());
      const uint8_t k = r.u8();  // bits 6 and 7: ordered, reliable
      m.stream_id = static_cast<uint16_t>((k & 0x0F) | (k & 0xC0) << 8);
      m.seq = r.u32();
      m.sent_ts = r.u32();
      m.payload = r.rest();
      seal(ch, sealing, RTC_PACKET_TYPE_STREAM_MESSAGE, m.uid, static_cast<uint16_t>(m.seq),
           &m.payload);
      feed_msg(ch, op % kOpCount == kStream ? URI_PStreamMessage : URI_PStreamMessageUnreliable,
               &PStreamMessage_struct_type, &m);
      return;
    }
    case kRdt: {
      PVideoRtcpFeedback m;
      memset(&m, 0, sizeof(m));
      m.cid = kCid;
      m.uid = sender(r.u8());
      m.peer_uid = kLocalUid;
      m.uri = VIDEO_FEEDBACK_RDT_PACKET;
      m.payload = r.rest();
      feed_msg(ch, URI_PVideoRtcpFeedback, &PVideoRtcpFeedback_struct_type, &m);
      return;
    }
    case kRdtSealed: {
      // One message in one push segment, sealed as the peer's session seals it: the session
      // header [1][flags 0][stream | encrypted 0x20][0][number, big-endian], then the segment
      // [cmd 81][frg 0][wnd][ts][sn][una][len] (big-endian) and the sealed message.
      PVideoRtcpFeedback m;
      memset(&m, 0, sizeof(m));
      m.cid = kCid;
      m.uid = sender(r.u8());
      m.peer_uid = kLocalUid;
      m.uri = VIDEO_FEEDBACK_RDT_PACKET;
      const uint8_t stream = r.u8() & 1;
      const uint32_t number = r.u8() < 0xF0 ? 0x4c4b47 : r.u32();
      const uint32_t sn = r.u8();
      wev_bytes_t msg = r.rest();
      uint8_t kind = stream;
      if (ch->join.crypt_obj && sealing) {
        rtc_packet_t pkt;
        memset(&pkt, 0, sizeof(pkt));
        pkt.type = RTC_PACKET_TYPE_RDT;
        pkt.uid = m.uid;
        pkt.rtc_payload.count = msg.count;
        pkt.rtc_payload.values = static_cast<uint8_t *>(msg.values);
        if (crypt_obj_encrypt_pkt(ch->join.crypt_obj, &pkt) == 0) {
          if (pkt.rtc_payload.allocated) g_sealed.push_back(pkt.rtc_payload.values);
          kosu_dynamic_array_init_with(&msg, pkt.rtc_payload.values,
                                       static_cast<uint16_t>(pkt.rtc_payload.count));
          msg.allocated = 0;
          kind |= 0x20;  // the segment's encrypted mark
        }
      }
      static uint8_t d[1400];
      const size_t n = msg.count < sizeof(d) - 32 ? msg.count : sizeof(d) - 32;
      const uint32_t ts = static_cast<uint32_t>(fake_channel::now_ms.load());
      const uint8_t head[32] = {1,
                                0,
                                kind,
                                0,
                                (uint8_t)(number >> 24),
                                (uint8_t)(number >> 16),
                                (uint8_t)(number >> 8),
                                (uint8_t)number,
                                81,
                                0,
                                1,
                                0,
                                (uint8_t)(ts >> 24),
                                (uint8_t)(ts >> 16),
                                (uint8_t)(ts >> 8),
                                (uint8_t)ts,
                                0,
                                0,
                                0,
                                (uint8_t)sn,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                (uint8_t)(n >> 8),
                                (uint8_t)n};
      memcpy(d, head, 28);
      if (n) memcpy(d + 28, msg.values, n);
      kosu_dynamic_array_init_with(&m.payload, d, static_cast<uint16_t>(28 + n));
      m.payload.allocated = 0;
      feed_msg(ch, URI_PVideoRtcpFeedback, &PVideoRtcpFeedback_struct_type, &m);
      return;
    }
    default: {
      static const uint16_t kUris[] = {
          URI_PAudioData_v2,      URI_PAudioData_v3,      URI_PAudioRexferRes_v2,
          URI_PAudioRexferRes_v4, URI_PAudioRexferReq_v2, URI_PAudioRexferReq_v3,
          URI_PVideoData4,        URI_PStreamMessage,     URI_PVideoRtcpFeedback};
      const uint16_t uri = kUris[r.u8() % (sizeof(kUris) / sizeof(kUris[0]))];
      constexpr size_t kMax = 512;
      const size_t n = r.n < kMax - WEV_HEADER_SIZE ? r.n : kMax - WEV_HEADER_SIZE;
      const size_t total = WEV_HEADER_SIZE + n;
      fuzz::Block blk(total);
      uint8_t *d = blk.data();
      d[0] = static_cast<uint8_t>(total), d[1] = static_cast<uint8_t>(total >> 8);
      d[2] = 1, d[3] = 0;
      d[4] = static_cast<uint8_t>(uri), d[5] = static_cast<uint8_t>(uri >> 8);
      if (n) memcpy(d + WEV_HEADER_SIZE, r.p, n);
      fake_channel::feed(ch, g_rx, d, total);
      return;
    }
  }
}

rtc_channel_t *make_channel(bool encrypted, bool rdt) {
  rtc_channel_t *ch = fake_channel::new_joined_record(g_svc);
  fake_channel::make_parts(ch);
  ch->join.last_joined_ts = fake_channel::now_ms.load();
  ch->dek.dek_timeout_at = ch->join.last_joined_ts + ch->join.dek_timeout;
  ch->opt.enable_rdt = rdt;
  ch->priv_cfg.rdt_auto_connect = true;
  ch->priv_cfg.rdt_crypto_enable = true;
  ch->priv_cfg.rdt_queue_bytes_max = 65536;
  ch->priv_cfg.enable_data_stream_encryption = true;
  if (encrypted) {
    static test_config t(AES_128_GCM);
    t.cfg.call_context = ch;
    ch->join.crypt_obj = crypt_obj_create(&t.cfg);
    if (!ch->join.crypt_obj) abort();
  }
  rtc_user_t *u = rtc_user_create(ch, nullptr, kPeer);
  if (!u) abort();
  kosu_ts_t t = fake_channel::now_ms.load();
  channel_online_rtc_user(ch, u, &t);
  return ch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setup_once(), true);
  (void)ready;
  if (size < 1 || size > 16384) return 0;
  rtc_channel_t *ch = make_channel(data[0] & 1, data[0] & 2);
  Reader in{data + 1, size - 1};
  for (size_t rec = 0; rec < kMaxRecords && in.n >= 3; rec++) {
    const uint8_t op = in.u8(), step = in.u8(), len = in.u8();
    const size_t blen = len < in.n ? len : in.n;
    Reader body{in.p, blen};
    in.p += blen, in.n -= blen;
    record(ch, op, body);
    if (step) {
      fake_channel::now_ms += step;
      const kosu_ts_t t = fake_channel::now_ms.load();
      timer_proxy_mgr_check(ch->join.timer_mgr, &t);
    }
  }
  rtc_list_del(&g_svc->channels, &ch->node);
  service_delete_channel(g_svc, ch);
  // The events the input queued run before the next input.
  if (kosu_mpq_call(g_svc->cb_q, -1, "flush", noop, 0) != 0) abort();
  return 0;
}
