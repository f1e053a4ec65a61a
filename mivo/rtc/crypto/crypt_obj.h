/*
 * crypt_obj.h: the channel's crypto object: turns a packet's plaintext into the
 * encrypted packet (10-byte big-endian header, ciphertext, GCM tag) and back.
 * Service thread only.
 *
 * Header: u32 server time (s), u16 seq, u16 plaintext length, u16 checksum; for
 * reliable data the u32 at offset 4 is the plaintext length and no seq is carried.
 */
#ifndef CRYPT_OBJ_H
#define CRYPT_OBJ_H

#include <stdint.h>

#include "rtc_crypt_comm.h"
#include "rtc_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPT_OBJ_HEADER_LEN 10
#define CRYPT_OBJ_PAYLOAD_MAX 131072 /* the largest reliable-data message */
#define CRYPT_OBJ_OVERHEAD_MAX (CRYPT_OBJ_HEADER_LEN + 16 + 16 + 15)

typedef struct rtc_crypt_obj {
  uint8_t m_enable;
  const char *m_mode_s;
  crypto_mode_e m_mode_e;
  struct rtc_channel *m_call_context;
  crypto_context_t *m_cipher_context; /* owned; none while off or after a failed config */
  uint64_t m_server_ts;               /* the channel's server time and local tick, ms */
  uint64_t m_local_ts;
  uint8_t *m_scratch; /* per-object work area: no allocation per packet */
  uint32_t m_scratch_cap;
} rtc_crypt_obj_t;

/*
 * The object of a configuration. A disabled configuration gives an object with
 * m_enable 0. NULL when encryption is on and the object cannot be built (bad key,
 * unsupported mode): the join must then fail, never go on in the clear.
 */
rtc_crypt_obj_t *crypt_obj_create(crypt_obj_config_t *config);
/* 0 or -1. After a failure the object keeps m_enable and has no cipher context, so
 * every encryption fails. */
int crypt_obj_set_config(rtc_crypt_obj_t *obj, crypt_obj_config_t *config);
void crypt_obj_destroy(rtc_crypt_obj_t *obj);

/* The channel's server-time stamp, taken at the dispatch reply; times the header. */
void crypt_obj_set_time_base(rtc_crypt_obj_t *obj, uint64_t server_ts, uint64_t local_ts);

/* Encrypted size of a plaintext of plain_len bytes, or -1. A packet whose owned block
 * holds this many bytes is encrypted in place. */
int crypt_obj_encrypted_size(const rtc_crypt_obj_t *obj, uint32_t plain_len);

/*
 * Works on rtc_payload, or on payload when rtc_payload is empty, and writes the result
 * back to both in that case: both then name one block, which a caller takes back with
 * rtc_packet_take_payload. Results are owned by the packet: in its own block when
 * that is owned and large enough, else in a new block (the old owned one is freed).
 * On failure (-1) the packet is unchanged. Decryption checks lengths, sequence,
 * padding, tag and checksum before it trusts the bytes.
 */
int crypt_obj_encrypt_pkt(rtc_crypt_obj_t *obj, rtc_packet_t *pkt);
int crypt_obj_decrypt_pkt(rtc_crypt_obj_t *obj, rtc_packet_t *pkt);

/* GCM additional data: stream messages the checksum (2 bytes LE), else uid (4 LE) and
 * seq (2 LE). 0, or -1 for a NULL packet. aadbuf holds 6 bytes. */
int _get_aad_auth_data(rtc_packet_t *pkt, uint8_t *aadbuf, int *addlen);

#ifdef __cplusplus
}
#endif

#endif /* CRYPT_OBJ_H */
