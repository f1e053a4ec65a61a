/* Bit counts of 8-, 16-, 32- and 64-bit words. */
#include "kosu_utils.h"
#include "lib/kosu_utils_internal.h"

extern "C" {

// Sums bits in pairs, then nibbles, then bytes; the multiply gathers all byte sums in the top
// byte. For 0xFF the steps give 0xAA, 0x44, 0x08 and finally 8.
unsigned int __sw_hweight32(unsigned int w) {
  w -= (w >> 1) & 0x55555555u;
  w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
  w = (w + (w >> 4)) & 0x0f0f0f0fu;
  return (w * 0x01010101u) >> 24;
}

// Bits above 15 do not count, because the masks drop them.
unsigned int __sw_hweight16(unsigned int w) {
  unsigned int res = w - ((w >> 1) & 0x5555);
  res = (res & 0x3333) + ((res >> 2) & 0x3333);
  res = (res + (res >> 4)) & 0x0f0f;
  return (res + (res >> 8)) & 0x00ff;
}

unsigned int __sw_hweight8(unsigned int w) {
  unsigned int res = w - ((w >> 1) & 0x55);
  res = (res & 0x33) + ((res >> 2) & 0x33);
  return (res + (res >> 4)) & 0x0f;
}

unsigned long __sw_hweight64(uint64_t w) {
  w -= (w >> 1) & 0x5555555555555555ull;
  w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
  w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0full;
  // The largest sum, 64, still fits the top byte.
  return (unsigned long)((w * 0x0101010101010101ull) >> 56);
}

}  // extern "C"
