// The FEC share the target leaves beside the media, on the congestion controller's layer.
#include <gtest/gtest.h>
#include <stdint.h>

#include "fec_room.h"

namespace {

TEST(FecRoom, WhatTheTargetLeavesInTensUpToHalf) {
  struct Case {
    uint32_t target;
    uint64_t media;
    uint32_t want;
  } cases[] = {
      {1000000, 700000, 30}, {1000000, 450000, 50}, {1000000, 1000000, 0},
      {1000000, 1200000, 0}, {0, 100000, 0},        {1000000, 960000, 0},
      {1000000, 850000, 20}, {1000000, 0, 50},      {1000000, 950000, 10},  // half a tenth up
      {1000000, 950001, 0},  {UINT32_MAX, 0, 50},   {UINT32_MAX, UINT64_MAX, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(fec_room_percent(c.target, c.media), c.want) << c.target << " " << c.media;
}

}  // namespace
