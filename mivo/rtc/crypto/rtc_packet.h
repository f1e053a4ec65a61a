/*
 * rtc_packet.h: one audio, video, data-stream or reliable-data packet as packet
 * encryption and the application's packet hooks see it.
 * Service thread only; the application's packet hooks run there, inside a send or receive.
 */
#ifndef RTC_PACKET_H
#define RTC_PACKET_H

#include <stdint.h>

#include "rtc_crypt_api_types.h"
#include "kosu_marshalling.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The network messages' names of the growable byte string (16-bit count). Repeating
 * a typedef of the same type is allowed, so the message catalogue may name them too. */
typedef kosu_dynamic_bytes_t wev_bytes_t;
typedef kosu_dynamic_string_t wev_string_t;

/* allocated != 0: values is heap memory owned by the holder. */
#ifndef RTC_BYTES_DEFINED
#define RTC_BYTES_DEFINED
typedef struct rtc_bytes {
  uint32_t count;
  uint32_t allocated; /* 0 when the bytes are borrowed */
  uint8_t *values;
} rtc_bytes_t;
#endif

typedef struct rtc_packet {
  rtc_packet_type_e type;
  uint32_t uid;     /* sender */
  uint16_t seq;     /* 0 for reliable data */
  uint64_t sent_ts; /* monotonic ms */
  uint64_t recv_ts;
  uint16_t checksum; /* plaintext checksum, host order */
  wev_bytes_t payload;
  rtc_bytes_t rtc_payload; /* used when count != 0, else payload */
} rtc_packet_t;

/*
 * A packet made from a message's payload has one block however many of its fields name it:
 * encryption, decryption and the hooks, working from payload, leave rtc_payload naming the
 * same block. Lend moves b's bytes into the packet (b left empty); take moves the packet's
 * block back into b (empty before) and leaves the packet empty, so that nothing of it is
 * freed twice or kept after its block went.
 */
void rtc_packet_lend_payload(rtc_packet_t *pkt, wev_bytes_t *b);
void rtc_packet_take_payload(rtc_packet_t *pkt, wev_bytes_t *b);

#ifdef __cplusplus
}
#endif

#endif /* RTC_PACKET_H */
