/* Feeds hostile datagrams to an accepted reliable-UDP connection with its session on top, as
 * the endpoint holds it after a handshake: initial packets go to the established connection
 * (repeated hellos, resend requests, resets), data packets through it to the connection and
 * the session, which opens incoming streams from their first frames, holds frames of streams
 * not yet open in its cache, and closes streams and itself on the peer's word. The client's
 * own reliable stream has 3000 bytes in flight. Input: records of a 2-byte length, one byte
 * of clock advance (8 ms units) and the datagram, as for the connection target, whose seeds
 * serve here too. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bex_established_connection.h"
#include "bex_initial_packet.h"
#include "bex_session.h"
#include "fuzz/fuzz_block.h"
#include "timer_proxy_manager.h"

namespace {

struct Harness {
  kosu_ts_t clock = 10000;
  char name[4] = "fz";
  session_builder_t sb = {};
  connection_ctx_t *cctx = nullptr;
  connection_t *conn = nullptr;
  established_conn_t *es = nullptr;
  session_t *session = nullptr;
  incoming_stream_visitor_t in = {};
  session_visitor_t visitor = {};
  established_delegate_t delegate = {};
  kosu_sk_addr_t remote = {};
  size_t delivered = 0;
  bool closed = false;

  static Harness *of(void *c) { return static_cast<Harness *>(c); }
  static int32_t swallow(void *, const kosu_sk_addr_t *, const void *, size_t n) {
    return (int32_t)n;
  }
  Harness() {
    sb.name_ = name;
    sb.tpm_ = timer_proxy_mgr_create(nullptr, (kosu_timer_t)-1, false);
    cctx = connection_ctx_create();
    cctx->session_builder = &sb;
    remote.in.sin_family = AF_INET;
    remote.in.sin_port = 0x2023;
    in.on_stream_frame_received = [](void *h, wev_bytes_t *m) {
      of(h)->delivered += m->count;
      return true;
    };
    visitor.on_incoming_stream_created = [](void *h, stream_base_t *st) {
      st->stream_interface->register_incoming_stream_visitor(st, &of(h)->in, kLevelTrigger, h);
    };
    delegate.on_connection_closed = [](void *h, established_conn_t *) { of(h)->closed = true; };
    delegate.on_established_error = [](void *h, established_conn_t *, const kosu_sk_addr_t *,
                                       error_event_type_e) { of(h)->closed = true; };
    connection_cfg_t cfg = {};
    cfg.conn_ctx = cctx;
    cfg.init_info = {0, 0, 50, 0, kClient};
    cfg.clock = &clock;
    cfg.writer.send = swallow;
    conn = connection_create(&cfg);
    if (!conn) abort();
    // The last handshake packets of both sides: the server's SYN+ACK and the client's ACK.
    initial_packet_t *hello = init_pkt_create(0xFFFFFF, 0, 0x10);
    initial_packet_t *resp = init_pkt_create(0x10, 0, 0xFFFFFF);
    init_pkt_set_syn(hello);
    init_pkt_set_ack(hello);
    init_pkt_set_ack(resp);
    established_connection_config_t ec = {};
    ec.conn_ctx = cctx;
    ec.context = this;
    ec.delegate = &delegate;
    ec.send = swallow;
    ec.remote = &remote;
    es = established_conn_create(&ec, resp, hello, conn);
    init_pkt_destroy(hello);
    init_pkt_destroy(resp);
    if (!es) abort();
    bex_config bc;
    memset(&bc, 0, sizeof(bc));
    session = session_create(conn, kStreamFactoryDefault, &visitor, &bc);
    if (!session) abort();
    session_register_visitor(session, &visitor, this);
    stream_base_t *out = session_create_outgoing_stream(session, kDefaultReliableStream, nullptr);
    if (out) {
      uint8_t msg[3000] = {};
      wev_bytes_t raw;
      kosu_dynamic_array_init_with(&raw, msg, sizeof msg);
      raw.allocated = 0;
      out->stream_interface->send_stream_data(out, &raw, 0, kNormalPriority);
    }
    connection_flush(conn);
  }
  ~Harness() {
    session_destroy(session);
    established_conn_destroy(es);
    connection_ctx_destroy(cctx);
    timer_proxy_mgr_destroy(sb.tpm_);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Harness h;
  // A datagram is at most this long, as the socket reads it.
  constexpr size_t kMaxDatagram = 2048;
  while (size >= 3 && !h.closed) {
    size_t n = (size_t)data[0] | (size_t)data[1] << 8;
    h.clock += data[2] * 8u;
    data += 3;
    size -= 3;
    if (n > size) n = size;
    if (n > kMaxDatagram) n = kMaxDatagram;
    if (n > 0 && !(data[0] & 1)) {
      initial_packet_t *p = init_pkt_create(0, 0, 0);
      bool parsed;
      {
        fuzz::Block blk(data, n);
        parsed = init_pkt_serialize_from(p, blk.data(), n) == 0;
      }
      if (parsed) established_conn_process_init_pkt(h.es, nullptr, nullptr, &h.remote, p);
      init_pkt_destroy(p);
    } else {
      fuzz::Block blk(data, n);
      established_conn_process_data_pkt(h.es, nullptr, nullptr, &h.remote, blk.data(), n);
    }
    if (h.closed) break;
    connection_on_timer(h.conn);
    session_on_timer(h.session, h.clock);
    timer_proxy_mgr_check(h.sb.tpm_, &h.clock);
    data += n;
    size -= n;
  }
  return 0;
}
