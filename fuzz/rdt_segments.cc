/* Feeds hostile datagrams to a KCP engine as the reliable data sessions run it: raw ones, and
 * a real peer's datagrams with bytes flipped, between clock steps, sends and reads. The
 * queues a peer can fill must stay within the windows and the read loop must always end. */
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>

#include "fuzz/fuzz_block.h"
#include "ikcp.h"

namespace {

std::deque<std::string> *g_wire;

int capture(const char *buf, int len, ze_ikcpcb *, void *) {
  if (g_wire->size() < 256) g_wire->emplace_back(buf, static_cast<size_t>(len));
  return 0;
}
int discard(const char *, int, ze_ikcpcb *, void *) { return 0; }

void setup(ze_ikcpcb *k, bool data) {
  k->version = 1;
  k->msgtype = data ? 1 : 0;
  if (data) {
    ze_ikcp_nodelay(k, 0, 20, 2, 0);
    k->rx_minrto = 1000;
    k->nsnd_bytes_max = 1 << 20;
  } else {
    ze_ikcp_nodelay(k, 1, 20, 2, 1);
  }
  ze_ikcp_wndsize(k, 128, 256);
  ze_ikcp_setmtu(k, 1400 - 78);
}

void check(const ze_ikcpcb *k) {
  if (k->nrcv_buf > k->rcv_wnd || k->nrcv_que > k->rcv_wnd) abort();
  if (k->ackcount > ze_IKCP_ACKLIST_MAX) abort();
}

// Reads every message as the session does: one too large for its buffer is dropped.
void drain(ze_ikcpcb *k, char *buf, int cap) {
  for (uint32_t turns = 0;; turns++) {
    if (turns > 300) abort();  // each turn takes a message off a queue of at most 256
    int enc = 0;
    int n = ze_ikcp_recv(k, buf, cap, &enc);
    if (n == -3) {
      if (ze_ikcp_discard(k) < 0) abort();
      continue;
    }
    if (n < 0) return;
    if (n > cap) abort();
  }
}

// One datagram into the engine, in a block of its own.
void input(ze_ikcpcb *k, const void *bytes, size_t len) {
  fuzz::Block blk(bytes, len);
  ze_ikcp_input(k, blk.chars(), static_cast<long>(len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::deque<std::string> wire;
  g_wire = &wire;
  const bool data_stream = size && (data[0] & 1);
  ze_ikcpcb *peer = ze_ikcp_create(0, nullptr);
  ze_ikcpcb *self = ze_ikcp_create(0, nullptr);
  setup(peer, data_stream);
  setup(self, data_stream);
  peer->output = capture;
  self->output = discard;
  static char buf[4096];
  static char payload[8192];
  for (size_t i = 0; i < sizeof(payload); i++) payload[i] = static_cast<char>(i);
  uint32_t now = 1000;
  size_t at = size ? 1 : 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    const size_t len = (static_cast<size_t>(data[at + 1]) << 8 | data[at + 2]) % 2048;
    at += 3;
    const size_t take = len < size - at ? len : size - at;
    const char *bytes = reinterpret_cast<const char *>(data + at);
    switch (op % 5) {
      case 0:  // a raw datagram
        input(self, bytes, take);
        break;
      case 1: {  // the peer's next datagram, bytes xor-ed in at the start
        if (wire.empty()) break;
        std::string d = wire.front();
        wire.pop_front();
        for (size_t i = 0; i < take && i < d.size(); i++) d[i] ^= bytes[i];
        input(self, d.data(), d.size());
        break;
      }
      case 2:  // the peer sends a message of len bytes (up to 8 KiB)
        ze_ikcp_send(peer, payload, static_cast<int>(len * 4 % sizeof(payload)), op & 0x80);
        break;
      case 3:  // time passes
        now += static_cast<uint32_t>(len) * 10;
        ze_ikcp_update(peer, now);
        ze_ikcp_update(self, now);
        break;
      case 4:  // the peer's datagrams arrive unchanged
        while (!wire.empty()) {
          input(self, wire.front().data(), wire.front().size());
          wire.pop_front();
        }
        break;
    }
    at += take;
    check(self);
    drain(self, buf, static_cast<int>(sizeof(buf)));
    check(self);
  }
  ze_ikcp_release(peer);
  ze_ikcp_release(self);
  g_wire = nullptr;
  return 0;
}
