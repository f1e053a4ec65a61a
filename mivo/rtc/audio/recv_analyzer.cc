// Receive-quality analyzer, sequence loss calculator and interarrival jitter calculator.
#include "recv_analyzer.h"

#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

constexpr uint16_t kOrigin = 1, kBusy = 2;

// The 16-bit difference read as signed gives the order across a wrap: 2 against 65535 gives 3, so
// 2 comes after 65535.
int16_t diff16(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b); }
bool after16(uint16_t a, uint16_t b) { return diff16(a, b) > 0; }
int abs16(uint16_t a, uint16_t b) {
  const int d = diff16(a, b);
  return d < 0 ? -d : d;
}

// The capacity starts at 1024 and only doubles, so it divides 65536 and neighbouring numbers keep
// neighbouring slots where seq wraps from 65535 to 0.
net_rcv_quality_pkt_t &word(net_rcv_analyzer_t *a, uint16_t seq) {
  return a->pkts[seq % a->capacity];
}

// Raises the counters without looking at the slot, so the caller must have found it free.
void mark(net_rcv_analyzer_t *a, uint16_t seq, uint16_t d, uint8_t is_original) {
  word(a, seq) = (uint16_t)(kBusy | (is_original ? kOrigin : 0) | ((d & 0x3FFF) << 2));
  a->n_pkts_received++;
  if (is_original) a->n_pkts_received_orig++;
}

// Numbers that never arrived may be passed too: a slot that isn't busy leaves the counters alone.
void release(net_rcv_analyzer_t *a, uint16_t seq) {
  net_rcv_quality_pkt_t &w = word(a, seq);
  if (!(w & kBusy)) return;
  a->n_pkts_received--;
  if (w & kOrigin) a->n_pkts_received_orig--;
  w = 0;
}

// A slot depends on the capacity, so each word is placed anew by its number: 1500 moves from slot
// 476 of 1024 to slot 1500 of 2048. It walks up to the old seq_max, so update must raise seq_max
// only afterwards.
void grow(net_rcv_analyzer_t *a) {
  const uint32_t cap = (uint32_t)a->capacity * 2;
  auto *ring = static_cast<net_rcv_quality_pkt_t *>(kosu_calloc(cap, sizeof(uint16_t)));
  for (uint16_t s = a->seq_min;; s++) {
    ring[s % cap] = a->pkts[s % a->capacity];
    if (s == a->seq_max) break;
  }
  kosu_free(a->pkts);
  a->pkts = ring;
  a->capacity = (uint16_t)cap;
}

// Rounds up, so a single loss in 1000 still shows as 1 percent while none gives 0. expected must
// not be 0.
uint8_t percent(uint32_t count, uint32_t expected) {
  const uint32_t p = (100 * count + expected - 1) / expected;
  if (p > 100) RTC_LOG_SHORT(RTC_LOG_CRIT, "percent should never be %u\n", p);
  return (uint8_t)p;
}

}  // namespace

// Zeroing drops the ring pointer without freeing it, so an analyzer that already owns a ring goes
// through fini first.
void net_rcv_analyzer_init(net_rcv_analyzer_t *a) {
  if (!a) return;
  memset(a, 0, sizeof(*a));
  a->capacity = NET_RCV_ANALYZER_MIN_CAPACITY;
  a->pkts = static_cast<net_rcv_quality_pkt_t *>(kosu_calloc(a->capacity, sizeof(uint16_t)));
}

net_rcv_analyzer_t *net_rcv_analyzer_new(void) {
  auto *a = static_cast<net_rcv_analyzer_t *>(kosu_calloc(1, sizeof(net_rcv_analyzer_t)));
  net_rcv_analyzer_init(a);
  return a;
}

// Capacity and the last matrix stay. With n_pkts_received at 0, the next update opens a new window
// at its own seq.
void net_rcv_analyzer_reset(net_rcv_analyzer_t *a) {
  if (!a) return;
  a->n_pkts_skipped = a->n_pkts_received = a->n_pkts_received_orig = 0;
  a->n_outdated = a->n_duplicated = 0;
  if (a->pkts) memset(a->pkts, 0, (size_t)a->capacity * sizeof(uint16_t));
}

void net_rcv_analyzer_fini(net_rcv_analyzer_t *a) {
  if (!a) return;
  kosu_free(a->pkts);
  a->pkts = nullptr;
}

void net_rcv_analyzer_del(net_rcv_analyzer_t **pa) {
  if (!pa || !*pa) return;
  net_rcv_analyzer_fini(*pa);
  kosu_free(*pa);
  *pa = nullptr;
}

uint8_t net_rcv_analyzer_update(net_rcv_analyzer_t *a, uint16_t seq, uint16_t sent_ts,
                                uint16_t arrive_ts, uint8_t is_original) {
  if (!a || !a->pkts) return 0;
  if (a->n_pkts_received == 0) {
    // A fresh window: nothing of the previous one may linger in the ring.
    memset(a->pkts, 0, (size_t)a->capacity * sizeof(uint16_t));
    a->seq_min = a->seq_max = seq;
    mark(a, seq, 0, is_original);
    a->last_sent_ts = sent_ts;
    a->last_arrive_ts = arrive_ts;
    return 1;
  }
  // Before the window first: a jump of more than half the sequence space past seq_min is
  // read as an old packet, never as a reason to slide the window.
  if (after16(a->seq_min, seq)) {
    a->n_outdated++;
    return 0;
  }
  if (after16(seq, a->seq_max)) {
    while ((uint16_t)(seq - a->seq_min) >= a->capacity) {
      // Growing comes first, since it loses nothing; sliding starts only when doubling would pass
      // the maximum.
      if ((uint32_t)a->capacity * 2 <= NET_RCV_ANALYZER_MAX_CAPACITY) {
        grow(a);
        continue;
      }
      a->n_pkts_skipped++;
      // Slide by the jump, but never past the new packet itself.
      uint16_t shift = (uint16_t)(seq - a->seq_max);
      const uint16_t room = (uint16_t)(seq - a->seq_min - a->capacity + 1);
      if (shift < room) shift = room;
      // With 16384 slots, seq_min 0 and seq_max 16000, packet 16400 releases 0 to 399 and seq_min
      // becomes 400. After a very long jump the window holds the new packet alone.
      for (uint16_t k = 0; k < shift && a->seq_min != seq; k++) release(a, a->seq_min++);
      break;
    }
    a->seq_max = seq;
  }
  net_rcv_quality_pkt_t &w = word(a, seq);
  if (w & kBusy) {
    a->n_duplicated++;
    return 0;
  }
  // A constant offset between the two clocks cancels out while its sign holds: gaps of 50 ms and
  // then 80 ms give a variation of 30.
  const int now_diff = abs16(sent_ts, arrive_ts);
  const int last_diff = abs16(a->last_sent_ts, a->last_arrive_ts);
  const int d = now_diff > last_diff ? now_diff - last_diff : last_diff - now_diff;
  mark(a, seq, (uint16_t)d, is_original);
  a->last_sent_ts = sent_ts;
  a->last_arrive_ts = arrive_ts;
  return 1;
}

// Reading consumes the window: slots are cleared during the walk and the counters after it, so a
// second call without new packets returns NULL.
const net_rcv_quality_matrix_t *net_rcv_analyzer_analyze(net_rcv_analyzer_t *a,
                                                         uint16_t lost_bar_at) {
  if (!a || !a->pkts) return nullptr;
  const uint32_t n = a->n_pkts_received;
  if (n == 0) return nullptr;
  const uint16_t bar = lost_bar_at < 400 ? lost_bar_at : 400;
  const uint32_t e = (uint32_t)abs16(a->seq_min, a->seq_max) + 1;
  const uint32_t k10 = (n + 9) / 10, k5 = k10 / 2;
  // Missing numbers count as lost at every limit, and the walk adds those that came too late: 95
  // of 100 received with 3 at 400 ms or more makes lost_400 8 percent.
  uint32_t lbar = e - n, l400 = e - n, l800 = e - n, l2000 = e - n;
  // Here a number whose original never came counts as lost, even if a resend arrived in time.
  uint32_t o400 = e - a->n_pkts_received_orig, o800 = o400, o2000 = o400;
  // The top k10 transit variations, ascending; a small sorted array stands in for the list.
  uint16_t *top = static_cast<uint16_t *>(kosu_malloc(sizeof(uint16_t) * (k10 ? k10 : 1)));
  uint32_t count = 0;
  for (uint16_t s = a->seq_min;; s++) {
    net_rcv_quality_pkt_t &w = word(a, s);
    if (w & kBusy) {
      const uint16_t d = (uint16_t)(w >> 2);
      const uint32_t orig = w & kOrigin;
      if (d >= 400) l400++, o400 += orig;
      if (d >= 800) l800++, o800 += orig;
      if (d >= 2000) l2000++, o2000 += orig;
      if (d >= bar) lbar++;
      if (count < k10) {
        uint32_t i = 0;
        while (i < count && top[i] < d) i++;
        memmove(top + i + 1, top + i, (count - i) * sizeof(uint16_t));
        top[i] = d;
        count++;
      } else if (k10 > 0 && d > top[0]) {
        uint32_t i = 1;
        while (i < count && top[i] < d) i++;
        memmove(top, top + 1, (i - 1) * sizeof(uint16_t));
        // The smallest entry falls out: 25 into {10, 20, 30} gives {20, 25, 30}.
        top[i - 1] = d;
      }
      w = 0;
    }
    if (s == a->seq_max) break;
  }
  if (count != k10)
    RTC_LOG_SHORT(RTC_LOG_CRIT, "pkts_j_up_10_percent.count (%zu) should be n_j90 (%u)\n",
                  (size_t)count, k10);
  net_rcv_quality_matrix_t &m = a->matrix;
  if (count > 0) {
    m.jitter_100 = top[count - 1];
    m.jitter_90 = top[0];
    const uint32_t k = k5 > 1 ? k5 : 1;
    // The k-th largest value: with 100 packets k10 is 10 and k is 5, so top[5] of ten.
    if (count >= k) m.jitter_95 = top[count - k];
  }
  m.lost_bar = percent(lbar, e);
  m.lost_400 = percent(l400, e);
  m.lost_800 = percent(l800, e);
  m.lost_2000 = percent(l2000, e);
  m.lost_orig_400 = percent(o400, e);
  m.lost_orig_800 = percent(o800, e);
  m.lost_orig_2000 = percent(o2000, e);
  kosu_free(top);
  if (a->n_pkts_skipped) RTC_LOG_SHORT(RTC_LOG_WARNING, "n_pkts_skipped %u\n", a->n_pkts_skipped);
  a->n_matrix_calculated++;
  a->n_duplicated = a->n_pkts_skipped = a->n_pkts_received = a->n_pkts_received_orig = 0;
  a->n_outdated = 0;
  return &a->matrix;
}

void seq_lost_calculator_update(seq_lost_calculator_t *c, uint16_t seq) {
  if (!c) return;
  if (c->n_received == 0) {
    c->n_received = c->n_expected = 1;
    c->seq_min = c->seq_max = seq;
    return;
  }
  // Older history is halved so that the range stays short enough for signed comparison: 16383
  // expected becomes 8192, with seq_min moved up by 8191.
  if (c->n_expected >= 16383) {
    c->seq_min = (uint16_t)(c->seq_min + c->n_expected / 2);
    c->n_received = (uint16_t)(c->n_received - c->n_received / 2);
    c->n_expected = (uint16_t)(c->n_expected - c->n_expected / 2);
  }
  if (after16(c->seq_min, seq)) return;
  if (after16(seq, c->seq_max)) {
    c->seq_max = seq;
    c->n_received++;
    c->n_expected = (uint16_t)(abs16(c->seq_min, seq) + 1);
  } else if (c->n_received < c->n_expected) {
    // No record is kept of which numbers came, so a packet not past seq_max is taken to fill a
    // gap, and only while one is open.
    c->n_received++;
  }
}

uint8_t seq_lost_calculator_analyze(seq_lost_calculator_t *c) {
  if (!c || c->n_received == 0) return 100;
  uint32_t lost = c->n_expected > c->n_received ? c->n_expected - c->n_received : 0;
  const uint8_t p = percent(lost, c->n_expected);
  // This alone makes the next update start a new range.
  c->n_received = 0;
  return p;
}

void jitter_calculator_update(jitter_calculator_t *c, uint16_t frame_ts, const kosu_ts_t *now_p) {
  if (!c || !now_p) return;
  const kosu_ts_t now = *now_p;
  if (c->n) {
    const int32_t dt = (int32_t)(uint32_t)((uint64_t)c->last_got_at - (uint64_t)now);
    // dt is minus the time between arrivals: frames stamped 20 ms apart that arrive 36 ms apart
    // give -16, hence 16.
    int64_t d = (int64_t)dt + abs16(c->last_frame_ts, frame_ts);
    // Smoothing by a sixteenth in whole numbers: from j 0 a deviation of 16 gives 1, while one of
    // 15 changes nothing.
    if (d < 0) d = -d;
    c->j += (int)((d - c->j) / 16);
  } else {
    c->j = 0;
  }
  c->n = 1;
  c->last_frame_ts = frame_ts;
  c->last_got_at = now;
}
