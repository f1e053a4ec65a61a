// G.711 A-law and µ-law: the per-sample conversions and the tables the codec objects use.
#include "g711.h"

#include "kosu_mm.h"

namespace {

// Converts between 16-bit PCM and 8-bit A-law or µ-law codes. The per-sample functions find a
// logarithmic segment and a four-bit step inside it, then flip code bits with a mask that also
// carries the sign. The table builders run them over every possible input and the bulk converters
// only index the result, so a table must be built first and released afterwards. The table passed
// in decides the law, not the converter called.
constexpr int kSignBit = 0x80, kQuantMask = 0x0F, kSegShift = 4, kSegMask = 0x70;
constexpr int kUlawBias = 0x84, kUlawClip = 8159;
constexpr int kSegAEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int kSegUEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// µ-law to A-law and A-law to µ-law code conversion tables of G.711.
constexpr unsigned char kU2A[128] = {
    1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,   8,   8,   9,   10,  11,
    12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  27,  29,  31,  33,  34,
    35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  46,  48,  49,  50,  51,  52,  53,  54,  55,
    56,  57,  58,  59,  60,  61,  62,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,
    76,  77,  78,  79,  80,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114,
    115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128};
constexpr unsigned char kA2U[128] = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,
    27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,  36,  37,  38,  39,  40,  41,
    42,  43,  44,  45,  46,  47,  48,  48,  49,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,
    59,  60,  61,  62,  63,  64,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,
    77,  78,  79,  80,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,
    95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
    114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

// Returns the first segment whose inclusive end reaches val, so the table must rise; 8 means val
// lies beyond the last end.
int search(int val, const int *table) {
  for (int i = 0; i < 8; i++)
    if (val <= table[i]) return i;
  return 8;
}

}  // namespace

unsigned char linear2alaw(int pcm_val) {
  int mask;
  pcm_val >>= 3;
  if (pcm_val >= 0) {
    mask = 0xD5;
  } else {
    mask = 0x55;
    // The extra 1 folds -1 onto 0 and -4096 onto 4095, so the lowest 16-bit sample still fits
    // segment 7.
    pcm_val = -pcm_val - 1;
  }
  const int seg = search(pcm_val, kSegAEnd);
  if (seg >= 8) return (unsigned char)(0x7F ^ mask);
  int aval = seg << kSegShift;
  // Segments 0 and 1 share a step of 2. Sample 1000 becomes 125, segment 2, step 15: 0x2F, masked
  // to 0xFA.
  aval |= seg < 2 ? (pcm_val >> 1) & kQuantMask : (pcm_val >> seg) & kQuantMask;
  return (unsigned char)(aval ^ mask);
}

int alaw2linear(unsigned char a_val) {
  a_val ^= 0x55;
  int t = (a_val & kQuantMask) << 4;
  const int seg = (a_val & kSegMask) >> kSegShift;
  // The 8 puts the result mid-step, and 0x100 restores the leading bit that codes above segment 0
  // leave out. 0xFA unmasks to 0xAF: 240 + 264 = 504, shifted once to 1008.
  switch (seg) {
    case 0:
      t += 8;
      break;
    case 1:
      t += 0x108;
      break;
    default:
      t += 0x108;
      t <<= seg - 1;
  }
  return (a_val & kSignBit) ? t : -t;
}

unsigned char linear2ulaw(int pcm_val) {
  int mask;
  pcm_val >>= 2;
  if (pcm_val < 0) {
    pcm_val = -pcm_val;
    mask = 0x7F;
  } else {
    mask = 0xFF;
  }
  if (pcm_val > kUlawClip) pcm_val = kUlawClip;
  // A clipped value plus the bias of 33 is 8192, one past the last segment end, so samples from
  // 32636 up take the top code below.
  pcm_val += kUlawBias >> 2;
  const int seg = search(pcm_val, kSegUEnd);
  if (seg >= 8) return (unsigned char)(0x7F ^ mask);
  // Sample 1000 gives 250 + 33 = 283, segment 3, step 1: 0x31, inverted to 0xCE.
  const int uval = (seg << 4) | ((pcm_val >> (seg + 1)) & 0xF);
  return (unsigned char)(uval ^ mask);
}

int ulaw2linear(unsigned char u_val) {
  u_val = (unsigned char)~u_val;
  // The bias goes in before the segment shift and comes off after it: 0xCE inverts to 0x31, (8 +
  // 132) << 3 = 1120, less 132 is 988.
  int t = ((u_val & kQuantMask) << 3) + kUlawBias;
  t <<= (u_val & kSegMask) >> kSegShift;
  return (u_val & kSignBit) ? (kUlawBias - t) : (t - kUlawBias);
}

unsigned char alaw2ulaw(unsigned char aval) {
  return (aval & 0x80) ? (unsigned char)(0xFF ^ kA2U[aval ^ 0xD5])
                       : (unsigned char)(0x7F ^ kA2U[aval ^ 0x55]);
}

unsigned char ulaw2alaw(unsigned char uval) {
  // Table entries run from 1 to 128, so 1 comes off to fit seven bits: 0xCE looks up entry 49,
  // which is 48, and 47 masked is 0xFA.
  return (uval & 0x80) ? (unsigned char)(0xD5 ^ (kU2A[0xFF ^ uval] - 1))
                       : (unsigned char)(0x55 ^ (kU2A[0x7F ^ uval] - 1));
}

void pcm16_alaw_tableinit(unsigned char **table) {
  if (!table) return;
  auto *t = static_cast<unsigned char *>(kosu_malloc(65536));
  // The index is the sample's bit pattern, so entry 65535 holds the code of -1; pcm16_to_alaw
  // casts the same way.
  for (int i = 0; i < 65536; i++) t[i] = linear2alaw((int16_t)(uint16_t)i);
  *table = t;
}

void pcm16_ulaw_tableinit(unsigned char **table) {
  if (!table) return;
  auto *t = static_cast<unsigned char *>(kosu_malloc(65536));
  for (int i = 0; i < 65536; i++) t[i] = linear2ulaw((int16_t)(uint16_t)i);
  *table = t;
}

void alaw_pcm16_tableinit(unsigned short **table) {
  if (!table) return;
  auto *t = static_cast<unsigned short *>(kosu_malloc(256 * sizeof(unsigned short)));
  // Negative samples are stored wrapped, -8 as 65528, and the cast in alaw_to_pcm16 restores them.
  for (int i = 0; i < 256; i++) t[i] = (unsigned short)alaw2linear((unsigned char)i);
  *table = t;
}

void ulaw_pcm16_tableinit(unsigned short **table) {
  if (!table) return;
  auto *t = static_cast<unsigned short *>(kosu_malloc(256 * sizeof(unsigned short)));
  for (int i = 0; i < 256; i++) t[i] = (unsigned short)ulaw2linear((unsigned char)i);
  *table = t;
}

template <typename T>
static void table_deinit(T **table) {
  if (!table || !*table) return;
  kosu_free(*table);
  *table = nullptr;
}

void pcm16_alaw_table_deinit(unsigned char **table) { table_deinit(table); }
void pcm16_ulaw_table_deinit(unsigned char **table) { table_deinit(table); }
void alaw_pcm16_table_deinit(unsigned short **table) { table_deinit(table); }
void ulaw_pcm16_table_deinit(unsigned short **table) { table_deinit(table); }

void pcm16_to_alaw(const unsigned char *table, int src_length, const int16_t *src, uint8_t *dst) {
  // An odd last byte is dropped: 5 bytes give 2 codes.
  const int n = src_length / 2;
  for (int i = 0; i < n; i++) dst[i] = table[(uint16_t)src[i]];
}

void pcm16_to_ulaw(const unsigned char *table, int src_length, const int16_t *src, uint8_t *dst) {
  pcm16_to_alaw(table, src_length, src, dst);
}

void alaw_to_pcm16(const unsigned short *table, int src_length, const uint8_t *src, int16_t *dst) {
  for (int i = 0; i < src_length; i++) dst[i] = (int16_t)table[src[i]];
}

void ulaw_to_pcm16(const unsigned short *table, int src_length, const uint8_t *src, int16_t *dst) {
  alaw_to_pcm16(table, src_length, src, dst);
}
