// Non-cryptographic string hashes of 32, 64 and 128 bits, with and without seeds.
// Pure functions: any thread.
#ifndef MIVO_LIB_CITYHASH_H
#define MIVO_LIB_CITYHASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct uint128_s {
  uint64_t l;
  uint64_t h;
} uint128_s;

// CityHash version 1.1; words are fetched little-endian on every host.
uint32_t CityHash32(const char *s, size_t len);
uint64_t CityHash64(const char *s, size_t len);
uint64_t CityHash64WithSeed(const char *s, size_t len, uint64_t seed);
uint64_t CityHash64WithSeeds(const char *s, size_t len, uint64_t seed0, uint64_t seed1);
uint128_s CityHash128(const char *s, size_t len);
uint128_s CityHash128WithSeed(const char *s, size_t len, const uint128_s *seed);

#ifdef __cplusplus
}
#endif

#endif
