// The recovery pieces together over a simulated link on a fake clock: packets sealed and
// numbered by the sent packet manager, acknowledged by the ack collector, losses found by
// the loss detector and their stream frames sent again, duplicate packets refused. 1 MiB
// crosses a link with loss, reordering and duplication and arrives whole, exactly once.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "bex_loss_detection.h"
#include "bex_retransmission_manager.h"
#include "bex_tag.h"
#include "bex_crypto_utils.h"
#include "bex_hkdf.h"
#include "bex_ack_collector.h"
#include "bex_incoming_pkt_stream.h"
#include "bex_packet_generator.h"
#include "bex_sent_packet_manager.h"
#include "bex_default_stream_serializer.h"
#include "tests/bex/bex_pipe.h"
#include "tests/bex/bex_test_util.h"

namespace {

// Two endpoints exchange sealed datagrams over a pair of lossy links. A message becomes a stream
// frame, is packed by the generator, numbered by the sent packet manager and written to a link;
// the arriving end parses it, refuses repeated numbers, feeds its ack collector and stores the
// payload by sequence number. Acks travelling back mark sent packets, run loss detection and
// return the frames of lost packets to the generator. Both ends read one clock variable, so time
// moves only when the test loop advances it.
struct Datagram {
  kosu_ts_t at;
  Bytes bytes;
};

// One endpoint's whole stack. Its address is the context of the generator and sent packet manager
// callbacks, so a Side has to stay where it was built.
struct Side {
  kosu_ts_t *clock;
  PipeLink *out_link;
  crypter_pair_t *pair;
  connection_stats_t stats;
  outgoing_pkt_stream_t *out;
  incoming_pkt_stream_t *in = nullptr;
  packet_generator_t *gen;
  sent_packet_manager_t *spm;
  ack_collector_t *acks;
  retransmission_manager_t *rtx;
  loss_detection_interface_t *loss;
  // Counts stream frames taken out of lost packets, not packets, including a frame the generator
  // then refuses.
  size_t resent = 0;

  Side(kosu_ts_t *c, PipeLink *l, bool client, uint32_t first_pkt)
      : clock(c), out_link(l), pair(pipe_crypter_pair(client)) {
    connection_stats_init(&stats, true);
    out = outgoing_pkt_stream_create(this, clock);
    // The callback reads s->spm, which is assigned only further down, so nothing may be packed
    // before the constructor has finished.
    packet_generator_config_t gc = {this,
                                    {[](void *ctx, data_pkt_t *p) {
                                      Side *s = static_cast<Side *>(ctx);
                                      sent_packet_manager_send_packet(s->spm, p, s->clock);
                                    }},
                                    1400,
                                    pair,
                                    0,
                                    &stats};
    gen = packet_generator_create(&gc);
    sent_packet_manager_config_t sc = {};
    sc.context = this;
    sc.callback.on_packet_sent = [](void *ctx, data_pkt_t *p, const kosu_ts_t *now) {
      Side *s = static_cast<Side *>(ctx);
      outgoing_pkt_stream_on_packet_sent(s->out, p, now);
    };
    sc.stats = &stats;
    sc.init_pkt_no = first_pkt;
    sc.out_pkt_stream = out;
    sc.writer.context = this;
    sc.writer.send = [](void *ctx, const kosu_sk_addr_t *, const void *data,
                        size_t len) -> int32_t {
      Side *s = static_cast<Side *>(ctx);
      s->out_link->send(*s->clock, static_cast<const uint8_t *>(data), len);
      // Reports the full length whatever the link does with the datagram, so a loss shows up only
      // through missing acks.
      return (int32_t)len;
    };
    spm = sent_packet_manager_create(&sc);
    ack_collector_config_t ac = {this, gen, false, 0, *clock};
    acks = ack_collector_create(&ac);
    retransmission_manager_config_t rc = {this, {}, 100, &stats, out};
    rtx = retrans_manager_create(&rc);
    loss = loss_detection_create(kAdaptiveSequence, this, 3000);
    retrans_manager_set_loss_algorithm(rtx, loss);
  }
  // Parts go before what they were built with: the two managers were given out, the ack collector
  // gen, and the generator the stats and crypter pair.
  ~Side() {
    loss_detection_destroy(loss);
    retrans_manager_destroy(rtx);
    ack_collector_destroy(acks);
    sent_packet_manager_destroy(spm);
    packet_generator_destroy(gen);
    incoming_pkt_stream_destroy(in);
    outgoing_pkt_stream_destroy(out);
    connection_stats_fini(&stats);
    crypter_pair_destroy(pair);
  }

  // Acknowledged records give up their packet; lost ones hand their stream frames back.
  void settle() {
    struct list_head *pos, *n;
    rtc_list_t *acked = outgoing_packet_stream_take_acked_packets(out);
    list_for_each_safe(pos, n, &acked->head) {
      pkt_trans_info_t *r = list_entry(pos, pkt_trans_info_t, acked_node);
      rtc_list_del(acked, pos);
      INIT_LIST_HEAD(pos);
      pkt_trans_info_dtor(r);
    }
    rtc_list_t *lost = outgoing_packet_stream_take_lost_packets(out);
    list_for_each_safe(pos, n, &lost->head) {
      pkt_trans_info_t *r = list_entry(pos, pkt_trans_info_t, lost_node);
      rtc_list_del(lost, pos);
      INIT_LIST_HEAD(pos);
      data_pkt_t *p = r->p_data_packet;
      if (!p) continue;
      struct list_head *fp, *fn;
      list_for_each_safe(fp, fn, &p->stream_frames_.head) {
        stream_frame_t *f = list_entry(fp, stream_frame_t, node);
        // Frames are unlinked first so that they do not go with the record's packet. Each keeps
        // its payload, and with it the serializer's sequence number, by which the receiver
        // recognises a second copy.
        rtc_list_del(&p->stream_frames_, fp);
        resent++;
        // An unlinked frame belongs to this loop until the generator accepts it, so a refused one
        // is destroyed here.
        if (!pkt_generator_add_stream_frame(gen, f)) stream_frame_destroy(f);
      }
      pkt_trans_info_dtor(r);
    }
  }

  // Marks every acknowledged number before looking for losses, because the detector is given
  // out->largest_acked_ and has to see what this packet brought.
  void on_acks(data_pkt_t *p) {
    struct list_head *pos;
    list_for_each(pos, &p->ack_frames_.head) {
      ack_frame_t *a = list_entry(pos, ack_frame_t, node);
      pkt_num_t largest = ack_frame_largest_observed(a);
      struct list_head *ip;
      list_for_each(ip, &a->intervals_.head) {
        interval_t *iv = list_entry(ip, interval_t, node);
        // Intervals are half-open and may span the wrap: left 0xFFFFFE and right 1 visit 0xFFFFFE,
        // 0xFFFFFF and 0, where a test of x < right would visit none. The ack delay goes only with
        // the largest number; the others carry -1.
        for (uint32_t x = iv->left; x != iv->right; x = (x + 1) & 0xFFFFFF)
          outgoing_pkt_stream_mark_as_acked(out, x, clock, x == largest ? a->ack_delay_ : -1,
                                            a->largest_observed_from_begin_);
      }
    }
    retrans_manager_on_ack_frames(rtx, &p->ack_frames_, clock);
    loss->detect_lost_packets(loss, out, clock, rtx->rtt_stats_, out->largest_acked_, -1);
    settle();
  }

  // The last packets sent may have no later ack to reveal their loss, so this pass hands the
  // detector the largest number sent instead of the largest acknowledged. Settling comes before
  // the write so that recovered frames can leave in the same tick.
  void tick() {
    loss->detect_lost_packets(loss, out, clock, rtx->rtt_stats_, out->largest_sent_packet_, -1);
    settle();
    outgoing_pkt_stream_erase_expired_packets(out, 3000, clock);
    sent_packet_manager_write_if_not_blocked(spm, clock);
  }
};

// Messages are keyed by sequence number, so arrival order does not matter. The duplicates count
// adds up refused packet numbers and repeated messages alike.
struct Receiver {
  stream_serializer_interface_t *ser = default_stream_serializer_create(false);
  std::map<uint32_t, Bytes> delivered;
  size_t duplicates = 0, dropped_packets = 0;
  ~Receiver() { stream_serializer_interface_destroy(ser); }
};

// One datagram arriving at side s; stream payloads go to r.
void arrive(Side &s, Receiver *r, Bytes bytes, uint32_t peer_first_pkt) {
  data_pkt_t *p = data_pkt_create(0, DATA_PKT_RECV_MAX, s.pair, DIRECTION_RECV);
  if (data_pkt_serialize_from(p, bytes.data(), bytes.size()) != 0) {
    if (r) r->dropped_packets++;
    data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
    return;
  }
  if (!s.in) s.in = incoming_pkt_stream_create(peer_first_pkt, &s.stats);
  // Checked before the packet is recorded, so a second copy reaches neither the ack collector nor
  // the payload loop.
  if (is_valid_pkt_no_to_be_received(s.in, packet_header_pkt_no(p->header_)) != kRecvResOk) {
    if (r) r->duplicates++;
    data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
    return;
  }
  incoming_pkt_stream_on_pkt_received(s.in, p, s.clock);
  ack_collector_on_data_packet_received(s.acks, p, s.clock);
  if (p->ack_frames_.count) s.on_acks(p);
  struct list_head *pos;
  // r may be null just for a side whose peer sends no stream frames, as the server here, which
  // only acknowledges.
  list_for_each(pos, &p->stream_frames_.head) {
    stream_frame_t *f = list_entry(pos, stream_frame_t, node);
    uint32_t seq = 0;
    ASSERT_TRUE(r->ser->parse_seq(r->ser, &f->payload_, &seq));
    // A frame declared lost but delivered after all comes twice; the reliable stream keeps one.
    if (r->delivered.count(seq)) {
      r->duplicates++;
      continue;
    }
    wev_bytes_t raw = {};
    r->ser->serialize_from(r->ser, &f->payload_, &raw, nullptr);
    r->delivered[seq] = bytes_of(raw);
  }
  data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
}

TEST(BexLossyLink, OneMebibyteArrivesWholeAndOnce) {
  kosu_ts_t clock = 5000;
  // The client's first number sits just below the wrap, so the transfer crosses it.
  const uint32_t client_first = 0xFFFF00, server_first = 0x123456;
  // 20 ms plus up to 15 ms of jitter each way.
  PipeLink up{1, 5, 2, 20, 15}, down{2, 5, 2, 20, 15};
  Side client(&clock, &up, true, client_first), server(&clock, &down, false, server_first);
  Receiver r;
  stream_serializer_interface_t *ser = default_stream_serializer_create(false);
  const size_t kMessages = 2048, kSize = 512;  // 1 MiB
  std::vector<Bytes> sent(kMessages);
  size_t next = 0;
  // At most 20 simulated seconds. Four messages a step means all 2048 are offered after 512 steps;
  // the rest is time for recovery.
  for (int step = 0; step < 20000 && r.delivered.size() < kMessages; step++) {
    // Offer a window of messages each millisecond; the pipe takes them all.
    for (int k = 0; k < 4 && next < kMessages; k++, next++) {
      Bytes msg(kSize);
      for (size_t i = 0; i < kSize; i++) msg[i] = (uint8_t)(next * 7 + i);
      sent[next] = msg;
      wev_bytes_t raw, out = {};
      kosu_dynamic_array_init_with(&raw, msg.data(), (uint16_t)msg.size());
      raw.allocated = 0;
      ASSERT_TRUE(ser->serialize_to(ser, &raw, &out));
      stream_frame_t *f = stream_frame_create(1);
      stream_frame_take_payload(f, &out);
      ASSERT_TRUE(pkt_generator_add_stream_frame(client.gen, f));
    }
    clock += 1;
    for (auto *l : {&up, &down}) {
      while (!l->in_flight.empty() && l->in_flight.begin()->first <= clock) {
        // Copied out and erased before delivery because handling a datagram may send more; the
        // loop then reads begin() afresh.
        Bytes b = l->in_flight.begin()->second;
        l->in_flight.erase(l->in_flight.begin());
        if (l == &up)
          arrive(server, &r, b, client_first);
        else
          arrive(client, nullptr, b, server_first);
      }
    }
    if (step % 10 == 0) {
      client.tick();
      server.tick();
    }
  }
  for (size_t i = 0; i < kMessages && r.delivered.size() < kMessages; i++)
    if (!r.delivered.count((uint32_t)i)) ADD_FAILURE() << "missing " << i;
  ASSERT_EQ(r.delivered.size(), kMessages);
  for (size_t i = 0; i < kMessages; i++) ASSERT_EQ(r.delivered[(uint32_t)i], sent[i]) << i;
  EXPECT_GT(client.resent, 50u);     // about 5% of 2048 went missing
  EXPECT_GT(r.duplicates, 0u);       // the link duplicated some
  EXPECT_EQ(r.dropped_packets, 0u);  // every datagram opened
  // Two trips of 20 to 35 ms make 40 to 70 ms, and the bounds lie outside that range on both
  // sides.
  EXPECT_GT(client.rtx->rtt_stats_->smoothed_rtt_, 19);
  EXPECT_LT(client.rtx->rtt_stats_->smoothed_rtt_, 80);
  stream_serializer_interface_destroy(ser);
}

}  // namespace
