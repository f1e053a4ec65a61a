// Packing: every frame leaves at once in a data packet of its own, which keeps latency low.
#include "bex_packet_generator.h"

#include <string.h>

#include "bex_frame.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Puts each frame into a data packet and hands that packet to the delegate. An empty packet waits
// in cached_packet_: an add function makes sure the frame fits, adds it and flushes, which puts a
// fresh packet in place and sends the filled one on. Once added, a frame belongs to the packet;
// when an add function returns false, the frame is still the caller's to destroy.
typedef packet_generator_t pg_t;

static data_pkt_t *new_packet(pg_t *g) {
  data_pkt_t *p = data_pkt_create(0, g->max_packet_size_, g->crypter_pair_, DIRECTION_SEND);
  // An id of 0 means none and is left out; padding_payload makes the same test when it counts the
  // id's 8 bytes.
  if (g->connection_id_) data_pkt_set_connection_id(p, g->connection_id_);
  return p;
}

pg_t *packet_generator_create(const packet_generator_config_t *cfg) {
  if (!cfg) return nullptr;
  pg_t *g = (pg_t *)kosu_calloc(1, sizeof(*g));
  g->context = cfg->context;
  g->delegate_ = cfg->delegate;
  g->max_packet_size_ = cfg->max_packet_size;
  g->crypter_pair_ = cfg->crypter_pair;
  g->connection_id_ = cfg->connection_id;
  g->stats_ = cfg->stats;
  // Comes last because new_packet reads the size limit, crypter pair and connection id from g.
  g->cached_packet_ = new_packet(g);
  return g;
}

void packet_generator_destroy(pg_t *g) {
  if (!g) return;
  data_pkt_destroy(g->cached_packet_, DATA_PKT_ALL_FRAMES);
  kosu_free(g);
}

void pkt_generator_flush(pg_t *g) {
  if (!g) return;
  if (data_pkt_is_empty(g->cached_packet_)) {
    RTC_LOGD(LM_BEX, "Cached packet is empty\n");
    return;
  }
  data_pkt_t *done = g->cached_packet_;
  // Replaced before the delegate runs, so a frame added from inside the callback goes into the
  // fresh packet and not the one being delivered.
  g->cached_packet_ = new_packet(g);
  if (g->delegate_.on_generate_data_packet)
    g->delegate_.on_generate_data_packet(g->context, done);
  else
    data_pkt_destroy(done, DATA_PKT_ALL_FRAMES);
}

static void make_room(pg_t *g, size_t size) {
  // If the frame is too big even for an empty packet, the flush has nothing to send and the add
  // that follows decides.
  if (data_pkt_is_full(g->cached_packet_, size)) pkt_generator_flush(g);
}

bool pkt_generator_add_stream_frame(pg_t *g, stream_frame_t *f) {
  if (!g || !f) return false;
  size_t size = stream_frame_serialized_size(f);
  make_room(g, size);
  // Read now because the packet owns the frame once it is added, and the flush passes both on.
  uint16_t id = f->header_.stream_id;
  if (data_pkt_add_stream_frame(g->cached_packet_, f) != 0) {
    RTC_LOGE(LM_BEX, "Add frame to data packet failed\n");
    return false;
  }
  if (g->stats_) {
    g->stats_->accepted_bytes_input += (uint32_t)size;
    if (id == kPaddingStreamId) g->stats_->accepted_padding_bytes_input += (uint32_t)size;
    stream_stats_add_bytes(g->stats_->outgoing_streams, id, (uint32_t)size);
  }
  pkt_generator_flush(g);
  return true;
}

// Ack, control, close, congestion feedback and ping frames take the same path as stream frames but
// leave the input counters alone.
bool pkt_generator_add_ack_frame(pg_t *g, ack_frame_t *f) {
  if (!g || !f) return false;
  make_room(g, ack_frame_serialize_size(f));
  if (data_pkt_add_ack_frame(g->cached_packet_, f) != 0) {
    RTC_LOGE(LM_BEX, "Add ack frame to data packet failed\n");
    return false;
  }
  pkt_generator_flush(g);
  return true;
}

bool pkt_generator_add_control_frame(pg_t *g, control_frame_t *f) {
  if (!g || !f) return false;
  make_room(g, control_frame_serialize_size(f));
  if (data_pkt_add_control_frame(g->cached_packet_, f) != 0) {
    RTC_LOGE(LM_BEX, "Add control frame to data packet faield\n");
    return false;
  }
  pkt_generator_flush(g);
  return true;
}

bool pkt_generator_add_close_frame(pg_t *g, close_frame_t *f) {
  if (!g || !f) return false;
  make_room(g, close_frame_serialize_size(f));
  if (data_pkt_add_close_frame(g->cached_packet_, f) != 0) {
    RTC_LOGE(LM_BEX, "Add frame to data packet failed\n");
    return false;
  }
  pkt_generator_flush(g);
  return true;
}

bool pkt_generator_add_congestion_feedback_frame(pg_t *g, congestion_feedback_frame_t *f) {
  if (!g || !f) return false;
  make_room(g, congestion_feedback_frame_serialize_size(f));
  if (data_pkt_add_congestion_feedback_frame(g->cached_packet_, f) != 0) {
    RTC_LOGE(LM_BEX, "Add frame to data packet failed\n");
    return false;
  }
  pkt_generator_flush(g);
  return true;
}

bool pkt_generator_add_ping_frame(pg_t *g) {
  if (!g) return false;
  // A ping brings no frame object to measure, so its size is given directly.
  make_room(g, 2);
  if (data_pkt_add_ping_frame(g->cached_packet_) != 0) {
    RTC_LOGE(LM_BEX, "Add ping frame to data packet failed\n");
    return false;
  }
  pkt_generator_flush(g);
  return true;
}

static stream_frame_t *padding_frame(size_t payload) {
  stream_frame_t *f = stream_frame_create(kPaddingStreamId);
  uint8_t *zeros = (uint8_t *)kosu_calloc(1, payload ? payload : 1);
  if (payload) {
    wev_bytes_t b;
    // The buffer goes into the frame by way of b; only without a payload is it freed here.
    kosu_dynamic_array_init_with(&b, zeros, (uint16_t)payload);
    stream_frame_take_payload(f, &b);
  } else {
    kosu_free(zeros);
  }
  return f;
}

// Payload that makes a padding packet of padding_bytes in all.
static size_t padding_payload(const pg_t *g, uint32_t padding_bytes) {
  size_t overhead = 8 + (g->connection_id_ ? 8 : 0) + STREAM_FRAME_HEADER_SIZE;
  // A request no larger than the overhead gives a frame without payload; subtracting anyway would
  // wrap to a huge size.
  if (padding_bytes <= overhead) return 0;
  size_t n = padding_bytes - overhead;
  // The frame limit includes the header, and a larger request is cut down to fit instead of being
  // refused.
  size_t cap = BEX_FRAME_MAX_LENGTH - STREAM_FRAME_HEADER_SIZE;
  return n < cap ? n : cap;
}

bool pkt_generator_add_padding_pkt(pg_t *g, uint32_t padding_bytes) {
  if (!g || padding_bytes <= PKT_GENERATOR_MIN_PADDING) return false;
  // Sends off anything still waiting, so the padding gets a packet to itself.
  pkt_generator_flush(g);
  stream_frame_t *f = padding_frame(padding_payload(g, padding_bytes));
  if (!pkt_generator_add_stream_frame(g, f)) {
    RTC_LOGE(LM_BEX, "Packet generator add stream frame failed\n");
    stream_frame_destroy(f);
    return false;
  }
  return true;
}

// Returns the packet to the caller, who then owns it. The cached packet, the delegate and the
// counters are not involved, and the minimum size is not tested here.
data_pkt_t *pkt_generator_compose_padding_pkt(pg_t *g, uint32_t padding_bytes) {
  if (!g) return nullptr;
  data_pkt_t *p = new_packet(g);
  stream_frame_t *f = padding_frame(padding_payload(g, padding_bytes));
  if (data_pkt_add_stream_frame(p, f) != 0) {
    // The failed add left the frame outside the packet, so each is destroyed on its own.
    stream_frame_destroy(f);
    data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
    return nullptr;
  }
  return p;
}

void pkt_generator_set_max_packet_size(pg_t *g, size_t size) {
  if (!g) return;
  g->max_packet_size_ = size;
  // The waiting packet was made with the old limit and would otherwise measure the next frame by
  // it.
  if (g->cached_packet_) g->cached_packet_->max_packet_size_ = size;
}
