/* Feeds hostile video messages to a joined channel on a fake clock: packets and retransmitted
 * packets of a remote user, retransmission requests against the local stream, feedback from
 * users and the edge server, and timer steps. The input is a list of records
 *   [op][step][body length][body...]
 * whose bodies fill the message fields in order (the rest of the body is the payload or the
 * sequence list). After each record every complete frame of the remote streams is stripped,
 * FEC-repaired when short and regrouped, as the channel's delivery would, and the queue's
 * count must match the slots in use. */
#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "kosu_mm.h"
#include "kosu_time.h"
#include "rtc_channel_video.h"
#include "video_receive.h"
#include "rsfec.h"
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_priv_cfg.h"
#include "rtc_user.h"
#include "rtp_packet.h"
#include "tests/common/fake_service.h"
#include "video_frame.h"
#include "video_stream.h"
#include "wev_dek_video.h"

namespace {

constexpr uint32_t kLocal = 5;
constexpr uint32_t kPeer = 77;

std::atomic<uint64_t> g_now_ms{1000000};
uint64_t fake_ns() { return g_now_ms.load() * 1000000ull; }
int sink(rtc_channel_t *, uint16_t, uint16_t, const kosu_type_info_t *, const void *, int) {
  return 0;
}
void on_video(connection_id_t, uint32_t, uint16_t, const void *, size_t,
              const video_frame_info_t *) {}

struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t u8() { return n ? (n--, *p++) : 0; }
  uint16_t u16() { return (uint16_t)(u8() | u8() << 8); }
  uint32_t u32() { return (uint32_t)u16() | (uint32_t)u16() << 16; }
};

void check_streams(user_video_stream *s) {
  if (!s) return;
  rtc_video_frames_t *q = &s->video_frames_q;
  uint32_t used = 0;
  for (video_frame &f : q->video_frames) {
    if (!f.n_pkts_total) continue;
    used++;
    if (!f.is_complete) continue;
    video_frame parsed{}, decoded{};
    video_frame_parse_payload(&f, &parsed);
    video_frame *use = &parsed;
    if (f.n_pkts_received_media < f.n_pkts_media && FecDecode(&parsed, &decoded) > 0)
      use = &decoded;
    for (int kind = 0; kind < 3; kind++) {
      size_t size = 0;
      kosu_free(video_frame_regroup_pkts(use, (PACKETIZER_TYPE)kind, &size));
    }
    kosu_free(parsed.pkts);
    kosu_free(decoded.pkts);
  }
  if (used != q->count) __builtin_trap();
  kosu_ts_t now = g_now_ms.load();
  video_stream_check_send_goodbad_pic(s, &now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    kosu_ctor();
    kosu_tick_set_source(fake_ns);
    FecInit();
    return true;
  }();
  (void)once;
  FakeService fake;
  fake.cfg.video_retrans_cnt = 3;
  fake.svc.handler.on_video_data = on_video;
  channel_set_send_hook(sink);
  rtc_channel_t *ch = fake.NewChannel();
  ch->join.cid = 1;
  ch->join.uid = kLocal;
  ch->join.state = cst_joined;
  ch->dek.ms_dek_rtt = 40;
  kosu_sk_addr_t a;
  memset(&a, 0, sizeof(a));
  a.in.sin_family = AF_INET;
  a.in.sin_port = htons(8001);
  inet_pton(AF_INET, "127.0.0.2", &a.in.sin_addr);
  channel_find_or_add_dek_server(ch, &a, nullptr, SERVER_TYPE_WEV);
  channel_try_next_dek(ch);
  rtc_user_t *peer = channel_get_rtc_user(ch, kPeer);
  if (peer) peer->subscribed_streams = 0x6;
  user_video_stream *local = video_streams_get_local(ch, 0, 1);

  Reader in{data, size};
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
      case 1:
      case 5: {  // a packet of the peer, a retransmitted one, or one the local stream sent
        PVideoData4 v;
        memset(&v, 0, sizeof(v));
        v.common.uid = op % 6 == 5 ? kLocal : kPeer;
        v.common.seq = b.u16();
        v.common.sent_ts = b.u16();
        v.header.frame_seq = b.u32();
        v.header.n_pkts = b.u16();
        v.header.subseq = b.u16();
        v.header.video_type = b.u8();
        v.header.codec = b.u8();
        v.header.flags = b.u8();
        v.header.protocol_version = b.u8();
        v.header.reserved = b.u32() & ~0x42u;  // no extension, no encryption
        kosu_dynamic_array_init(&v.payload);
        if (b.n) kosu_dynamic_bytes_copy_data(&v.payload, b.p, b.n);
        if (op % 6 == 0) {
          handle_PVideoData4(ch, &a, &v, &now);
        } else if (op % 6 == 1) {
          PVideo4RexferRes r;
          memset(&r, 0, sizeof(r));
          r.common = v.common;
          r.header = v.header;
          kosu_dynamic_array_take(&r.payload, &v.payload);
          handle_PVideo4RexferRes(ch, &a, &r, &now);
          kosu_free(r.payload.values);
        } else {
          video_stream_insert_video_packet(local, &v, 0, &now);
        }
        kosu_free(v.payload.values);
        break;
      }
      case 2: {  // retransmission request for the local stream
        PVideoRexferReq4 r;
        memset(&r, 0, sizeof(r));
        r.uid = kPeer;
        r.peer_uid = b.u8() & 1 ? kLocal : kPeer;
        r.stream_type = b.u8();
        r.req_ms = b.u32();
        kosu_dynamic_array_init_with(&r.seqs, const_cast<uint8_t *>(b.p), (uint16_t)(b.n / 2));
        std::vector<uint16_t> seqs(b.n / 2);
        if (!seqs.empty()) memcpy(seqs.data(), b.p, seqs.size() * 2);
        r.seqs.values = seqs.data();
        handle_PVideoRexferReq4(ch, &a, &r, &now);
        break;
      }
      case 3: {  // feedback from a user
        PVideoRtcpFeedback f;
        memset(&f, 0, sizeof(f));
        f.uid = kPeer;
        f.peer_uid = b.u8() & 1 ? kLocal : kPeer;
        f.uri = b.u16();
        if (f.uri == 200) f.uri = 199;  // the application's handler is not under test
        kosu_dynamic_array_init_with(&f.payload, const_cast<uint8_t *>(b.p), (uint16_t)b.n);
        handle_PVideoRtcpFeedback(ch, &a, &f, &now);
        PZeltuRTCPToClient e;
        memset(&e, 0, sizeof(e));
        e.uid = kPeer;
        kosu_dynamic_array_init_with(&e.payload, const_cast<uint8_t *>(b.p), (uint16_t)b.n);
        handle_PZeltuRTCPToClient(ch, &a, &e, &now);
        break;
      }
      case 4:  // the user timer's video part
        for (user_video_stream *s : peer->video_streams)
          if (s) video_stream_ask_resend(s, now);
        break;
    }
    for (user_video_stream *s : peer->video_streams) check_streams(s);
    check_streams(local);
  }
  fake.Release();
  channel_set_send_hook(nullptr);
  return 0;
}
