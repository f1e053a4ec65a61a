/*
 * dek_uplink.h: what the edge server measures of one sender's video uplink and reports back
 * to it (good/bad-picture reports per completed frame, bandwidth reports per window of at
 * least 1000 ms), as back-channel message bytes. Pure logic: packets and time in.
 */
#ifndef TESTNET_DEK_UPLINK_H
#define TESTNET_DEK_UPLINK_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <vector>

/* The fields of one received video packet the measurement needs. */
typedef struct dek_uplink_pkt {
  uint16_t seq;
  uint16_t sent_ts; /* low 16 bits of the sender's ms clock */
  uint32_t frame_seq;
  uint16_t n_pkts; /* packets of the frame */
  uint32_t size;
} dek_uplink_pkt_t;

/* Reads them from a PVideoData4 body (from cid on); false when it is too short. */
bool dek_uplink_parse_video(const uint8_t *body, size_t len, dek_uplink_pkt_t *out);

class DekUplink {
 public:
  /* Takes one packet; the reports due now are appended to out (at most two). */
  void on_packet(const dek_uplink_pkt_t &p, uint64_t now, std::vector<std::vector<uint8_t>> *out);

 private:
  void frame_done(uint32_t frame, bool decodable, std::vector<std::vector<uint8_t>> *out);
  std::vector<uint8_t> bandwidth_report(uint64_t now);

  // Loss since the previous report, over unwrapped sequence numbers.
  bool have_seq_ = false;
  int64_t high_seq_ = 0, report_from_seq_ = 0;
  uint32_t received_ = 0;
  int64_t sent_unwrapped_ = -1;
  // Measurement window.
  uint64_t win_first_ = 0, win_last_ = 0;
  int64_t ts_first_ = 0, ts_last_ = 0;
  uint64_t win_bytes_ = 0;
  std::deque<int64_t> last_arr_, last_ts_;
  std::vector<int64_t> ref_arr_, ref_ts_;
  // Frames: packets seen per frame, and the last one reported.
  std::map<uint32_t, uint32_t> frames_;
  bool reported_any_ = false;
  uint32_t last_reported_ = 0;
};

#endif /* TESTNET_DEK_UPLINK_H */
