// The stream buffer on its own: envelopes cut from a byte stream delivered in any
// pieces, and framing errors that empty the cache instead of desynchronising.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/rtc/test_log_capture.h"
#include "trans_stream_buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an envelope of 6 + body bytes. fill is also the low byte of the uri, so envelopes with
// different fills differ even without a body. A body of 300 gives 306 = 0x132, stored as 32 01.
Bytes env(size_t body, uint8_t fill) {
  size_t n = 6 + body;
  Bytes b(n, fill);
  b[0] = static_cast<uint8_t>(n & 0xff);
  b[1] = static_cast<uint8_t>(n >> 8);
  b[2] = 1;
  b[3] = 0;
  b[4] = fill;
  b[5] = 0;
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Plays the owner of a link: the callback finds its Sink through m_context and appends each
// envelope to got. m_context points at this very object, so a Sink must stay where it was built
// and not be copied.
struct Sink {
  rtc_transport_t t{};
  std::vector<Bytes> got;
  stream_buffer_t *sb = nullptr;
  bool reset_in_callback = false;

  // A cap of 0 does not mean no room: the tests that use it pass a 306-byte envelope through.
  explicit Sink(size_t cap = 0) {
    t.m_name = const_cast<char *>("tsb");
    t.m_context = this;
    sb = trans_stream_buffer_create(&t, cap, {on_packet});
  }
  ~Sink() { trans_stream_buffer_destroy(sb); }

  static void on_packet(rtc_transport_t *t, void *data, size_t len, const kosu_sk_addr_t *addr) {
    Sink *s = static_cast<Sink *>(t->m_context);
    // A stream has one peer, so the callback gets a pointer to the transport's own destination,
    // not to a copy.
    EXPECT_EQ(addr, &t->m_dstaddr);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    s->got.emplace_back(p, p + len);
    // The reset happens while trans_stream_buffer_receive is still running, so that function has
    // to notice it when the callback returns.
    if (s->reset_in_callback) trans_stream_buffer_reset(s->sb);
  }
  int feed(const Bytes &b, size_t from, size_t to) {
    // An empty range counts as success, which lets the loops below use cuts at either end of the
    // stream.
    if (from == to) return 0;                       // a read always carries bytes
    Bytes piece(b.begin() + from, b.begin() + to);  // its own storage, so nothing aliases
    return trans_stream_buffer_receive(sb, piece.data(), piece.size());
  }
};

// The lengths are 6, 11, 306 and 7, together 330 bytes: a bare header, and one length that needs
// both of its bytes.
const std::vector<Bytes> kMsgs = {env(0, 'a'), env(5, 'b'), env(300, 'c'), env(1, 'd')};

TEST(StreamBuffer, EveryCutInTwoReassembles) {
  Bytes stream;
  for (const Bytes &m : kMsgs) stream.insert(stream.end(), m.begin(), m.end());
  // Envelopes start at 0, 6, 17 and 323, so cuts such as 7 or 18 split a length field, others
  // split a header or a body, and 6 or 17 fall between two envelopes.
  for (size_t cut = 0; cut <= stream.size(); cut++) {
    Sink s;
    ASSERT_EQ(s.feed(stream, 0, cut), 0) << cut;
    ASSERT_EQ(s.feed(stream, cut, stream.size()), 0) << cut;
    ASSERT_EQ(s.got, kMsgs) << "cut " << cut;
    EXPECT_EQ(s.sb->pos_, 0u);
  }
}

TEST(StreamBuffer, ByteAtATimeAndThreeWayCuts) {
  Bytes stream;
  for (const Bytes &m : kMsgs) stream.insert(stream.end(), m.begin(), m.end());
  Sink one;
  // Here even the two length bytes come in separate reads, so the size of an envelope is not known
  // after its first byte.
  for (size_t i = 0; i < stream.size(); i++) ASSERT_EQ(one.feed(stream, i, i + 1), 0);
  EXPECT_EQ(one.got, kMsgs);
  for (size_t a = 1; a < stream.size(); a += 7) {
    // b starts equal to a, which makes the middle piece empty the first time. The steps 7 and 13
    // sample the cuts instead of trying each pair.
    for (size_t b = a; b < stream.size(); b += 13) {
      Sink s;
      ASSERT_EQ(s.feed(stream, 0, a), 0);
      ASSERT_EQ(s.feed(stream, a, b), 0);
      ASSERT_EQ(s.feed(stream, b, stream.size()), 0);
      ASSERT_EQ(s.got, kMsgs) << a << "," << b;
    }
  }
}

TEST(StreamBuffer, TwoAndAHalfThenTheRest) {
  Bytes third = env(10, 'z');
  // 8 + 9 + 3 = 20 bytes: two whole envelopes, then the length and one more byte of a 16-byte
  // third. The other 13 bytes follow in the second read.
  Bytes first = cat({env(2, 'x'), env(3, 'y'), Bytes(third.begin(), third.begin() + 3)});
  Sink s;
  ASSERT_EQ(trans_stream_buffer_receive(s.sb, first.data(), first.size()), 0);
  EXPECT_EQ(s.got.size(), 2u);
  EXPECT_EQ(s.sb->pos_, 3u) << "only the partial envelope is cached";
  Bytes rest(third.begin() + 3, third.end());
  ASSERT_EQ(trans_stream_buffer_receive(s.sb, rest.data(), rest.size()), 0);
  ASSERT_EQ(s.got.size(), 3u);
  EXPECT_EQ(s.got[2], third);
}

TEST(StreamBuffer, FramingErrorsEmptyTheCache) {
  // The cap is 64, so 0x41 = 65 is one too many, and anything under 6 cannot hold the header.
  struct Case {
    const char *what;
    Bytes bad;   // bytes that follow one good envelope
    bool split;  // the bad length arrives in the cached path
  } cases[] = {
      {"zero length", {0x00, 0x00}, false},
      {"length 1", {0x01, 0x00, 0xff}, false},
      {"length 5, below the header", {0x05, 0x00, 1, 0, 2}, false},
      {"above the cap", {0x41, 0x00, 1, 0, 2, 0}, false},
      {"zero length, completed from the cache", {0x00, 0x00}, true},
      {"length 5 from the cache", {0x05, 0x00, 1, 0, 2}, true},
      {"above the cap from the cache", {0xff, 0xff, 1, 0}, true},
  };
  for (const Case &c : cases) {
    // A capture for each case, so that the message of an earlier case cannot satisfy a later
    // check.
    rtc_test::LogCapture log;
    Sink s(64);
    Bytes good = env(4, 'g');
    // A valid envelope follows the bad length. It must not be delivered, since after a wrong
    // length its start cannot be known.
    Bytes stream = cat({good, c.bad, env(1, 'h')});
    int r;
    if (c.split) {
      // The good envelope and one byte of the bad length; the rest in the next read.
      ASSERT_EQ(s.feed(stream, 0, good.size() + 1), 0) << c.what;
      EXPECT_EQ(s.sb->pos_, 1u);
      r = s.feed(stream, good.size() + 1, stream.size());
    } else {
      r = s.feed(stream, 0, stream.size());
    }
    // The error is returned even though the same read may have delivered the good envelope first.
    EXPECT_EQ(r, TSB_FRAMING_ERROR) << c.what;
    ASSERT_EQ(s.got.size(), 1u) << c.what << ": nothing after the bad length is delivered";
    EXPECT_EQ(s.got[0], good);
    EXPECT_EQ(s.sb->pos_, 0u) << c.what;
    EXPECT_TRUE(log.Has("slice data failed")) << c.what;
    // A fresh stream (as after the reconnect) is sliced from its start.
    Bytes next = env(2, 'n');
    // No reset is called before this: the error itself must leave the buffer ready for a new
    // stream.
    ASSERT_EQ(trans_stream_buffer_receive(s.sb, next.data(), next.size()), 0) << c.what;
    ASSERT_EQ(s.got.size(), 2u);
    EXPECT_EQ(s.got[1], next);
  }
}

TEST(StreamBuffer, EnvelopeAtTheCapCompletes) {
  Sink s(64);
  Bytes big = env(58, 'm');  // 64 bytes, the cap itself
  // The cap is inclusive: 6 + 58 = 64 is accepted. One Sink serves all cuts, so each round also
  // needs the cache to be empty after the one before.
  for (size_t cut = 1; cut < big.size(); cut++) {
    s.got.clear();
    ASSERT_EQ(s.feed(big, 0, cut), 0);
    ASSERT_EQ(s.feed(big, cut, big.size()), 0);
    ASSERT_EQ(s.got.size(), 1u) << cut;
    EXPECT_EQ(s.got[0], big);
  }
}

TEST(StreamBuffer, ResetFromCallbackStopsDelivery) {
  Sink s;
  s.reset_in_callback = true;
  Bytes stream = cat({env(1, 'a'), env(1, 'b'), env(1, 'c')});
  // A reset by the owner is not an error, so 0 comes back. Of the 21 bytes, the 14 after the first
  // envelope are neither delivered nor cached.
  ASSERT_EQ(s.feed(stream, 0, stream.size()), 0);
  EXPECT_EQ(s.got.size(), 1u) << "the owner dropped the link after the first envelope";
  EXPECT_EQ(s.sb->pos_, 0u);
  // Same when the first envelope is completed from the cache.
  s.got.clear();
  // Three bytes go to the cache, and the next read brings the 4 missing ones together with two
  // whole envelopes that must be dropped.
  ASSERT_EQ(s.feed(stream, 0, 3), 0);
  ASSERT_EQ(s.feed(stream, 3, stream.size()), 0);
  EXPECT_EQ(s.got.size(), 1u);
  EXPECT_EQ(s.sb->pos_, 0u);
}

TEST(StreamBuffer, CacheTakesWhatFitsUnderTheCap) {
  rtc_test::LogCapture log;
  Sink s(16);
  uint8_t bytes[20] = {};
  EXPECT_EQ(trans_stream_buffer_cache_data(s.sb, bytes, 10), 10u);
  // The return value is how many bytes were taken: with 10 of 16 used only 6 more fit, and after
  // that none.
  EXPECT_EQ(trans_stream_buffer_cache_data(s.sb, bytes, 10), 6u);
  EXPECT_EQ(trans_stream_buffer_cache_data(s.sb, bytes, 1), 0u);
  EXPECT_TRUE(log.Has("full......"));
  trans_stream_buffer_reset(s.sb);
  EXPECT_EQ(s.sb->pos_, 0u);
  EXPECT_EQ(trans_stream_buffer_receive(nullptr, bytes, 1), TSB_FAILED);
  EXPECT_EQ(trans_stream_buffer_receive(s.sb, nullptr, 1), TSB_FAILED);
}

}  // namespace
