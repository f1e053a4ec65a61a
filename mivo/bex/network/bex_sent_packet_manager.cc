// Writing data packets: numbers are given at write time, consecutively, so the sent-packet
// record can index by number; a failed write keeps the number for the next packet.
#include "bex_sent_packet_manager.h"

#include <stdint.h>

#include "bex_packet_number.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Writes data packets at once when it can and otherwise keeps them in queued_packets_. New
// retransmittable packets pass through flush and the congestion gate before write_packet; the send
// alarm drains the same queue through sent_packet_manager_write_if_not_blocked. A packet belongs
// to the manager from the send call until it is written, when it goes to on_packet_sent or is
// destroyed. Each entry point stores the current time in now_, which the gate and the sent
// callback read.
typedef sent_packet_manager_t spm_t;

#define SPM_WIRE_MAX 1600

static void on_send_alarm(kosu_timer_t, const kosu_ts_t *now, uintptr_t argc, uintptr_t *argv) {
  if (argc < 1) return;
  spm_t *m = (spm_t *)argv[0];
  sent_packet_manager_write_if_not_blocked(m, now);
  bex_timer_enable(m->conn_ctx_, m->send_alarm_, false);
}

spm_t *sent_packet_manager_create(const sent_packet_manager_config_t *cfg) {
  if (!cfg) return nullptr;
  spm_t *m = (spm_t *)kosu_calloc(1, sizeof(*m));
  m->conn_ctx_ = cfg->conn_ctx;
  // This reference is given back through connection_ctx_destroy when the manager is destroyed.
  if (m->conn_ctx_) m->conn_ctx_->ref_count++;
  m->context = cfg->context;
  m->callback_ = cfg->callback;
  m->connection_stats_ = cfg->stats;
  m->outgoing_packet_stream_ = cfg->out_pkt_stream;
  m->next_pkt_no_ = cfg->init_pkt_no & PKT_NUM_MASK;
  m->enable_congestion_control_limit_ = true;
  m->need_cc_ = cfg->need_cc;
  rtc_list_init(&m->queued_packets_);
  // Works on a copy, so that upper can point to this manager without changing the caller's
  // configuration.
  packet_writer_config_t wc = cfg->writer;
  wc.upper = m;
  m->packet_writer_ = pkt_writer_create(&wc);
  // Without a connection context there is no timer; the -1 handle makes destroy skip the
  // unregistering.
  m->send_alarm_ = m->conn_ctx_
                       ? bex_timer_register(m->conn_ctx_, 0, on_send_alarm, false, 1, (uintptr_t)m)
                       : (kosu_timer_t)-1;
  return m;
}

void sent_packet_manager_clear(spm_t *m) {
  if (!m) return;
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &m->queued_packets_.head) {
    rtc_list_del(&m->queued_packets_, pos);
    data_pkt_destroy(list_entry(pos, data_pkt_t, node), DATA_PKT_ALL_FRAMES);
  }
}

void sent_packet_manager_destroy(spm_t *m) {
  if (!m) return;
  sent_packet_manager_clear(m);
  pkt_writer_destroy(m->packet_writer_);
  // Done while the manager still holds its context reference, and before the free, because the
  // alarm carries a pointer to the manager.
  if (m->conn_ctx_ && m->send_alarm_ != (kosu_timer_t)-1)
    bex_timer_unregister(m->conn_ctx_, m->send_alarm_);
  connection_ctx_destroy(m->conn_ctx_);
  kosu_free(m);
}

// Numbers, seals and writes one packet; on success the delegate takes it.
static bool write_packet(spm_t *m, data_pkt_t *p) {
  if (m->limit_numbers_ && m->packets_numbered_ >= SPM_PKT_NO_SPACE) {
    RTC_LOGE(LM_BEX, "packet numbers exhausted under these keys\n");
    if (m->connection_stats_) m->connection_stats_->packets_discarded++;
    return false;
  }
  // The low 8 bits of the header stay and the number fills the upper 24: a low byte of 0x05 with
  // number 0x123 gives 0x00012305. A queued packet gets its number anew at each attempt.
  p->header_ = (p->header_ & 0xFF) | (m->next_pkt_no_ << 8);
  uint32_t la =
      m->outgoing_packet_stream_ ? m->outgoing_packet_stream_->largest_acked_ : PKT_NUM_NONE;
  // Before anything is acknowledged, the packet's own number stands in.
  p->largest_acked_ = la == PKT_NUM_NONE ? m->next_pkt_no_ : la;
  uint8_t buf[SPM_WIRE_MAX];
  size_t len = 0;
  if (data_pkt_wire_size(p) > sizeof(buf) || !data_pkt_serialize_into(p, buf, sizeof(buf), &len)) {
    RTC_LOGE(LM_BEX, "serialize failed\n");
    if (m->connection_stats_) m->connection_stats_->packets_discarded++;
    return false;
  }
  if (pkt_writer_write(m->packet_writer_, buf, len) < 0) {
    if (m->connection_stats_) m->connection_stats_->packets_discarded++;
    if (m->callback_.on_write_blocked) m->callback_.on_write_blocked(m->context);
    return false;
  }
  // Moves on only after a successful write, so a failure leaves no gap in the numbers.
  m->next_pkt_no_ = pkt_num_plus_delta(m->next_pkt_no_, 1);
  m->packets_numbered_++;
  if (m->callback_.on_packet_sent)
    m->callback_.on_packet_sent(m->context, p, &m->now_);
  else
    data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
  return true;
}

// Asks whether a packet may go now, and sets the send alarm as a side effect. Without need_cc_ the
// answer is yes and the alarm is not touched.
bool sent_packet_manager_can_write(spm_t *m, bool has_retransmittable_data) {
  if (!m) return false;
  if (!m->need_cc_) return true;
  if (!m->enable_congestion_control_limit_ || !m->send_algorithm_) {
    bex_timer_enable(m->conn_ctx_, m->send_alarm_, false);
    return true;
  }
  sab_t *a = &m->send_algorithm_->base;
  uint32_t in_flight =
      m->outgoing_packet_stream_ ? m->outgoing_packet_stream_->bytes_in_flight_ : 0;
  bex_time_delta_t d =
      a->time_until_send(a, (bex_time_t)m->now_, in_flight, has_retransmittable_data);
  // A finite wait, say 5, rearms the alarm with 5 and answers no. INT64_MAX also answers no but
  // turns the alarm off, so another event has to prompt the next attempt.
  if (d != 0 && d != INT64_MAX) {
    bex_timer_resched(m->conn_ctx_, m->send_alarm_, (uintptr_t)d);
    return false;
  }
  bex_timer_enable(m->conn_ctx_, m->send_alarm_, false);
  return d == 0;
}

static bool flush(spm_t *m) {
  while (m->queued_packets_.count) {
    data_pkt_t *p = list_first_entry(&m->queued_packets_.head, data_pkt_t, node);
    // Asked again for every packet, since each write can use up the allowance.
    if (!sent_packet_manager_can_write(m, true)) return false;
    rtc_list_del(&m->queued_packets_, &p->node);
    INIT_LIST_HEAD(&p->node);
    if (!write_packet(m, p)) {
      // Returning it to the front keeps the queue order; list_add does not raise the count, so the
      // next line does.
      list_add(&p->node, &m->queued_packets_.head);  // back at the front
      m->queued_packets_.count++;
      return false;
    }
  }
  return true;
}

static void enqueue(spm_t *m, data_pkt_t *p) { rtc_list_add_tail(&m->queued_packets_, &p->node); }

bool sent_packet_manager_send_packet(spm_t *m, data_pkt_t *p, const kosu_ts_t *now) {
  if (!m || !p || !now) {
    data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
    return false;
  }
  m->now_ = *now;
  // Such packets skip both the gate and the queue and may overtake waiting ones. Numbers are given
  // at write time, so they still go out in order.
  if (!data_pkt_is_retransmittable(p)) {
    RTC_LOGD(LM_BEX, "write not rexfer packet\n");
    if (write_packet(m, p)) return true;
    enqueue(m, p);
    return false;
  }
  // Older packets go first; if any of them stays behind, the new one joins the tail.
  if (flush(m) && sent_packet_manager_can_write(m, true)) {
    RTC_LOGD(LM_BEX, "Write data packet\n");
    if (write_packet(m, p)) return true;
  }
  RTC_LOGD(LM_BEX, "Queue data packet\n");
  enqueue(m, p);
  return false;
}

// Skips the gate and the waiting packets even for retransmittable data; only a failed write puts
// the packet in the queue.
bool sent_packet_manager_force_send_packet(spm_t *m, data_pkt_t *p, const kosu_ts_t *now) {
  if (!m || !p || !now) {
    data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
    return false;
  }
  m->now_ = *now;
  if (write_packet(m, p)) return true;
  enqueue(m, p);
  return false;
}

void sent_packet_manager_write_if_not_blocked(spm_t *m, const kosu_ts_t *now) {
  if (!m || !now || !m->packet_writer_) return;
  m->now_ = *now;
  if (!flush(m)) {
    RTC_LOGD(LM_BEX, "Flush queued packets failed\n");
    return;
  }
  if (!sent_packet_manager_can_write(m, true)) {
    RTC_LOGD(LM_BEX, "Sent pakcet manager can not write\n");
    return;
  }
  // Reached only with an empty queue and an open gate, so new data is not invited ahead of waiting
  // packets.
  if (m->callback_.on_can_write) m->callback_.on_can_write(m->context);
}

bool sent_packet_manager_has_queued_data(const spm_t *m) { return m && m->queued_packets_.count; }

void sent_packet_manager_set_send_algorithm(spm_t *m, send_algorithm_interface_t *a) {
  // Only the pointer is kept: destroy does not free the algorithm, so it must outlive its use
  // here. Null leaves the gate open.
  if (m) m->send_algorithm_ = a;
}

void sent_packet_manager_set_congestion_control_limit(spm_t *m, bool enabled) {
  if (m) m->enable_congestion_control_limit_ = enabled;
}
