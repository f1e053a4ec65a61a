/* Feeds hostile datagrams to a reliable-UDP connection (clear packets) whose frames go to
 * streams of the announced kinds: frame dispatch, acknowledgement and loss processing, close
 * frames, window updates and the reliable stream's reordering buffer. Input: records of a
 * 2-byte length, one byte of clock advance and the datagram. */
#include <stdint.h>
#include <string.h>

#include <map>

#include "bex_connection.h"
#include "bex_stream_factory_interface.h"
#include "fuzz/fuzz_block.h"

namespace {

// Ties one client connection to its streams through callbacks that recover the harness from their
// context pointer. Frames parsed from a datagram come back through upper: stream frames go to the
// entry in streams for their id, while acknowledgements, losses and window updates for id 1 go to
// out. Streams write through delegate into conn. The entry point builds a fresh harness per input,
// then repeats clock advance, datagram, connection timer and stream timers.
struct Harness {
  kosu_ts_t clock = 10000;
  connection_t *conn = nullptr;
  stream_factory_interface_t *factory = default_stream_factory_create(this);
  stream_base_visitor_t delegate = {};
  connection_visitor_t upper = {};
  incoming_stream_visitor_t in = {};
  std::map<uint16_t, stream_base_t *> streams;
  stream_base_t *out = nullptr;
  size_t delivered = 0;

  static Harness *of(void *c) { return static_cast<Harness *>(c); }
  Harness() {
    delegate.session = this;
    delegate.write_data = [](void *h, stream_frame_t *f) {
      return connection_send_stream_data(of(h)->conn, f) ? kWriteResultOk : kWriteResultNoBuffer;
    };
    delegate.send_window_update = [](void *h, uint16_t id, uint64_t off) {
      connection_send_control_frame(of(h)->conn,
                                    control_frame_create(kWindowUpdateFrame, 0, id, off));
    };
    delegate.max_frame_size = [](void *) -> size_t { return 1324; };
    delegate.link_rtt = [](void *h) -> int64_t { return connection_link_rtt(of(h)->conn); };
    delegate.now = [](void *h) -> kosu_ts_t { return of(h)->clock; };
    in.on_stream_frame_received = [](void *h, wev_bytes_t *m) {
      of(h)->delivered += m->count;
      return true;
    };
    upper.on_frame_acked = [](void *h, stream_frame_t *f, int64_t rtt, const kosu_ts_t *now) {
      // The constructor sets out only after conn exists, so a callback before that finds null and
      // returns false.
      return of(h)->out && f->header_.stream_id == 1 &&
             stream_base_on_stream_frame_acked(of(h)->out, f, rtt, now);
    };
    upper.on_frame_lost = [](void *h, stream_frame_t *f) {
      if (of(h)->out && f->header_.stream_id == 1) stream_base_on_stream_frame_lost(of(h)->out, f);
    };
    upper.on_stream_frame_received = [](void *c, stream_frame_t *f) {
      Harness *h = of(c);
      uint16_t id = f->header_.stream_id;
      auto it = h->streams.find(id);
      if (it == h->streams.end()) {
        uint64_t type = 0;
        stream_options_t *set = stream_opt_create(4);
        // The type must fit 16 bits because the factory call narrows it: 0x10001 would otherwise
        // become 1. A first frame without a usable type is dropped and leaves no entry, so a later
        // frame with the same id can still open the stream.
        bool ok = set && f->opt_.count &&
                  stream_opt_serialize_from(set, (const uint8_t *)f->opt_.values, f->opt_.count) &&
                  stream_opt_get_option(set, kStreamType, &type) && type < 0x10000;
        stream_opt_destroy(set);
        if (!ok || h->streams.size() >= 16) return;
        stream_base_t *s = h->factory->create_stream(h->factory, id, &h->delegate, (uint16_t)type,
                                                     nullptr, kIncoming, h);
        if (!s) return;
        // Registered before the opening frame is passed on below, so that frame's own payload can
        // reach the visitor.
        s->stream_interface->register_incoming_stream_visitor(s, &h->in, kLevelTrigger, h);
        it = h->streams.emplace(id, s).first;
      }
      stream_base_on_stream_frame_received(it->second, f);
    };
    upper.on_control_frame_received = [](void *c, control_frame_t *f) {
      if (f->control_frame_type_ == kWindowUpdateFrame && of(c)->out && f->stream_id_ == 1)
        stream_base_on_window_update(of(c)->out, control_frame_byte_offset(f));
    };
    connection_cfg_t cfg = {};
    cfg.init_info = {0, 0, 50, 0, kClient};
    cfg.upper = &upper;
    cfg.clock = &clock;
    cfg.writer.send = [](void *, const kosu_sk_addr_t *, const void *, size_t n) -> int32_t {
      return (int32_t)n;
    };
    conn = connection_create(&cfg);
    connection_set_context(conn, this);
    out = factory->create_stream(factory, 1, &delegate, kDefaultReliableStream, nullptr, kOutgoing,
                                 this);
    // With max_frame_size at 1324, two frames hold only 2648 bytes, so this message needs at least
    // three.
    uint8_t msg[3000] = {};
    wev_bytes_t raw;
    kosu_dynamic_array_init_with(&raw, msg, sizeof msg);
    raw.allocated = 0;
    out->stream_interface->send_stream_data(out, &raw, 0, kNormalPriority);
    connection_flush(conn);
  }
  ~Harness() {
    // Streams go first, because their delegate callbacks reach into conn.
    for (auto &s : streams) stream_base_destroy(s.second);
    stream_base_destroy(out);
    connection_destroy(conn);
    default_stream_factory_destroy(factory);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Harness h;
  // A datagram is at most this long, as the socket reads it.
  constexpr size_t kMaxDatagram = 2048;
  while (size >= 3) {
    size_t n = (size_t)data[0] | (size_t)data[1] << 8;
    h.clock += data[2] * 8u;
    data += 3;
    size -= 3;
    if (n > size) n = size;
    // Only the bytes delivered are consumed. A stated length of 5000 with 6000 left delivers 2048,
    // and the next record header is read right after them.
    if (n > kMaxDatagram) n = kMaxDatagram;
    {
      fuzz::Block blk(data, n);
      connection_on_pkt_recv(h.conn, nullptr, nullptr, blk.data(), n);
    }
    connection_on_timer(h.conn);
    for (auto &s : h.streams) stream_base_on_timer(s.second, &h.clock);
    data += n;
    size -= n;
  }
  return 0;
}
