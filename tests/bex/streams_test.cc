// Stream companions: write scheduler, serializer, screener, cache and sending queue.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "bex_priority_write_scheduler.h"
#include "bex_default_stream_serializer.h"
#include "bex_stream_cache.h"
#include "bex_stream_screener.h"
#include "tests/bex/bex_test_util.h"

namespace {

TEST(BexWriteScheduler, StrictLevelsRoundRobinWithin) {
  write_scheduler_t *s = write_scheduler_create(kFairBytes);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(write_scheduler_create((priority_info_type_e)2), nullptr);
  EXPECT_EQ(s->pop_next_ready_stream(s), 0);
  s->register_stream(s, 1, kNormalPriority);
  s->register_stream(s, 2, kNormalPriority);
  s->register_stream(s, 3, kHighestPriority);
  s->mark_stream_ready(s, 1, 0, true);
  s->mark_stream_ready(s, 2, 0, false);
  std::vector<uint16_t> order;
  for (int i = 0; i < 6; i++) {
    uint16_t id = s->pop_next_ready_stream(s);
    order.push_back(id);
    s->mark_stream_ready(s, id, 100, false);  // still willing: back of its level
    if (i == 1) s->mark_stream_ready(s, 3, 0, true);
  }
  // 1 and 2 alternate until 3 turns up on level 0; 3 then goes first every time.
  EXPECT_EQ(order, (std::vector<uint16_t>{1, 2, 3, 3, 3, 3}));
  EXPECT_TRUE(s->should_yield(s, 1));
  s->mark_stream_not_ready(s, 3);
  EXPECT_EQ(s->num_ready_streams(s), 2u);
  EXPECT_FALSE(s->should_yield(s, 1));  // 1 heads level 4
  EXPECT_TRUE(s->should_yield(s, 2));
  s->update_stream_priority(s, 2, kHighPriority);
  EXPECT_EQ(s->get_stream_priority(s, 2), kHighPriority);
  EXPECT_EQ(s->pop_next_ready_stream(s), 2);
  s->unregister_stream(s, 1);  // ready: leaves its list and the count
  EXPECT_EQ(s->num_ready_streams(s), 0u);
  EXPECT_FALSE(s->has_ready_streams(s));
  s->mark_stream_ready(s, 99, 0, false);  // not registered: nothing
  EXPECT_EQ(s->num_ready_streams(s), 0u);
  EXPECT_EQ(s->get_stream_priority(s, 99), kLowestPriority);
  s->update_stream_priority(s, 3, (priority_e)9);
  EXPECT_EQ(s->get_stream_priority(s, 3), kHighestPriority);
  write_scheduler_destroy(s);
}

Bytes serialize(stream_serializer_interface_t *s, const Bytes &msg) {
  wev_bytes_t raw, out = {};
  kosu_dynamic_array_init_with(&raw, (void *)msg.data(), (uint16_t)msg.size());
  raw.allocated = 0;
  size_t want = msg.size() + 2;
  auto *d = reinterpret_cast<default_stream_serializer_t *>(s);
  if (d->with_offset_) want += data_writer_get_var_int62_len(d->send_offset_);
  EXPECT_EQ(s->serialized_size(s, &raw), want);
  EXPECT_TRUE(s->serialize_to(s, &raw, &out));
  Bytes b = bytes_of(out);
  bex_bytes_free(&out);
  return b;
}

TEST(BexStreamSerializer, SequenceAndOffset) {
  stream_serializer_interface_t *s = default_stream_serializer_create(true);
  EXPECT_EQ(serialize(s, {1, 2, 3, 4, 5}), (Bytes{0x00, 0x00, 0x00, 1, 2, 3, 4, 5}));
  Bytes second = serialize(s, {9});
  EXPECT_EQ(second, (Bytes{0x01, 0x00, 0x05, 9}));
  wev_bytes_t in, raw = {};
  kosu_dynamic_array_init_with(&in, second.data(), (uint16_t)second.size());
  uint64_t off = 0;
  uint32_t seq = 0;
  ASSERT_TRUE(s->serialize_from(s, &in, &raw, &off));
  EXPECT_EQ(off, 5u);
  EXPECT_EQ(bytes_of(raw), (Bytes{9}));
  ASSERT_TRUE(s->parse_seq(s, &in, &seq));
  EXPECT_EQ(seq, 1u);
  ASSERT_TRUE(s->parse_offset(s, &in, &off));
  EXPECT_EQ(s->seq_mask(s), 0x7FFFu);
  EXPECT_EQ(s->max_serialized_overhead(s), 10u);
  const uint8_t one = 7;
  kosu_dynamic_array_init_with(&in, (void *)&one, 1);
  EXPECT_FALSE(s->parse_seq(s, &in, &seq));
  EXPECT_FALSE(s->serialize_from(s, &in, &raw, &off));  // no room for the offset
  wev_bytes_t empty = {};
  EXPECT_FALSE(s->parse_seq(s, &empty, &seq));
  stream_serializer_interface_destroy(s);
  // Without offsets the sequence number wraps from 65535 to 0.
  s = default_stream_serializer_create(false);
  ((default_stream_serializer_t *)s)->send_seq_ = 0xFFFF;
  EXPECT_EQ(serialize(s, {4}), (Bytes{0xFF, 0xFF, 4}));
  EXPECT_EQ(serialize(s, {5}), (Bytes{0x00, 0x00, 5}));
  EXPECT_FALSE(s->parse_offset(s, &in, &off));
  stream_serializer_interface_destroy(s);
}

TEST(BexStreamScreener, DuplicatesWindowAndRestart) {
  stream_screener_t *s = stream_screener_create(0x7FFF);
  kosu_ts_t t = 1000;
  EXPECT_TRUE(stream_screener_add_frame(s, 10, t));
  EXPECT_FALSE(stream_screener_add_frame(s, 10, t));
  EXPECT_TRUE(stream_screener_add_frame(s, 13, t));  // ahead: 11 and 12 become gaps
  EXPECT_TRUE(stream_screener_add_frame(s, 11, t));
  EXPECT_FALSE(stream_screener_add_frame(s, 11, t));
  EXPECT_TRUE(stream_screener_add_frame(s, 12, t));
  EXPECT_TRUE(stream_screener_add_frame(s, 13 + 8095, t));
  EXPECT_FALSE(stream_screener_add_frame(s, 13 + 8095 + 8096 + 1, t));  // too far ahead
  EXPECT_FALSE(stream_screener_add_frame(s, 5, t + 100));               // behind the window
  // Quiet for 2000 ms: the next out-of-range frame starts a fresh window.
  EXPECT_TRUE(stream_screener_add_frame(s, 5, t + 2200));
  EXPECT_EQ(s->start_frames_seq_, 5u);
  EXPECT_EQ(circular_deque_size(&s->frames_), 1u);
  // 128 refusals in a row reset it too.
  t += 3000;
  ASSERT_TRUE(stream_screener_add_frame(s, 6, t));
  int refused = 0;
  while (!stream_screener_add_frame(s, 20000, t) && refused < 200) refused++;
  EXPECT_EQ(refused, 128);
  stream_screener_destroy(s);
  // Entries older than 10 s are forgotten, so an old number is new again.
  s = stream_screener_create(0x7FFF);
  ASSERT_TRUE(stream_screener_add_frame(s, 1, 1000));
  ASSERT_TRUE(stream_screener_add_frame(s, 2, 1000));
  ASSERT_TRUE(stream_screener_add_frame(s, 3, 12000));
  EXPECT_EQ(s->start_frames_seq_, 2u);
  stream_screener_destroy(s);
}

struct CacheFixture {
  int32_t queued = 0;
  stream_cache_t *cache;
  CacheFixture() {
    stream_cache_cfg_t cfg = {
        this,
        0xFFFF,
        {[](void *ctx, int32_t d) { static_cast<CacheFixture *>(ctx)->queued += d; }},
        kOrderFirst};
    cache = stream_cache_create(&cfg);
  }
  ~CacheFixture() { stream_cache_destroy(cache); }
  cached_frame_t *frame(uint32_t seq, size_t len = 10) {
    cached_frame_cfg_t cfg = {true, 0, seq};
    cached_frame_t *f = cached_frame_create(&cfg);
    Bytes b(len + 2, (uint8_t)seq);
    bex_bytes_assign(&f->payload, b.data(), b.size());
    f->origin_size = len;
    return f;
  }
  bool add(uint32_t seq, kosu_ts_t now) {
    cached_frame_t *f = frame(seq);
    bool ok = stream_cache_add_frame(cache, f, now);
    if (!ok) cached_frame_destroy(f);
    return ok;
  }
  // Write the head frame, as the writer does.
  uint32_t send_head() {
    cached_frame_t *f = stream_cache_get_first_sending_frame(cache);
    if (!f) return 0xFFFFFFFF;
    uint32_t seq = f->seq;
    stream_cache_mark_as_first_sent(cache, seq);
    stream_cache_pop_first_sending_frame(cache);
    return seq;
  }
};

TEST(BexStreamCache, RetransmitLimitAndErase) {
  struct Case {
    uint16_t limit;
    int requeues;
  };
  for (Case c : {Case{0, 0}, Case{5, 5}, Case{STREAM_CACHE_NO_REXMIT_LIMIT, 20}}) {
    CacheFixture fx;
    fx.cache->max_rexmit_times_ = c.limit;
    fx.cache->expiration_ = 1'000'000;
    ASSERT_TRUE(fx.add(7, 100));
    EXPECT_EQ(fx.queued, 12);
    ASSERT_EQ(fx.send_head(), 7u);
    EXPECT_EQ(fx.queued, 0);
    int requeued = 0;
    for (int i = 0; i < 20; i++) {
      bool want = stream_cache_check_lost(fx.cache, 7);
      bool got = stream_cache_mark_as_lost(fx.cache, 7, 200);
      EXPECT_EQ(want, got) << c.limit << " loss " << i;
      if (!got) break;
      requeued++;
      EXPECT_EQ(fx.cache->sending_queue_->front(fx.cache->sending_queue_), 7u);
      fx.send_head();
    }
    EXPECT_EQ(requeued, c.requeues) << c.limit;
    // A used-up frame at the front is erased and gives its bytes back.
    EXPECT_EQ(circular_deque_size(&fx.cache->frames_),
              c.limit == STREAM_CACHE_NO_REXMIT_LIMIT ? 1u : 0u);
  }
}

TEST(BexStreamCache, ExpiryAckAndStaleQueueEntries) {
  CacheFixture fx;
  ASSERT_TRUE(fx.add(1, 1000));
  ASSERT_TRUE(fx.add(2, 1000));
  ASSERT_TRUE(fx.add(3, 1000));
  EXPECT_EQ(fx.cache->cached_buffer_size_, 30u);
  EXPECT_EQ(stream_cache_get_remaining_cache_size(fx.cache), 0u);  // no limit
  ASSERT_EQ(fx.send_head(), 1u);
  ASSERT_EQ(fx.send_head(), 2u);
  EXPECT_TRUE(stream_cache_mark_as_acked(fx.cache, 2, 1100));
  EXPECT_FALSE(stream_cache_mark_as_acked(fx.cache, 2, 1100));
  EXPECT_EQ(fx.cache->start_frame_seq_, 1u);  // 2 waits behind 1
  EXPECT_TRUE(stream_cache_mark_as_acked(fx.cache, 1, 1100));
  EXPECT_EQ(fx.cache->start_frame_seq_, 3u);
  EXPECT_EQ(fx.cache->cached_buffer_size_, 10u);
  EXPECT_FALSE(stream_cache_mark_as_acked(fx.cache, 1, 1100));  // gone from the window
  // An expired frame is refused for retransmission and erased at the front.
  ASSERT_EQ(fx.send_head(), 3u);
  EXPECT_FALSE(stream_cache_mark_as_lost(fx.cache, 3, 1000 + 6001));
  EXPECT_EQ(circular_deque_size(&fx.cache->frames_), 0u);
  // A stale queue entry (its frame acknowledged meanwhile) is skipped.
  ASSERT_TRUE(fx.add(4, 8000));
  ASSERT_TRUE(fx.add(5, 8000));
  ASSERT_EQ(fx.send_head(), 4u);
  ASSERT_TRUE(stream_cache_mark_as_lost(fx.cache, 4, 8001));
  EXPECT_EQ(fx.cache->sending_queue_->front(fx.cache->sending_queue_), 4u);  // retransmission first
  EXPECT_TRUE(stream_cache_mark_as_acked(fx.cache, 4, 8002));
  cached_frame_t *head = stream_cache_get_first_sending_frame(fx.cache);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->seq, 5u);
  EXPECT_EQ(fx.queued, 12);
}

TEST(BexStreamCache, WindowAcrossTheWrapAndReset) {
  CacheFixture fx;
  ASSERT_TRUE(fx.add(0xFFFE, 100));
  ASSERT_TRUE(fx.add(0xFFFF, 100));
  ASSERT_TRUE(fx.add(0, 100));
  ASSERT_TRUE(fx.add(1, 100));
  EXPECT_EQ(circular_deque_size(&fx.cache->frames_), 4u);
  EXPECT_FALSE(fx.add(0xFFFF, 100));  // slot already holds a frame
  // 9000 past the end is refused until 2000 ms pass without a taken frame.
  EXPECT_FALSE(fx.add(2 + 9000, 200));
  EXPECT_TRUE(fx.add(2 + 9000, 2200));
  EXPECT_EQ(fx.cache->start_frame_seq_, 9002u);
  EXPECT_EQ(circular_deque_size(&fx.cache->frames_), 1u);
  // Placeholders fill a jump ahead and only expire.
  ASSERT_TRUE(fx.add(9005, 2300));
  EXPECT_EQ(circular_deque_size(&fx.cache->frames_), 4u);
  EXPECT_FALSE(stream_cache_check_lost(fx.cache, 9003));
  // The buffer limit counts the new frame's serialised bytes.
  fx.cache->max_buffer_size_ = 31;
  EXPECT_EQ(stream_cache_get_remaining_cache_size(fx.cache), 11u);
  EXPECT_FALSE(fx.add(9006, 2300));
  fx.cache->max_buffer_size_ = 32;
  EXPECT_TRUE(fx.add(9006, 2300));
}

// Offers far outside the window are refused 128 times in a row; the next one starts the cache
// again from it, however recent the last taken frame. A taken frame restarts the count.
TEST(BexStreamCache, ResetAfter128RefusalsInARow) {
  CacheFixture fx;
  ASSERT_TRUE(fx.add(1, 100));
  for (int i = 0; i < 127; i++) ASSERT_FALSE(fx.add(1 + 9000, 100)) << i;
  ASSERT_TRUE(fx.add(2, 100));  // taken: the streak starts again
  for (int i = 0; i < 128; i++) ASSERT_FALSE(fx.add(1 + 9000, 100)) << i;
  EXPECT_EQ(fx.cache->start_frame_seq_, 1u);
  EXPECT_TRUE(fx.add(1 + 9000, 100)) << "the 129th resets the cache";
  EXPECT_EQ(fx.cache->start_frame_seq_, 9001u);
  EXPECT_EQ(circular_deque_size(&fx.cache->frames_), 1u);
  EXPECT_FALSE(fx.add(1, 100)) << "and the old window is gone";
}

}  // namespace
