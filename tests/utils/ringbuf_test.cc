// Tests of the byte ring buffers.
#include <gtest/gtest.h>

#include <string>

#include "ringbuf/ringbuf.h"

namespace {

// Drains the buffer, so a second call would return an empty string. It uses EXPECT because the
// ASSERT macros return without a value and cannot be used in a function that returns a string.
std::string read_all(ringbuf_handle_t h) {
  std::string s(ringbuf_getdatasize(h), '\0');
  EXPECT_EQ((int)s.size(), ringbuf_read(s.data(), (int)s.size(), h));
  return s;
}

TEST(Ringbuf, CreateRefusesNonPositive) {
  EXPECT_EQ(nullptr, ringbuf_create(0));
  EXPECT_EQ(nullptr, ringbuf_create(-5));
  EXPECT_EQ(0, ringbuf_getsize(nullptr));
}

// Each case starts from a buffer of capacity 4 with `pre` bytes written and `skip`
// of them read, so head and tail sit at the given places (wrap cases included).
TEST(Ringbuf, EdgeCasesTable) {
  // The reads and writes are all or nothing: a return code is either the full length or -1. "fill
  // exactly" shows that all 4 bytes of capacity are usable, with no slot kept free to tell full
  // from empty.
  struct Case {
    const char *what;
    int pre, skip;
    int write_len;
    int write_rc;
    int read_len;
    int read_rc;
    const char *expect;
  } cases[] = {
      {"empty read", 0, 0, 0, 0, 1, -1, ""},
      {"fill exactly", 0, 0, 4, 4, 4, 4, "wxyz"},
      {"fifth byte refused", 4, 0, 1, -1, 4, 4, "abcd"},
      {"wrap write", 3, 3, 4, 4, 4, 4, "wxyz"},
      {"wrap partial", 3, 2, 3, 3, 4, 4, "cwxy"},
      {"overlong read consumes nothing", 2, 0, 0, 0, 3, -1, "ab"},
      {"full after wrap refuses", 3, 1, 3, -1, 2, 2, "bc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ringbuf_handle_t h = ringbuf_create(4);
    ASSERT_EQ(c.pre, ringbuf_write(h, "abcd", c.pre));
    char tmp[8];
    // A read of 0 bytes returns 0 even from an empty buffer, while a read of 1 byte there returns
    // -1.
    ASSERT_EQ(c.skip, ringbuf_read(tmp, c.skip, h));
    EXPECT_EQ(c.write_rc, ringbuf_write(h, "wxyz", c.write_len));
    char out[8] = {};
    int rc = ringbuf_read(out, c.read_len, h);
    EXPECT_EQ(c.read_rc, rc);
    // After a refused read the content must still be complete, so it is drained and compared.
    // After a successful one only the returned bytes count.
    if (rc < 0) {
      EXPECT_EQ(std::string(c.expect), read_all(h));
    } else {
      EXPECT_EQ(std::string(c.expect), std::string(out, rc));
    }
    EXPECT_EQ(4, ringbuf_getsize(h));
    ringbuf_destroy(h);
  }
}

TEST(Ringbuf, PeekPullPush) {
  ringbuf_handle_t h = ringbuf_create(8);
  ASSERT_EQ(6, ringbuf_write(h, "abcdef", 6));
  char out[8] = {};
  ASSERT_EQ(3, ringbuf_peek(out, 3, h));
  EXPECT_EQ(6, ringbuf_getdatasize(h));
  ASSERT_EQ(3, ringbuf_read(out, 3, h));
  // Pushing steps the read position back over bytes already consumed, so "abc" comes out ahead of
  // the unread "def".
  ASSERT_EQ(3, ringbuf_push(h, 3));  // the same bytes are readable again
  EXPECT_EQ("abcdef", read_all(h));
  // Only six bytes were ever written, and giving back seven is refused although the drained buffer
  // has room for eight.
  EXPECT_EQ(-1, ringbuf_push(h, 7));
  ASSERT_EQ(0, ringbuf_clear(h));
  ASSERT_EQ(4, ringbuf_write(h, "wxyz", 4));
  // Pulling discards bytes without copying them out. The refused pull of 3 must leave the
  // remaining two in place.
  ASSERT_EQ(2, ringbuf_pull(h, 2));
  EXPECT_EQ(-1, ringbuf_pull(h, 3));
  EXPECT_EQ("yz", read_all(h));
  ringbuf_destroy(h);
}

TEST(Ringbuf, NegativeLengthsAreRefused) {
  ringbuf_handle_t h = ringbuf_create(8);
  ringbuf_write(h, "abc", 3);
  char out[8];
  EXPECT_EQ(-1, ringbuf_write(h, "abc", -1));
  EXPECT_EQ(-1, ringbuf_read(out, -1, h));
  EXPECT_EQ(-1, ringbuf_peek(out, -2, h));
  EXPECT_EQ(-1, ringbuf_pull(h, -1));
  EXPECT_EQ(-1, ringbuf_push(h, -1));
  EXPECT_EQ(-1, ringbuf_write(nullptr, "a", 1));
  // The unchanged content shows that none of the refused calls moved a position.
  EXPECT_EQ("abc", read_all(h));
  ringbuf_destroy(h);
}

TEST(Ringbuf, ShrinkAndExpandKeepOrder) {
  ringbuf_handle_t h = ringbuf_create(100);
  char junk[95] = {};
  ASSERT_EQ(95, ringbuf_write(h, junk, 95));
  ASSERT_EQ(95, ringbuf_pull(h, 95));
  // The write starts at index 95, so "01234" fills the end and "56789" continues at index 0.
  // Shrinking and expanding must both keep that logical order.
  ASSERT_EQ(10, ringbuf_write(h, "0123456789", 10));  // wraps
  ASSERT_EQ(0, ringbuf_shrink(h));
  EXPECT_EQ(15, ringbuf_getsize(h));
  EXPECT_EQ(10, ringbuf_getdatasize(h));
  ASSERT_EQ(0, ringbuf_expand(h, 40));
  // The argument of the expand is the new total capacity, not an amount added to the 15.
  EXPECT_EQ(40, ringbuf_getsize(h));
  EXPECT_EQ("0123456789", read_all(h));
  ringbuf_destroy(h);

  h = ringbuf_create(4);
  // An empty buffer of 4 shrinks to no storage at all, yet its handle stays valid: writes are
  // refused until an expand provides room again.
  ASSERT_EQ(0, ringbuf_shrink(h));
  EXPECT_EQ(0, ringbuf_getsize(h));
  EXPECT_EQ(-1, ringbuf_write(h, "a", 1));
  ASSERT_EQ(0, ringbuf_expand(h, 2));
  EXPECT_EQ(1, ringbuf_write(h, "a", 1));
  ringbuf_destroy(h);

  h = ringbuf_create(3);  // small buffers are left alone
  ASSERT_EQ(0, ringbuf_shrink(h));
  EXPECT_EQ(3, ringbuf_getsize(h));
  ringbuf_destroy(h);
}

}  // namespace
