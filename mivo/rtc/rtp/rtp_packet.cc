// rtp_packet.cc: RTP header writer and sender counters, H.264/H.265/generic packetizers, the
// depacketizers of received payloads, payload types and the video packet header of a sent one.
#include "rtp_packet.h"

#include <string.h>

#include "kosu_mm.h"
#include "kosu_pkt_pool.h"
#include "rtc_common.h"
#include "rtc_log.h"
#include "rtc_priv_cfg.h"
#include "rtp_piece_copy.h"
#include "h264_parser.h"
#include "video_codec.h"
#include "wev_dek_video.h"

static_assert(sizeof(RtpPacket_t) <= 1504, "the send call allocates the builder in 1504 bytes");

namespace {

constexpr size_t kMtuCap = 1264;
constexpr int kNoCryptoBonus = 42;
constexpr int kReservedTail = 108;
// Less than this per packet is no budget at all: the split would make thousands of packets.
constexpr size_t kMinPayload = 64;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// The largest packet made (header and payload at the cap, the generic padding byte): the packet
// pool's blocks are sized by it.
constexpr size_t kLargestPacket = kMtuCap + kNoCryptoBonus - kReservedTail + 1;
// The largest packet is 1264 + 42 - 108 + 1 = 1199 bytes. The second condition keeps the block
// less than 64 bytes above that, so 1216, or 19 lines of 64, fits. Changing one of the constants
// above may call for a new block size.
static_assert(KOSU_PKT_POOL_BLOCK >= kLargestPacket && KOSU_PKT_POOL_BLOCK - 64 < kLargestPacket,
              "the packet pool's blocks hold the largest packet, in whole cache lines");

// These values stand in the NAL type field of a payload but name RTP packet forms: several units
// in one packet, or a piece of one unit.
enum : uint8_t { kH264StapA = 24, kH264FuA = 28, kH265Ap = 48, kH265Fu = 49, kH265Paci = 50 };

inline void put16(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
inline void put32(uint8_t *p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

struct Fragment {
  const uint8_t *buffer;
  size_t length;
};

// Codec shape: NAL header bytes, FU overhead, cost of the second unit of an aggregation.
struct NalShape {
  size_t hdr;
  size_t fu_cost;
  size_t agg_second;
};
// A fragment costs the FU indicator and FU header, 2 bytes. Adding a second unit turns a plain
// packet into an aggregate: 1 header byte and two length fields of 2 bytes make 5. H.265 has a
// 2-byte header in both forms, hence 3 and 6.
constexpr NalShape kH264Shape{1, 2, 5};
constexpr NalShape kH265Shape{2, 3, 6};

// The packets of a frame as they are made; grown as the units are found.
struct PacketList {
  kosu_dynamic_bytes_t *pkts;
  uint32_t count;
  uint32_t cap;
  size_t hdr_len;
  const uint8_t *hdr;
};

// Makes room for more entries, doubling the array or growing it to the exact need when that is
// larger. On failure the list is unchanged and can still be released.
bool packets_reserve(PacketList *l, size_t more) {
  if (l->count + more <= l->cap) return true;
  size_t cap = l->cap * 2u;
  if (cap < l->count + more) cap = l->count + more;
  // Keeps cap low enough that doubling it in 32 bits cannot wrap at the next call.
  if (cap > UINT32_MAX / 2) return false;
  const size_t bytes = cap * sizeof(*l->pkts);
  auto *grown = static_cast<kosu_dynamic_bytes_t *>(l->pkts ? kosu_realloc(l->pkts, bytes)
                                                            : kosu_malloc(bytes));
  if (!grown) return false;
  l->pkts = grown;
  l->cap = (uint32_t)cap;
  return true;
}

// The common header sizes as fixed copies, not a library call a packet.
inline void copy_header(uint8_t *to, const uint8_t *from, size_t hl) {
  if (hl == RTP_HEADER_LEN)
    memcpy(to, from, RTP_HEADER_LEN);
  else if (hl == RTP_HEADER_LEN_ROTATION)
    memcpy(to, from, RTP_HEADER_LEN_ROTATION);
  else
    memcpy(to, from, hl);
}

// A packet of hdr_len header bytes (the builder's) and payload_len payload bytes to be written.
uint8_t *packet_new(PacketList *l, size_t payload_len) {
  size_t total = l->hdr_len + payload_len;
  if (total > UINT16_MAX || !packets_reserve(l, 1)) return nullptr;
  auto *p = static_cast<uint8_t *>(kosu_pkt_block(total));
  if (!p) return nullptr;
  copy_header(p, l->hdr, l->hdr_len);
  // The entry is counted only after its block exists, so packets_release never meets an entry
  // without one.
  kosu_dynamic_bytes_t &e = l->pkts[l->count++];
  e.values = p;
  e.count = e.allocated = (uint16_t)total;
  return p + l->hdr_len;
}

void packets_release(kosu_dynamic_bytes_t *pkts, uint32_t n) {
  if (!pkts) return;
  for (uint32_t i = 0; i < n; i++) kosu_free(pkts[i].values);
  kosu_free(pkts);
}

// The NAL units of an Annex B frame, found one at a time as the packets need them: each unit
// is searched just before its bytes are copied, so they are still in cache for the copy. Units
// shorter than a NAL header (two start codes in a row) carry nothing and are passed over.
struct UnitSource {
  const uint8_t *buf;
  size_t len;
  size_t min_len;
  size_t next;      // the 01 of the start code before the next unit, or len - 1 when none is left
  Fragment *frags;  // local until a frame has more units than it holds
  size_t n, cap;
  bool failed;
  Fragment local[16];  // filled as units are found, not zeroed for every frame

  // The search starts at index 2, the first place the 01 of a start code can be, so the frame
  // needs at least 3 bytes. frags may point at local inside this object, so a UnitSource must not
  // be copied.
  UnitSource(const uint8_t *b, size_t l, size_t min)
      : buf(b),
        len(l),
        min_len(min),
        next(h26x_find_start_code(b, 2, l - 1)),
        frags(local),
        n(0),
        cap(sizeof(local) / sizeof(local[0])),
        failed(false) {}

  // Whether unit j exists (found now when it was not yet).
  bool has(size_t j) {
    while (j >= n && next < len - 1) {
      const size_t from = next + 1, end = len - 1;
      const size_t q = h26x_find_start_code(buf, from, end);
      size_t stop = len;
      // A zero before the three-byte start code belongs to a four-byte one and not to the unit. In
      // 00 00 00 01 65 AA BB 00 00 00 01 41 the second 01 is at index 10 and index 7 is 0, so the
      // first unit is indexes 4 to 6. The test on q - 2 keeps the read inside the frame.
      if (q < end) stop = q - 2 > 0 && buf[q - 3] == 0 ? q - 3 : q - 2;
      next = q;
      if (stop - from < min_len) continue;
      if (n == cap) {
        const size_t c = cap * 2;
        // The first growth moves from the built-in array to the heap, which realloc cannot do,
        // hence the separate copy. Growth moves the fragments, so pointers into frags do not
        // outlive a call of has.
        auto *g =
            static_cast<Fragment *>(frags == local ? kosu_malloc(c * sizeof(Fragment))
                                                   : kosu_realloc(frags, c * sizeof(Fragment)));
        if (!g) {
          // Tells running out of memory from the end of the frame, as has returns false for both.
          failed = true;
          return false;
        }
        if (frags == local) memcpy(g, local, sizeof(local));
        frags = g;
        cap = c;
      }
      frags[n++] = {buf + from, stop - from};
    }
    return j < n;
  }
};

// How a unit too long for a packet is cut: num pieces of per bytes, the last larger of them
// one byte more.
struct FuPieces {
  size_t num, per, larger;
};

// Spreads the unit evenly instead of leaving a short last piece. The NAL header is not counted, as
// the FU headers carry its fields. With length 3000, max 1000 and H.264, 2999 bytes at up to 998
// each need 4 pieces: per is 749, larger is 3, giving 749, 750, 750, 750. It is called only for
// units longer than max, so there are at least two pieces.
FuPieces fu_split(size_t length, size_t max, const NalShape &s) {
  size_t left = length - s.hdr, cap = max - s.fu_cost;
  size_t num = (left + cap - 1) / cap;
  return {num, left / num, left % num};
}

// The pieces' headers and bytes, last piece first: the search has just read the unit, and its
// end is what is still in the nearest cache.
template <void (*Copy)(uint8_t *, const uint8_t *, size_t)>
inline __attribute__((always_inline)) void fu_fill_with(kosu_dynamic_bytes_t *e, const Fragment &f,
                                                        const FuPieces &fu, const NalShape &s,
                                                        bool h265, const uint8_t *hdr, size_t hl) {
  const size_t first_larger = fu.num - fu.larger;
  for (size_t p = fu.num; p-- > 0;) {
    const size_t sz = fu.per + (p >= first_larger ? 1 : 0);
    // Each larger piece before this one moves it on by one more byte. In the example at fu_split,
    // the offsets are 1, 750, 1500 and 2250, and the last piece ends at 3000.
    const size_t off = s.hdr + p * fu.per + (p > first_larger ? p - first_larger : 0);
    // The first piece has the start bit 0x80 and the last the end bit 0x40.
    const uint8_t flags = (uint8_t)((p == 0 ? 0x80 : 0) | (p == fu.num - 1 ? 0x40 : 0));
    auto *b = static_cast<uint8_t *>(e[p].values);
    e[p].count = e[p].allocated = (uint16_t)(hl + s.fu_cost + sz);
    copy_header(b, hdr, hl);
    uint8_t *q = b + hl;
    if (!h265) {
      // The unit's top three bits stay in the first byte and its type moves to the second. A unit
      // starting with 0x65 gives 0x7C in each piece, followed by 0x85 in the first, 0x05 in the
      // middle ones and 0x45 in the last.
      q[0] = (uint8_t)((f.buffer[0] & 0xe0) | kH264FuA);
      q[1] = (uint8_t)(flags | (f.buffer[0] & 0x1f));
    } else {
      // The unit's layer id and temporal id stay in the payload header.
      q[0] = (uint8_t)((f.buffer[0] & 0x81) | kH265Fu << 1);
      q[1] = f.buffer[1];
      q[2] = (uint8_t)(flags | ((f.buffer[0] >> 1) & 0x3f));
    }
    Copy(q + s.fu_cost, f.buffer + off, sz);
  }
}

void copy_lib(uint8_t *d, const uint8_t *s, size_t n) { memcpy(d, s, n); }

#if defined(__x86_64__)
// Only this function is built for AVX2, so the rest still runs on processors without it.
// fu_fill_with is always inlined, so its loop is built for AVX2 here too.
__attribute__((target("avx2"))) void fu_fill_avx2(kosu_dynamic_bytes_t *e, const Fragment &f,
                                                  const FuPieces &fu, const NalShape &s, bool h265,
                                                  const uint8_t *hdr, size_t hl) {
  fu_fill_with<rtp_piece_copy_avx2>(e, f, fu, s, h265, hdr, hl);
}
#endif

void fu_fill(kosu_dynamic_bytes_t *e, const Fragment &f, const FuPieces &fu, const NalShape &s,
             bool h265, const uint8_t *hdr, size_t hl) {
#if defined(__x86_64__)
  // The processor is asked once, on the first call. Without the test, a processor lacking AVX2
  // would stop on an illegal instruction.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return fu_fill_avx2(e, f, fu, s, h265, hdr, hl);
#endif
  fu_fill_with<copy_lib>(e, f, fu, s, h265, hdr, hl);
}

// The pieces of one long unit as packets: their blocks first (a pool chain at a time, the heap
// when the pool runs short), then the bytes.
bool fu_packets(PacketList *l, const Fragment &f, const FuPieces &fu, const NalShape &s,
                bool h265) {
  if (!packets_reserve(l, fu.num)) return false;
  // Every block gets the size of the largest piece, so one pool request can serve a whole chain;
  // fu_fill_with then sets each packet's real count.
  const size_t hl = l->hdr_len, big = hl + s.fu_cost + fu.per + (fu.larger ? 1 : 0);
  if (big > UINT16_MAX) return false;
  kosu_dynamic_bytes_t *e = l->pkts + l->count;
  void *blocks[64];
  for (size_t c = 0; c < fu.num; c += 64) {
    const size_t k = fu.num - c < 64 ? fu.num - c : 64;
    // The pool may return fewer blocks than asked for, and the rest come from the heap. Both kinds
    // are released with kosu_free.
    const size_t pooled = kosu_pkt_alloc_n(big, blocks, k);
    for (size_t j = 0; j < k; j++) {
      void *b = j < pooled ? blocks[j] : kosu_malloc(big);
      if (!b) {
        // The blocks stored so far lie beyond l->count, where the release in nal_packetizer would
        // not reach them, so they are freed here.
        for (size_t r = 0; r < c + j; r++) kosu_free(e[r].values);
        for (size_t r = j + 1; r < pooled; r++) kosu_free(blocks[r]);
        return false;
      }
      e[c + j].values = b;
    }
  }
  fu_fill(e, f, fu, s, h265, l->hdr, hl);
  l->count += (uint32_t)fu.num;
  return true;
}

// Cuts an Annex B frame into packets: a unit longer than max is split, neighbouring small units
// share an aggregate while they fit, and the others travel alone. Each packet starts with the
// template's header bytes. The caller owns the array and its blocks. A frame without a start code
// gives a non-null array with a count of 0; null means failure.
kosu_dynamic_bytes_t *nal_packetizer(const uint8_t *frame, size_t len, RtpPacket_t *tmpl,
                                     uint32_t *n_out, const NalShape &s, bool h265) {
  *n_out = 0;
  size_t max = rtp_max_payload_len(tmpl->payload_offset_);
  if (max == 0) {
    RTC_LOGE(LM_SND_VID, "no payload room: mtu %d, header %u\n",
             __atomic_load_n(&rtc_global_priv_cfg_get()->zeltu_net_mtu, __ATOMIC_RELAXED),
             (unsigned)tmpl->payload_offset_);
    return nullptr;
  }
  if (len <= 2) {
    RTC_LOGE(LM_SND_VID, "Malloc nalu failed\n");
    return nullptr;
  }
  const size_t hl = tmpl->payload_offset_;
  // A first guess of the count: every byte in full pieces, and a few more for small units.
  PacketList l{nullptr, 0, 0, hl, tmpl->buffer};
  UnitSource u(frame, len, s.hdr);
  // Only an estimate: fu_packets and packet_new reserve again when they need more.
  bool ok = packets_reserve(&l, len / (max - s.fu_cost) + 4);
  for (size_t i = 0; ok && u.has(i);) {
    // Copied by value, because the look-ahead below can move the fragment array.
    const Fragment f0 = u.frags[i];
    if (f0.length > max) {
      ok = fu_packets(&l, f0, fu_split(f0.length, max, s), s, h265);
      i++;
      continue;
    }
    // The budget is what is left of max after the first unit. With max 1000 and H.264 units of
    // 600, 300 and 93 bytes it goes from 400 to 95, at 300 + 5, and then to 0, at 93 + 2. The
    // aggregate is 1 + 602 + 302 + 95 = 1000 bytes.
    size_t budget = max - f0.length, count = 1;
    while (u.has(i + count)) {
      size_t cost = count == 1 ? s.agg_second : 2;
      if (u.frags[i + count].length + cost > budget) break;
      budget -= u.frags[i + count].length + cost;
      count++;
    }
    // The look-ahead ran out of memory, so count may be too low; the check after the loop releases
    // everything.
    if (u.failed) break;
    if (count == 1) {
      uint8_t *p = packet_new(&l, f0.length);
      if (p) memcpy(p, f0.buffer, f0.length);
      ok = p != nullptr;
      i++;
      continue;
    }
    // Taken only after the last call of has for this packet, so the pointer stays valid while the
    // members are copied.
    const Fragment *fr = u.frags + i;
    size_t total = s.hdr;
    for (size_t j = 0; j < count; j++) total += 2 + fr[j].length;
    uint8_t *p = packet_new(&l, total);
    if (!p) {
      ok = false;
      break;
    }
    if (!h265) {
      p[0] = (uint8_t)((f0.buffer[0] & 0xe0) | kH264StapA);
    } else {
      // The lowest layer id and temporal id of the members, as a receiver expects.
      unsigned layer = 63, tid = 7;
      // 63 and 7 are the highest values of the two fields, so the first member always replaces
      // them or equals them. The layer id is split over the header: its top bit is the last bit of
      // the first byte, its other five bits open the second.
      for (size_t j = 0; j < count; j++) {
        const uint8_t *h = fr[j].buffer;
        unsigned lj = (unsigned)(h[0] & 1) << 5 | h[1] >> 3, tj = h[1] & 7;
        if (lj < layer) layer = lj;
        if (tj < tid) tid = tj;
      }
      p[0] = (uint8_t)((f0.buffer[0] & 0x80) | kH265Ap << 1 | layer >> 5);
      p[1] = (uint8_t)((layer & 0x1f) << 3 | tid);
    }
    uint8_t *w = p + s.hdr;
    for (size_t j = 0; j < count; j++) {
      put16(w, (uint32_t)fr[j].length);
      memcpy(w + 2, fr[j].buffer, fr[j].length);
      w += 2 + fr[j].length;
    }
    i += count;
  }
  if (u.frags != u.local) kosu_free(u.frags);
  if (!ok || u.failed) {
    RTC_LOGE(LM_SND_VID, "Malloc bytes failed\n");
    packets_release(l.pkts, l.count);
    return nullptr;
  }
  *n_out = l.count;
  return l.pkts;
}

// Start code plus bytes at *off, within capacity.
bool append(uint8_t *out, size_t cap, size_t *off, size_t *size, const uint8_t *a, size_t na,
            const uint8_t *b, size_t nb) {
  // Comparing *off with cap first keeps the subtraction from wrapping. On failure nothing is
  // written and both counters stay as they were.
  if (*off > cap || cap - *off < na + nb) return false;
  memcpy(out + *off, a, na);
  if (nb) memcpy(out + *off + na, b, nb);
  *off += na + nb;
  *size += na + nb;
  return true;
}

// The headers of a frame's packets from the template's first bytes (N of them, or hl when N
// is 0), numbered from seq, the last one marked.
template <size_t N>
void write_headers(kosu_dynamic_bytes_t *pkts, uint32_t n, const uint8_t *tmpl, uint16_t seq,
                   size_t hl = N) {
  uint8_t h[RTP_PACKET_BUFFER_LEN];
  memcpy(h, tmpl, N ? N : hl);
  const uint8_t b1 = h[1] & 0x7f;
  for (uint32_t i = 0; i < n; i++, seq++) {
    auto *p = static_cast<uint8_t *>(pkts[i].values);
    // A packet too short for a header is passed over but still uses up its number.
    if (!p || pkts[i].count < hl) continue;
    memcpy(p, h, N ? N : hl);
    p[1] = (uint8_t)(b1 | (i + 1 == n ? 0x80 : 0));
    put16(p + 2, seq);
  }
}

// Takes the units of an aggregate apart, each behind a 2-byte length, and writes each after a
// start code. A length of 0, one past the end or a single byte left over gives -1; units already
// written before that point stay in the output.
int depacketize_aggregate(uint8_t *out, size_t cap, const uint8_t *p, const uint8_t *end,
                          size_t *off, size_t *size) {
  while (p < end) {
    if (end - p < 2) return -1;
    size_t n = (size_t)p[0] << 8 | p[1];
    p += 2;
    if (n == 0 || (size_t)(end - p) < n) return -1;
    if (!append(out, cap, off, size, kStartCode, 4, p, n)) return -1;
    p += n;
  }
  return 0;
}

}  // namespace

extern "C" {

// The room for payload in one packet, or 0 when the settings leave less than 64 bytes, which
// callers treat as failure. With an MTU of 1500, cut to 1264, no extension and a 12-byte header it
// is 1144 with encryption and 1186 without.
size_t rtp_max_payload_len(size_t payload_offset) {
  const rtc_global_priv_cfg_t *c = rtc_global_priv_cfg_get();
  long mtu = __atomic_load_n(&c->zeltu_net_mtu, __ATOMIC_RELAXED);
  long ext = __atomic_load_n(&c->ext_pkt_hdr_len, __ATOMIC_RELAXED);
  bool crypto = __atomic_load_n(&c->data_crypto, __ATOMIC_RELAXED);
  if (mtu > (long)kMtuCap) mtu = kMtuCap;
  if (ext < 0) ext = 0;
  // Worked out in signed numbers, so that settings larger than the MTU give a negative result and
  // not a huge one.
  long max = mtu + (crypto ? 0 : kNoCryptoBonus) - (long)payload_offset - ext - kReservedTail;
  return max < (long)kMinPayload ? 0 : (size_t)max;
}

// Has to run before the packetizers, which leave payload_offset_ bytes free in each packet, and
// before rtp_sender_set_header, which writes that many. The rotation must be zero or non-zero as
// in the frame info, or the extension written would not match the room kept.
void SetPayloadOffset(RtpPacket_t *packet, uint32_t rotation) {
  if (!packet) return;
  packet->payload_offset_ = rotation ? RTP_HEADER_LEN_ROTATION : RTP_HEADER_LEN;
}

void SetSequenceNumber(RtpPacket_t *packet, uint16_t seq_no) {
  packet->sequence_number_ = seq_no;
  put16(packet->buffer + 2, seq_no);
}

// The marker shares its byte with the payload type, so this and SetPayloadType each keep the
// other's bits.
void SetMarker(RtpPacket_t *packet, uint8_t marker) {
  packet->marker_ = marker ? 1 : 0;
  packet->buffer[1] = (uint8_t)((packet->buffer[1] & 0x7f) | (packet->marker_ << 7));
}

void SetPayloadType(RtpPacket_t *packet, uint8_t payload_type) {
  if (payload_type & 0x80) RTC_LOG_SHORT(RTC_LOG_ERROR, "Check failed!\n");
  packet->payload_type_ = payload_type & 0x7f;
  packet->buffer[1] = (uint8_t)((packet->buffer[1] & 0x80) | packet->payload_type_);
}

// Writes the header fields that are the same for all packets of a frame. The sequence number and
// marker are left to write_headers, and the timestamp keeps only the low 32 bits.
void buildCommonRtpHeader(RtpPacket_t *packet, uint32_t ssrc, uint8_t payload_type,
                          uint64_t capture_ts, uint8_t rotation) {
  packet->version_ = 2;
  packet->padding_size_ = 0;
  packet->rotation_ = rotation;
  packet->buffer[0] = (uint8_t)(0x80 | (rotation ? 0x10 : 0));
  SetPayloadType(packet, payload_type);
  packet->timestamp_ = (uint32_t)capture_ts;
  put32(packet->buffer + 4, packet->timestamp_);
  packet->ssrc_ = ssrc;
  put32(packet->buffer + 8, ssrc);
  if (rotation) {
    // One-byte header extension: element 4, one data byte.
    static const uint8_t kExt[4] = {0xBE, 0xDE, 0x00, 0x01};
    memcpy(packet->buffer + 12, kExt, 4);
    // The upper half of the byte is the element id, 4; the lower half is the data length less one,
    // so 0 means one byte. The two zeros after the rotation fill the 32-bit word the extension
    // announces.
    packet->buffer[16] = 0x40;
    packet->buffer[17] = rotation;
    packet->buffer[18] = packet->buffer[19] = 0;
  }
}

// The stream gets a random SSRC, and all other counters start at 0, the first sequence number
// included.
void rtp_sender_status_init(rtp_sender_status_t *status, uint32_t type) {
  if (!status) return;
  memset(status, 0, sizeof(*status));
  status->type = type;
  utils_rand_bytes(&status->m_counter.ssrc_, sizeof(status->m_counter.ssrc_));
}

void rtp_sender_status_reset(rtp_sender_status_t *) {}

// Runs after a packetizer: works out the frame's timestamp, then overwrites the header bytes of
// all its packets. Numbering goes on from the previous frame, so frames have to pass here in
// sending order.
void rtp_sender_set_header(rtp_sender_status_t *sender, kosu_dynamic_bytes_t *pkts, uint32_t n,
                           RtpPacket_t *tmpl, const rtc_video_snd_frm_info_t *info) {
  if (!sender || !tmpl) {
    RTC_LOGE(LM_SND_VID, "Invalid args\n");
    return;
  }
  if (sender->type != RTC_PACKET_TYPE_VIDEO || !info || (!pkts && n)) return;
  rtp_sender_counter_t &c = sender->m_counter;
  uint64_t capture = info->capture_ts;
  if (info->fps > 0) {
    uint32_t f = (uint32_t)info->fps;
    // With a known frame rate, timestamps follow an even grid from the first frame's capture time,
    // and later capture times are not used until the rate changes. At 30 fps from 5000 the frames
    // get 5000, 5033, 5066 and so on to 5966, then 6000. Starting each second from a whole base
    // keeps the truncated fractions from adding up.
    if (c.frames_per_second_ != f) {
      c.ts_ms_ = c.curr_normal_ts_ms_ = capture;
      c.next_normal_ts_ms_ = capture + 1000;
      c.frames_per_second_ = f;
      c.frames_interval_ = 1000.0 / f;
      c.frame_count_ = 1;
    } else if (c.frame_count_ >= f) {
      c.ts_ms_ = c.curr_normal_ts_ms_ = c.next_normal_ts_ms_;
      c.next_normal_ts_ms_ += 1000;
      c.frame_count_ = 1;
    } else {
      c.ts_ms_ = c.curr_normal_ts_ms_ + (uint64_t)(c.frame_count_ * c.frames_interval_);
      c.frame_count_++;
    }
  } else {
    // A frame captured in the same millisecond as the one before is moved on by 1, so the two do
    // not share a timestamp.
    c.ts_ms_ = capture == c.pre_ts_ms_ ? capture + 1 : capture;
    c.pre_ts_ms_ = c.ts_ms_;
  }
  size_t hl = tmpl->payload_offset_;
  // Milliseconds times 90 give the 90 kHz clock RTP uses for video: 1000 becomes 90000.
  buildCommonRtpHeader(tmpl, c.ssrc_, video_codec_to_payload_type(info->codec), c.ts_ms_ * 90,
                       info->rotation);
  // Each header is the template's, its sequence number and marker written into the packet:
  // patching the template and copying it would stall on the patch for every packet.
  if (hl == RTP_HEADER_LEN)
    write_headers<RTP_HEADER_LEN>(pkts, n, tmpl->buffer, c.packet_seq_);
  else if (hl == RTP_HEADER_LEN_ROTATION)
    write_headers<RTP_HEADER_LEN_ROTATION>(pkts, n, tmpl->buffer, c.packet_seq_);
  else
    write_headers<0>(pkts, n, tmpl->buffer, c.packet_seq_, hl);
  if (n) {
    // Leaves the template describing the last packet of the frame.
    SetSequenceNumber(tmpl, (uint16_t)(c.packet_seq_ + n - 1));
    SetMarker(tmpl, 1);
  }
  c.packet_seq_ = (uint16_t)(c.packet_seq_ + n);
  c.frame_seq_++;
}

kosu_dynamic_bytes_t *payload_h264_packetizer(const void *frame, size_t len, RtpPacket_t *tmpl,
                                              uint32_t *n) {
  if (!n) return nullptr;
  *n = 0;
  if (!frame || !tmpl) return nullptr;
  return nal_packetizer(static_cast<const uint8_t *>(frame), len, tmpl, n, kH264Shape, false);
}

kosu_dynamic_bytes_t *payload_h265_packetizer(const void *frame, size_t len, RtpPacket_t *tmpl,
                                              uint32_t *n) {
  if (!n) return nullptr;
  *n = 0;
  if (!frame || !tmpl) return nullptr;
  return nal_packetizer(static_cast<const uint8_t *>(frame), len, tmpl, n, kH265Shape, true);
}

// Splits a frame into n packets of equal size: res_hdr_size zeroed bytes, one flag byte and d
// bytes of data or padding. The extra 1 in the sums makes sure of at least one padding byte. With
// 2500 bytes and a cap of 1000, n is 3 and d is 834, so the last packet holds 832 bytes and two
// padding bytes of value 2. An empty frame gives one packet with a single padding byte.
kosu_dynamic_bytes_t *payload_split_video_buffer(const void *data, size_t total, int is_key_frame,
                                                 size_t res_hdr_size, uint32_t *pkt_num_out) {
  if (!pkt_num_out) return nullptr;
  *pkt_num_out = 0;
  if (!data && total) return nullptr;
  size_t cap = rtp_max_payload_len(res_hdr_size);
  if (cap == 0 || res_hdr_size > RTP_PACKET_BUFFER_LEN) return nullptr;
  size_t n = total / cap + 1;
  size_t d = (total + 1 + n - 1) / n;
  // The padding length is one byte: past 255 packets take more, smaller chunks until the
  // padding fits.
  for (size_t tries = 0; n * d - total > 255; tries++) {
    if (tries > 4096 || n > UINT16_MAX) return nullptr;
    n++;
    d = (total + 1 + n - 1) / n;
  }
  auto *pkts = static_cast<kosu_dynamic_bytes_t *>(kosu_calloc(n, sizeof(kosu_dynamic_bytes_t)));
  if (!pkts) return nullptr;
  const auto *src = static_cast<const uint8_t *>(data);
  // The flag byte comes on top of the payload limit, which is the extra byte counted in
  // kLargestPacket.
  size_t pkt_len = res_hdr_size + 1 + d, done = 0;
  for (size_t i = 0; i < n; i++) {
    auto *b = static_cast<uint8_t *>(kosu_pkt_block(pkt_len));
    if (!b) {
      packets_release(pkts, (uint32_t)i);
      return nullptr;
    }
    memset(b, 0, res_hdr_size);
    uint8_t *p = b + res_hdr_size;
    // Bit 0 marks a key frame, bit 1 the first packet of the frame.
    p[0] = (uint8_t)((is_key_frame ? 1 : 0) | (i == 0 ? 2 : 0));
    size_t take = total - done < d ? total - done : d;
    if (take) memcpy(p + 1, src + done, take);
    done += take;
    // Every padding byte holds the length of the padding, so payload_generic_unpad can read it
    // from the end and check the rest.
    if (take < d) memset(p + 1 + take, (int)(d - take), d - take);
    pkts[i].values = b;
    pkts[i].count = pkts[i].allocated = (uint16_t)pkt_len;
  }
  *pkt_num_out = (uint32_t)n;
  return pkts;
}

kosu_dynamic_bytes_t *payload_generic_packetizer(const void *frame, size_t len, int is_key_frame,
                                                 RtpPacket_t *tmpl, uint32_t *n) {
  if (!n) return nullptr;
  *n = 0;
  if (!tmpl) return nullptr;
  size_t hl = tmpl->payload_offset_;
  kosu_dynamic_bytes_t *pkts = payload_split_video_buffer(frame, len, is_key_frame, hl, n);
  if (!pkts) {
    RTC_LOGE(LM_SND_VID, "payload_split_video_buffer failed.\n");
    return nullptr;
  }
  // Fills the zeroed header room. The split has already refused header sizes above
  // RTP_PACKET_BUFFER_LEN, which bounds the copy.
  for (uint32_t i = 0; i < *n; i++) memcpy(pkts[i].values, tmpl->buffer, hl);
  return pkts;
}

// Adds 4 bytes for each contributing source and, with the extension bit set, 4 more plus the
// extension's words. A first byte of 0x92 means 12 + 8 = 20, and a one-word extension brings it to
// 28. A header that runs past len gives -1.
int rtp_header_length(const uint8_t *pkt, size_t len) {
  if (!pkt || len < RTP_HEADER_LEN || (pkt[0] >> 6) != 2) return -1;
  size_t h = RTP_HEADER_LEN + 4u * (pkt[0] & 0x0f);
  if (pkt[0] & 0x10) {
    if (len < h + 4) return -1;
    h += 4 + 4u * ((size_t)pkt[h + 2] << 8 | pkt[h + 3]);
  }
  return h > len ? -1 : (int)h;
}

// Turns one payload back into Annex B at *off. A fragment that is not the first is appended with
// no start code, directly behind what is there, so the packets of a split unit have to be passed
// in order.
int depacketizer_h264_packet(uint8_t *out, size_t cap, const uint8_t *cur, const uint8_t *end,
                             size_t *off, size_t *size) {
  if (!out || !cur || !end || !off || !size || end <= cur) return -1;
  if (cur[0] & 0x80) {
    RTC_LOG(LM_RCV_VID, RTC_LOG_CRIT, "[WARN] !!! f bit is not zero\n");
    return -1;
  }
  size_t n = (size_t)(end - cur);
  uint8_t type = cur[0] & 0x1f;
  if (type >= 1 && type <= 23) return append(out, cap, off, size, kStartCode, 4, cur, n) ? 0 : -1;
  if (type == kH264StapA) return depacketize_aggregate(out, cap, cur + 1, end, off, size);
  if (type == kH264FuA) {
    if (n < 2) return -1;
    if (cur[1] & 0x80) {
      // Rebuilds the NAL header that the split left out: 0x7C and 0x85 give 0x65 again.
      uint8_t hdr[5] = {0, 0, 0, 1, (uint8_t)((cur[1] & 0x1f) | (cur[0] & 0xe0))};
      if (!append(out, cap, off, size, hdr, 5, nullptr, 0)) return -1;
    }
    return append(out, cap, off, size, cur + 2, n - 2, nullptr, 0) ? 0 : -1;
  }
  RTC_LOG(LM_RCV_VID, RTC_LOG_CRIT, "[ERROR] SHOULDNOT Enter, nalu_type:%d\n", type);
  return -1;
}

int depacketizer_h265_packet(uint8_t *out, size_t cap, const uint8_t *cur, const uint8_t *end,
                             size_t *off, size_t *size) {
  if (!out || !cur || !end || !off || !size || end - cur < 2) return -1;
  if (cur[0] & 0x80) {
    RTC_LOG(LM_RCV_VID, RTC_LOG_CRIT, "[WARN] !!! f bit is not zero\n");
    return -1;
  }
  size_t n = (size_t)(end - cur);
  uint8_t type = (cur[0] >> 1) & 0x3f;
  // A PACI payload is copied whole like a plain unit; what it wraps is not taken apart.
  if (type < kH265Ap || type == kH265Paci)
    return append(out, cap, off, size, kStartCode, 4, cur, n) ? 0 : -1;
  if (type == kH265Ap) return depacketize_aggregate(out, cap, cur + 2, end, off, size);
  if (type == kH265Fu) {
    if (n < 3) return -1;
    if (cur[2] & 0x80) {
      // The type goes back from the FU header to its place in the first byte, and the layer and
      // temporal ids come from the payload header: 0x62 0x01 0x93 gives 0x26 0x01.
      uint8_t hdr[6] = {0, 0, 0, 1, (uint8_t)(((cur[2] << 1) & 0x7e) | (cur[0] & 0x81)), cur[1]};
      if (!append(out, cap, off, size, hdr, 6, nullptr, 0)) return -1;
    }
    return append(out, cap, off, size, cur + 3, n - 3, nullptr, 0) ? 0 : -1;
  }
  RTC_LOG(LM_RCV_VID, RTC_LOG_CRIT, "[ERROR] SHOULDNOT Enter, nalu_type:%d\n", type);
  return -1;
}

// Returns the length without the padding, or -1 when the padding is not whole. A chunk of 834
// bytes ending in two bytes of value 2 gives 832.
int payload_generic_unpad(const uint8_t *chunk, size_t len) {
  if (!chunk || len == 0) return -1;
  uint8_t p = chunk[len - 1];
  if (p == 0 || p > len) return -1;
  for (size_t i = len - p; i < len; i++)
    if (chunk[i] != p) return -1;
  return (int)(len - p);
}

int payload_video_is_original(uint8_t pt) {
  return pt == RTP_PT_H264 || pt == RTP_PT_H265 || pt == RTP_PT_GENERIC_JPEG ||
         pt == RTP_PT_ULPFEC || pt == RTP_PT_GENERIC;
}

int payload_video_is_redundant(uint8_t pt) {
  return pt == 43 || pt == 44 || pt == 45 || pt == 47 || pt == 55;
}

// A codec not listed here gets the H.264 payload type.
uint8_t video_codec_to_payload_type(uint8_t codec_type) {
  switch (codec_type) {
    case VIDEO_TYPE_H265:
      return RTP_PT_H265;
    case VIDEO_TYPE_GENERIC:
      return RTP_PT_GENERIC;
    case VIDEO_TYPE_GENERIC_H264:
      return RTP_PT_GENERIC_H264;
    case VIDEO_TYPE_GENERIC_JPEG:
      return RTP_PT_GENERIC_JPEG;
    default:
      return RTP_PT_H264;
  }
}

// Fills in one packet's video header and moves the payload into p. The caller's payload is
// emptied, so the block has a single owner; with a null argument nothing is moved.
void video_get_pvideo4_packet(PVideoData4 *p, uint16_t subseq, kosu_dynamic_bytes_t *payload,
                              const rtc_video_snd_frm_info_t *info) {
  if (!p || !payload || !info) return;
  Video4Header &h = p->header;
  h.n_pkts = info->n_pkts;
  h.subseq = subseq;
  // The low four bits hold the stream id, and 0x10 is set for frames that are not key frames:
  // stream 2 gives 0x02 for a key frame and 0x12 otherwise.
  h.video_type = (uint8_t)((info->stream_id & 0x0f) | (info->is_key_frame ? 0 : 0x10));
  h.codec = info->codec;
  h.flags = VIDEO_ENGINE_FLAG_STD_CODEC | VIDEO_ENGINE_FLAG_HAS_INTRA_REQUEST;
  h.protocol_version = VIDEO_DATA4_PROTOCOL_VERSION;
  uint32_t reserved = 0;
  // Without FEC the field stays 0. The packet count takes 8 bits from bit 8 up, so only its low
  // byte is kept.
  if (info->fec_info)
    reserved = ((uint32_t)info->fec_info->fec_method << 3 & VIDEO_DATA4_RESERVED_FEC_METHOD) |
               ((info->fec_info->fec_pkt_num & 0xff) << 8);
  h.reserved = reserved;
  p->payload = *payload;
  payload->values = nullptr;
  payload->count = payload->allocated = 0;
}

}  // extern "C"
