/* bex_packet_header.h: the 32-bit header every packet starts with.
 * Pure functions: any thread. */
#ifndef BEX_PACKET_HEADER_H
#define BEX_PACKET_HEADER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum packet_type { kInitial = 0, kData = 1 } packet_type;

#define PKT_HDR_TYPE 0x1u
#define PKT_HDR_CONNECTION_ID 0x2u
#define PKT_HDR_PATH_ID 0x4u
#define PKT_HDR_RESERVED 0xF8u
#define PKT_HDR_SIZE 4

/* bits 0 type, 1 connection id follows, 2 path id follows, 3-7 reserved, 8-31 number */
typedef uint32_t packet_header_t;

static inline uint32_t packet_header_pkt_no(packet_header_t h) { return h >> 8; }

#ifdef __cplusplus
}
#endif

#endif /* BEX_PACKET_HEADER_H */
