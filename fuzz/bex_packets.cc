/* Feeds hostile datagrams to the reliable UDP transport's parsers: data packets (clear and
 * sealed), initial packets, each frame kind on its own, tag maps, option blocks and the
 * settings block. The first byte picks the parser. A data packet that parses is written
 * again and must parse again with the same frames: the writer and reader agree on every
 * frame the reader accepts. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "bex_options.h"
#include "bex_stream_options.h"
#include "bex_tag.h"
#include "bex_crypto_utils.h"
#include "bex_config.h"
#include "bex_data_packet.h"
#include "bex_initial_packet.h"
#include "fuzz/fuzz_block.h"

static crypter_pair_t *fixed_pair() {
  static crypter_pair_t *pair = [] {
    uint8_t s[32], c[32], v[32];
    for (int i = 0; i < 32; i++)
      s[i] = (uint8_t)i, c[i] = (uint8_t)(i + 32), v[i] = (uint8_t)(i + 64);
    wev_bytes_t sb, cb, vb, none = {};
    kosu_dynamic_array_init_with(&sb, s, 32);
    kosu_dynamic_array_init_with(&cb, c, 32);
    kosu_dynamic_array_init_with(&vb, v, 32);
    diversification_t d = {DIVERSIFICATION_NEVER};
    crypter_pair_t *p = crypter_pair_create();
    if (!crypto_utils_derive_keys(&sb, BEX_TAG_AESG, &cb, &vb, &none, &none, &d, p, nullptr))
      __builtin_trap();
    return p;
  }();
  return pair;
}

static unsigned frames_of(const data_pkt_t *p) {
  return p->has_ping_ + p->ack_frames_.count + p->stream_frames_.count + p->close_frames_.count +
         p->congestion_feedback_frames_.count + p->control_frames_.count;
}

static void data_packet(const uint8_t *data, size_t size, crypter_pair_t *pair) {
  if (size > DATA_PKT_RECV_MAX) return;
  std::vector<uint8_t> buf(data, data + size);
  data_pkt_t *p = data_pkt_create(0, DATA_PKT_RECV_MAX, pair, DIRECTION_RECV);
  if (data_pkt_serialize_from(p, buf.data(), buf.size()) == 0 && !pair) {
    // Ack frames with timestamps are never written; skip those packets.
    bool has_ts = false;
    struct list_head *pos;
    list_for_each(pos, &p->ack_frames_.head) has_ts |=
        list_entry(pos, ack_frame_t, node)->ts_count_ != 0;
    wev_bytes_t out = {};
    if (!has_ts && p->serialized_size_ <= 0xFFFF && data_pkt_serialize_to(p, &out)) {
      data_pkt_t *q = data_pkt_create(0, 0xFFFF, nullptr, DIRECTION_RECV);
      if (data_pkt_serialize_from(q, (uint8_t *)out.values, out.count) != 0 ||
          frames_of(q) != frames_of(p))
        __builtin_trap();
      data_pkt_destroy(q, DATA_PKT_ALL_FRAMES);
    }
    bex_bytes_free(&out);
  }
  data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t op = data[0];
  data++;
  size--;
  switch (op % 9) {
    case 0:
      data_packet(data, size, nullptr);
      break;
    case 1:
      data_packet(data, size, fixed_pair());
      break;
    case 2: {
      initial_packet_t *p = init_pkt_create(0, 0, 0);
      bool parsed;
      {
        fuzz::Block blk(data, size);
        parsed = init_pkt_serialize_from(p, blk.data(), size) == 0;
      }
      // What the packet keeps is its own: the copy reads none of the datagram.
      if (parsed) {
        initial_packet_t *c = init_pkt_copy_create(p);
        if (c && init_pkt_serialize_to(c) != 0) __builtin_trap();
        init_pkt_destroy(c);
      }
      init_pkt_destroy(p);
      break;
    }
    case 3: {
      bex_tag_map_t m;
      bex_tag_map_init(&m);
      wev_bytes_t in;
      kosu_dynamic_array_init_with(&in, (void *)data, (uint16_t)(size > 0xFFFF ? 0xFFFF : size));
      in.allocated = 0;
      if (bex_tag_map_serialize_from(&m, &in) == 0) {
        bex_tag_map_show(&m);
      }
      bex_tag_map_fini(&m);
      break;
    }
    case 4: {
      options_t o = {};
      opt_serialize_from(&o, data, size);
      stream_options_t *s = stream_opt_create(kStreamOptionKindCount);
      stream_opt_serialize_from(s, data, size);
      stream_opt_destroy(s);
      bex_config_t cfg = {};
      bex_config_serialize_from(&cfg, data, size);
      wev_bytes_t out = {};
      bex_config_serialize_to(&cfg, &out);
      bex_bytes_free(&out);
      break;
    }
    default: {
      // One frame kind alone, as the packet layer hands it over: bytes and stated length.
      std::vector<uint8_t> f(data, data + size);
      switch (op % 9) {
        case 5: {
          ack_frame_t *a = ack_frame_default_create();
          ack_frame_serialize_from(a, f.data(), f.size());
          ack_frame_destroy(a);
          break;
        }
        case 6: {
          stream_frame_t *s = stream_frame_create(0);
          stream_frame_serialize_from(s, f.data(), f.size());
          stream_frame_destroy(s);
          break;
        }
        case 7: {
          congestion_feedback_frame_t *c = congestion_feedback_frame_create(nullptr, 0, nullptr);
          if (congestion_feedback_frame_serialize_from(c, f.data(), f.size()) == 0) {
            connection_stats_t st;
            connection_stats_init(&st, true);
            congestion_feedback_frame_dump(c, &st);
            connection_stats_fini(&st);
          }
          congestion_feedback_frame_destroy(c);
          break;
        }
        default: {
          close_frame_t *c = close_frame_create(0, 0, nullptr);
          close_frame_serialize_from(c, f.data(), f.size());
          close_frame_destroy(c);
          control_frame_t *k = control_frame_default_create();
          if (control_frame_serialize_from(k, f.data(), f.size()) == 0)
            control_frame_byte_offset(k);
          control_frame_destroy(k);
          break;
        }
      }
    }
  }
  return 0;
}
