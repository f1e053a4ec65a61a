// Non-cryptographic string hashes of 32, 64 and 128 bits, with and without seeds.
#include "CityHash/CityHash.h"

#include <string.h>

#include <utility>

namespace {

// Hashes byte strings by sending each length range to its own routine, so that short inputs avoid
// a loop. The 32-bit path splits at 4, 12 and 24 bytes, the 64-bit path at 16, 32 and 64; longer
// inputs run a block loop combined with separate reads of the tail. The 128-bit path uses
// CityMurmur below 128 bytes and a 128-byte loop from there on. No state outlives a call: a result
// depends only on the bytes, the length and the seeds. Constants, rotation counts and statement
// order all shape the output, so changing one changes hashes that callers may have stored.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint32_t c1 = 0xcc9e2d51;
constexpr uint32_t c2 = 0x1b873593;

using u64pair = std::pair<uint64_t, uint64_t>;

// Byte-wise assembly keeps the result independent of host byte order and alignment.
inline uint64_t Fetch64(const char *p) {
  // Unsigned bytes matter: where char is signed, a byte of 0x80 or more would sign-extend and set
  // the upper bits of v.
  const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | b[i];
  return v;
}

inline uint32_t Fetch32(const char *p) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
  return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

inline uint32_t bswap32(uint32_t x) { return __builtin_bswap32(x); }
inline uint64_t bswap64(uint64_t x) { return __builtin_bswap64(x); }

// Each xor-shift and each multiplication by an odd constant is reversible, so different h values
// give different results; 0 stays 0.
inline uint32_t fmix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

inline uint32_t Rotate32(uint32_t val, int shift) {
  // Shifting a 32-bit value by 32 is undefined, so a zero shift returns early.
  return shift == 0 ? val : ((val >> shift) | (val << (32 - shift)));
}

inline uint64_t Rotate(uint64_t val, int shift) {
  return shift == 0 ? val : ((val >> shift) | (val << (64 - shift)));
}

// Rotates the roles: a receives the old c, b the old a and c the old b.
inline void Permute3(uint32_t &a, uint32_t &b, uint32_t &c) {
  std::swap(a, b);
  std::swap(a, c);
}

// Folds one word a into the running hash h. Nested calls work from the innermost outwards, and
// their order affects the result.
inline uint32_t Mur(uint32_t a, uint32_t h) {
  a *= c1;
  a = Rotate32(a, 17);
  a *= c2;
  h ^= a;
  h = Rotate32(h, 19);
  return h * 5 + 0xe6546b64;
}

// The six reads stay inside 13 to 24 bytes and cover them all. At 24 they meet exactly; at 13 they
// start at 2, 4, 5, 6, 0 and 9 and overlap.
uint32_t Hash32Len13to24(const char *s, size_t len) {
  uint32_t a = Fetch32(s - 4 + (len >> 1));
  uint32_t b = Fetch32(s + 4);
  uint32_t c = Fetch32(s + len - 8);
  uint32_t d = Fetch32(s + (len >> 1));
  uint32_t e = Fetch32(s);
  uint32_t f = Fetch32(s + len - 4);
  uint32_t h = (uint32_t)len;
  return fmix(Mur(f, Mur(e, Mur(d, Mur(c, Mur(b, Mur(a, h)))))));
}

uint32_t Hash32Len0to4(const char *s, size_t len) {
  uint32_t b = 0;
  uint32_t c = 9;
  for (size_t i = 0; i < len; i++) {
    // The explicit signed char gives the same hash whether plain char is signed or not: byte 0xFF
    // adds -1 modulo 2^32.
    signed char v = (signed char)s[i];
    b = b * c1 + (uint32_t)v;
    c ^= b;
  }
  return fmix(Mur(b, Mur((uint32_t)len, c)));
}

uint32_t Hash32Len5to12(const char *s, size_t len) {
  uint32_t a = (uint32_t)len, b = (uint32_t)len * 5, c = 9, d = b;
  a += Fetch32(s);
  b += Fetch32(s + len - 4);
  // The offset is 0 for lengths 5 to 7 and 4 for 8 to 12. At 12 the three reads start at 0, 8 and
  // 4 and cover everything.
  c += Fetch32(s + ((len >> 1) & 4));
  return fmix(Mur(c, Mur(b, Mur(a, d))));
}

inline uint64_t ShiftMix(uint64_t val) { return val ^ (val >> 47); }

inline uint64_t HashLen16(uint64_t u, uint64_t v, uint64_t mul) {
  uint64_t a = (u ^ v) * mul;
  a ^= (a >> 47);
  uint64_t b = (v ^ a) * mul;
  b ^= (b >> 47);
  b *= mul;
  return b;
}

inline uint64_t HashLen16(uint64_t u, uint64_t v) { return HashLen16(u, v, 0x9ddfea08eb382d69ULL); }

uint64_t HashLen0to16(const char *s, size_t len) {
  if (len >= 8) {
    // k2 is odd and len * 2 is even, so mul stays odd, and multiplying by it modulo 2^64 loses no
    // information.
    uint64_t mul = k2 + len * 2;
    uint64_t a = Fetch64(s) + k2;
    uint64_t b = Fetch64(s + len - 8);
    uint64_t c = Rotate(b, 37) * mul + a;
    uint64_t d = (Rotate(a, 25) + b) * mul;
    return HashLen16(c, d, mul);
  }
  if (len >= 4) {
    uint64_t mul = k2 + len * 2;
    uint64_t a = Fetch32(s);
    return HashLen16(len + (a << 3), Fetch32(s + len - 4), mul);
  }
  if (len > 0) {
    // First, middle and last byte cover all of 1 to 3 bytes; with length 1 all three are s[0].
    uint8_t a = (uint8_t)s[0];
    uint8_t b = (uint8_t)s[len >> 1];
    uint8_t c = (uint8_t)s[len - 1];
    uint32_t y = (uint32_t)a + ((uint32_t)b << 8);
    // A length up to 3 fits in the two low bits, so it doesn't overlap c, which starts at bit 2.
    uint32_t z = (uint32_t)len + ((uint32_t)c << 2);
    return ShiftMix(y * k2 ^ z * k0) * k2;
  }
  // Empty input gives k2 without reading s.
  return k2;
}

uint64_t HashLen17to32(const char *s, size_t len) {
  uint64_t mul = k2 + len * 2;
  uint64_t a = Fetch64(s) * k1;
  uint64_t b = Fetch64(s + 8);
  uint64_t c = Fetch64(s + len - 8) * mul;
  uint64_t d = Fetch64(s + len - 16) * k2;
  return HashLen16(Rotate(a + b, 43) + Rotate(c, 30) + d, a + Rotate(b + k2, 18) + c, mul);
}

// Uses only additions and rotations. c must capture a after w is added but before x and y are.
u64pair WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                               uint64_t b) {
  a += w;
  b = Rotate(b + a + z, 21);
  uint64_t c = a;
  a += x;
  a += y;
  b += Rotate(a, 44);
  return u64pair(a + z, b + c);
}

u64pair WeakHashLen32WithSeeds(const char *s, uint64_t a, uint64_t b) {
  return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

// Reads the first and last 32 bytes, which meet at length 64 and overlap for shorter input.
uint64_t HashLen33to64(const char *s, size_t len) {
  uint64_t mul = k2 + len * 2;
  uint64_t a = Fetch64(s) * k2;
  uint64_t b = Fetch64(s + 8);
  uint64_t c = Fetch64(s + len - 24);
  uint64_t d = Fetch64(s + len - 32);
  uint64_t e = Fetch64(s + 16) * k2;
  uint64_t f = Fetch64(s + 24) * 9;
  uint64_t g = Fetch64(s + len - 8);
  uint64_t h = Fetch64(s + len - 16) * mul;
  uint64_t u = Rotate(a + g, 43) + (Rotate(b, 30) + c) * 9;
  uint64_t v = ((a + g) ^ d) + f + 1;
  uint64_t w = bswap64((u + v) * mul) + h;
  uint64_t x = Rotate(e + f, 42) + c;
  uint64_t y = (bswap64((v + w) * mul) + g) * mul;
  uint64_t z = e + f + c;
  a = bswap64((x + z) * mul + y) + b;
  b = ShiftMix((z + a) * mul + d + h) * mul;
  return b + x;
}

uint128_s CityMurmur(const char *s, size_t len, uint128_s seed) {
  uint64_t a = seed.l;
  uint64_t b = seed.h;
  uint64_t c = 0;
  uint64_t d = 0;
  if (len <= 16) {
    a = ShiftMix(a * k1) * k1;
    c = b * k1 + HashLen0to16(s, len);
    // Below 8 bytes an 8-byte read would run past the end, so c stands in.
    d = ShiftMix(a + (len >= 8 ? Fetch64(s) : c));
  } else {
    c = HashLen16(Fetch64(s + len - 8) + k1, a);
    d = HashLen16(b + len, c + Fetch64(s + len - 16));
    a += d;
    // Same chunk count as the reference's signed countdown from len - 16.
    size_t l = len - 16;
    do {
      a ^= ShiftMix(Fetch64(s) * k1) * k1;
      a *= k1;
      b ^= a;
      c ^= ShiftMix(Fetch64(s + 8) * k1) * k1;
      c *= k1;
      d ^= c;
      s += 16;
      // l is unsigned, so it is clamped at 0 instead of wrapping. With len 40, l goes 24, 8, 0:
      // two rounds read bytes 0 to 31, and bytes 24 to 39 were mixed in above.
      l = l > 16 ? l - 16 : 0;
    } while (l > 0);
  }
  a = HashLen16(a, c);
  b = HashLen16(d, b);
  return uint128_s{a ^ b, HashLen16(b, a)};
}

uint128_s City128WithSeed(const char *s, size_t len, uint128_s seed) {
  if (len < 128) return CityMurmur(s, len, seed);

  u64pair v, w;
  uint64_t x = seed.l;
  uint64_t y = seed.h;
  uint64_t z = len * k1;
  v.first = Rotate(y ^ k1, 49) * k1 + Fetch64(s);
  v.second = Rotate(v.first, 42) * k1 + Fetch64(s + 8);
  w.first = Rotate(y + z, 35) * k1 + x;
  w.second = Rotate(x + Fetch64(s + 88), 53) * k1;

  do {
    // Each half consumes 64 bytes and advances s, so len drops by 128 only after both.
    for (int half = 0; half < 2; half++) {
      x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
      y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
      x ^= w.second;
      y += v.first + Fetch64(s + 40);
      z = Rotate(z + w.first, 33) * k1;
      v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
      w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
      std::swap(z, x);
      s += 64;
    }
    len -= 128;
  } while (len >= 128);
  x += Rotate(v.first + z, 49) * k0;
  y = y * k0 + Rotate(w.second, 37);
  z = z * k0 + Rotate(w.first, 27);
  w.first *= 9;
  v.first *= k0;
  // Walks back from the end in 32-byte pieces. For 200 bytes, 72 remain and the pieces start at
  // s+40, s+8 and s-24; the last re-reads hashed bytes, which is in bounds because at least 128
  // bytes precede s.
  for (size_t tail_done = 0; tail_done < len;) {
    tail_done += 32;
    y = Rotate(x + y, 42) * k0 + v.second;
    w.first += Fetch64(s + len - tail_done + 16);
    x = x * k0 + w.first;
    z += w.second + Fetch64(s + len - tail_done);
    w.second += v.first;
    v = WeakHashLen32WithSeeds(s + len - tail_done, v.first + z, v.second);
    v.first *= k0;
  }
  x = HashLen16(x, v.first);
  y = HashLen16(y + z, w.first);
  return uint128_s{HashLen16(x + v.second, w.second) + y, HashLen16(x + w.second, y + v.second)};
}

}  // namespace

extern "C" {

uint32_t CityHash32(const char *s, size_t len) {
  if (len <= 24) {
    return len <= 12 ? (len <= 4 ? Hash32Len0to4(s, len) : Hash32Len5to12(s, len))
                     : Hash32Len13to24(s, len);
  }

  uint32_t h = (uint32_t)len, g = c1 * (uint32_t)len, f = g;
  // The last 20 bytes are mixed in first, because the loop below stops before the end.
  uint32_t a0 = Rotate32(Fetch32(s + len - 4) * c1, 17) * c2;
  uint32_t a1 = Rotate32(Fetch32(s + len - 8) * c1, 17) * c2;
  uint32_t a2 = Rotate32(Fetch32(s + len - 16) * c1, 17) * c2;
  uint32_t a3 = Rotate32(Fetch32(s + len - 12) * c1, 17) * c2;
  uint32_t a4 = Rotate32(Fetch32(s + len - 20) * c1, 17) * c2;
  h ^= a0;
  h = Rotate32(h, 19);
  h = h * 5 + 0xe6546b64;
  h ^= a2;
  h = Rotate32(h, 19);
  h = h * 5 + 0xe6546b64;
  g ^= a1;
  g = Rotate32(g, 19);
  g = g * 5 + 0xe6546b64;
  g ^= a3;
  g = Rotate32(g, 19);
  g = g * 5 + 0xe6546b64;
  f += a4;
  f = Rotate32(f, 19);
  f = f * 5 + 0xe6546b64;
  // Leaves 1 to 20 bytes to the tail reads above: length 40 gives one round, 41 gives two.
  size_t iters = (len - 1) / 20;
  do {
    uint32_t b0 = Rotate32(Fetch32(s) * c1, 17) * c2;
    uint32_t b1 = Fetch32(s + 4);
    uint32_t b2 = Rotate32(Fetch32(s + 8) * c1, 17) * c2;
    uint32_t b3 = Rotate32(Fetch32(s + 12) * c1, 17) * c2;
    uint32_t b4 = Fetch32(s + 16);
    h ^= b0;
    h = Rotate32(h, 18);
    h = h * 5 + 0xe6546b64;
    f += b1;
    f = Rotate32(f, 19);
    f = f * c1;
    g += b2;
    g = Rotate32(g, 18);
    g = g * 5 + 0xe6546b64;
    h ^= b3 + b1;
    h = Rotate32(h, 19);
    h = h * 5 + 0xe6546b64;
    g ^= b4;
    g = bswap32(g) * 5;
    h += b4 * 5;
    h = bswap32(h);
    f += b0;
    // Makes f, h and g swap roles, so each block position feeds a different accumulator next
    // round.
    Permute3(f, h, g);
    s += 20;
  } while (--iters != 0);
  g = Rotate32(g, 11) * c1;
  g = Rotate32(g, 17) * c1;
  f = Rotate32(f, 11) * c1;
  f = Rotate32(f, 17) * c1;
  h = Rotate32(h + g, 19);
  h = h * 5 + 0xe6546b64;
  h = Rotate32(h, 17) * c1;
  h = Rotate32(h + f, 19);
  h = h * 5 + 0xe6546b64;
  h = Rotate32(h, 17) * c1;
  return h;
}

uint64_t CityHash64(const char *s, size_t len) {
  if (len <= 32) {
    return len <= 16 ? HashLen0to16(s, len) : HashLen17to32(s, len);
  }
  if (len <= 64) return HashLen33to64(s, len);

  // The state starts from the last 64 bytes and the full length, so this must precede the rounding
  // of len.
  uint64_t x = Fetch64(s + len - 40);
  uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
  uint64_t z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
  u64pair v = WeakHashLen32WithSeeds(s + len - 64, len, z);
  u64pair w = WeakHashLen32WithSeeds(s + len - 32, y + k1, x);
  x = x * k1 + Fetch64(s);

  // Rounds down to a multiple of 64 strictly below len: 65 and 128 give 64, 129 gives 128. It is
  // at least 64 here, so the countdown lands exactly on 0.
  len = (len - 1) & ~static_cast<size_t>(63);
  do {
    x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
    y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + Fetch64(s + 40);
    z = Rotate(z + w.first, 33) * k1;
    v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z,
                   HashLen16(v.second, w.second) + x);
}

uint64_t CityHash64WithSeed(const char *s, size_t len, uint64_t seed) {
  return CityHash64WithSeeds(s, len, k2, seed);
}

uint64_t CityHash64WithSeeds(const char *s, size_t len, uint64_t seed0, uint64_t seed1) {
  // Seeds enter after hashing, so inputs with equal CityHash64 values stay equal under the same
  // seeds. The subtraction wraps modulo 2^64.
  return HashLen16(CityHash64(s, len) - seed0, seed1);
}

uint128_s CityHash128WithSeed(const char *s, size_t len, const uint128_s *seed) {
  // A null seed means zeros, which is not the seeding CityHash128 uses.
  uint128_s sd = seed ? *seed : uint128_s{0, 0};
  return City128WithSeed(s, len, sd);
}

uint128_s CityHash128(const char *s, size_t len) {
  // The first 16 bytes become the seed and only the rest is hashed, so the 128-byte loop starts at
  // length 144. Exactly 16 bytes leaves an empty remainder, which CityMurmur accepts.
  if (len >= 16)
    return City128WithSeed(s + 16, len - 16, uint128_s{Fetch64(s), Fetch64(s + 8) + k0});
  return City128WithSeed(s, len, uint128_s{k0, k1});
}

}  // extern "C"
