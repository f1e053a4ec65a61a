// The FEC share the target leaves beside the media.
#include "fec_room.h"

extern "C" uint32_t fec_room_percent(uint32_t target_bps, uint64_t media_bps) {
  if (target_bps == 0 || media_bps >= target_bps) return 0;
  // Rounded to tens of percent, at most half of the target.
  const uint64_t tenths = ((target_bps - media_bps) * 10 + target_bps / 2) / target_bps;
  const uint64_t room = tenths * 10;
  return (uint32_t)(room > 50 ? 50 : room);
}
