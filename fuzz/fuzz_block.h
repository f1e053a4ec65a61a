// fuzz_block.h: the bytes a parser reads, each call in a heap block of its own and of exactly
// their size, wiped and freed as soon as the call returns, so AddressSanitizer reports a view
// kept past the call (and any read beyond the end) instead of reading a reused buffer.
#ifndef FUZZ_FUZZ_BLOCK_H
#define FUZZ_FUZZ_BLOCK_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace fuzz {

class Block {
 public:
  Block(const void *bytes, size_t n) : n_(n), p_(static_cast<uint8_t *>(malloc(n))) {
    if (!p_ && n) abort();
    if (n) memcpy(p_, bytes, n);
  }
  // n bytes to be filled in before the call, zeroed.
  explicit Block(size_t n) : n_(n), p_(static_cast<uint8_t *>(calloc(n ? n : 1, 1))) {
    if (!p_) abort();
  }
  ~Block() {
    if (n_) memset(p_, 0xA5, n_);
    free(p_);
  }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  uint8_t *data() const { return p_; }
  char *chars() const { return reinterpret_cast<char *>(p_); }
  size_t size() const { return n_; }

 private:
  size_t n_;
  uint8_t *p_;
};

}  // namespace fuzz

#endif  // FUZZ_FUZZ_BLOCK_H
