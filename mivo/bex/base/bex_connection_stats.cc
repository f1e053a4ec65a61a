// The connection statistics record: counters, per-stream byte lists and interval rates.
#include "bex_connection_stats.h"

#include <stdlib.h>
#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

// Keeps a connection's traffic record and turns its running counters into rates. A master record
// creates its stream lists in init and frees them in fini, while other records only borrow the
// pointers. Stream bytes gather in list nodes between two rate computations, whereas the plain
// counters keep running and are compared with an earlier record. The macro only logs, so its users
// still test for null themselves.
#define STATS_CHECK(cond)                                                   \
  do {                                                                      \
    if (!(cond)) RTC_LOG_SHORT(RTC_LOG_ERROR, "Check (%s) error\n", #cond); \
  } while (0)

stream_stats_t *stream_stats_create(void) {
  stream_stats_t *s = (stream_stats_t *)kosu_malloc(sizeof(*s));
  rtc_list_init(s);
  return s;
}

void stream_stats_destroy(stream_stats_t *stats) {
  if (!stats) return;
  stream_stats_clear(stats);
  kosu_free(stats);
}

// Frees the nodes but leaves the list itself ready for new ones.
void stream_stats_clear(stream_stats_t *stats) {
  if (!stats) return;
  struct list_head *pos, *n;
  // The safe form fetches the next node beforehand, as the current one is freed in the body.
  list_for_each_safe(pos, n, &stats->head) {
    rtc_list_del(stats, pos);
    kosu_free(list_entry(pos, stream_stats_node_t, node));
  }
}

// Walks the list from the front; a null result means either no such stream or no list.
stream_stats_node_t *stream_stats_find(stream_stats_t *stats, uint16_t stream_id) {
  if (!stats) return nullptr;
  struct list_head *pos;
  list_for_each(pos, &stats->head) {
    stream_stats_node_t *n = list_entry(pos, stream_stats_node_t, node);
    if (n->stream_id == stream_id) return n;
  }
  return nullptr;
}

// The first bytes of a stream create its node, zeroed so that the sum starts at 0; later calls add
// to the same node.
void stream_stats_add_bytes(stream_stats_t *stats, uint16_t stream_id, uint32_t bytes) {
  if (!stats) return;
  stream_stats_node_t *n = stream_stats_find(stats, stream_id);
  if (!n) {
    n = (stream_stats_node_t *)kosu_calloc(1, sizeof(*n));
    n->stream_id = stream_id;
    rtc_list_add_tail(stats, &n->node);
  }
  n->stream_.bytes += bytes;
}

// Closes an interval for each stream: the bytes become a bandwidth and the count restarts at 0.
// Calling it again with no traffic in between therefore removes the nodes.
void stream_stats_stats(stream_stats_t *stats, bex_time_delta_t interval) {
  if (!stats || interval <= 0) return;
  struct list_head *pos, *nx;
  list_for_each_safe(pos, nx, &stats->head) {
    stream_stats_node_t *n = list_entry(pos, stream_stats_node_t, node);
    // A stream without bytes in this interval is dropped, so the list doesn't grow with finished
    // streams; new traffic creates a fresh node.
    if (!n->stream_.bytes) {
      rtc_list_del(stats, pos);
      kosu_free(n);
      continue;
    }
    // 8000 is 8 bits times 1000 ms per second: 1500 bytes in 100 ms give 120000 bits per second.
    // The cast widens to 64 bits before the product can overflow.
    n->stream_.bandwidth = (bandwidth_t)n->stream_.bytes * 8000 / interval;
    n->stream_.bytes = 0;
  }
}

// A null record aborts the process here, unlike in fini, which logs and returns.
int connection_stats_init(connection_stats_t *stats, bool is_master) {
  if (!stats) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Check (%s) error\n", "stats");
    abort();
  }
  memset(stats, 0, sizeof(*stats));
  stats->is_master = is_master;
  if (is_master) {
    stats->incoming_streams = stream_stats_create();
    stats->outgoing_streams = stream_stats_create();
    stats->peer_outgoing_streams.value = stream_stats_create();
  }
  // Must come after the memset, which would wipe the filter's state.
  windowed_filter_init(&stats->max_round_trip_jitter, 60000, max_filter_int32_f);
  return 0;
}

// A record that is not master leaves the lists to their owner and only forgets the pointers.
void connection_stats_fini(connection_stats_t *stats) {
  STATS_CHECK(stats);
  if (!stats) return;
  if (stats->is_master) {
    stream_stats_destroy(stats->incoming_streams);
    stream_stats_destroy(stats->outgoing_streams);
    stream_stats_destroy(stats->peer_outgoing_streams.value);
  }
  stats->incoming_streams = stats->outgoing_streams = nullptr;
  stats->peer_outgoing_streams.value = nullptr;
  stats->peer_outgoing_streams.is_set = false;
  windowed_filter_fini(&stats->max_round_trip_jitter);
}

void connection_stats_assign(connection_stats_t *self, const connection_stats_t *other) {
  if (!self || !other) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Check (%s) error\n", "self && other");
    abort();
  }
  // Saved across the structure copy because ownership belongs to the record, not to its data. A
  // non-master target then shares the source's lists without freeing them, and may use them only
  // while the owner keeps them.
  bool master = self->is_master;
  *self = *other;
  self->is_master = master;
}

// Counters wrap at 32 bits; the unsigned difference is the bytes of the interval.
static bandwidth_t rate(uint32_t cur, uint32_t prev, bex_time_delta_t interval, int64_t scale) {
  // With prev 4294967196 and cur 100 the difference is 200 bytes, which over 100 ms at scale 8000
  // gives 16000 bits per second. More than one wrap within an interval can't be seen. The interval
  // must not be 0; the caller checks that.
  return (bandwidth_t)(uint32_t)(cur - prev) * scale / interval;
}

// Writes the rates into cur and leaves its counters running, so cur can serve as prev for the next
// interval.
void connection_stats_delta(connection_stats_t *cur, const connection_stats_t *prev,
                            bex_time_delta_t interval) {
  STATS_CHECK(cur && prev);
  if (!cur || !prev || interval <= 0) return;
  cur->total_received = rate(cur->bytes_received, prev->bytes_received, interval, 8000);
  cur->retransmittable_received = rate(cur->retransmittable_bytes_received,
                                       prev->retransmittable_bytes_received, interval, 8000);
  cur->no_retransmittable_received = rate(cur->no_retransmittable_bytes_received,
                                          prev->no_retransmittable_bytes_received, interval, 8000);
  cur->padding_received =
      rate(cur->padding_bytes_received, prev->padding_bytes_received, interval, 8000);
  cur->total_sent = rate(cur->bytes_sent, prev->bytes_sent, interval, 8000);
  cur->retransmittable_sent =
      rate(cur->retransmittable_bytes_sent, prev->retransmittable_bytes_sent, interval, 8000);
  cur->no_retransmittable_sent =
      rate(cur->no_retransmittable_bytes_sent, prev->no_retransmittable_bytes_sent, interval, 8000);
  cur->padding_sent = rate(cur->padding_bytes_sent, prev->padding_bytes_sent, interval, 8000);
  cur->total_input = rate(cur->total_bytes_input, prev->total_bytes_input, interval, 8000);
  cur->accepted_input = rate(cur->accepted_bytes_input, prev->accepted_bytes_input, interval, 8000);
  cur->accepted_padding_input =
      rate(cur->accepted_padding_bytes_input, prev->accepted_padding_bytes_input, interval, 8000);
  for (int i = 0; i < BEX_CONTROL_FRAME_STATS; i++) {
    cur->control_frame_sent[i] =
        rate(cur->control_frame_bytes_sent[i], prev->control_frame_bytes_sent[i], interval, 8000);
    cur->control_frame_received[i] = rate(cur->control_frame_bytes_received[i],
                                          prev->control_frame_bytes_received[i], interval, 8000);
  }
  // Scale 1000 gives packets per second: 50 packets in 200 ms are 250.
  cur->retransmittable_received_pps =
      (uint32_t)rate(cur->retransmittable_packets_received, prev->retransmittable_packets_received,
                     interval, 1000);
  cur->retransmittable_sent_pps = (uint32_t)rate(
      cur->retransmittable_packets_sent, prev->retransmittable_packets_sent, interval, 1000);
  // These lists hold their own interval counts and don't use prev. They are reset here, which also
  // shows in every record that shares them.
  stream_stats_stats(cur->incoming_streams, interval);
  stream_stats_stats(cur->outgoing_streams, interval);
}

// Marks the listed peer values as unknown and empties the peer's stream list, which stays
// allocated for later use. The peer's maximum packet and frame lengths and its queueing time keep
// their values.
void connection_stats_clear_peer_stats(connection_stats_t *stats) {
  STATS_CHECK(stats);
  if (!stats) return;
  stream_stats_clear(stats->peer_outgoing_streams.value);
  stats->peer_outgoing_streams.is_set = false;
  stats->peer_estimated_bandwidth = {false, 0};
  stats->peer_total_sent = {false, 0};
  stats->peer_padding_sent = {false, 0};
  stats->peer_lost_ratio = {false, 0};
  stats->peer_jitter95 = {false, 0};
}
