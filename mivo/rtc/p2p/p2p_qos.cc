// p2p_qos.cc: direct-path loss and rates from the counters both peers echo in touches.
#include "p2p_qos.h"

#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Measures loss and bit rate of the direct link between two peers. Counted packets raise running
// totals through p2p_qos_incTxBytes and p2p_qos_incRxBytes; a touch response then turns the peer's
// echoed counters into one step per link, stores it as a sample and recomputes the figures over
// the last 6500 ms. Audio, video and total each keep their own counters and samples but share
// p2p_qos_update_stat. While should_reset is set, both counting and responses are ignored; the
// functions here set that flag and leave clearing it to their user.
constexpr kosu_ts_t kWindowMs = 6500;

void link_inc(p2p_link_stat_data_t *l, bool tx, uint32_t length) {
  if (tx) {
    l->clientTotalTxPackets++;
    l->clientTotalTxBytes += length;
  } else {
    l->clientTotalRxPackets++;
    // Goes back to 0 with each stored sample, so it covers the current interval only, while the
    // totals beside it keep growing.
    l->lastClientRxPackets++;
    l->clientTotalRxBytes += length;
  }
}

void count(p2p_qos_t *q, p2p_data_type_e type, uint32_t length, bool tx) {
  if (!q || q->should_reset || type == P2P_DATA_TYPE_NOTCOUNT) return;
  // Audio and video count twice, in their own link and in the total; messages, broadcasts and
  // commands reach the total alone.
  if (type == P2P_DATA_TYPE_AUDIO) link_inc(&q->audioLink, tx, length);
  if (type == P2P_DATA_TYPE_VIDEO) link_inc(&q->videoLink, tx, length);
  link_inc(&q->totalLink, tx, length);
}

// Counter step since the last echo; negative when a reordered echo went backwards.
int64_t step(uint32_t now_v, uint32_t last_v) {
  // The unsigned difference read as signed survives a counter wrap: from 0xFFFFFFFE to 3 the step
  // is 5, and from 10 back to 7 it is -3.
  return static_cast<int64_t>(static_cast<int32_t>(now_v - last_v));
}

// Loss rounded up to a whole percent, so a single lost packet shows: 200 sent and 199 got give
// (20200 - 19900 - 1) / 200 = 1, while 200 of 200 give 199 / 200 = 0. Up to 90 packets count as
// too few and report 0; the sent < got test also keeps the unsigned subtraction from wrapping.
uint16_t loss_percent(uint64_t sent, uint64_t got) {
  if (sent <= 90 || sent < got) return 0;
  return static_cast<uint16_t>((sent * 101 - got * 100 - 1) / sent);
}

uint16_t clamp16(uint64_t v) { return static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : v); }

}  // namespace

extern "C" {

p2p_data_type_e dek_packet_type_to_p2p_type(uint16_t uri) {
  switch (uri) {
    case 7:
    case 9:
    case 25:
    case 27:
    case 130:
    case 144:
    case 145:
      return P2P_DATA_TYPE_AUDIO;
    case 63:
    case 67:
    case 87:
    case 89:
    case 91:
    case 103:
    case 105:
    case 108:
    case 148:
    case 149:
      return P2P_DATA_TYPE_VIDEO;
    case 119:
    case 121:
      return P2P_DATA_TYPE_MESSAGE;
    case 31:
    case 97:
      return P2P_DATA_TYPE_BROADCAST;
    // A uri missing from the cases above is a command and is counted in the total link only.
    default:
      return P2P_DATA_TYPE_COMMAND;
  }
}

// Puts all nodes on the free list, whatever they held. The nodes and both list heads live inside
// the struct and point at each other, so a list must be initialised where it stays and not copied.
void p2p_stat_collection_list_init(p2p_stat_collection_list_t *list) {
  INIT_LIST_HEAD(&list->used_stats);
  INIT_LIST_HEAD(&list->free_stats);
  for (auto &n : list->nodes) {
    memset(&n, 0, sizeof(n));
    list_add_tail(&n.node, &list->free_stats);
  }
}

p2p_qos_t *p2p_qos_create(struct p2p_controller *controller) {
  p2p_qos_t *q = static_cast<p2p_qos_t *>(kosu_calloc(1, sizeof(p2p_qos_t)));
  if (!q) return nullptr;
  q->controller = controller;
  // Counting starts suspended, the same state p2p_qos_reset leaves behind.
  q->should_reset = true;
  p2p_stat_collection_list_init(&q->audioStats);
  p2p_stat_collection_list_init(&q->videoStats);
  p2p_stat_collection_list_init(&q->totalStats);
  return q;
}

void p2p_qos_destroy(p2p_qos_t *qos) { kosu_free(qos); }

void p2p_qos_reset(p2p_qos_t *qos) {
  // A second reset while counting is still suspended has nothing to clear, since count() and the
  // response handler change nothing in that state.
  if (!qos || qos->should_reset) return;
  qos->should_reset = true;
  memset(&qos->peer_stat, 0, sizeof(qos->peer_stat));
  memset(&qos->audioLink, 0, sizeof(qos->audioLink));
  memset(&qos->videoLink, 0, sizeof(qos->videoLink));
  memset(&qos->totalLink, 0, sizeof(qos->totalLink));
  p2p_stat_collection_list_init(&qos->audioStats);
  p2p_stat_collection_list_init(&qos->videoStats);
  p2p_stat_collection_list_init(&qos->totalStats);
}

void p2p_qos_incTxBytes(p2p_qos_t *qos, p2p_data_type_e type, uint32_t length) {
  count(qos, type, length, true);
}

void p2p_qos_incRxBytes(p2p_qos_t *qos, p2p_data_type_e type, uint32_t length) {
  count(qos, type, length, false);
}

void p2p_qos_update_stat(p2p_stat_collection_list_t *list, p2p_link_stat_data_t *link,
                         const PeerQosStat *stat, p2p_peer_stat_base_t *out, const char *kind,
                         kosu_ts_t now) {
  // Steps since the last stored sample: what this side had sent, what the peer had received of it,
  // and what the peer had sent.
  const int64_t tx = step(stat->to_peer_packets, link->lastClientTxPackets);
  const int64_t delivered = step(stat->peer_rx_packets, link->peerRxPackets);
  const int64_t peer_tx = step(stat->peer_tx_packets, link->peerTxPackets);
  // A reordered response carries older counters: taking it would make the next step huge.
  const bool backwards = tx < 0 || delivered < 0 || peer_tx < 0;
  if (!backwards) {
    p2p_stat_collection_t *n;
    if (!list_empty(&list->free_stats)) {
      n = list_first_entry(&list->free_stats, p2p_stat_collection_t, node);
      list_del(&n->node);
      list_add_tail(&n->node, &list->used_stats);
    } else {
      // With all nodes in use, the oldest sample is overwritten and moves to the tail, which keeps
      // the list in time order.
      n = list_first_entry(&list->used_stats, p2p_stat_collection_t, node);
      list_del(&n->node);
      list_add_tail(&n->node, &list->used_stats);
    }
    n->mTs = now;
    n->mTxStat.mTx = static_cast<uint32_t>(tx);
    n->mTxStat.mRx = static_cast<uint32_t>(delivered);
    // Bytes are stored as running totals, unlike the packet steps, because the rate is taken as a
    // difference between two samples.
    n->mTxStat.mBytes = link->clientTotalTxBytes;
    n->mRxStat.mTx = static_cast<uint32_t>(peer_tx);
    n->mRxStat.mRx = link->lastClientRxPackets;
    n->mRxStat.mBytes = link->clientTotalRxBytes;
    // The baselines move only with a stored sample, so after a skipped echo the next good one
    // covers both intervals.
    link->lastClientTxPackets = stat->to_peer_packets;
    link->peerRxPackets = stat->peer_rx_packets;
    link->peerTxPackets = stat->peer_tx_packets;
    link->lastClientRxPackets = 0;
  }
  uint64_t sent = 0, got = 0, peer_sent = 0, received = 0;
  p2p_stat_collection_t *n, *t, *oldest = nullptr, *newest = nullptr;
  list_for_each_entry_safe(n, t, &list->used_stats, node) {
    // Samples aged 0 to 6500 ms count; older ones return to the free list, which is why the loop
    // needs the safe iterator.
    if (now - n->mTs < kWindowMs + 1) {
      sent += n->mTxStat.mTx;
      got += n->mTxStat.mRx;
      peer_sent += n->mRxStat.mTx;
      received += n->mRxStat.mRx;
      if (!oldest) oldest = n;
      newest = n;
    } else {
      list_del(&n->node);
      list_add_tail(&n->node, &list->free_stats);
    }
  }
  out->txLost = loss_percent(sent, got);
  out->rxLost = loss_percent(peer_sent, received);
  // A rate needs two samples at different times; otherwise the rate fields in out keep their
  // value, which p2p_qos_on_PPeerTouchRes has zeroed.
  if (oldest && newest && newest->mTs != oldest->mTs) {
    const uint64_t ms = newest->mTs - oldest->mTs;
    // Bits per millisecond equal kbit/s: 250000 bytes over 2000 ms give 1000.
    out->txKBitRate = clamp16((newest->mTxStat.mBytes - oldest->mTxStat.mBytes) * 8 / ms);
    out->rxKBitRate = clamp16((newest->mRxStat.mBytes - oldest->mRxStat.mBytes) * 8 / ms);
  }
  RTC_LOG(LM_P2P, RTC_LOG_DEBUG,
          "[%s] txLost: %u(%llu/%llu), txRate: %u kbps; rxLost: %u(%llu/%llu), rxRate: %u kbps\n",
          kind, out->txLost, (unsigned long long)got, (unsigned long long)sent, out->txKBitRate,
          out->rxLost, (unsigned long long)received, (unsigned long long)peer_sent,
          out->rxKBitRate);
}

void p2p_qos_on_PPeerTouchRes(p2p_qos_t *qos, const PPeerTouchRes *res, uint16_t rtt,
                              kosu_ts_t now) {
  if (!qos || !res || qos->should_reset) return;
  memset(&qos->peer_stat, 0, sizeof(qos->peer_stat));
  qos->peer_stat.rtt = rtt;
  qos->peer_stat.uid = res->peer_uid;
  p2p_qos_update_stat(&qos->audioStats, &qos->audioLink, &res->audio_qos_stat,
                      &qos->peer_stat.audio, "audio", now);
  p2p_qos_update_stat(&qos->videoStats, &qos->videoLink, &res->video_qos_stat,
                      &qos->peer_stat.video, "video", now);
  p2p_qos_update_stat(&qos->totalStats, &qos->totalLink, &res->total_qos_stat,
                      &qos->peer_stat.total, "total", now);
}

bool p2p_qos_should_check_loss(const p2p_qos_t *qos) {
  // Holds once a stored echo has shown traffic in both directions; a reset zeroes both counters
  // and makes it false again.
  return qos && !qos->should_reset && qos->totalLink.peerRxPackets != 0 &&
         qos->totalLink.peerTxPackets != 0;
}

}  // extern "C"
