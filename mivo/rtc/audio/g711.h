/*
 * g711.h: ITU-T G.711 A-law and µ-law, one sample at a time and through per-object tables.
 * Any thread; a table object is used by one thread at a time.
 */
#ifndef G711_H
#define G711_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One sample each way; the linear forms are 16-bit PCM values. */
unsigned char linear2alaw(int pcm_val);
int alaw2linear(unsigned char a_val);
unsigned char linear2ulaw(int pcm_val);
int ulaw2linear(unsigned char u_val);
/* Code-to-code transcoding through the G.711 conversion tables. */
unsigned char alaw2ulaw(unsigned char aval);
unsigned char ulaw2alaw(unsigned char uval);

/* 65,536-byte code tables indexed by the sample read as unsigned; 256-entry sample tables. */
void pcm16_alaw_tableinit(unsigned char **table);
void pcm16_ulaw_tableinit(unsigned char **table);
void alaw_pcm16_tableinit(unsigned short **table);
void ulaw_pcm16_tableinit(unsigned short **table);
void pcm16_alaw_table_deinit(unsigned char **table);
void pcm16_ulaw_table_deinit(unsigned char **table);
void alaw_pcm16_table_deinit(unsigned short **table);
void ulaw_pcm16_table_deinit(unsigned short **table);

/* src_length in bytes of PCM: writes src_length / 2 codes. */
void pcm16_to_alaw(const unsigned char *table, int src_length, const int16_t *src, uint8_t *dst);
void pcm16_to_ulaw(const unsigned char *table, int src_length, const int16_t *src, uint8_t *dst);
/* src_length codes: writes src_length samples. */
void alaw_to_pcm16(const unsigned short *table, int src_length, const uint8_t *src, int16_t *dst);
void ulaw_to_pcm16(const unsigned short *table, int src_length, const uint8_t *src, int16_t *dst);

#ifdef __cplusplus
}
#endif

#endif /* G711_H */
