// Early frames of not-yet-created streams: kept in order for the stream, dropped for streams
// destroyed recently, expired after RTT + 5 s, and bounded in streams and bytes.
#include <gtest/gtest.h>

#include "bex_uninitialized_stream_cache.h"
#include "tests/bex/bex_test_util.h"

namespace {

struct Cache {
  int64_t rtt = 100;
  uninitialized_stream_cache_t *c;
  Cache() {
    uninitialized_stream_cache_delegate_t d = {
        nullptr, [](void *ctx) { return static_cast<Cache *>(ctx)->rtt; }};
    c = uninitialized_stream_cache_create(this, &d);
  }
  ~Cache() { uninitialized_stream_cache_destroy(c); }
  bool add(uint16_t id, size_t size, kosu_ts_t now, uint8_t fill = 1) {
    stream_frame_t *f = stream_frame_create(id);
    Bytes b(size, fill);
    stream_frame_set_payload(f, b.data(), b.size());
    bool ok = uninitialized_stream_cache_add_cache(c, f, now);
    stream_frame_destroy(f);
    return ok;
  }
  std::vector<uint8_t> take(uint16_t id) {
    std::vector<uint8_t> fills;
    uninitialized_stream_frames_t *e = uninitialized_stream_cache_take_cache(c, id);
    if (!e) return fills;
    struct list_head *pos;
    list_for_each(pos, &e->frames_.head) fills.push_back(
        static_cast<uint8_t *>(list_entry(pos, stream_frame_t, node)->payload_.values)[0]);
    uninitialized_stream_frames_destroy(e);
    return fills;
  }
};

TEST(BexUninitializedStreamCache, KeepsInOrderDropsDestroyedAndExpires) {
  Cache k;
  ASSERT_TRUE(k.add(5, 100, 1000, 1));
  ASSERT_TRUE(k.add(5, 100, 1100, 2));
  EXPECT_EQ(k.take(5), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(k.c->cached_bytes_, 0u);
  EXPECT_TRUE(k.take(5).empty());
  // A destroyed stream's late frames are dropped until 5 RTT + 2 s have passed.
  uninitialized_stream_cache_on_incoming_stream_destroyed(k.c, 7, 2000);
  EXPECT_FALSE(k.add(7, 10, 2100));
  uninitialized_stream_cache_on_timer(k.c, 4400);
  EXPECT_FALSE(k.add(7, 10, 4400));
  uninitialized_stream_cache_on_timer(k.c, 5600);
  EXPECT_TRUE(k.add(7, 10, 5600));
  // Entries live RTT + 5000 ms from their first frame.
  uninitialized_stream_cache_on_timer(k.c, 5600 + 5100);
  EXPECT_EQ(k.c->cached_streams_.count, 1u);
  uninitialized_stream_cache_on_timer(k.c, 5600 + 5101 + 1000);
  EXPECT_EQ(k.c->cached_streams_.count, 0u);
}

TEST(BexUninitializedStreamCache, BoundedInStreamsAndBytes) {
  Cache k;
  for (uint16_t id = 1; id <= BEX_UNINITIALIZED_MAX_STREAMS; id++)
    ASSERT_TRUE(k.add(id, 100, 1000));
  EXPECT_FALSE(k.add(BEX_UNINITIALIZED_MAX_STREAMS + 1, 100, 1000));  // one stream too many
  EXPECT_TRUE(k.add(1, 1000, 1000));                                  // a known one still grows
  while (k.add(2, 1300, 1000)) {
  }
  EXPECT_LE(k.c->cached_bytes_, (size_t)BEX_UNINITIALIZED_MAX_BYTES);
  EXPECT_GT(k.c->cached_bytes_, (size_t)BEX_UNINITIALIZED_MAX_BYTES - 1300);
  EXPECT_EQ(k.c->refused_, 2u);
  k.take(2);
  EXPECT_TRUE(k.add(2, 1300, 1000));  // taken frames give their room back
}

}  // namespace
