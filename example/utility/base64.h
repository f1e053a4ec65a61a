/* base64.h: base64 coding with the standard alphabet ("+", "/", "=" padding). */
#ifndef DEMO_UTILITY_BASE64_H
#define DEMO_UTILITY_BASE64_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* New NUL-terminated text (free it); *out_len = its length. NULL when memory
 * runs out or the text would not fit in 32 bits. */
char *util_base64_encode(const uint8_t *data, uint32_t len, uint32_t *out_len);
/* New buffer of the decoded bytes (free it). NULL with *out_len = 0 when len
 * is not a multiple of 4; NULL (out_len untouched) on a character outside
 * the alphabet before the first "=". */
uint8_t *util_base64_decode(const char *text, uint32_t len, int32_t *out_len);

#ifdef __cplusplus
}
#endif

#endif
