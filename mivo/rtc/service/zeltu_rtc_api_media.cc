// The public media calls: audio and video frames, key-frame requests, bandwidth bounds,
// media-control messages and the FEC setting. The frame calls copy or packetise on the
// caller's thread so that the service thread only encodes, protects and sends.
#include <stddef.h>
#include <string.h>

#include <type_traits>

#include "audio_codec.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "kosu_time.h"
#include "rsfec.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtc_priv_cfg.h"
#include "rtp_packet.h"
#include "rtc_service.h"
#include "rtc_service_sock.h"
#include "zeltu_rtc_api_internal.h"
#include "video_stream.h"
#include "zeltu_rtc_api.h"

namespace {

// Public calls validate on the caller's thread, copy or packetise what they were given, and queue
// a body that finds the channel again on its own. The two frame calls first read a published gate,
// so that a missing, unjoined or muted channel is refused while the caller can still be told;
// their bodies repeat the join and mute tests because the state may change in between. Heap
// arguments change owner when the queue call returns 0: from then on the body frees them on every
// path, and on refusal the caller does. Only the FEC call waits for its body, so elsewhere a 0
// does not tell whether the body found its channel.
constexpr int kAudioPacketOverhead = 73;
constexpr int kDefaultMtu = 1400;
constexpr size_t kAudioHeaderLen = 3;
constexpr uint8_t kAudioHeader[kAudioHeaderLen] = {0x00, 0x27, 0x10};
constexpr size_t kRtpWorkPacketLen = 1504;
constexpr size_t kMediaCtrlMax = 1024;
constexpr unsigned kMaxFrameRate = 60;
constexpr unsigned kMaxRotation = VIDEO_ORIENTATION_270;

// An application's enum field may hold any value: read its bits without assuming the range.
template <typename E>
unsigned enum_bits(const E *field) {
  // The copy has the field's exact width, and the unsigned result lets one upper-bound test refuse
  // negative values too: with a 32-bit int, -1 becomes 4294967295.
  std::underlying_type_t<E> v;
  memcpy(&v, field, sizeof(v));
  return static_cast<unsigned>(v);
}

template <typename E>
void set_enum_bits(E *field, int value) {
  // The value need not be a named enumerator: send_video may store -1 here for an undetected frame
  // type.
  auto v = static_cast<std::underlying_type_t<E>>(value);
  memcpy(field, &v, sizeof(v));
}

int *result_of(uintptr_t *argv) { return reinterpret_cast<int *>(argv[0]); }

void bytes_free(kosu_dynamic_bytes_t *b) {
  // allocated doubles as the ownership mark: at 0 the bytes are not freed here. Clearing all the
  // fields afterwards makes a second call harmless.
  if (b->allocated) kosu_free(b->values);
  b->values = nullptr;
  b->count = b->allocated = 0;
}

void packets_free(kosu_dynamic_bytes_t *pkts, uint32_t n) {
  // A packetizer that failed may have returned no array, and n is then ignored.
  if (!pkts) return;
  // The packets' bytes go first, since their pointers live in the array freed next.
  for (uint32_t i = 0; i < n; i++) bytes_free(&pkts[i]);
  kosu_free(pkts);
}

// ---- Audio ----

// argv: conn_id, data_type, buffer, header length, alignment, capture time (ms).
void __do_send_audio_data(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto conn_id = static_cast<connection_id_t>(argv[0]);
  auto data_type = static_cast<audio_data_type_e>(argv[1]);
  auto *buf = reinterpret_cast<kosu_dynamic_bytes_t *>(argv[2]);
  auto hdr_len = static_cast<int>(argv[3]);
  auto align = static_cast<int>(argv[4]);
  auto capture_ts = static_cast<kosu_ts_t>(argv[5]);
  rtc_service_t *service = service_current();
  // A dropped body, a missing service and an unknown connection all end as a null channel, so
  // control still reaches the frees at the bottom.
  rtc_channel_t *ch =
      (api_body_dropped(robj) || !service) ? nullptr : api_find_channel(service, conn_id);
  if (ch) {
    // The gate was read before queueing, so the channel may have been muted or have changed state
    // since. The call has possibly returned by now, so the frame is discarded with only a log
    // line.
    if (ch->join.state == cst_init) {
      RTC_LOGW(LM_API, "[%s] Send audio before joining channel\n", ch->name_id);
    } else if (ch->media.local_mute & RTC_CHANNEL_F_LOCAL_AUDIO_MUTED) {
      RTC_LOGW(LM_API, "[%s] Channel audio is muted\n", ch->name_id);
    } else {
      // This is the time of sending; capture_ts was taken when the application made the call, so
      // the two differ by the copying and the wait in the queue.
      kosu_ts_t now = kosu_tick_now();
      channel_send_audio_frame(ch, data_type, buf, hdr_len, align, capture_ts, &now);
    }
  }
  // bytes_free releases what the buffer owns but not the record itself, which was allocated
  // separately.
  bytes_free(buf);
  kosu_free(buf);
}

// ---- Video ----

// argv: conn_id, n, packets, info, work packet.
void __do_send_video_data(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto conn_id = static_cast<connection_id_t>(argv[0]);
  auto n = static_cast<uint32_t>(argv[1]);
  auto *pkts = reinterpret_cast<kosu_dynamic_bytes_t *>(argv[2]);
  auto *info = reinterpret_cast<rtc_video_snd_frm_info_t *>(argv[3]);
  auto *tmpl = reinterpret_cast<RtpPacket_t *>(argv[4]);
  rtc_service_t *service = service_current();
  rtc_channel_t *ch =
      (api_body_dropped(robj) || !service) ? nullptr : api_find_channel(service, conn_id);
  if (ch) {
    // As for audio, the gate's answer may be out of date by the time this runs, so join state and
    // mute are tested again.
    if (ch->join.state == cst_init) {
      RTC_LOGW(LM_API, "Send video before joining channel\n");
    } else if (ch->media.local_mute & RTC_CHANNEL_F_LOCAL_VIDEO_MUTED) {
      RTC_LOGW(LM_API, "video is muted. Operation skipped\n");
    } else {
      kosu_ts_t now = kosu_tick_now();
      channel_send_video_frame(ch, pkts, n, info, tmpl, &now);
    }
  }
  // Reached whether the frame was sent, skipped or dropped: the packets, the frame record and the
  // work packet all belong to this body.
  packets_free(pkts, n);
  kosu_free(info);
  kosu_free(tmpl);
}

// ---- Key frames, bandwidth, media control, FEC ----

void api_media_do_request_video_key_frame(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t,
                                          uintptr_t *argv) {
  rtc_service_t *service = service_current();
  // The slots carry plain numbers and no heap memory, so returning early leaks nothing, unlike in
  // the frame bodies.
  if (api_body_dropped(robj) || !service) return;
  rtc_channel_t *ch = api_find_channel(service, static_cast<connection_id_t>(argv[0]));
  if (ch)
    channel_request_video_key_frame(ch, static_cast<uint32_t>(argv[1]),
                                    static_cast<video_stream_type_e>(argv[2]));
}

// argv: conn_id, min, max, start.
void api_media_do_set_bwe_param(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  rtc_service_t *service = service_current();
  if (api_body_dropped(robj) || !service) return;
  auto conn_id = static_cast<connection_id_t>(argv[0]);
  auto apply = [&](rtc_channel_t *ch) {
    channel_set_bwe_params(ch, static_cast<uint32_t>(argv[1]), static_cast<uint32_t>(argv[2]),
                           static_cast<uint32_t>(argv[3]));
  };
  // Id 0 means every channel now in the list; with an empty list the call does nothing.
  if (conn_id == 0) {
    rtc_channel_t *ch, *tmp;
    list_for_each_entry_safe(ch, tmp, &service->channels.head, node) apply(ch);
    return;
  }
  rtc_channel_t *ch = api_find_channel(service, conn_id);
  if (ch) apply(ch);
}

// argv: conn_id, remote_uid, payload copy, length.
void api_media_do_send_media_ctrl_msg(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t,
                                      uintptr_t *argv) {
  auto *payload = reinterpret_cast<void *>(argv[2]);
  rtc_service_t *service = service_current();
  rtc_channel_t *ch = (api_body_dropped(robj) || !service)
                          ? nullptr
                          : api_find_channel(service, static_cast<connection_id_t>(argv[0]));
  if (ch) {
    auto remote_uid = static_cast<uint32_t>(argv[1]);
    auto length = static_cast<size_t>(argv[3]);
    // This is stricter than for frames: the frame bodies turn away only cst_init, whereas a
    // control message needs cst_joined. After that, a remote_uid of 0 selects the broadcast and
    // another value a single peer.
    if (ch->join.state != cst_joined)
      RTC_LOGW(LM_API, "[%s] invalid state\n", ch->name_id);
    else if (remote_uid != 0)
      channel_send_peer_media_ctrl_msg(ch, remote_uid, payload, length);
    else
      channel_broadcast_media_ctrl_msg(ch, payload, length);
  }
  // The copy is freed here even when no channel was found or the state was wrong.
  kosu_free(payload);
}

// argv: result, conn_id, enable, ratio.
void api_media_do_set_fec_config(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t,
                                 uintptr_t *argv) {
  int *result = result_of(argv);
  rtc_service_t *service = service_current();
  // The caller waits with its result at 0, so a dropped body has to overwrite it or the call would
  // report success.
  if (api_body_dropped(robj) || !service) {
    *result = -ERR_CALL_FAILED;
    return;
  }
  auto conn_id = static_cast<connection_id_t>(argv[1]);
  bool enable = argv[2] != 0;
  // Going through intptr_t keeps the sign: a ratio of -1 fills the slot with ones and narrows back
  // to -1.
  int ratio = static_cast<int>(static_cast<intptr_t>(argv[3]));
  auto apply = [&](rtc_channel_t *ch) { channel_set_fec_config(ch, enable, ratio); };
  // Id 0 sets every channel and leaves the result at 0 even when there are none, whereas a named
  // connection that is missing is an error.
  if (conn_id == 0) {
    rtc_channel_t *ch, *tmp;
    list_for_each_entry_safe(ch, tmp, &service->channels.head, node) apply(ch);
    return;
  }
  rtc_channel_t *ch = api_find_channel(service, conn_id);
  if (!ch) {
    *result = -ERR_NOT_EXIST_CONNECTION;
    return;
  }
  apply(ch);
}

int audio_mtu_limit() {
  int mtu = rtc_global_priv_cfg_get()->zeltu_net_mtu;
  // An MTU of 73 or less would leave no room for audio, so the default is used: 1400 - 73 = 1327
  // bytes. A configured 1200 gives 1127.
  if (mtu <= kAudioPacketOverhead) mtu = kDefaultMtu;
  return mtu - kAudioPacketOverhead;
}

int send_audio(connection_id_t conn_id, const void *data, size_t len,
               audio_frame_info_t *audio_info, kosu_ts_t capture_ts) {
  if (!data || len == 0 || !audio_info) return -ERR_INVALID_PARAM;
  // The type comes from the application, so its raw bits are range-checked before they are turned
  // back into the enum. AUDIO_DATA_TYPE_UNKNOW itself passes this test.
  unsigned type_bits = enum_bits(&audio_info->data_type);
  if (type_bits > AUDIO_DATA_TYPE_UNKNOW) return -ERR_INVALID_PARAM;
  auto type = static_cast<audio_data_type_e>(type_bits);
  RTC_LOGI(LM_API, "[ch:%u] send audio data, len %d, type %d\n", conn_id, (int)len, (int)type);
  bool pcm = type == AUDIO_DATA_TYPE_PCM;
  // Only audio that is already coded has to fit in one packet as it stands; PCM has other length
  // checks below. With the default MTU, 1327 coded bytes pass and 1328 are refused.
  if (!pcm && len > (size_t)audio_mtu_limit()) return -ERR_FAILED;
  // The service thread owns the channel record: read only the view it publishes for us.
  channel_media_gate_t gate;
  // gate is a local record, so the tests below need no access to the channel itself. A miss gets
  // its own error, which the public call leaves out of its failure count.
  if (!channel_media_gate_find(conn_id, &gate)) return -ERR_NOT_EXIST_CONNECTION;
  if (!gate.joined) {
    RTC_LOGW(LM_API, "[ch:%u] Send audio before joining channel\n", conn_id);
    return -ERR_NOT_IN_CHANNEL;
  }
  if (gate.audio_muted) {
    RTC_LOGW(LM_API, "[ch:%u] Channel audio is muted\n", conn_id);
    return -ERR_INVALID_STATE;
  }
  // PCM gets one filler byte after the 3-byte header, so its samples start at offset 4; coded
  // audio follows the header directly. For example, 320 bytes of PCM make a total of 324.
  size_t align = pcm ? 1 : 0;
  size_t total = kAudioHeaderLen + align + len;
  // The buffer's length is 16 bits: a longer PCM frame can't be carried whatever its codec.
  // PCM the encoder would cut or refuse later is refused here, where the caller hears of it.
  const bool encoder = gate.codec_opt.audio_codec_type != AUDIO_CODEC_DISABLED;
  // The INT32_MAX test stands first because the later checks narrow len to int, and it also
  // rejects lengths so large that the sum in total would wrap. The 16-bit limit allows at most
  // 65531 bytes of PCM or 65532 of coded audio.
  if (len > INT32_MAX || total > UINT16_MAX ||
      !audio_data_length_check((int)len, type, &gate.codec_opt) ||
      (pcm && encoder && !audio_pcm_length_check((int)len, &gate.codec_opt))) {
    RTC_LOG_RATELIMITED(LM_API, RTC_LOG_ERROR, 1000, 5, "Invalid data len %u\n", (unsigned)len);
    return -ERR_AUDIO_INVALID_PCM_LEN;
  }
  // PCM needs an encoder on the channel. The length check comes first, so a bad length is reported
  // as such even when the codec is disabled.
  if (pcm && !encoder) {
    RTC_LOGE(LM_API, "send PCM data but audio codec is disabled\n");
    return -ERR_INVALID_PARAM;
  }
  // Both blocks are on the heap because the body may run after this call has returned, when the
  // caller is free to reuse data.
  auto *buf = static_cast<kosu_dynamic_bytes_t *>(kosu_calloc(1, sizeof(kosu_dynamic_bytes_t)));
  auto *bytes = static_cast<uint8_t *>(kosu_calloc(1, total));
  memcpy(bytes, kAudioHeader, kAudioHeaderLen);
  memcpy(bytes + kAudioHeaderLen + align, data, len);
  buf->values = bytes;
  // The cast loses nothing, as total was held to UINT16_MAX above. The nonzero allocated makes
  // bytes_free release the bytes later.
  buf->count = buf->allocated = static_cast<uint16_t>(total);
  // A frame every 20 ms would wake the service thread as often: it runs here while that sleeps.
  if (api_queue_here("__do_send_audio_data", __do_send_audio_data, 6, (uintptr_t)conn_id,
                     (uintptr_t)type, (uintptr_t)buf, (uintptr_t)kAudioHeaderLen, (uintptr_t)align,
                     (uintptr_t)capture_ts) != 0) {
    // A refused body never runs, so the buffer still belongs to this function.
    bytes_free(buf);
    kosu_free(buf);
    return -ERR_CALL_FAILED;
  }
  return 0;
}

// The counted refusals of the video call return here; 0 also for a frame dropped unqueued.
int send_video(connection_id_t conn_id, const void *frame, size_t len,
               video_frame_info_t *video_info, kosu_ts_t capture_ts, bool *counted) {
  *counted = true;
  if (!frame || len == 0 || !video_info) return -ERR_INVALID_PARAM;
  // Only the low 8 bits count, matching the 8-bit stream_id the frame record carries: 0x101 is
  // read as 1.
  unsigned stream_type = enum_bits(&video_info->stream_type) & 0xff;
  if (stream_type > VIDEO_STREAM_LOW) {
    RTC_LOGE(LM_API, "Invalid stream type %u\n", stream_type);
    *counted = false;
    return 0;
  }
  if (video_info->frame_rate > kMaxFrameRate) {
    RTC_LOGE(LM_API, "Invalid frame rate %u\n", (unsigned)video_info->frame_rate);
    *counted = false;
    return 0;
  }
  // A bad rotation does not cost the frame. It is corrected in the caller's record, because the
  // payload offset and the frame record below both read it from there.
  if (enum_bits(&video_info->rotation) > kMaxRotation) {
    RTC_LOGW(LM_API, "Invalid video orientation information %d, set orientation to 0\n",
             (int)enum_bits(&video_info->rotation));
    video_info->rotation = VIDEO_ORIENTATION_0;
  }
  unsigned type_bits = enum_bits(&video_info->data_type);
  // The accepted types are compared one by one, so nothing depends on the enum's values being
  // contiguous.
  bool known = type_bits == VIDEO_DATA_TYPE_H264 || type_bits == VIDEO_DATA_TYPE_H265 ||
               type_bits == VIDEO_DATA_TYPE_GENERIC || type_bits == VIDEO_DATA_TYPE_GENERIC_JPEG;
  if (!known) {
    RTC_LOGE(LM_MIN, "Unknown video codec type %d\n", (int)type_bits);
    return -ERR_INVALID_PARAM;
  }
  auto type = static_cast<video_data_type_e>(type_bits);
  channel_media_gate_t gate;
  // An unknown connection is reported but kept out of the failure count, as it is for audio.
  if (!channel_media_gate_find(conn_id, &gate)) {
    *counted = false;
    return -ERR_NOT_EXIST_CONNECTION;
  }
  if (!gate.joined) {
    RTC_LOGW(LM_API, "[ch:%u] Send video before joining channel\n", conn_id);
    return -ERR_NOT_IN_CHANNEL;
  }
  if (gate.video_muted) {
    RTC_LOGW(LM_API, "[ch:%u] video is muted. Operation skipped\n", conn_id);
    return -ERR_INVALID_STATE;
  }
  // The type detection and the resolution lookup take the length as an int, so a longer frame has
  // to stop here.
  if (len > INT32_MAX) return -ERR_INVALID_PARAM;
  // The detected type (-1: unknown) goes back to the caller only once the frame is queued: a
  // refused frame leaves the record as it came.
  int frame_type = (int)enum_bits(&video_info->frame_type);
  const bool detect = frame_type == VIDEO_FRAME_AUTO_DETECT;
  if (detect) frame_type = get_video_frame_type(static_cast<const char *>(frame), (int)len, type);
  // An undetected type is not VIDEO_FRAME_KEY, so such a frame is treated as an ordinary one: no
  // resolution is read and is_key_frame stays 0.
  bool is_key = frame_type == VIDEO_FRAME_KEY;
  RTC_LOGI(LM_API,
           "[ch:%u] send video data, data_type %d frame type %d stream_type %d frame_rate %u "
           "len %d\n",
           conn_id, (int)type, frame_type, (int)stream_type, (unsigned)video_info->frame_rate,
           (int)len);

  // Only the builder's fields and its longest header are read before they are written: the
  // rest of its buffer is not zeroed for every frame.
  auto *tmpl = static_cast<RtpPacket_t *>(kosu_malloc(kRtpWorkPacketLen));
  memset(tmpl, 0, offsetof(RtpPacket_t, buffer) + RTP_HEADER_LEN_ROTATION);
  // This has to follow the memset, which would clear what it sets, and come before the
  // packetizers, which are given the same work packet.
  SetPayloadOffset(tmpl, (uint32_t)video_info->rotation);
  uint32_t n = 0;
  kosu_dynamic_bytes_t *pkts = nullptr;
  switch (type) {
    case VIDEO_DATA_TYPE_H264:
      pkts = payload_h264_packetizer(frame, len, tmpl, &n);
      break;
    case VIDEO_DATA_TYPE_H265:
      pkts = payload_h265_packetizer(frame, len, tmpl, &n);
      break;
    case VIDEO_DATA_TYPE_GENERIC:
    case VIDEO_DATA_TYPE_GENERIC_JPEG:
      pkts = payload_generic_packetizer(frame, len, is_key, tmpl, &n);
      break;
    // The known-type test above keeps control from getting here; the branch still frees the work
    // packet, the only allocation made so far.
    default:
      RTC_LOGE(LM_MIN, "video data type %u not supported\n", (unsigned)type);
      kosu_free(tmpl);
      return -ERR_INVALID_PARAM;
  }
  // A frame of more packets than a stream holds would be refused, packet by packet, by this
  // sender's retransmission store and by every receiver: say so to the caller instead.
  if (pkts && n > VIDEO_FRAME_PKTS_MAX) {
    RTC_LOG_RATELIMITED(LM_API, RTC_LOG_ERROR, 1000, 5,
                        "[ch:%u] video frame of %d bytes is %u packets, at most %u are sent\n",
                        conn_id, (int)len, (unsigned)n, (unsigned)VIDEO_FRAME_PKTS_MAX);
    packets_free(pkts, n);
    kosu_free(tmpl);
    return -ERR_VIDEO_SEND_PACKETIZE_FAILED;
  }
  // No array and an empty one both count as failure, and the UINT16_MAX bound protects the cast to
  // n_pkts below. packets_free copes with the null array.
  if (!pkts || n == 0 || n > UINT16_MAX) {
    RTC_LOGE(LM_MIN, "payload packetizer for codec %u failed. bytes %p, count %d\n", (unsigned)type,
             (void *)pkts, (int)n);
    packets_free(pkts, n);
    kosu_free(tmpl);
    return -ERR_VIDEO_SEND_PACKETIZE_FAILED;
  }
  // Only key frames are searched for their dimensions; other frames carry 0 by 0.
  int height = 0, width = 0;
  if (is_key)
    get_video_resolution(static_cast<const char *>(frame), (int)len, &height, &width, type);
  auto *info =
      static_cast<rtc_video_snd_frm_info_t *>(kosu_calloc(1, sizeof(rtc_video_snd_frm_info_t)));
  info->n_pkts = static_cast<uint16_t>(n);
  info->is_key_frame = is_key ? 1 : 0;
  info->stream_id = static_cast<uint8_t>(stream_type);
  info->codec = video_codec_to_inner(type);
  info->rotation = static_cast<uint8_t>(enum_bits(&video_info->rotation));
  // This time was taken on entry to the public call, so it does not include the packetising above.
  info->capture_ts = capture_ts;
  info->height = height;
  info->width = width;
  info->fps = static_cast<int>(video_info->frame_rate);
  // Unlike audio, video is queued without the option of running on the caller's thread. Once this
  // returns 0 the packets, info and tmpl belong to the body and may already be freed.
  if (api_queue("__do_send_video_data", __do_send_video_data, 5, (uintptr_t)conn_id, (uintptr_t)n,
                (uintptr_t)pkts, (uintptr_t)info, (uintptr_t)tmpl) != 0) {
    packets_free(pkts, n);
    kosu_free(info);
    kosu_free(tmpl);
    return -ERR_CALL_FAILED;
  }
  // Only the caller's own record is touched after the queueing. A type the application gave itself
  // is not rewritten.
  if (detect) set_enum_bits(&video_info->frame_type, frame_type);
  return 0;
}

}  // namespace

int zeltu_rtc_send_audio_data(connection_id_t conn_id, const void *data, size_t len,
                              audio_frame_info_t *audio_info) {
  // Read before any check or copy, so the capture time stays close to the moment the application
  // delivered the data.
  kosu_ts_t capture_ts = kosu_tick_now();
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  int r = send_audio(conn_id, data, len, audio_info, capture_ts);
  // Failures count as failed sends except for an unknown connection. Calls turned away by the two
  // checks above return earlier and are not counted either.
  if (r != 0 && r != -ERR_NOT_EXIST_CONNECTION) service_count_audio_send_failed();
  return r;
}

int zeltu_rtc_send_video_data(connection_id_t conn_id, const void *frame, size_t len,
                              video_frame_info_t *video_info) {
  kosu_ts_t capture_ts = kosu_tick_now();
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  bool counted = true;
  int r = send_video(conn_id, frame, len, video_info, capture_ts, &counted);
  // send_video clears counted for the outcomes that are not to be counted. A frame dropped for its
  // stream type or frame rate returns 0 and is left out as well.
  if (r != 0 && counted) service_count_video_send_failed();
  return r;
}

int zeltu_rtc_request_video_key_frame(connection_id_t conn_id, uint32_t remote_uid,
                                      video_stream_type_e stream_type) {
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  RTC_LOGN(LM_API, "[ch:%u] request key frame, remote_uid %d stream_type %d\n", conn_id,
           (int)remote_uid, (int)stream_type);
  // A 0 here means the request was queued. If the connection is unknown, the body finds that out
  // later and the caller is not told.
  if (api_queue("__do_request_video_key_frame", api_media_do_request_video_key_frame, 3,
                (uintptr_t)conn_id, (uintptr_t)remote_uid, (uintptr_t)stream_type) != 0)
    return -ERR_CALL_FAILED;
  return 0;
}

int zeltu_rtc_set_bwe_param(connection_id_t conn_id, uint32_t min_bps, uint32_t max_bps,
                            uint32_t start_bps) {
  RTC_LOGN(LM_API, "[ch:%u] set bwe param, min_bps %u, max_bps %u, start_bps %u\n", conn_id,
           min_bps, max_bps, start_bps);
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  // The maximum must be nonzero and no lower than the other two: min 100000, max 500000, start
  // 600000 is refused. Equal values pass, and nothing is queued on refusal.
  if (max_bps == 0 || max_bps < min_bps || max_bps < start_bps) {
    RTC_LOGE(LM_MIN, "bwe param error.\n");
    return -ERR_INVALID_PARAM;
  }
  if (api_queue("__do_set_bwe_param", api_media_do_set_bwe_param, 4, (uintptr_t)conn_id,
                (uintptr_t)min_bps, (uintptr_t)max_bps, (uintptr_t)start_bps) != 0) {
    RTC_LOGE(LM_API, "mpq queue failed.\n");
    return -ERR_CALL_FAILED;
  }
  return 0;
}

int zeltu_rtc_send_media_ctrl_msg(connection_id_t conn_id, uint32_t remote_uid, const void *payload,
                                  size_t length) {
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  RTC_LOGI(LM_API, "[ch:%u] uid=%u payload=%p length=%u\n", conn_id, remote_uid, payload,
           (unsigned)length);
  if (!payload) {
    RTC_LOGE(LM_MIN, "There is not any payload for custome message.\n");
    return -ERR_INVALID_PARAM;
  }
  // A payload of 1024 bytes passes and one of 1025 is refused. An empty one is allowed as long as
  // its pointer is not null.
  if (length > kMediaCtrlMax) {
    RTC_LOGE(LM_API, "msg too long, %u > %u\n", (unsigned)length, (unsigned)kMediaCtrlMax);
    return -ERR_INVALID_PARAM;
  }
  // The body may run after this call returns, so it gets its own copy. An empty message still
  // allocates one byte, which avoids a zero-size request, and skips the memcpy.
  void *copy = kosu_malloc(length ? length : 1);
  if (length) memcpy(copy, payload, length);
  if (api_queue("__do_send_media_ctrl_msg", api_media_do_send_media_ctrl_msg, 4, (uintptr_t)conn_id,
                (uintptr_t)remote_uid, (uintptr_t)copy, (uintptr_t)length) != 0) {
    // On refusal the body will not run, so the copy is released here.
    kosu_free(copy);
    return -ERR_CALL_FAILED;
  }
  return 0;
}

int zeltu_rtc_set_fec_config(connection_id_t conn_id, bool enable, int ratio) {
  // The accepted ratios run from -1 to 10 inclusive and are checked before the service state, so a
  // bad ratio is reported even without a service.
  if (ratio < -1 || ratio > 10) {
    RTC_LOGE(LM_MIN, "bad param ratio: %d\n", ratio);
    return -ERR_INVALID_PARAM;
  }
  RTC_LOGN(LM_API, "[ch:%u] set fec cfg: enable=%d ratio=%d\n", conn_id, enable, ratio);
  API_CHECK_INITED();
  API_CHECK_CONN_ID(conn_id);
  int result = 0;
  // The ratio is widened through intptr_t so that -1 survives the unsigned slot; the body reverses
  // the same two casts. Waiting is what allows the address of result to be passed.
  if (service_call_wait("__do_set_fec_config", api_media_do_set_fec_config, 4, (uintptr_t)&result,
                        (uintptr_t)conn_id, (uintptr_t)enable, (uintptr_t)(intptr_t)ratio) != 0) {
    RTC_LOGE(LM_API, "Call do_set_fec_config failed\n");
    return -ERR_CALL_FAILED;
  }
  // The body was carried but reported an error, such as a connection that does not exist, and that
  // code goes to the caller unchanged.
  if (result < 0) {
    RTC_LOGE(LM_API, "do_set_fec_config error, call_err=%d\n", result);
    return result;
  }
  return 0;
}
