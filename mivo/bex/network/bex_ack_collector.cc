// One ack frame per retransmittable packet received, sent at once.
#include "bex_ack_collector.h"

#include "bex_packet_number_queue.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Answers a retransmittable packet with an ack frame holding its number and arrival time, and
// passes the frame straight to the packet generator. Other packets get no answer, which keeps two
// endpoints from acknowledging each other's acks forever. The generator is borrowed: destroying
// the collector leaves it alone.
ack_collector_t *ack_collector_create(const ack_collector_config_t *cfg) {
  if (!cfg) return nullptr;
  ack_collector_t *c = (ack_collector_t *)kosu_calloc(1, sizeof(*c));
  c->context = cfg->context;
  c->generator_ = cfg->generator;
  c->ack_delay_ = cfg->ack_delay;
  c->ack_ack_ = cfg->ack_ack;
  c->connection_begin_time_ = cfg->now;
  rtc_list_init(&c->never_sent_packet_numbers_);
  rtc_list_init(&c->received_packet_numbers_);
  rtc_list_init(&c->received_packet_times_);
  c->largest_acked_received_ = c->least_acked_unsent_ = 0xFFFFFFFFu;
  return c;
}

void ack_collector_destroy(ack_collector_t *c) {
  if (!c) return;
  pkt_num_queue_clear(&c->never_sent_packet_numbers_);
  pkt_num_queue_clear(&c->received_packet_numbers_);
  recv_pkt_times_clear(&c->received_packet_times_);
  kosu_free(c);
}

void ack_collector_on_data_packet_received(ack_collector_t *c, const data_pkt_t *p,
                                           const kosu_ts_t *now) {
  if (!c || !p || !now) return;
  if (!data_pkt_is_retransmittable(p)) {
    RTC_LOGD(LM_BEX, "This is ack frame, no need to ack\n");
    return;
  }
  // The time is relative to the connection's start: begun at 1000, a packet received at 1250
  // carries 250.
  ack_frame_t *a = ack_frame_create_with_pkt_num(packet_header_pkt_no(p->header_),
                                                 (int64_t)(*now - c->connection_begin_time_));
  if (!a) {
    RTC_LOGE(LM_BEX, "Create ack frame failed\n");
    return;
  }
  // Advances even if the generator then refuses the frame.
  c->last_ack_time_ = *now;
  // The generator owns the frame only when it accepts it; a refused one is freed here.
  if (!pkt_generator_add_ack_frame(c->generator_, a)) ack_frame_destroy(a);
}
