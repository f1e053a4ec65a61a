/* Feeds a hostile byte stream to the TCP / reliable-UDP envelope cutter in reads of fuzzed
 * sizes, and checks what it hands out against an independent cutter over the whole stream:
 * the same envelopes in the same order, each whole, and a framing error exactly where a
 * length cannot be an envelope's. The first bytes pick the cap and an owner that resets or
 * destroys the buffer from inside its callback; then [read length][bytes] records. */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzz_block.h"
#include "netc.h"
#include "trans_stream_buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Owner {
  rtc_transport_t t{};
  stream_buffer_t *sb = nullptr;
  std::vector<Bytes> got;
  size_t reset_at = 0, destroy_at = 0;  // 1-based envelope that triggers it; 0: never
  bool gone = false;
};
Owner *g_owner;

void on_packet(rtc_transport_t *t, void *data, size_t len, const kosu_sk_addr_t *addr) {
  Owner *o = g_owner;
  if (t != &o->t || addr != &t->m_dstaddr || o->gone) abort();
  const uint8_t *p = static_cast<const uint8_t *>(data);
  if (len < WEV_HEADER_SIZE || (size_t)(p[0] | p[1] << 8) != len) abort();
  o->got.emplace_back(p, p + len);
  if (o->got.size() == o->destroy_at) {
    trans_stream_buffer_destroy(o->sb);
    o->gone = true;
  } else if (o->got.size() == o->reset_at) {
    trans_stream_buffer_reset(o->sb);
  }
}

// The envelopes of a stream by their length field; bad is set where one cannot be, bad_end
// to the end of that length.
std::vector<Bytes> cut(const Bytes &s, size_t cap, bool *bad, size_t *bad_end) {
  std::vector<Bytes> out;
  size_t off = 0;
  *bad = false;
  while (s.size() - off >= WEV_LEN_SIZE) {
    const size_t l = s[off] | s[off + 1] << 8;
    if (l < WEV_HEADER_SIZE || l > cap) {
      *bad = true;
      *bad_end = off + WEV_LEN_SIZE;
      break;
    }
    if (l > s.size() - off) break;
    out.emplace_back(s.begin() + (long)off, s.begin() + (long)(off + l));
    off += l;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  static const size_t kCaps[] = {0, TRANS_STREAM_BUFFER_BEX_MAX, 64, WEV_HEADER_SIZE, 300};
  const size_t cap_arg = kCaps[data[0] % 5];
  const size_t cap = cap_arg ? cap_arg : TRANS_STREAM_BUFFER_DEFAULT_MAX;
  Owner o;
  g_owner = &o;
  o.t.m_name = const_cast<char *>("fz");
  o.reset_at = data[1] & 0x0F;
  o.destroy_at = data[1] >> 4;
  o.sb = trans_stream_buffer_create(&o.t, cap_arg, {on_packet});
  if (!o.sb) abort();
  const bool big = data[2] & 1;  // read lengths in units of 64 bytes
  Bytes stream;
  size_t off = 3;
  bool failed = false, reset = false;
  while (off < size && !o.gone && !failed) {
    size_t n = (size_t)data[off++] * (big ? 64 : 1);
    if (n == 0) n = 1;
    if (n > size - off) n = size - off;
    if (n == 0) break;
    Bytes piece(data + off, data + off + n);  // its own storage, as a socket read
    off += n;
    stream.insert(stream.end(), piece.begin(), piece.end());
    const size_t before = o.got.size();
    int r;
    {
      fuzz::Block blk(piece.data(), piece.size());
      r = trans_stream_buffer_receive(o.sb, blk.data(), blk.size());
    }
    if (o.reset_at && before < o.reset_at && o.got.size() >= o.reset_at) reset = true;
    if (r == TSB_FRAMING_ERROR || r == TSB_FAILED) failed = true;
    if (reset) break;  // after a reset the stream restarts mid-envelope: no model for it
  }
  if (!reset) {
    bool bad = false;
    size_t bad_end = 0;
    const std::vector<Bytes> want = cut(stream, cap, &bad, &bad_end);
    // Destroyed from its callback, the buffer stops at that envelope.
    if (o.gone) {
      if (o.got.size() > want.size()) abort();
      for (size_t i = 0; i < o.got.size(); i++)
        if (o.got[i] != want[i]) abort();
    } else {
      if (o.got != want) abort();
      // A length completed by a read's last cached byte is judged at the next read.
      if (failed && !bad) abort();
      if (bad && !failed && bad_end != stream.size()) abort();
    }
  }
  if (!o.gone) trans_stream_buffer_destroy(o.sb);
  return 0;
}
