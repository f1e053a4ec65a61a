// Deterministic link simulator on a fake clock: a video sender driven by the real
// congestion-control stack, a bottleneck with a drop-tail queue, random loss and one-way
// delay, a receiver that asks for lost packets again, hands frames on in order on its 20 ms
// timer (giving a stalled one up after 2048 ms) and feeds the real receiver statistics, whose
// good/bad-picture and bandwidth reports go back, and the edge server half-way that reports
// the uplink as testnet does (the same code).
#ifndef TESTS_CONGESTION_LINK_SIM_H
#define TESTS_CONGESTION_LINK_SIM_H

#include <stdint.h>

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include "send_side_congestion_controller.h"
#include "dek_uplink.h"
#include "rsfec.h"
#include "fec_room.h"
#include "zeltu_bcm_stat.h"

namespace linksim {

struct LinkConfig {
  int64_t bottleneck_bps = 1000000;  // 0: no bottleneck
  int64_t queue_ms = 300;            // queue depth at the bottleneck rate
  double random_loss = 0;
  int64_t one_way_ms = 20;  // sender to receiver; the edge server sits half-way
  bool retransmit = true;   // the receiver asks for lost packets again
  // The application encodes the media share of the target at the stack's FEC level; with
  // this the channel adds FEC packets at the ratio its room allows, as a channel does, and a
  // frame is rebuilt from any n media packets.
  bool fec_packets = true;
  // false: the receiver's reports never reach the sender, only the edge server's uplink ones.
  bool receiver_feedback = true;
};

struct Sample {  // one row per second
  int64_t t_ms;
  uint32_t target_bps;
  uint32_t delivered_bps;
  double loss;
  int64_t queue_delay_ms;  // mean queueing delay of the second's delivered packets
  uint8_t fec;
  uint32_t frames_sent;
  uint32_t frames_handed_on;
};

class Sim {
 public:
  static constexpr uint32_t kRemoteUid = 7;
  static constexpr int kFps = 30;
  static constexpr uint32_t kMtu = 1200;
  // What the edge server counts beside the payload: cid, uid, seq, sent_ts, the video header
  // and the payload's length.
  static constexpr uint32_t kVideoBodyOverhead = 12 + 16 + 2;
  // A channel's answers to retransmission requests: at most this many per packet, and one
  // requester gets at most kRexferPerWindow answers per kRexferWindowMs.
  static constexpr int kRetransCnt = 100;
  static constexpr int kRexferPerWindow = 400;
  static constexpr int64_t kRexferWindowMs = 1000;

  Sim(int cc_version, const LinkConfig &link, int start_bps = 500000, int min_bps = 50000,
      int max_bps = 6564000)
      : cc_version_(cc_version), link_(link), target_bps_((uint32_t)start_bps) {
    ops_.cc_version = [](void *c) { return ((Sim *)c)->cc_version_; };
    // A channel always runs the uplink estimator beside the per-user ones.
    ops_.uplink_enabled = [](void *) { return true; };
    ops_.video_send_kbps = [](void *c) { return ((Sim *)c)->send_kbps(); };
    ops_.fec_config = [](void *, bool *en, int *ratio) {
      *en = true;
      *ratio = -1;
    };
    ops_.apply_target = [](void *c, uint32_t bps, uint8_t fec) {
      Sim *s = (Sim *)c;
      s->target_bps_ = bps;
      s->fec_ = fec;
      s->applied_++;
    };
    ops_.now_ms = [](void *c) { return ((Sim *)c)->now_; };
    SendSideCongestionControllerConfig cfg{};
    cfg.type = 0;
    cfg.context = this;
    cfg.is_set = true;
    cfg.start_bps = start_bps;
    cfg.start_bps_is_set = true;
    cfg.min_bps = min_bps;
    cfg.min_bps_is_set = true;
    cfg.max_bps = max_bps;
    cfg.max_bps_is_set = true;
    cfg.ops = &ops_;
    cc_ = SendSideCongestionController_Create(&cfg);
    ZeltuBcmStatisticsConfig bc{};
    bc.send = [](void *c, uint16_t uri, const uint8_t *msg, size_t len) {
      ((Sim *)c)->FromReceiver(uri, msg, len);
    };
    bc.send_ctx = this;
    bcm_ = ZeltuBcmStat_Create(&bc);
  }
  ~Sim() {
    ZeltuBcmStat_Destroy(bcm_);
    SendSideCongestionController_Destroy(cc_);
  }
  Sim(const Sim &) = delete;
  Sim &operator=(const Sim &) = delete;

  SendSideCongestionController *cc() { return cc_; }
  void set_link(const LinkConfig &l) { link_ = l; }
  uint32_t target_bps() const { return target_bps_; }
  uint8_t fec() const { return fec_; }
  int applied() const { return applied_; }
  int64_t now() const { return now_; }
  const std::vector<Sample> &samples() const { return samples_; }
  const std::vector<int64_t> &queue_delays() const { return queue_delays_; }
  uint32_t frames_handed_on() const { return frames_handed_on_; }
  uint32_t stalls() const { return stalls_; }
  uint32_t resent() const { return resent_; }
  // Requests for packets of frames the receiver had handed on already.
  uint32_t asked_after_handed_on() const { return asked_after_handed_on_; }

  void Run(int64_t ms) {
    for (int64_t end = now_ + ms; now_ < end; now_++) Tick();
  }

 private:
  struct Pkt {
    uint32_t seq;  // the sim's own count; the wire carries its low 16 bits
    uint32_t frame;
    uint32_t size;
    int64_t sent;
    int64_t arrive;
    int64_t qdelay;
    uint16_t n_pkts;
    uint16_t n_media;
    uint16_t subseq;  // index in the frame; FEC packets follow the media ones
    bool retrans = false;
    int resends = 0;
  };
  struct RxFrame {
    uint32_t n_media = 0, got = 0;
    uint32_t first_seq = 0, n_pkts = 0;
    int64_t queued = 0;
  };
  struct Missing {
    int n = 0;  // requests so far
    int64_t at = 0;
    uint32_t frame = 0;
  };
  struct Fb {
    uint32_t uid;  // 0: the edge server's uplink report
    std::vector<uint8_t> bytes;
    uint16_t uri = 0;  // a receiver's feedback kind (4 or 5); 0 from the edge server
  };

  // The channel's send rate: the stream's transfer counter read once a second.
  int send_kbps() const { return tx_kbps_; }

  uint32_t rand_u32() {
    rng_ = rng_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return (uint32_t)(rng_ >> 32);
  }

  void SendFrame() {
    // The media share of the target; FEC packets ride on top up to the whole target.
    uint32_t bytes = std::max<uint32_t>(GetMediaTargetBps(target_bps_, fec_) / 8 / kFps, 100);
    uint32_t n = (bytes + kMtu - 1) / kMtu;
    const uint32_t r = actual_fec_;
    uint32_t total = n + (r != 0 && n > r / 4 ? fec_num_cal(r, n) : 0);
    media_bytes_ += bytes;
    SentFrame f{now_, frame_};
    SendSideCongestionController_OnSentFrame(cc_, f);
    for (uint32_t i = 0; i < total; i++) {
      uint32_t size = i + 1 < n    ? kMtu
                      : i + 1 == n ? bytes - (n - 1) * kMtu
                                   : std::min(bytes, kMtu);
      SentPacket sp{now_, (uint16_t)seq_};
      SendSideCongestionController_OnSentPacket(cc_, sp);
      tx_bytes_ += size;
      Pkt p{seq_++, frame_, size, now_, 0, 0, (uint16_t)total, (uint16_t)n, (uint16_t)i};
      kept_.push_back(p);
      Forward(p);
    }
    frame_++;
    while (!kept_.empty() && kept_.front().sent <= now_ - 2048) kept_.pop_front();
  }

  // A retransmission request reaching the sender: each packet still kept goes out again, more
  // than once when the uplink loses much.
  void Resend(const std::vector<uint32_t> &seqs) {
    int copies = last_loss_ > 0.4 ? 3 : last_loss_ > 0.3 ? 2 : 1;
    if (now_ >= rexfer_window_at_ + kRexferWindowMs) {
      rexfer_window_at_ = now_;
      rexfer_answered_ = 0;
    }
    for (uint32_t s : seqs) {
      if (kept_.empty() || s < kept_.front().seq || s > kept_.back().seq) continue;
      Pkt &k = kept_[s - kept_.front().seq];
      if (k.resends >= kRetransCnt) continue;
      if (rexfer_answered_ >= kRexferPerWindow) return;
      rexfer_answered_++;
      k.resends++;
      Pkt p = k;
      p.retrans = true;
      p.qdelay = 0;
      tx_bytes_ += 2 * p.size;  // the stream counts an answer twice, whatever its copies
      for (int c = 0; c < copies; c++) {
        resent_++;
        Forward(p);
      }
    }
  }

  void Forward(Pkt p) {
    if (link_.random_loss > 0 && rand_u32() < (uint32_t)(link_.random_loss * 4294967295.0)) return;
    int64_t depart = now_;
    if (link_.bottleneck_bps > 0) {
      // Backlog in bytes ahead of this packet at the bottleneck.
      int64_t start = std::max(now_ * 1000, busy_until_us_);
      int64_t backlog = (start - now_ * 1000) * link_.bottleneck_bps / 8000000;
      if (backlog + p.size > link_.bottleneck_bps * link_.queue_ms / 8000) return;
      busy_until_us_ = start + (int64_t)p.size * 8000000 / link_.bottleneck_bps;
      depart = busy_until_us_ / 1000;
    }
    p.qdelay = depart - now_;
    p.arrive = depart + link_.one_way_ms;
    in_flight_.push_back(p);
    if (p.retrans) return;  // the edge server measures first transmissions only
    Pkt e = p;
    e.arrive = depart + edge_ms();
    to_edge_.push_back(e);
  }

  int64_t edge_ms() const { return link_.one_way_ms / 2; }

  void EdgeReceive(const Pkt &p) {
    dek_uplink_pkt_t u{(uint16_t)p.seq, (uint16_t)p.sent, p.frame, p.n_pkts,
                       p.size + kVideoBodyOverhead};
    std::vector<std::vector<uint8_t>> reports;
    edge_.on_packet(u, (uint64_t)now_, &reports);
    for (auto &r : reports) back_.insert({now_ + edge_ms(), Fb{0, std::move(r)}});
  }

  void Receive(const Pkt &p) {
    delivered_bytes_sec_ += p.size;
    qdelay_sum_sec_ += p.qdelay;
    qdelay_n_sec_++;
    queue_delays_.push_back(p.qdelay);
    RxPacket(p);
    ZeltuBcmStat_OnRecvPacket(bcm_, (uint16_t)p.seq, (uint16_t)p.sent, (uint16_t)p.size, now_,
                              p.retrans ? 1 : 0);
  }

  // A report of the receiver statistics on its way back to the sender.
  void FromReceiver(uint16_t uri, const uint8_t *msg, size_t len) {
    // The loss of a bandwidth report also sets how many copies a resend takes.
    if (uri == kBcmFeedbackBandwidth && len > 9 && msg[7] == 0x0B)
      last_loss_ = ((msg[8] << 8) | msg[9]) / 32768.0;
    if (!link_.receiver_feedback) return;
    back_.insert(
        {now_ + link_.one_way_ms, Fb{kRemoteUid, std::vector<uint8_t>(msg, msg + len), uri}});
  }

  // Frame assembly and retransmission bookkeeping of every arrival.
  void RxPacket(const Pkt &p) {
    if (rx_any_ && p.frame < next_frame_) return;  // handed on or given up already
    if (p.retrans) {
      auto m = missing_.find(p.seq);
      if (m == missing_.end()) return;  // a copy that came twice
      missing_.erase(m);
    } else if (rx_any_ && p.seq > rx_high_seq_ + 1) {
      for (uint32_t s = rx_high_seq_ + 1; s < p.seq; s++) {
        uint32_t frame = FrameOf(s, p.frame);
        if (!IsFec(s) && frame >= next_frame_)
          missing_[s] = Missing{1, now_ + link_.one_way_ms / 2, frame};
      }
    }
    if (!rx_any_) {
      rx_any_ = true;
      next_frame_ = p.frame;
      last_handed_on_ = now_;
    }
    if (!p.retrans) rx_high_seq_ = std::max(rx_high_seq_, p.seq);
    auto [it, fresh] = rx_frames_.try_emplace(p.frame);
    RxFrame &f = it->second;
    if (fresh) f.queued = now_;
    f.n_media = p.n_media;
    f.first_seq = p.seq - p.subseq;
    f.n_pkts = p.n_pkts;
    f.got++;
  }

  // FEC packets are never asked for again.
  bool IsFec(uint32_t seq) const {
    if (kept_.empty() || seq < kept_.front().seq || seq > kept_.back().seq) return false;
    const Pkt &k = kept_[seq - kept_.front().seq];
    return k.subseq >= k.n_media;
  }

  // A lost packet's frame, as the receiver learns it from the frame's other packets.
  uint32_t FrameOf(uint32_t seq, uint32_t fallback) const {
    if (kept_.empty() || seq < kept_.front().seq || seq > kept_.back().seq) return fallback;
    return kept_[seq - kept_.front().seq].frame;
  }

  // The receiver's 20 ms timer: frames in order while the next is complete; a stall of
  // 2048 ms gives the incomplete ones up.
  void HandOn() {
    if (!rx_any_) return;
    for (;;) {
      auto it = rx_frames_.find(next_frame_);
      // Any n_media packets of a frame rebuild it.
      bool complete = it != rx_frames_.end() && it->second.got >= it->second.n_media;
      if (complete) {
        ReportFrame(next_frame_, it->second, true);
        frames_handed_on_++;
        rx_frames_.erase(it);
        next_frame_++;
        last_handed_on_ = now_;
        ForgetHandedOn();
        continue;
      }
      if (now_ - last_handed_on_ < 2048 || rx_frames_.empty()) break;
      // Stalled: every waiting frame is given up and the stream starts again at the next
      // frame (the key frame the receiver then asks for).
      stalls_++;
      next_frame_ = rx_frames_.rbegin()->first + 1;
      last_handed_on_frame_ = last_checked_ = next_frame_ - 1;
      rx_frames_.clear();
      missing_.clear();
      last_handed_on_ = now_;
      break;
    }
    // Every 500 ms the complete frames waiting behind a gap are reported as not decodable.
    if (now_ < next_check_at_ || rx_frames_.empty()) return;
    next_check_at_ = now_ + 500;
    uint32_t after = (int32_t)(last_checked_ - last_handed_on_frame_) > 0 ? last_checked_
                                                                          : last_handed_on_frame_;
    for (auto &[frame, f] : rx_frames_) {
      if ((int32_t)(frame - after) <= 0 || f.got < f.n_media) continue;
      ReportFrame(frame, f, false);
    }
  }

  // A frame handed on moves the expected sequence past its packets, and with it their
  // request schedules: a packet that FEC made up for is not asked for again.
  void ForgetHandedOn() {
    while (!missing_.empty() && missing_.begin()->second.frame < next_frame_)
      missing_.erase(missing_.begin());
  }

  // Every 50 ms: ask again for what is missing, at most 5 packets, each at most 7 times.
  void AskAgain() {
    if (!link_.retransmit) return;
    const int64_t rtt = link_.one_way_ms;  // the receiver's own round trip to its edge server
    std::vector<uint32_t> ask;
    for (auto &m : missing_) {
      if (ask.size() >= 5) break;
      Missing &x = m.second;
      if (x.n >= 8 || now_ < x.at) continue;
      x.at = now_ + (x.n == 1 ? rtt / 2 + rtt : 2 * rtt);
      x.n++;
      asked_after_handed_on_ += x.frame < next_frame_;
      ask.push_back(m.first);
    }
    if (!ask.empty()) requests_.insert({now_ + link_.one_way_ms, ask});
  }

  void ReportFrame(uint32_t frame, const RxFrame &f, bool decodable) {
    kosu_ts_t now = (kosu_ts_t)now_;
    ZeltuBcmStat_OnDecodeResult(bcm_, frame, (uint16_t)f.first_seq,
                                (uint16_t)(f.first_seq + f.n_pkts - 1), decodable,
                                (uint16_t)std::min<int64_t>(now_ - f.queued, 0xFFFF), &now);
    (decodable ? last_handed_on_frame_ : last_checked_) = frame;
  }

  void Tick() {
    if (now_ % 20 == 0) HandOn();
    if (now_ % 50 == 0) AskAgain();
    while (!requests_.empty() && requests_.begin()->first <= now_) {
      Resend(requests_.begin()->second);
      requests_.erase(requests_.begin());
    }
    if (now_ >= next_frame_at_) {
      SendFrame();
      next_frame_at_ += 1000 / kFps;
    }
    if (now_ >= next_rate_at_) {
      tx_kbps_ = (int)(tx_bytes_ * 8 / 1000);
      // The channel's FEC ratio: the stack's level, or more where the target leaves room.
      fec_ratio_t fr{};
      fr.target_ratio = fec_;
      actual_fec_ = link_.fec_packets
                        ? fec_ratio_cal_actual(&fr, fec_room_percent(target_bps_, media_bytes_ * 8))
                        : 0;
      tx_bytes_ = media_bytes_ = 0;
      next_rate_at_ = now_ + 1000;
    }
    // Packets leave the link in arrival order (one FIFO path).
    while (!in_flight_.empty() && in_flight_.front().arrive <= now_) {
      Pkt p = in_flight_.front();
      in_flight_.pop_front();
      Receive(p);
    }
    while (!to_edge_.empty() && to_edge_.front().arrive <= now_) {
      Pkt p = to_edge_.front();
      to_edge_.pop_front();
      EdgeReceive(p);
    }
    while (!back_.empty() && back_.begin()->first <= now_) {
      Fb fb = std::move(back_.begin()->second);
      back_.erase(back_.begin());
      ZeltuFeedback m{};
      m.time = now_;
      m.cid = fb.uid ? 1 : 0;
      m.uid = fb.uid;
      m.uri = fb.uri;
      m.payload_values = fb.bytes.data();
      m.payload_len = (uint32_t)fb.bytes.size();
      SendSideCongestionController_OnZeltuFeedback(cc_, &m);
    }
    if (now_ % 1000 == 999) {
      Sample s{now_ + 1,
               target_bps_,
               (uint32_t)(delivered_bytes_sec_ * 8),
               last_loss_,
               qdelay_n_sec_ ? qdelay_sum_sec_ / qdelay_n_sec_ : 0,
               fec_,
               frame_ - frames_sent_mark_,
               frames_handed_on_ - frames_handed_on_mark_};
      samples_.push_back(s);
      frames_sent_mark_ = frame_;
      frames_handed_on_mark_ = frames_handed_on_;
      delivered_bytes_sec_ = 0;
      qdelay_sum_sec_ = qdelay_n_sec_ = 0;
    }
  }

  int cc_version_;
  LinkConfig link_;
  cc_channel_ops_t ops_{};
  SendSideCongestionController *cc_ = nullptr;
  uint32_t target_bps_;
  uint8_t fec_ = 0;
  int applied_ = 0;
  int64_t now_ = 100000;  // a device up for a while: the stack treats 0 as "never"
  int64_t next_frame_at_ = 100000;
  uint64_t rng_ = 0x2545F4914F6CDD1DULL;
  uint32_t seq_ = 0;
  uint32_t frame_ = 0;
  int64_t busy_until_us_ = 0;
  int64_t tx_bytes_ = 0, media_bytes_ = 0, next_rate_at_ = 0;
  int64_t rexfer_window_at_ = 0;
  int rexfer_answered_ = 0;
  uint8_t actual_fec_ = 0;
  int tx_kbps_ = 0;
  std::deque<Pkt> in_flight_, to_edge_;
  std::multimap<int64_t, Fb> back_;  // by arrival; equal times keep their order
  DekUplink edge_;
  std::deque<Pkt> kept_;  // sent packets, for retransmission
  std::multimap<int64_t, std::vector<uint32_t>> requests_;
  bool rx_any_ = false;
  uint32_t rx_high_seq_ = 0, next_frame_ = 0;
  int64_t last_handed_on_ = 0;
  uint32_t frames_handed_on_ = 0, stalls_ = 0, resent_ = 0, asked_after_handed_on_ = 0;
  std::map<uint32_t, RxFrame> rx_frames_;
  std::map<uint32_t, Missing> missing_;
  ZeltuBcmStatistics *bcm_ = nullptr;
  // The last frames reported handed on and reported complete but waiting.
  uint32_t last_handed_on_frame_ = UINT32_MAX, last_checked_ = UINT32_MAX;
  int64_t next_check_at_ = 0;
  double last_loss_ = 0;
  uint32_t frames_sent_mark_ = 0, frames_handed_on_mark_ = 0;
  int64_t delivered_bytes_sec_ = 0, qdelay_sum_sec_ = 0, qdelay_n_sec_ = 0;
  std::vector<int64_t> queue_delays_;
  std::vector<Sample> samples_;
};

}  // namespace linksim

#endif
