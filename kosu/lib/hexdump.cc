// Hex: digit values, hex text to bytes, and one line of a hex dump.
#include <ctype.h>
#include <string.h>

#include "kosu_utils.h"
#include "lib/kosu_utils_internal.h"

extern "C" {

int hex_to_bin(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61) and yields
  // 10.
  char c = (char)(ch | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// src must supply two characters per byte. The high digit is judged before the low one is read, so
// a string that ends early stops at its NUL. Bytes decoded before a bad digit stay in dst.
int k_hex2bin(uint8_t *dst, const char *src, size_t count) {
  while (count--) {
    int hi = hex_to_bin(*src++);
    if (hi < 0) return -1;
    int lo = hex_to_bin(*src++);
    if (lo < 0) return -1;
    *dst++ = (uint8_t)((hi << 4) | lo);
  }
  return 0;
}

void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                        size_t linebuflen, int ascii) {
  const uint8_t *ptr = (const uint8_t *)buf;
  if (linebuf == NULL || linebuflen == 0) return;
  linebuf[0] = '\0';
  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  if (buf == NULL || len == 0) return;
  if (len > (size_t)rowsize) len = (size_t)rowsize;
  // Groups must divide the row evenly: 10 bytes with groupsize 4 leave 2 over, so the row falls
  // back to single bytes.
  if ((groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8) ||
      (len % (size_t)groupsize) != 0)
    groupsize = 1;

  size_t lx = 0;
  int ascii_column;
  size_t ngroups = len / (size_t)groupsize;
  // Values are read with memcpy: the buffer need not be aligned.
  if (groupsize == 8) {
    for (size_t j = 0; j < ngroups; j++) {
      unsigned long long v;
      memcpy(&v, ptr + 8 * j, 8);
      lx += (size_t)scnprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", j ? " " : "", v);
    }
    ascii_column = (int)(17 * ngroups + 2);
  } else if (groupsize == 4) {
    for (size_t j = 0; j < ngroups; j++) {
      uint32_t v;
      memcpy(&v, ptr + 4 * j, 4);
      // Groups print as host integers, so on a little-endian machine the bytes 01 02 03 04 show as
      // 04030201.
      lx += (size_t)scnprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", j ? " " : "", v);
    }
    ascii_column = (int)(9 * ngroups + 2);
  } else if (groupsize == 2) {
    for (size_t j = 0; j < ngroups; j++) {
      uint16_t v;
      memcpy(&v, ptr + 2 * j, 2);
      lx += (size_t)scnprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", j ? " " : "", v);
    }
    ascii_column = (int)(5 * ngroups + 2);
  } else {
    static const char hex[] = "0123456789abcdef";
    // Each byte needs two digits, a space and room for the final NUL.
    for (size_t j = 0; j < len && lx + 3 < linebuflen; j++) {
      linebuf[lx++] = hex[ptr[j] >> 4];
      linebuf[lx++] = hex[ptr[j] & 0x0f];
      linebuf[lx++] = ' ';
    }
    if (lx) lx--;
    linebuf[lx] = '\0';
    // Uses rowsize, not len, so a short last row keeps its text aligned: 16 gives 50, and the text
    // starts at offset 49.
    ascii_column = 3 * rowsize + 2;
  }
  if (!ascii) return;

  while (lx < linebuflen - 1 && lx < (size_t)(ascii_column - 1)) linebuf[lx++] = ' ';
  for (size_t j = 0; j < len && lx + 1 < linebuflen; j++) {
    uint8_t ch = ptr[j];
    linebuf[lx++] = (isascii(ch) && isprint(ch)) ? (char)ch : '.';
  }
  linebuf[lx] = '\0';
}

}  // extern "C"
