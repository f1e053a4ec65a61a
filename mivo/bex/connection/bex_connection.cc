// The connection: receives and dispatches packets, reports acknowledgements and losses to
// its session, keeps itself alive and closes by the session, by the peer or by silence.
#include "bex_connection.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bex_packet_number.h"
#include "rtc_log.h"

namespace {

using congestion_vec = std::vector<send_algorithm_congestion_packet_t>;

// Reached through congestion_lists_ of the connection: allocated by the first event and deleted in
// connection_destroy. busy is true while an event further up the stack is still reading the
// vectors.
struct congestion_lists_store {
  congestion_vec acked, lost;
  bool busy = false;
};

// The acked and lost lists of one congestion event. The connection keeps its pair between
// events so that an ack allocates nothing; an event raised from a callback of another (a
// write that reaches the peer and comes back at once) takes lists of its own.
class congestion_lists {
 public:
  // Claims the kept pair if it is free; clear() empties the vectors but keeps their capacity for
  // reuse. If the pair is busy, kept_ stays null and the list pointers keep their defaults, the
  // object's own vectors, so the outer event's data is not overwritten.
  explicit congestion_lists(connection_t *c) {
    if (!c->congestion_lists_) c->congestion_lists_ = new congestion_lists_store;
    auto *kept = static_cast<congestion_lists_store *>(c->congestion_lists_);
    if (!kept->busy) {
      kept_ = kept;
      kept->busy = true;
      kept->acked.clear();
      kept->lost.clear();
      acked = &kept->acked;
      lost = &kept->lost;
    }
  }
  // Only the object that claimed the pair releases it; a nested one has a null kept_ and must
  // leave busy set for the outer event.
  ~congestion_lists() {
    if (kept_) kept_->busy = false;
  }
  // A copy would point into the other object's vectors and would clear busy a second time, so
  // copying is ruled out.
  congestion_lists(const congestion_lists &) = delete;
  congestion_lists &operator=(const congestion_lists &) = delete;

  congestion_vec *acked = &own_acked_;
  congestion_vec *lost = &own_lost_;

 private:
  congestion_lists_store *kept_ = nullptr;
  congestion_vec own_acked_, own_lost_;
};

// A connection without a clock reads time 0.
kosu_ts_t conn_now(const connection_t *c) { return c->clock_ ? *c->clock_ : 0; }

void conn_set_max_packet_size(connection_t *c, uint32_t size) {
  pkt_generator_set_max_packet_size(c->packet_generator_, size);
  // A padding packet is sized before sealing: leave room for the tag, or the peer drops the
  // largest ones as too long.
  EncrypterInterface *e = c->crypter_pair_ ? c->crypter_pair_->encrypter : nullptr;
  // The ciphertext size of an empty plaintext is what sealing adds. If that is 16 and size is
  // 1452, padding packets are limited to 1436 bytes. Without an encrypter nothing is subtracted.
  uint32_t seal = e ? (uint32_t)e->get_ciphertext_size(e, 0) : 0;
  padding_generator_set_max_padding_packet_size(c->padding_generator_, size - seal);
  c->connection_stats_.max_packet_length = size;
  // The session is told the same value just below, so that it cuts its stream frames to fit one
  // packet.
  c->connection_stats_.max_frame_length = size - BEX_FRAME_OVERHEAD;
  if (c->upper_ && c->upper_->on_max_stream_frame_length_changed)
    c->upper_->on_max_stream_frame_length_changed(c->context, size - BEX_FRAME_OVERHEAD);
}

// Reports one event in a fixed order: the acked and lost packets, then the queued bytes, then the
// resulting window to the session. The window is read last so that the session sees it after the
// algorithm has reacted.
void conn_maybe_invoke_congestion_event(connection_t *c, bool rtt_updated, const kosu_ts_t *now,
                                        const congestion_vec &acked, const congestion_vec &lost) {
  // Nothing was learned, so neither the algorithm nor the write queue is touched.
  if (!rtt_updated && acked.empty() && lost.empty()) return;
  if (c->send_algorithm_) {
    sab_t *a = &c->send_algorithm_->base;
    if (a->on_congestion_event)
      a->on_congestion_event(a, rtt_updated, c->outgoing_pkt_stream_->bytes_in_flight_,
                             (bex_time_t)*now, acked.data(), acked.size(), lost.data(),
                             lost.size());
    if (a->on_queuing_bytes_update)
      a->on_queuing_bytes_update(a, (bex_time_t)*now, c->connection_stats_.queueing_bytes);
    if (c->upper_ && c->upper_->on_congestion_window_change && a->get_congestion_window)
      c->upper_->on_congestion_window_change(c->context, a->get_congestion_window(a));
  }
  // The event may have made room to send, so waiting packets are tried again. This also runs when
  // there is no send algorithm.
  sent_packet_manager_write_if_not_blocked(c->sent_packet_manager_, now);
}

// Takes the newly acked records from the outgoing stream, adds an entry to acked for each one that
// still has a packet, and tells the owners of its frames. The packet is then destroyed and the
// record's pointer cleared, so a record met again is skipped by the null check here and in
// conn_invoke_loss_detection.
void conn_process_acked(connection_t *c, const kosu_ts_t *now, congestion_vec *acked) {
  rtc_list_t *list = outgoing_packet_stream_take_acked_packets(c->outgoing_pkt_stream_);
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &list->head) {
    pkt_trans_info_t *r = list_entry(pos, pkt_trans_info_t, acked_node);
    rtc_list_del(list, pos);
    // The record outlives this list, so its node is reset to point to itself instead of at its
    // former neighbours.
    INIT_LIST_HEAD(pos);
    // Opens the gate for padding in on_can_write.
    c->peer_ever_answered_ = true;
    data_pkt_t *p = r->p_data_packet;
    if (!p) continue;
    acked->push_back({r->pkt_no, (uint32_t)data_pkt_wire_size(p), r->remote_recv_relative_time,
                      r->round_trip_delay});
    struct list_head *fp, *fn;
    list_for_each_safe(fp, fn, &p->control_frames_.head) {
      control_frame_t *f = list_entry(fp, control_frame_t, node);
      // The frame is passed on to the control frame manager, so it must leave the packet first;
      // otherwise data_pkt_destroy below would free it as well.
      rtc_list_del(&p->control_frames_, fp);
      INIT_LIST_HEAD(fp);
      control_frame_manager_on_control_frame_acked(c->control_frame_manager_, f);
    }
    // Stream frames stay in the packet. The session borrows each one for the call, and
    // data_pkt_destroy frees them at the end of the loop body.
    list_for_each(fp, &p->stream_frames_.head) {
      stream_frame_t *f = list_entry(fp, stream_frame_t, node);
      if (f->header_.stream_id != 0xFFFF && c->upper_ && c->upper_->on_frame_acked)
        c->upper_->on_frame_acked(c->context, f, r->round_trip_delay, now);
    }
    if (p->close_frames_.count) {
      close_frame_t *cf = list_entry(p->close_frames_.head.next, close_frame_t, node);
      // Stream id 0 stands for the whole connection. An acked close of a stream is reported to the
      // session as closed by this side; an acked close of the connection is reported to the lower
      // layer, because the session was detached in conn_close.
      if (cf->stream_id != 0) {
        if (c->upper_ && c->upper_->on_stream_closed)
          c->upper_->on_stream_closed(
              c->context, cf->stream_id, kSourceSelf, cf->error_code,
              cf->detail.count ? (const char *)cf->detail.values : "No detail");
      } else if (c->lower_ && c->lower_->on_connection_closed) {
        c->lower_->on_connection_closed(c->lower_context, c);
      }
    }
    data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
    r->p_data_packet = nullptr;
  }
}

// Runs the loss algorithm, then takes the lost records and returns their frames for another try.
// mode picks the last packet number examined: the largest acked one, or the largest sent one when
// no acknowledgement can be relied on. hint goes to the algorithm unchanged; the ack and
// retransmission timer paths pass -1, the periodic sweep an expiry delay.
void conn_invoke_loss_detection(connection_t *c, loss_detect_mode_e mode, int64_t hint,
                                const kosu_ts_t *now, congestion_vec *lost) {
  outgoing_pkt_stream_t *out = c->outgoing_pkt_stream_;
  if (c->loss_algorithm_)
    c->loss_algorithm_->detect_lost_packets(
        c->loss_algorithm_, out, now, c->retransmission_manager_->rtt_stats_,
        mode == kUntilLargestAcked ? out->largest_acked_ : out->largest_sent_packet_, hint);
  rtc_list_t *list = outgoing_packet_stream_take_lost_packets(out);
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &list->head) {
    pkt_trans_info_t *r = list_entry(pos, pkt_trans_info_t, lost_node);
    rtc_list_del(list, pos);
    INIT_LIST_HEAD(pos);
    c->peer_ever_answered_ = true;
    data_pkt_t *p = r->p_data_packet;
    if (!p) continue;
    RTC_LOGD(LM_BEX, "Lost outgoing packet num[%u]\n", r->pkt_no);
    // A lost packet has neither a receive time nor a round trip, hence -1 for both.
    lost->push_back({r->pkt_no, (uint32_t)data_pkt_wire_size(p), -1, -1});
    struct list_head *fp, *fn;
    list_for_each_safe(fp, fn, &p->control_frames_.head) {
      control_frame_t *f = list_entry(fp, control_frame_t, node);
      // Unlinked first because the control frame manager takes the frame over, while the packet is
      // destroyed below.
      rtc_list_del(&p->control_frames_, fp);
      INIT_LIST_HEAD(fp);
      control_frame_manager_on_control_frame_lost(c->control_frame_manager_, f);
    }
    // The session gets a borrowed frame, which is destroyed with the packet below, so it must not
    // keep the pointer.
    list_for_each(fp, &p->stream_frames_.head) {
      stream_frame_t *f = list_entry(fp, stream_frame_t, node);
      if (f->header_.stream_id != 0xFFFF && c->upper_ && c->upper_->on_frame_lost)
        c->upper_->on_frame_lost(c->context, f);
    }
    if (p->close_frames_.count) {
      struct list_head *cp = p->close_frames_.head.next;
      close_frame_t *cf = list_entry(cp, close_frame_t, node);
      // The same frame object is queued again, so it has to leave the packet's list before the
      // generator can link it. If the generator refuses it, nobody owns it any more and it is
      // destroyed here.
      rtc_list_del(&p->close_frames_, cp);
      INIT_LIST_HEAD(cp);
      RTC_LOGD(LM_BEX, "Send the close frame again\n");
      if (!pkt_generator_add_close_frame(c->packet_generator_, cf)) close_frame_destroy(cf);
    }
    list_for_each_safe(fp, fn, &p->congestion_feedback_frames_.head) {
      congestion_feedback_frame_t *f = list_entry(fp, congestion_feedback_frame_t, node);
      rtc_list_del(&p->congestion_feedback_frames_, fp);
      INIT_LIST_HEAD(fp);
      // The result decides ownership: on false the frame was not taken and is destroyed here.
      if (!cfm_on_congestion_feedback_lost(c->congestion_feedback_manager_, now, f))
        congestion_feedback_frame_destroy(f);
    }
    data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
    // The record may still be looked at later; a null pointer marks its packet as dealt with.
    r->p_data_packet = nullptr;
  }
}

// The caller must have checked that upper_ and its on_connection_closed are set, since neither is
// checked here. With upper_ cleared first, anything the session triggers from inside this call
// finds no visitor, so the close is not reported to it twice.
void conn_notify_upper_closed(connection_t *c, source_e source, error_code_e code,
                              const char *detail) {
  const connection_visitor_t *up = c->upper_;
  c->upper_ = nullptr;  // dropped before its last event
  up->on_connection_closed(c->context, source, code, detail);
}

// Delegates.
void on_generate_data_packet(void *ctx, data_pkt_t *p) {
  connection_t *c = static_cast<connection_t *>(ctx);
  kosu_ts_t now = conn_now(c);
  if (p->force_send)
    sent_packet_manager_force_send_packet(c->sent_packet_manager_, p, &now);
  else
    sent_packet_manager_send_packet(c->sent_packet_manager_, p, &now);
}

// Accounts for a packet that has just left, in an order that matters. The algorithm is told first
// and so sees the bytes in flight without this packet; the outgoing stream then receives the
// packet, and the retransmission manager is told last.
void on_packet_sent(void *ctx, data_pkt_t *p, const kosu_ts_t *now) {
  connection_t *c = static_cast<connection_t *>(ctx);
  if (!c || !p || !now) {
    // This callback is responsible for the packet, so it must be destroyed even when the other
    // arguments are missing.
    if (p) data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
    return;
  }
  alive_keeper_on_packet_sent(c->alive_keeper_, now);
  connection_stats_t *s = &c->connection_stats_;
  // Worked out once up front, because the last call needs it after the packet has been handed to
  // the outgoing stream.
  bool rtx = data_pkt_is_retransmittable(p);
  s->packets_sent++;
  if (rtx) s->retransmittable_packets_sent++;
  s->padding_bytes_sent += (uint32_t)p->padding_size_;
  s->bytes_sent += (uint32_t)data_pkt_wire_size(p);
  s->retransmittable_bytes_sent += (uint32_t)p->retransmittable_size_;
  s->no_retransmittable_bytes_sent += (uint32_t)p->no_retransmittable_size_;
  if (c->send_algorithm_ && c->send_algorithm_->base.on_packet_sent)
    c->send_algorithm_->base.on_packet_sent(
        &c->send_algorithm_->base, (bex_time_t)*now, c->outgoing_pkt_stream_->bytes_in_flight_,
        packet_header_pkt_no(p->header_), (uint32_t)data_pkt_wire_size(p), rtx);
  outgoing_pkt_stream_on_packet_sent(c->outgoing_pkt_stream_, p, now);
  retrans_manager_on_packet_sent(c->retransmission_manager_, rtx, now);
}

void on_write_blocked(void *ctx) {
  connection_t *c = static_cast<connection_t *>(ctx);
  if (c->upper_ && c->upper_->on_write_blocked) c->upper_->on_write_blocked(c->context);
}

// Shares out sending capacity by priority: control frames first, then the session's data, then
// padding with whatever is left.
void on_can_write(void *ctx) {
  connection_t *c = static_cast<connection_t *>(ctx);
  if (!sent_packet_manager_can_write(c->sent_packet_manager_, true)) {
    RTC_LOGD(LM_BEX, "Sent packet manger can not write\n");
    return;
  }
  control_frame_manager_on_can_write(c->control_frame_manager_);
  if (c->upper_ && c->upper_->on_can_write)
    c->upper_->on_can_write(c->context, &c->connection_stats_.queueing_bytes);
  // Capacity is checked again because the two steps above may have used it up. Until some sent
  // packet has been acked or declared lost, no padding is sent at all.
  if (c->peer_ever_answered_ && sent_packet_manager_can_write(c->sent_packet_manager_, true)) {
    sab_t *a = c->send_algorithm_ ? &c->send_algorithm_->base : nullptr;
    bex_time_t now = (bex_time_t)conn_now(c);
    padding_generator_maybe_generate_padding(
        c->padding_generator_, &now, a && a->limited_padding_rate ? a->limited_padding_rate(a) : 0);
  }
}

bool time_to_send_padding(void *ctx, uint32_t bytes) {
  connection_t *c = static_cast<connection_t *>(ctx);
  // Counts padding that was asked for, including requests refused just below.
  c->connection_stats_.total_padding_bytes_input += bytes;
  if (!sent_packet_manager_can_write(c->sent_packet_manager_, true)) {
    RTC_LOGD(LM_BEX, "Sent packet manager can not write padding data\n");
    return false;
  }
  return pkt_generator_add_padding_pkt(c->packet_generator_, bytes);
}

bool on_composed_congestion_feedback(void *ctx, congestion_feedback_frame_t *f) {
  connection_t *c = static_cast<connection_t *>(ctx);
  RTC_LOGD(LM_BEX, "Add congestion feedback frame to packet generator\n");
  return pkt_generator_add_congestion_feedback_frame(c->packet_generator_, f);
}

bool on_need_to_send_control_frame(void *ctx, control_frame_t *f) {
  connection_t *c = static_cast<connection_t *>(ctx);
  if (!sent_packet_manager_can_write(c->sent_packet_manager_, true)) {
    RTC_LOGN(LM_BEX, "Sent packet manager can not write\n");
    return false;
  }
  return pkt_generator_add_control_frame(c->packet_generator_, f);
}

void time_to_ping(void *ctx) {
  connection_t *c = static_cast<connection_t *>(ctx);
  RTC_LOGD(LM_BEX, "Send ping frame\n");
  pkt_generator_add_ping_frame(c->packet_generator_);
  // Flushed at once, so that the ping does not wait for the next timer run.
  pkt_generator_flush(c->packet_generator_);
}

// Called by the alive keeper from connection_on_timer. It stops the timer, then tells one side
// only: the session if it is still attached and listens for the close, otherwise the lower layer.
void on_remote_timeout(void *ctx) {
  connection_t *c = static_cast<connection_t *>(ctx);
  RTC_LOGD(LM_BEX, "On remote timeout\n");
  // The flag makes connection_on_timer return at once even when it is called directly; disabling
  // the registered timer alone would not do that.
  c->timer_enabled_ = false;
  if (c->timer_ != (kosu_timer_t)-1) bex_timer_enable(c->conn_ctx_, c->timer_, false);
  if (c->upper_ && c->upper_->on_connection_closed) {
    RTC_LOGD(LM_BEX, "Notify upper connection closed\n");
    conn_notify_upper_closed(c, kSourcePeer, kTimedOut, "remote timeout");
  } else if (c->lower_ && c->lower_->on_connection_closed) {
    RTC_LOGD(LM_BEX, "Notify lower connection closed\n");
    c->lower_->on_connection_closed(c->lower_context, c);
  }
}

// No acknowledgement arrived here, so the acked list stays empty and an event is raised only if
// the search finds losses.
void on_normal_loss_timeout(void *ctx, const kosu_ts_t *now) {
  connection_t *c = static_cast<connection_t *>(ctx);
  congestion_lists l(c);
  conn_invoke_loss_detection(c, kUntilLargestAcked, -1, now, l.lost);
  conn_maybe_invoke_congestion_event(c, false, now, *l.acked, *l.lost);
}

// Seven timeouts out of eight only probe; on each multiple of 8 the outstanding packets are put
// through loss detection instead. Counts 1 to 7 send up to budget probes each, count 8 runs the
// detection, count 9 probes again.
void on_tail_loss_probe_timeout(void *ctx, size_t count, size_t budget, const kosu_ts_t *now) {
  connection_t *c = static_cast<connection_t *>(ctx);
  if (count % 8 != 0) {
    // Feedback stays off while the peer is silent. connection_on_pkt_recv turns it on again once
    // an acknowledgement yields a round-trip sample.
    c->congestion_feedback_manager_->enable_ = 0;
    RTC_LOGD(LM_BEX, "Send probe packet in PTO mode, consecutive pto count[%zu]\n", count);
    for (size_t i = 0; i < budget; i++) {
      data_pkt_t *p = pkt_generator_compose_padding_pkt(c->packet_generator_, 1);
      // Forced out, because a probe has to leave even when the sent packet manager would hold back
      // an ordinary packet.
      if (p) sent_packet_manager_force_send_packet(c->sent_packet_manager_, p, now);
    }
    return;
  }
  congestion_lists l(c);
  // The search runs up to the largest sent packet: with the peer silent, the largest acked one no
  // longer advances and would leave the tail unexamined.
  conn_invoke_loss_detection(c, kAllSentPackets, -1, now, l.lost);
  conn_maybe_invoke_congestion_event(c, false, now, *l.acked, *l.lost);
  RTC_LOGD(LM_BEX, "PTO fail after %zu times, reset all params\n", count);
}

void on_spurious_lost_detected(void *ctx, uint32_t pkt_no, const kosu_ts_t *now,
                               kosu_ts_t sent_time) {
  connection_t *c = static_cast<connection_t *>(ctx);
  if (c->loss_algorithm_ && c->loss_algorithm_->spurious_loss_detected)
    c->loss_algorithm_->spurious_loss_detected(c->loss_algorithm_, c->outgoing_pkt_stream_,
                                               c->retransmission_manager_->rtt_stats_, *now,
                                               sent_time, pkt_no);
}

void conn_timer_fn(kosu_timer_t, const kosu_ts_t *, uintptr_t argc, uintptr_t *argv) {
  // argv[0] is the connection pointer that connection_create registered as the timer's single
  // argument.
  if (argc >= 1) connection_on_timer(reinterpret_cast<connection_t *>(argv[0]));
}

// Link statistics over the last round trip and a second, rates since the last run, and the
// health scores that steer the send algorithm's jitter compensation.
void conn_compute_link_metrics(connection_t *c, const kosu_ts_t *now) {
  int64_t interval = (int64_t)(*now - c->last_compute_link_stats_time_);
  c->last_compute_link_stats_time_ = *now;
  connection_stats_t *s = &c->connection_stats_;
  int64_t srtt = c->retransmission_manager_->rtt_stats_->smoothed_rtt_;
  outgoing_pkt_stream_calculate_link_stats(c->outgoing_pkt_stream_, now, srtt + 1000, s);
  // The difference is taken before the snapshot is replaced; the other way round, both sides would
  // be equal and each rate would come out as zero.
  connection_stats_delta(s, &c->prev_connection_stats_, interval);
  connection_stats_assign(&c->prev_connection_stats_, s);
  sab_t *a = c->send_algorithm_ ? &c->send_algorithm_->base : nullptr;
  // Padding is subtracted so that the algorithm sees what the source itself produced: 900
  // retransmittable with 200 of padding reports 700.
  if (a && a->set_actual_source_bitrate)
    a->set_actual_source_bitrate(a, s->retransmittable_sent - s->padding_sent);
  s->estimated_bandwidth = a && a->bandwidth_estimate ? a->bandwidth_estimate(a) : 0;
  s->pacing_rate = a && a->pacing_rate ? a->pacing_rate(a) : 0;
  s->srtt_ms = srtt;
  // Scored after bandwidth, pacing rate and round trip are filled in, so that the scorer sees this
  // run's values.
  link_health_scorer_update(c->link_health_scorer_, (bex_time_t)*now, s);
  if (a && a->set_private_config) {
    send_algorithm_private_config_t pc = {};
    pc.enable_congestion_window_jitter_compensation.is_set = true;
    // Compensation is on when the uplink is excellent or the downlink is bad. The value is sent on
    // each run, so it also goes back to false when neither holds.
    pc.enable_congestion_window_jitter_compensation.value =
        link_health_scorer_is_link_excellent(c->link_health_scorer_, LinkHealthScorer_UpLink) ||
        link_health_scorer_is_link_bad(c->link_health_scorer_, LinkHealthScorer_DownLink);
    a->set_private_config(a, &pc);
  }
}

// Detaches the session first, so it gets no further events. Frames already collected are flushed
// and the sent packet manager is cleared before the close frame is queued. Stream id 0 in that
// frame means the whole connection.
void conn_close(connection_t *c, error_code_e code, const char *detail, bool graceful) {
  c->upper_ = nullptr;
  pkt_generator_flush(c->packet_generator_);
  sent_packet_manager_clear(c->sent_packet_manager_);
  close_frame_t *cf = close_frame_create(0, (uint16_t)code, detail);
  if (!cf) {
    RTC_LOGW(LM_BEX, "Create close frame failed\n");
    return;
  }
  if (!pkt_generator_add_close_frame(c->packet_generator_, cf)) {
    RTC_LOGN(LM_BEX, "pkt_generator_add_close_frame failed\n");
    close_frame_destroy(cf);
  }
  // Needed for the frame to leave now: connection_destroy frees the generator right after this,
  // with no later timer run to flush it.
  pkt_generator_flush(c->packet_generator_);
  // A graceful close leaves the timer running, so a lost close frame can be sent again and its
  // acknowledgement can reach the lower layer through conn_process_acked. closing_ meanwhile
  // refuses stream data and stops feedback and pings.
  if (graceful) {
    c->closing_ = true;
    c->congestion_feedback_manager_->enable_ = 0;
  }
}

}  // namespace

// Builds the parts in dependency order. Any failure leaves the do block with a message, and
// connection_destroy then takes down what exists, relying on calloc for null pointers in the parts
// not yet made. Returns null on failure.
connection_t *connection_create(const connection_cfg_t *cfg) {
  if (!cfg) return nullptr;
  connection_t *c = static_cast<connection_t *>(calloc(1, sizeof(connection_t)));
  if (!c) {
    RTC_LOGW(LM_BEX, "Malloc connection_t failed\n");
    return nullptr;
  }
  // -1 means no timer; the 0 left by calloc would look like a registered one.
  c->timer_ = (kosu_timer_t)-1;
  // State 1 means under construction: connection_destroy then skips the close frame, which needs
  // parts that may not exist yet.
  c->init_state = 1;
  c->conn_ctx_ = cfg->conn_ctx;
  // The context is shared, so the connection takes a reference, matched by connection_ctx_destroy
  // in connection_destroy.
  if (c->conn_ctx_) c->conn_ctx_->ref_count++;
  c->lower_ = cfg->lower;
  c->upper_ = cfg->upper;
  if (cfg->remote) c->remote = *cfg->remote;
  c->perspective_ = cfg->init_info.perspective;
  c->connection_id_ = cfg->init_info.connection_id;
  // Ownership moves here and the caller's pointer is nulled. From this point even a failed create
  // consumes the pair; on the two earlier returns it still belongs to the caller.
  if (cfg->crypter_pair_pp) {
    c->crypter_pair_ = *cfg->crypter_pair_pp;
    *cfg->crypter_pair_pp = nullptr;
  }
  c->clock_ = cfg->clock;
  c->need_cc_ = cfg->need_cc;
  c->max_inflight_expired_delay_ = BEX_INFLIGHT_EXPIRED_DELAY;
  kosu_ts_t now = conn_now(c);
  const char *fail = nullptr;
  do {
    if (connection_stats_init(&c->connection_stats_, true) != 0 ||
        connection_stats_init(&c->prev_connection_stats_, false) != 0) {
      fail = "connection_stats_init failed";
      break;
    }
    c->link_health_scorer_ = link_health_scorer_create();
    if (!c->link_health_scorer_) {
      fail = "Create link_health_scorer failed";
      break;
    }
    // The stream is given a pointer to the statistics inside the connection, so connection_destroy
    // finishes the statistics after destroying the stream.
    c->incoming_pkt_stream_ =
        incoming_pkt_stream_create(cfg->init_info.remote_initial_sequence, &c->connection_stats_);
    if (!c->incoming_pkt_stream_) {
      fail = "Create incoming pkt stream failed";
      break;
    }
    c->outgoing_pkt_stream_ = outgoing_pkt_stream_create(c, &now);
    if (!c->outgoing_pkt_stream_) {
      fail = "Create outgoing packet stream failed";
      break;
    }
    outgoing_pkt_stream_delegate_t od = {on_spurious_lost_detected};
    outgoing_pkt_stream_set_delegate(c->outgoing_pkt_stream_, &od);
    packet_generator_config_t gc = {c,
                                    {on_generate_data_packet},
                                    BEX_CONNECTION_MAX_PACKET_SIZE,
                                    c->crypter_pair_,
                                    c->connection_id_,
                                    &c->connection_stats_};
    c->packet_generator_ = packet_generator_create(&gc);
    if (!c->packet_generator_) {
      fail = "Create packet generator failed";
      break;
    }
    padding_generator_config_t pc = {
        c, {time_to_send_padding}, BEX_CONNECTION_MAX_PACKET_SIZE, 0, 50};
    c->padding_generator_ = padding_generator_create(&pc);
    if (!c->padding_generator_) {
      fail = "Create padding generator failed";
      break;
    }
    ack_collector_config_t ac = {c, c->packet_generator_, false, 0, now};
    c->ack_collector_ = ack_collector_create(&ac);
    if (!c->ack_collector_) {
      fail = "Create ack collector failed";
      break;
    }
    alive_keeper_config_t kc = {
        c, {on_remote_timeout, time_to_ping}, now, BEX_REMOTE_TIMEOUT, BEX_PING_INTERVAL};
    c->alive_keeper_ = alive_keeper_create(&kc);
    if (!c->alive_keeper_) {
      fail = "Create alive keeper failed";
      break;
    }
    congestion_feedback_manager_config_t fc = {
        c, {on_composed_congestion_feedback}, &c->connection_stats_, 0, now};
    c->congestion_feedback_manager_ = congestion_feedback_manager_create(&fc);
    if (!c->congestion_feedback_manager_) {
      fail = "Create congestion feedback manager failed";
      break;
    }
    if (!c->need_cc_) c->congestion_feedback_manager_->enable_ = 0;
    control_frame_manager_config_t cc = {};
    cc.context = c;
    cc.delegate.on_need_to_send_control_frame = on_need_to_send_control_frame;
    cc.stats = &c->connection_stats_;
    c->control_frame_manager_ = control_frame_manager_create(&cc);
    if (!c->control_frame_manager_) {
      fail = "Create control frame manager failed";
      break;
    }
    sent_packet_manager_config_t sc = {};
    sc.conn_ctx = c->conn_ctx_;
    sc.context = c;
    sc.callback = {on_packet_sent, on_write_blocked, on_can_write};
    sc.stats = &c->connection_stats_;
    sc.init_pkt_no = cfg->init_info.local_initial_sequence;
    sc.out_pkt_stream = c->outgoing_pkt_stream_;
    sc.writer = cfg->writer;
    // The writer's addresses point into the connection itself, so the connection must stay at a
    // fixed address for as long as the writer is used.
    sc.writer.remote = &c->remote;
    sc.writer.local = &c->local;
    sc.need_cc = c->need_cc_;
    c->sent_packet_manager_ = sent_packet_manager_create(&sc);
    if (!c->sent_packet_manager_) {
      fail = "Create sent packet manager failed";
      break;
    }
    // With an encrypter, packet numbers must not repeat; this flag arms the exhaustion check in
    // connection_on_timer.
    c->sent_packet_manager_->limit_numbers_ = c->crypter_pair_ && c->crypter_pair_->encrypter;
    retransmission_manager_config_t rc = {c,
                                          {on_normal_loss_timeout, on_tail_loss_probe_timeout},
                                          (int64_t)cfg->init_info.handshake_delay,
                                          &c->connection_stats_,
                                          c->outgoing_pkt_stream_};
    c->retransmission_manager_ = retrans_manager_create(&rc);
    if (!c->retransmission_manager_) {
      fail = "Create retransmission manager failed";
      break;
    }
    c->last_compute_link_stats_time_ = c->last_debug_stats_time_ = now;
    c->high_resolution_ts = c->low_resolution_ts = now;
    // Must follow the creation of the packet and padding generators, both of which receive the
    // size.
    conn_set_max_packet_size(c, BEX_CONNECTION_MAX_PACKET_SIZE);
    // Both setters use the retransmission manager, and this one also the sent packet manager, so
    // they cannot move further up. If need_cc_ is set, no algorithm can be created and the
    // connection runs without one, which is why send_algorithm_ is checked before each use.
    connection_set_congestion_control_type(c, kBBR);
    connection_set_loss_detection_type(c, kAdaptiveSequence);
    c->timer_enabled_ = true;
    // Without a context no timer is registered, and connection_on_timer has to be called from
    // outside.
    if (c->conn_ctx_) {
      c->timer_ = bex_timer_register(c->conn_ctx_, 10, conn_timer_fn, true, 1, (uintptr_t)c);
      if (c->timer_ == (kosu_timer_t)-1) {
        fail = "Create connection timer failed";
        break;
      }
    }
  } while (false);
  // init_state is still 1 here, so the clean-up sends nothing to the peer.
  if (fail) {
    RTC_LOGW(LM_BEX, "%s\n", fail);
    connection_destroy(c);
    return nullptr;
  }
  // From here on, connection_destroy tells the peer before it frees anything.
  c->init_state = 2;
  RTC_LOGD(
      LM_BEX,
      "Create connection success, self initial seq[%u], peer initial seq[%u], connection id[%llu], "
      "perspective[%u], handshake delay[%llu], cc:[%s], pacing:[%s]\n",
      cfg->init_info.local_initial_sequence, cfg->init_info.remote_initial_sequence,
      (unsigned long long)cfg->init_info.connection_id, (unsigned)cfg->init_info.perspective,
      (unsigned long long)cfg->init_info.handshake_delay,
      congestion_control_type_name(c->send_algorithm_ ? (int)c->send_algorithm_->base.type : -1),
      c->using_pacing_ ? "enable" : "disable");
  return c;
}

// The close frame goes out while all parts still exist. The timer is unregistered next, while the
// context it needs is alive and before anything it would touch is freed. The statistics come late
// because the parts hold pointers to them.
void connection_destroy(connection_t *c) {
  if (!c) return;
  if (c->init_state == 2) connection_close_connection_instantly(c, kNoError, nullptr);
  if (c->conn_ctx_ && c->timer_ != (kosu_timer_t)-1) bex_timer_unregister(c->conn_ctx_, c->timer_);
  link_health_scorer_destroy(c->link_health_scorer_);
  if (c->send_algorithm_ && c->send_algorithm_->base.destroy)
    c->send_algorithm_->base.destroy(&c->send_algorithm_->base);
  loss_detection_destroy(c->loss_algorithm_);
  padding_generator_destroy(c->padding_generator_);
  sent_packet_manager_destroy(c->sent_packet_manager_);
  retrans_manager_destroy(c->retransmission_manager_);
  outgoing_pkt_stream_destroy(c->outgoing_pkt_stream_);
  control_frame_manager_destroy(c->control_frame_manager_);
  alive_keeper_destroy(c->alive_keeper_);
  congestion_feedback_manager_destroy(c->congestion_feedback_manager_);
  ack_collector_destroy(c->ack_collector_);
  packet_generator_destroy(c->packet_generator_);
  incoming_pkt_stream_destroy(c->incoming_pkt_stream_);
  crypter_pair_destroy(c->crypter_pair_);
  connection_ctx_destroy(c->conn_ctx_);
  connection_stats_fini(&c->connection_stats_);
  connection_stats_fini(&c->prev_connection_stats_);
  // Cast back to the real type so that the vectors' destructors run. Deleting null, when no event
  // was ever raised, does nothing.
  delete static_cast<congestion_lists_store *>(c->congestion_lists_);
  free(c);
  RTC_LOGD(LM_BEX, "Connection destroy\n");
}

// Returns the previous visitor so that a caller can put it back later; passing null detaches the
// session. The visitor is kept by pointer and must stay alive while it is registered.
const connection_visitor_t *connection_register_visitor(connection_t *c,
                                                        const connection_visitor_t *upper) {
  if (!c) return nullptr;
  const connection_visitor_t *old = c->upper_;
  c->upper_ = upper;
  return old;
}

void connection_set_context(connection_t *c, connection_context_t context) {
  if (c) c->context = context;
}

const connection_event_visitor_t *connection_register_event_visitor(
    connection_t *c, const connection_event_visitor_t *lower) {
  if (!c) return nullptr;
  const connection_event_visitor_t *old = c->lower_;
  c->lower_ = lower;
  return old;
}

void connection_set_lower_context(connection_t *c, void *context) {
  if (c) c->lower_context = context;
}

// Cuts the tie to the lower layer but frees nothing; connection_destroy is still needed. lower_ is
// cleared before the session is told, so whatever the session does in response cannot call back
// into the lower layer.
void connection_destroy_from_lower(connection_t *c) {
  if (!c) return;
  c->closing_ = true;
  c->congestion_feedback_manager_->enable_ = 0;
  c->lower_ = nullptr;
  if (c->upper_ && c->upper_->on_connection_closed)
    conn_notify_upper_closed(c, kSourcePeer, kReset, "FromLower");
  // Covers a visitor without an on_connection_closed handler, which the branch above leaves
  // attached.
  c->upper_ = nullptr;
}

// Returns 0 for a packet that was processed and -1 for one that was dropped. Length, type and
// packet number are checked on the raw bytes first, so junk and duplicates cost no packet object.
// The frames are then dispatched by kind, with a close last. The two addresses are not used.
int connection_on_pkt_recv(connection_t *c, const kosu_sk_addr_t *, const kosu_sk_addr_t *,
                           uint8_t *data, size_t len) {
  if (!c || !data) return -1;
  // Counted before any check, so dropped packets are included in both totals.
  c->connection_stats_.packets_received++;
  c->connection_stats_.bytes_received += (uint32_t)len;
  if (len < DATA_PKT_FIXED_PART_SIZE) {
    RTC_LOGN(LM_BEX, "Discard packet: buffer too small for data packet\n");
    return -1;
  }
  // The lowest bit of the first byte marks a data packet; the other bits are not tested here.
  if (!(data[0] & 1)) {
    RTC_LOGW(LM_BEX, "Invalid packet type[%u]\n", data[0]);
    return -1;
  }
  // The number is 24 bits wide, lowest byte first: bytes 0x34, 0x12, 0x01 give 0x011234, which is
  // 70196.
  uint32_t pkt_no = (uint32_t)data[1] | ((uint32_t)data[2] << 8) | ((uint32_t)data[3] << 16);
  recv_result rr = is_valid_pkt_no_to_be_received(c->incoming_pkt_stream_, pkt_no);
  if (rr == kRecvResInsane) {
    RTC_LOGN(LM_BEX, "Discard packet: insane packet number received: %u\n", pkt_no);
    return -1;
  }
  if (rr == kRecvResDup) {
    RTC_LOGN(LM_BEX, "Receive dup packet[%u]\n", pkt_no);
    return -1;
  }
  if (len > DATA_PKT_RECV_MAX) return -1;
  data_pkt_t *p = data_pkt_create(0, DATA_PKT_RECV_MAX, c->crypter_pair_, DIRECTION_RECV);
  if (!p) {
    RTC_LOGW(LM_BEX, "Data packet create failed\n");
    return -1;
  }
  // The packet and its frames end with this call; the streams copy what they keep.
  if (data_pkt_view_from(p, data, len) != 0) {
    RTC_LOGW(LM_BEX, "Fail to parse data packet\n");
    data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
    return -1;
  }
  kosu_ts_t now = conn_now(c);
  // The number is recorded, and the peer counted as alive, only after parsing succeeded. A damaged
  // packet therefore neither blocks a good one with the same number nor postpones the remote
  // timeout.
  incoming_pkt_stream_on_pkt_received(c->incoming_pkt_stream_, p, &now);
  alive_keeper_on_packet_received(c->alive_keeper_, &now);
  struct list_head *pos;
  list_for_each(pos, &p->control_frames_.head) {
    control_frame_t *f = list_entry(pos, control_frame_t, node);
    if (c->upper_ && c->upper_->on_control_frame_received)
      c->upper_->on_control_frame_received(c->context, f);
    // The last slot holds the total over the types, so a type must be below it to have a slot of
    // its own. The unsigned cast makes a negative type a huge value, which fails the test.
    if ((unsigned)f->control_frame_type_ < BEX_CONTROL_FRAME_STATS - 1) {
      uint32_t sz = (uint32_t)control_frame_serialize_size(f);
      c->connection_stats_.control_frame_bytes_received[f->control_frame_type_] += sz;
      c->connection_stats_.control_frame_bytes_received[BEX_CONTROL_FRAME_STATS - 1] += sz;
    }
  }
  list_for_each(pos, &p->stream_frames_.head) {
    stream_frame_t *f = list_entry(pos, stream_frame_t, node);
    // Counted for each stream, including id 0xFFFF, whose frames are not passed to the session.
    stream_stats_add_bytes(c->connection_stats_.incoming_streams, f->header_.stream_id,
                           (uint32_t)stream_frame_serialized_size(f));
    if (f->header_.stream_id != 0xFFFF && c->upper_ && c->upper_->on_stream_frame_received)
      c->upper_->on_stream_frame_received(c->context, f);
  }
  if (p->ack_frames_.count) {
    bool any = false;
    outgoing_pkt_stream_t *out = c->outgoing_pkt_stream_;
    list_for_each(pos, &p->ack_frames_.head) {
      ack_frame_t *a = list_entry(pos, ack_frame_t, node);
      pkt_num_t largest = ack_frame_largest_observed(a);
      struct list_head *ip;
      list_for_each(ip, &a->intervals_.head) {
        // left is included and right is not, so equal ends mark nothing. The numbers wrap: with a
        // 24-bit mask, left 0xFFFFFE and right 1 visit 0xFFFFFE, 0xFFFFFF and 0. The peer's ack
        // delay is passed for the largest observed number alone, the others get -1. The |= makes
        // the marking call run for each number even once any is true.
        interval_t *iv = list_entry(ip, interval_t, node);
        // An interval is at most one ack frame's ranges; the mask keeps the walk finite.
        for (uint32_t x = iv->left; x != iv->right; x = (x + 1) & PKT_NUM_MASK)
          any |= outgoing_pkt_stream_mark_as_acked(out, x, &now, x == largest ? a->ack_delay_ : -1,
                                                   a->largest_observed_from_begin_);
      }
    }
    // Acknowledgements that mark nothing new skip the whole block.
    if (any) {
      congestion_lists l(c);
      // Acked packets are handled before the loss search, and the round-trip estimate is updated
      // between the two, so that the search works with fresh timing. Both lists then go into a
      // single event.
      conn_process_acked(c, &now, l.acked);
      bool rtt = retrans_manager_on_ack_frames(c->retransmission_manager_, &p->ack_frames_, &now);
      // Undoes the switch-off made by the tail loss probes, now that the peer is answering again.
      if (rtt) c->congestion_feedback_manager_->enable_ = 1;
      conn_invoke_loss_detection(c, kUntilLargestAcked, -1, &now, l.lost);
      conn_maybe_invoke_congestion_event(c, rtt, &now, *l.acked, *l.lost);
    }
  }
  list_for_each(pos, &p->congestion_feedback_frames_.head) {
    congestion_feedback_frame_t *f = list_entry(pos, congestion_feedback_frame_t, node);
    sab_t *a = c->send_algorithm_ ? &c->send_algorithm_->base : nullptr;
    // The manager's call stands first in the condition, so the frame is processed even when there
    // is no algorithm to inform.
    if (cfm_on_congestion_feedback_received(c->congestion_feedback_manager_, f, &now) && a &&
        a->on_congestion_feedback) {
      const connection_stats_t *s = &c->connection_stats_;
      a->on_congestion_feedback(
          a, s->peer_estimated_bandwidth.is_set ? s->peer_estimated_bandwidth.value : 0,
          s->peer_total_sent.is_set ? s->peer_total_sent.value : 0,
          s->peer_lost_ratio.is_set ? s->peer_lost_ratio.value : 0, 0);
    }
  }
  ack_collector_on_data_packet_received(c->ack_collector_, p, &now);
  cfm_on_data_packet_received(c->congestion_feedback_manager_, p, &now);
  // Handled last, so that data arriving in the same packet reaches the session before it is
  // detached. Only the first close frame is looked at.
  if (p->close_frames_.count) {
    close_frame_t *cf = list_entry(p->close_frames_.head.next, close_frame_t, node);
    // Points into the frame, so the session must copy the text if it wants it after the callback.
    const char *detail = cf->detail.count ? (const char *)cf->detail.values : nullptr;
    if (cf->stream_id != 0) {
      RTC_LOGD(LM_BEX, "Close stream id[%u] by peer\n", cf->stream_id);
      if (c->upper_ && c->upper_->on_stream_closed)
        c->upper_->on_stream_closed(c->context, cf->stream_id, kSourcePeer, cf->error_code,
                                    detail ? detail : "No detail");
    } else {
      RTC_LOGD(LM_BEX, "[%p]On connection close received, reason[%u], detail[%s]\n", (void *)c,
               cf->error_code, detail ? detail : "");
      if (c->upper_ && c->upper_->on_connection_closed)
        conn_notify_upper_closed(c, kSourcePeer, cf->error_code, detail);
    }
  }
  data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
  return 0;
}

// On true the generator has taken the frame; on false it still belongs to the caller, which
// connection_send_stream_data_group relies on. A frame with force_send skips the capacity check
// but not the closing_ check.
bool connection_send_stream_data(connection_t *c, stream_frame_t *f) {
  if (!c || !f) return false;
  if (c->closing_) {
    RTC_LOGN(LM_BEX, "Already closing, should not send stream data\n");
    return false;
  }
  // Counts what the session offers, before it is known whether the frame can be sent.
  c->connection_stats_.total_bytes_input += (uint32_t)stream_frame_serialized_size(f);
  if (!f->force_send && !sent_packet_manager_can_write(c->sent_packet_manager_, true)) {
    RTC_LOGD(LM_BEX, "connection can not write\n");
    return false;
  }
  return pkt_generator_add_stream_frame(c->packet_generator_, f);
}

void connection_send_control_frame(connection_t *c, control_frame_t *f) {
  if (!c || !f) return;
  control_frame_manager_write_or_buffer_control_frame(c->control_frame_manager_, f);
}

// stream_id must not be 0, which the peer reads as closing the whole connection. Nothing is
// flushed here, so the frame can leave with a later flush.
void connection_close_stream(connection_t *c, uint16_t stream_id, error_code_e code,
                             const char *details) {
  if (!c) return;
  close_frame_t *cf = close_frame_create(stream_id, (uint16_t)code, details);
  if (!cf) {
    RTC_LOGW(LM_BEX, "Create close frame failed\n");
    return;
  }
  if (!pkt_generator_add_close_frame(c->packet_generator_, cf)) {
    RTC_LOGN(LM_BEX, "pkt_generator_add_close_frame failed\n");
    close_frame_destroy(cf);
  }
}

// Leaves the connection in its closing state, in which the timer still handles loss and
// acknowledgement of the close frame.
void connection_close_connection(connection_t *c, error_code_e code, const char *detail) {
  if (c) conn_close(c, code, detail, true);
}

// Sends the close frame without entering the closing state; for callers that stop or free the
// connection straight afterwards.
void connection_close_connection_instantly(connection_t *c, error_code_e code, const char *detail) {
  if (c) conn_close(c, code, detail, false);
}

void connection_flush(connection_t *c) {
  if (c) pkt_generator_flush(c->packet_generator_);
}

// Does its work at several rates: the flush and the packet number check on each call, the rest at
// most once per 200 ms, and within that the loss sweep and link metrics after more than 500 ms.
void connection_on_timer(connection_t *c) {
  if (!c || !c->timer_enabled_) return;
  kosu_ts_t now = conn_now(c);
  pkt_generator_flush(c->packet_generator_);
  // No key update exists: close before a sealed packet number would repeat.
  sent_packet_manager_t *spm = c->sent_packet_manager_;
  // Stopping a margin short of the full number space leaves numbers for the packet that carries
  // the close frame.
  if (spm && spm->limit_numbers_ &&
      spm->packets_numbered_ >= SPM_PKT_NO_SPACE - SPM_PKT_NO_CLOSE_MARGIN) {
    // Saved because the close below clears upper_, and the session still has to be told about a
    // close it did not ask for.
    const connection_visitor_t *up = c->upper_;
    connection_close_connection_instantly(c, kReset, "packet numbers exhausted");  // tells the peer
    // The timer is stopped before anyone is notified, so this branch does not run a second time.
    c->timer_enabled_ = false;
    if (c->timer_ != (kosu_timer_t)-1) bex_timer_enable(c->conn_ctx_, c->timer_, false);
    if (up && up->on_connection_closed)
      up->on_connection_closed(c->context, kSourceSelf, kReset, "packet numbers exhausted");
    else if (c->lower_ && c->lower_->on_connection_closed)
      c->lower_->on_connection_closed(c->lower_context, c);
    return;
  }
  if (now < c->low_resolution_ts + 200) return;
  c->low_resolution_ts = now;
  // 0 means the sweep has never run. As this point is reached in steps of at least 200 ms, a limit
  // of 500 is first exceeded at 600 when the steps are exactly 200.
  if (c->last_check_lost_time_ == 0 || now - c->last_check_lost_time_ > 500) {
    c->last_check_lost_time_ = now;
    congestion_lists l(c);
    // Looks at all sent packets with the expiry delay as hint, so that old packets are still dealt
    // with when no acknowledgement comes in to start a search.
    conn_invoke_loss_detection(c, kAllSentPackets, c->max_inflight_expired_delay_, &now, l.lost);
    conn_maybe_invoke_congestion_event(c, false, &now, *l.acked, *l.lost);
    kosu_ts_t begin = outgoing_pkt_stream_get_cache_begin_time(c->outgoing_pkt_stream_);
    // A begin time of 0 means there is nothing cached to expire.
    if (begin && now > begin + (kosu_ts_t)c->max_inflight_expired_delay_) {
      outgoing_pkt_stream_erase_expired_packets(c->outgoing_pkt_stream_,
                                                c->max_inflight_expired_delay_, &now);
      incoming_pkt_stream_erase_expired_packets(c->incoming_pkt_stream_,
                                                c->max_inflight_expired_delay_, &now);
    }
  }
  if (now - c->last_compute_link_stats_time_ > 500) conn_compute_link_metrics(c, &now);
  sent_packet_manager_write_if_not_blocked(c->sent_packet_manager_, &now);
  // A closing connection must not produce new traffic, so feedback and pings stop, and the remote
  // timeout is no longer checked.
  if (!c->closing_) {
    cfm_maybe_generate_congestion_feedback(c->congestion_feedback_manager_, &now);
    alive_keeper_on_timer(c->alive_keeper_, &now);
  }
  // Sends what the steps above have put into the generator, such as feedback, without waiting for
  // the next run.
  pkt_generator_flush(c->packet_generator_);
}

// Applies each setting that is marked as set and leaves the others as they are. Returns 0 even if
// a value was out of range and ignored; -1 only means a null argument. The algorithm types come
// before the settings meant for those algorithms, so that a newly chosen one receives them.
int connection_set_from_config(connection_t *c, const bex_config *cfg) {
  if (!c || !cfg) return -1;
  if (cfg->max_packet_size.is_set) {
    uint32_t v = cfg->max_packet_size.value;
    // Clamped to 576..1452: a configured 100 becomes 576 and 9000 becomes 1452.
    v = v < 576 ? 576 : v > 1452 ? 1452 : v;
    RTC_LOGD(LM_BEX, "Bex config has max packet size[%u]\n", v);
    conn_set_max_packet_size(c, v);
  }
  if (cfg->mtu_discover_target.is_set)
    RTC_LOGD(LM_BEX, "Bex config has mtu discover target[%u]\n", cfg->mtu_discover_target.value);
  // INT64_MAX is treated like a value that is not set, and the current limits stay.
  if (cfg->padding_bandwidth.is_set && cfg->padding_bandwidth.value != INT64_MAX) {
    bandwidth_t v = (bandwidth_t)cfg->padding_bandwidth.value;
    RTC_LOGD(LM_BEX, "Bex config has padding bandwidth[%llu]\n", (unsigned long long)v);
    // Equal limits pin the padding rate to v: a higher rate is cut to it, a lower one raised to it
    // as far as the bandwidth estimate allows.
    connection_set_padding_limits(c, v, v);
  }
  if (cfg->ping_interval.is_set) {
    RTC_LOGD(LM_BEX, "Bex has ping interval[%llu]\n", (unsigned long long)cfg->ping_interval.value);
    alive_keeper_set_ping_interval(c->alive_keeper_, cfg->ping_interval.value);
  }
  if (cfg->remote_timeout.is_set) {
    RTC_LOGD(LM_BEX, "Bex has remote timeout[%llu]\n",
             (unsigned long long)cfg->remote_timeout.value);
    alive_keeper_set_remote_timeout(c->alive_keeper_, cfg->remote_timeout.value);
  }
  // The peer's numbers become enumerators only inside their range; any other keeps the
  // current algorithm.
  if (cfg->loss_detection_type.is_set) {
    int32_t v = cfg->loss_detection_type.value;
    if (v >= 0 && v < kLossDetectionCount) {
      RTC_LOGD(LM_BEX, "Bex has loss detection type[%u]\n", (unsigned)v);
      connection_set_loss_detection_type(c, (loss_detection_type_e)v);
    } else
      RTC_LOGW(LM_BEX, "Bex config loss detection type[%d] out of range, ignored\n", (int)v);
  }
  if (cfg->congestion_control_type.is_set) {
    int32_t v = cfg->congestion_control_type.value;
    if (v >= 0 && v <= kZeltuCC) {
      RTC_LOGD(LM_BEX, "Bex config has congestion control type[%u]\n", (unsigned)v);
      connection_set_congestion_control_type(c, (congestion_control_type_e)v);
    } else
      RTC_LOGW(LM_BEX, "Bex config congestion control type[%d] out of range, ignored\n", (int)v);
  }
  // Read only now, because the type change above may have destroyed the previous algorithm.
  sab_t *a = c->send_algorithm_ ? &c->send_algorithm_->base : nullptr;
  if (cfg->congestion_control_priv_flag.is_set) {
    RTC_LOGD(LM_BEX, "Bex config has cc flag: %08x\n", cfg->congestion_control_priv_flag.value);
    // Zeroed, so that the other settings have is_set false and are not overwritten.
    send_algorithm_private_config_t pc = {};
    pc.private_flags = {true, cfg->congestion_control_priv_flag.value};
    if (a && a->set_private_config) a->set_private_config(a, &pc);
  }
  if (cfg->enable_congestion_control_limit.is_set) {
    RTC_LOGD(LM_BEX, "Bex config has congestion control limit: %u\n",
             (unsigned)cfg->enable_congestion_control_limit.value);
    sent_packet_manager_set_congestion_control_limit(c->sent_packet_manager_,
                                                     cfg->enable_congestion_control_limit.value);
  }
  if (cfg->initial_bandwidth_estimation.is_set) {
    bandwidth_t v = (bandwidth_t)cfg->initial_bandwidth_estimation.value;
    RTC_LOGD(LM_BEX, "Bex config has initial bandwidth estimation[%llu]\n", (unsigned long long)v);
    if (a && a->set_initial_bandwidth_estimation) a->set_initial_bandwidth_estimation(a, v);
  }
  if (cfg->congestion_window_compensation_jitter_gain.is_set) {
    float g = cfg->congestion_window_compensation_jitter_gain.value;
    RTC_LOGD(LM_BEX, "Bex has congestion window compensation jitter gain[%f]\n", (double)g);
    send_algorithm_private_config_t pc = {};
    pc.congestion_window_compensation_jitter_gain = {true, g};
    if (a && a->set_private_config) a->set_private_config(a, &pc);
  }
  // Done last, so that a detector created further up gets the configuration too.
  if (c->loss_algorithm_ && c->loss_algorithm_->set_from_config) {
    RTC_LOGD(LM_BEX, "Set loss algorithm config\n");
    c->loss_algorithm_->set_from_config(c->loss_algorithm_, cfg);
  }
  return 0;
}

// Creates the new algorithm before destroying the old one, so a failed creation keeps the current
// one, if any, in use. With need_cc_ set the factory returns null, and this path is the one taken.
void connection_set_congestion_control_type(connection_t *c, congestion_control_type_e type) {
  if (!c) return;
  if (c->send_algorithm_ && c->send_algorithm_->base.get_congestion_control_type &&
      c->send_algorithm_->base.get_congestion_control_type(&c->send_algorithm_->base) == type)
    return;
  send_algorithm_interface_config_t sc = {(bex_time_t)conn_now(c),
                                          c->retransmission_manager_->rtt_stats_,
                                          c->outgoing_pkt_stream_,
                                          type,
                                          &c->connection_stats_,
                                          20,
                                          !c->need_cc_};
  send_algorithm_interface_t *a = send_algorithm_interface_create(&sc);
  if (!a) {
    RTC_LOGW(LM_BEX, "fail to set congestion control type: %s\n",
             congestion_control_type_name(type));
    return;
  }
  if (c->send_algorithm_ && c->send_algorithm_->base.destroy)
    c->send_algorithm_->base.destroy(&c->send_algorithm_->base);
  c->send_algorithm_ = a;
  c->using_pacing_ = false;
  sent_packet_manager_set_congestion_control_limit(c->sent_packet_manager_, c->need_cc_);
  // This manager and the retransmission manager keep the raw pointer, so both must be switched
  // before either uses the algorithm again.
  sent_packet_manager_set_send_algorithm(c->sent_packet_manager_, a);
  c->retransmission_manager_->send_algorithm_ = a;
  // A new algorithm starts with padding off; limits given to the previous one are not carried
  // over.
  if (a->base.set_padding_limits) a->base.set_padding_limits(&a->base, 0, 0);
  RTC_LOGD(LM_BEX, "Set congestion control type: %s\n", congestion_control_type_name(type));
}

// The replacement is created first, so on failure the current detector stays in place. After the
// swap the retransmission manager must get the new pointer, because the old object is gone.
void connection_set_loss_detection_type(connection_t *c, loss_detection_type_e type) {
  if (!c) return;
  loss_detection_interface_t *l = loss_detection_create(type, c, c->max_inflight_expired_delay_);
  if (!l) {
    RTC_LOGW(LM_BEX, "Create loss detection algorithm failed\n");
    return;
  }
  loss_detection_destroy(c->loss_algorithm_);
  c->loss_algorithm_ = l;
  retrans_manager_set_loss_algorithm(c->retransmission_manager_, l);
}

void connection_set_application_params(connection_t *c, bandwidth_t min_source,
                                       bandwidth_t max_source) {
  if (c && c->send_algorithm_ && c->send_algorithm_->base.set_application_params)
    c->send_algorithm_->base.set_application_params(&c->send_algorithm_->base, min_source,
                                                    max_source);
}

void connection_set_padding_limits(connection_t *c, bandwidth_t min_padding,
                                   bandwidth_t max_padding) {
  if (c && c->send_algorithm_ && c->send_algorithm_->base.set_padding_limits)
    c->send_algorithm_->base.set_padding_limits(&c->send_algorithm_->base, min_padding,
                                                max_padding);
}

// Smoothed round trip in milliseconds; 0 also stands for no connection, no retransmission manager
// or no sample yet.
int64_t connection_link_rtt(const connection_t *c) {
  return c && c->retransmission_manager_ ? c->retransmission_manager_->rtt_stats_->smoothed_rtt_
                                         : 0;
}

const kosu_sk_addr_t *connection_remote(const connection_t *c) { return c ? &c->remote : nullptr; }
const kosu_sk_addr_t *connection_local(const connection_t *c) { return c ? &c->local : nullptr; }

// 0 means no algorithm or no such function as well as a rate of zero; the no-op algorithm reports
// 0 too.
bandwidth_t connection_pacing_rate(const connection_t *c) {
  sab_t *a = c && c->send_algorithm_ ? &c->send_algorithm_->base : nullptr;
  return a && a->pacing_rate ? a->pacing_rate(a) : 0;
}

bandwidth_t connection_bandwidth_estimate(const connection_t *c) {
  sab_t *a = c && c->send_algorithm_ ? &c->send_algorithm_->base : nullptr;
  return a && a->bandwidth_estimate ? a->bandwidth_estimate(a) : 0;
}

// Reporting success for frames nobody took would lose them: each goes as a single frame does.
bool connection_send_stream_data_group(connection_t *c, rtc_list_t *frames) {
  if (!c || !frames) return false;
  while (!list_empty(&frames->head)) {
    stream_frame_t *f = list_first_entry(&frames->head, stream_frame_t, node);
    // The node must leave this list first, since the generator may link it into a packet. The
    // count is left alone until the frame has been accepted.
    list_del_init(&f->node);
    if (!connection_send_stream_data(c, f)) {
      // Back at the front, so that the order is kept and a retry starts with this frame. The count
      // still includes it, as it was not lowered.
      list_add(&f->node, &frames->head);
      return false;
    }
    frames->count--;
  }
  return true;
}
