/*
 * dek_scramble.h: the one-byte XOR that the edge server and this client apply to login
 * details and tokens. It is the wire format the edge server speaks, nothing more: anyone
 * who reads the traffic can undo it. Shared by the SDK and the test network.
 * Pure functions: any thread.
 */
#ifndef DEK_SCRAMBLE_H
#define DEK_SCRAMBLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEK_SCRAMBLE_BYTE 0x5Au

/* Its own inverse. */
static inline void dek_scramble_bytes(uint8_t *data, size_t len) {
  for (size_t i = 0; i < len; i++) data[i] ^= (uint8_t)DEK_SCRAMBLE_BYTE;
}

#ifdef __cplusplus
}
#endif

#endif /* DEK_SCRAMBLE_H */
