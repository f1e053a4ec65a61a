/* Tests of the packet buffers. */
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include "kosu_mm.h"
#include "kosu_psb.h"

namespace {

// A record without a buffer refuses these calls with a null result and errno 0, which sets it
// apart from a full or short window, where errno is ENOSPC. Presetting errno to EINVAL proves that
// each call clears it.
TEST(Psb, AllocLimitAndEmptyRecords) {
  errno = 0;
  EXPECT_EQ(kosu_alloc_psb(KOSU_PSB_MAX_SIZE + 1), nullptr);
  EXPECT_EQ(errno, E2BIG);

  kosu_psb_t *p = kosu_alloc_psb(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kosu_psb_data(p), nullptr);
  EXPECT_EQ(kosu_psb_tailroom(p), 0u);
  for (auto op : {kosu_psb_put, kosu_psb_get, kosu_psb_push, kosu_psb_pull}) {
    errno = EINVAL;
    EXPECT_EQ(op(p, 1), nullptr);
    EXPECT_EQ(errno, 0) << "no buffer is not an error";
  }
  errno = EINVAL;
  EXPECT_EQ(kosu_psb_peek(p, 0), nullptr);
  EXPECT_EQ(errno, 0);
  kosu_free_psb_list(p);
}

// The 16 bytes split into headroom, data and tailroom. Reserving 4 leaves 12 behind, and putting
// 10 leaves 2, so a put of 3 fails. Pushing 4 uses up the headroom and makes 14 bytes of data.
TEST(Psb, WindowCallsKeepTheInvariant) {
  kosu_psb_t *p = kosu_alloc_psb(16);
  ASSERT_EQ(kosu_psb_reserve(p, 4), 0);
  EXPECT_EQ(kosu_psb_headroom(p), 4u);
  EXPECT_EQ(kosu_psb_tailroom(p), 12u);

  char *t = (char *)kosu_psb_put(p, 10);
  ASSERT_NE(t, nullptr);
  memcpy(t, "0123456789", 10);
  EXPECT_EQ(kosu_psb_len(p), 10u);
  errno = 0;
  EXPECT_EQ(kosu_psb_put(p, 3), nullptr);
  EXPECT_EQ(errno, ENOSPC);

  errno = 0;
  EXPECT_EQ(kosu_psb_reserve(p, 1), -1);
  EXPECT_EQ(errno, EPERM) << "reserve needs an empty record";

  char *h = (char *)kosu_psb_push(p, 4);
  EXPECT_EQ(h, t - 4);
  EXPECT_EQ(kosu_psb_len(p), 14u);
  errno = 0;
  EXPECT_EQ(kosu_psb_push(p, 1), nullptr);
  EXPECT_EQ(errno, ENOSPC);

  // A peek may ask for exactly the 14 bytes held and moves nothing, since the get after it still
  // starts at h. Get then moves the front to t, and pull moves it to t + 2, leaving 8 bytes.
  EXPECT_EQ(kosu_psb_peek(p, 14), h);
  EXPECT_EQ(kosu_psb_peek(p, 15), nullptr);
  EXPECT_EQ(kosu_psb_get(p, 4), h) << "get returns what it consumed";
  EXPECT_EQ(kosu_psb_pull(p, 2), t + 2) << "pull returns the new front";
  EXPECT_EQ(memcmp(kosu_psb_data(p), "23456789", 8), 0);
  errno = 0;
  EXPECT_EQ(kosu_psb_get(p, 9), nullptr);
  EXPECT_EQ(errno, ENOSPC);

  kosu_psb_reset(p);
  EXPECT_EQ(kosu_psb_len(p), 0u);
  EXPECT_EQ(kosu_psb_headroom(p), 0u);
  EXPECT_EQ(kosu_psb_tailroom(p), 16u);
  errno = 0;
  EXPECT_EQ(kosu_psb_reserve(p, 17), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(kosu_psb_reserve(p, 16), 0);
  kosu_free_psb_list(p);
}

TEST(Psb, ChainLengthAndReset) {
  kosu_psb_t *a = kosu_alloc_psb(8), *b = kosu_alloc_psb(8);
  // Freeing the head also frees b, so b is not freed on its own.
  a->next = b;
  kosu_psb_put(a, 3);
  kosu_psb_reserve(b, 2);
  kosu_psb_put(b, 5);
  EXPECT_EQ(kosu_psb_total_len(a), 8u);
  EXPECT_FALSE(kosu_psb_single(a));
  EXPECT_TRUE(kosu_psb_single(b));
  // The reset walks the whole chain: 3 + 5 bytes become 0, and the 2 bytes reserved in b are given
  // back too.
  kosu_psb_reset(a);
  EXPECT_EQ(kosu_psb_total_len(a), 0u);
  EXPECT_EQ(kosu_psb_headroom(b), 0u);
  kosu_free_psb_list(a);
}

TEST(Psb, CallerBuffersAreNeverFreed) {
  /* Under ASan a free of the stack buffer, or a leak of the owned one,
   * would be reported. */
  char stack[32];
  kosu_psb_t *u = kosu_alloc_user_psb(stack, sizeof(stack));
  EXPECT_EQ(kosu_psb_tailroom(u), 32u);
  char other[8];
  ASSERT_EQ(kosu_psb_attach_buf(u, other, sizeof(other)), 0);
  EXPECT_EQ(kosu_psb_data(u), other);
  EXPECT_EQ(kosu_psb_tailroom(u), 8u);
  ASSERT_EQ(kosu_psb_detach_buf(u), 0);
  EXPECT_EQ(kosu_psb_data(u), nullptr);
  kosu_free_psb_list(u);

  kosu_psb_t *e = kosu_alloc_user_psb(stack, 0);
  EXPECT_EQ(kosu_psb_data(e), nullptr);
  kosu_free_psb_list(e);

  /* An owning record takes over an attached heap buffer and frees the old. */
  kosu_psb_t *o = kosu_alloc_psb(16);
  kosu_psb_put(o, 4);
  void *heap = kosu_malloc_impl(64);
  // Attaching empties the window, so the 4 bytes put before do not count against the new 64.
  ASSERT_EQ(kosu_psb_attach_buf(o, heap, 64), 0);
  EXPECT_EQ(kosu_psb_len(o), 0u);
  EXPECT_EQ(kosu_psb_tailroom(o), 64u);
  ASSERT_EQ(kosu_psb_attach_buf(o, heap, 64), 0) << "re-attaching its own buffer keeps it";
  kosu_free_psb_list(o);
}

}  // namespace
