/* bex_initial_packet.h: the handshake packet (SYN, SYN+ACK, ACK, RST) with options, early
 * data and tags.
 * Pure functions: any thread. */
#ifndef BEX_INITIAL_PACKET_H
#define BEX_INITIAL_PACKET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_tag.h"
#include "bex_packet_header.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INIT_FLAG_SYN 0x01
#define INIT_FLAG_ACK 0x02
#define INIT_FLAG_RST 0x04
#define INIT_FLAG_OPTIONS 0x08
#define INIT_FLAG_EARLY_DATA 0x10
#define INIT_FLAG_TAGS 0x20
#define INIT_FIXED_PART_SIZE 8

typedef struct initial_packet_fixed_part {
  uint16_t version;
  uint16_t flags; /* initial_flags_t */
  uint32_t acked_pkt_no;
} initial_packet_fixed_part_t;

typedef struct initial_packet {
  bool is_initialized;
  packet_header_t header_;
  uint64_t connection_id_;
  initial_packet_fixed_part_t fixed_part_;
  wev_bytes_t opt_;
  wev_bytes_t early_data_;
  bex_tag_map_t tags_;
  wev_bytes_t serialized_cache_;
} initial_packet_t;

initial_packet_t *init_pkt_create(uint32_t pkt_no, uint16_t version, uint32_t acked_pkt_no);
void init_pkt_destroy(initial_packet_t *packet);
initial_packet_t *init_pkt_copy_create(const initial_packet_t *packet);
/* Setters and copies: 0, or -1 for NULL (or no memory). */
int init_pkt_copy_assign(const initial_packet_t *src, initial_packet_t *dst);
int init_pkt_set_opt(initial_packet_t *packet, wev_bytes_t *bytes);
int init_pkt_set_early_data(initial_packet_t *packet, const wev_bytes_t *bytes);
int init_pkt_set_connection_id(initial_packet_t *packet, uint64_t id);
int init_pkt_set_syn(initial_packet_t *packet);
int init_pkt_set_ack(initial_packet_t *packet);
int init_pkt_set_rst(initial_packet_t *packet);
int init_pkt_set_tag(initial_packet_t *packet, bex_tag_t tag, const void *data, size_t len);
int init_pkt_set_tag_int(initial_packet_t *packet, bex_tag_t tag, uint32_t value);
bool init_pkt_has_connection_id(const initial_packet_t *packet);
bool init_pkt_is_syn_packet(const initial_packet_t *packet);
bool init_pkt_is_ack_packet(const initial_packet_t *packet);
bool init_pkt_is_rst_packet(const initial_packet_t *packet);
/* With no bytes: 0 when the tag is present. */
int init_pkt_get_tag(const initial_packet_t *packet, bex_tag_t tag, wev_bytes_t *bytes);
/* 0 with the value, or -1 when the tag is missing or shorter than 4 bytes. */
int init_pkt_get_tag_int(const initial_packet_t *packet, bex_tag_t tag, uint32_t *value);
bool init_pkt_is_same(const initial_packet_t *a, const initial_packet_t *b);
/* Builds serialized_cache_ when empty; the caller sends it. Both 0, or -1 (NULL, no
 * memory, or bytes that are not a whole initial packet). */
int init_pkt_serialize_to(initial_packet_t *packet);
int init_pkt_serialize_from(initial_packet_t *packet, const uint8_t *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* BEX_INITIAL_PACKET_H */
