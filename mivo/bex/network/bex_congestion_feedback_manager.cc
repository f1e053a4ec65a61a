// Congestion feedback: one frame per interval while enabled, newest peer frame wins, the
// peer's values are forgotten when its feedback stops.
#include "bex_congestion_feedback_manager.h"

#include <algorithm>

#include "bex_packet_number_queue.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Handles both directions of congestion feedback for a connection. Packet arrivals are recorded,
// then packed into a frame for the delegate by cfm_maybe_generate_congestion_feedback, which the
// owner must call regularly because no timer runs here. Frames from the peer update the shared
// connection stats, and that same regular call clears the peer's values after a long silence.
// Frames are ordered by their delta, the sender's time since its connection began.
typedef congestion_feedback_manager_t cfm_t;

static uint32_t delta_of(const congestion_feedback_frame_t *f) {
  return bex_load_u32(f->header_ + 4);
}

cfm_t *congestion_feedback_manager_create(const congestion_feedback_manager_config_t *cfg) {
  if (!cfg) return nullptr;
  cfm_t *m = (cfm_t *)kosu_calloc(1, sizeof(*m));
  m->context = cfg->context;
  m->delegate_ = cfg->delegate;
  m->connection_stats_ = cfg->stats;
  m->feedback_with_ts_ = cfg->feedback_with_ts;
  // Starting all three at now delays the first frame by a full interval and keeps a new peer from
  // counting as silent.
  m->connection_begin_time_ = m->last_generate_congestion_feedback_time_ =
      m->last_received_congestion_feedback_time_ = cfg->now;
  rtc_list_init(&m->received_packet_times_);
  m->enable_ = 1;
  m->feedback_interval_ = CFM_DEFAULT_INTERVAL_MS;
  return m;
}

void congestion_feedback_manager_destroy(cfm_t *m) {
  if (!m) return;
  recv_pkt_times_clear(&m->received_packet_times_);
  kosu_free(m);
}

void cfm_maybe_generate_congestion_feedback(cfm_t *m, const kosu_ts_t *now) {
  if (!m || !now) return;
  // An interval of 0 turns generation off, but the silence check below still runs.
  if (m->enable_ && m->feedback_interval_ &&
      *now > m->last_generate_congestion_feedback_time_ + (kosu_ts_t)m->feedback_interval_ +
                 CFM_COMPOSE_SLACK_MS) {
    // Moved before composing, so a failed or refused frame is not retried until the next interval.
    m->last_generate_congestion_feedback_time_ = *now;
    if (m->delegate_.on_composed_congestion_feedback) {
      m->last_delta_from_begin_ms_ = (uint32_t)(*now - m->connection_begin_time_);
      congestion_feedback_frame_t *f = congestion_feedback_frame_create(
          m->connection_stats_, m->last_delta_from_begin_ms_, &m->received_packet_times_);
      // Cleared even when no frame could be made, so an arrival time is offered to one frame at
      // most.
      recv_pkt_times_clear(&m->received_packet_times_);
      // The delegate takes the frame by returning true; a refused frame is destroyed here.
      if (!f)
        RTC_LOGE(LM_BEX, "cfm_compose_congestion_feedback_frame failed\n");
      else if (!m->delegate_.on_composed_congestion_feedback(m->context, f))
        congestion_feedback_frame_destroy(f);
    }
  }
  // Two of our own intervals, capped: an interval of 100 allows 200 unless the cap is lower, and
  // an interval of 0 uses the cap alone.
  int64_t silence = m->feedback_interval_
                        ? std::min<int64_t>(2 * m->feedback_interval_, CFM_PEER_SILENCE_MAX_MS)
                        : CFM_PEER_SILENCE_MAX_MS;
  if ((int64_t)(*now - m->last_received_congestion_feedback_time_) > silence &&
      m->connection_stats_) {
    RTC_LOGD(LM_BEX, "Clear peer stats\n");
    // Repeats on each call while the silence lasts, since only an accepted frame moves the receive
    // time.
    connection_stats_clear_peer_stats(m->connection_stats_);
  }
}

bool cfm_on_congestion_feedback_received(cfm_t *m, const congestion_feedback_frame_t *f,
                                         const kosu_ts_t *now) {
  if (!m || !f || !now) return false;
  uint32_t delta = delta_of(f);
  // Drops duplicates as well as late frames: after 500, both 500 and 480 are refused and 620 is
  // taken. The stored value starts at 0, so a delta of 0 is refused too.
  if (delta <= m->last_received_delta_from_begin_ms_) {
    RTC_LOGD(LM_BEX, "Do not track disorder frame\n");
    return false;
  }
  if (m->connection_stats_) congestion_feedback_frame_dump(f, m->connection_stats_);
  m->last_received_delta_from_begin_ms_ = delta;
  m->last_received_congestion_feedback_time_ = *now;
  return true;
}

bool cfm_on_congestion_feedback_lost(cfm_t *m, const kosu_ts_t *now,
                                     congestion_feedback_frame_t *f) {
  if (!m || !now || !f || !m->delegate_.on_composed_congestion_feedback) return false;
  // A lost frame is resent only while it is recent and still the newest: once 300 has been
  // composed, a lost 200 is refused. As in generation, false leaves the frame with the caller.
  if (*now - m->last_generate_congestion_feedback_time_ > CFM_RESEND_WINDOW_MS ||
      delta_of(f) < m->last_delta_from_begin_ms_)
    return false;
  return m->delegate_.on_composed_congestion_feedback(m->context, f);
}

void cfm_on_data_packet_received(cfm_t *m, const data_pkt_t *p, const kosu_ts_t *now) {
  if (!m || !p || !now) return;
  if (!m->feedback_with_ts_) {
    RTC_LOGD(LM_BEX, "Feedback with ts disabled\n");
    return;
  }
  recv_pkt_times_add(&m->received_packet_times_, packet_header_pkt_no(p->header_),
                     (int64_t)(*now - m->connection_begin_time_));
}

size_t cfm_predict_serialized_size_at_most(const cfm_t *m) {
  if (!m) return 0;
  size_t n = m->received_packet_times_.count;
  size_t streams = m->connection_stats_ && m->connection_stats_->outgoing_streams
                       ? m->connection_stats_->outgoing_streams->count
                       : 0;
  // With 10 recorded packets and 3 outgoing streams this gives 28 + 12 + 20 = 60; with no packets
  // the first part vanishes, leaving 32.
  return (n ? 2 * n + 8 : 0) + 4 * streams + 20;
}
