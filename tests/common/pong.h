// An edge-server pong carrying its load counts, as the tests build it to feed a channel.
#ifndef TESTS_COMMON_PONG_H
#define TESTS_COMMON_PONG_H

#include <string.h>

#include <initializer_list>
#include <vector>

#include "wev_dek_session.h"

namespace test_pong {

// The pong's vectors point into the arrays here, so it lives as long as the record.
struct Pong {
  std::vector<u8_u32_pair_t> audio, video;
  PPong1_v7 msg;

  Pong(std::initializer_list<u8_u32_pair_t> a, std::initializer_list<u8_u32_pair_t> v)
      : audio(a), video(v) {
    memset(&msg, 0, sizeof(msg));
    msg.audio_stat.count = static_cast<uint16_t>(audio.size());
    msg.audio_stat.values = audio.empty() ? nullptr : audio.data();
    msg.video_stat.count = static_cast<uint16_t>(video.size());
    msg.video_stat.values = video.empty() ? nullptr : video.data();
  }
  Pong(const Pong &) = delete;
  Pong &operator=(const Pong &) = delete;
};

// The edge server's uplink counts: audio sent/received are types 0/1, video 3/5.
inline Pong uplink(uint32_t audio_sent, uint32_t audio_received, uint32_t video_sent,
                   uint32_t video_received) {
  return Pong({{0, audio_sent}, {1, audio_received}}, {{3, video_sent}, {5, video_received}});
}

}  // namespace test_pong

#endif
