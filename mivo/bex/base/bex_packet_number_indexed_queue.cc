// Records by packet number. Slots hold their own number, so a jump of numbers costs one slot
// and lookups search the ordered slots; order is the 24-bit window order from the first.
#include "bex_packet_number_indexed_queue.h"

#include <string.h>

#include "bex_packet_number.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Keeps records in a deque of slots sorted by packet number, where removal clears a flag and slots
// are given back from the front. Plain inserts go to the back; forced ones can also overwrite, go
// to the front or open a gap. Lookups measure distances from first_packet_ and binary search.
// Between calls the front slot holds a present record and first_packet_ repeats its number, so a
// removal that can touch the front ends in clean_front. Present records are counted apart from
// slots, because removed ones may still occupy theirs.
#define IQ_CHECK(cond, ret)                                      \
  do {                                                           \
    if (!(cond)) {                                               \
      RTC_LOG_SHORT(RTC_LOG_ERROR, "Check (%s) error\n", #cond); \
      return ret;                                                \
    }                                                            \
  } while (0)

namespace {
constexpr size_t kHeader = 8;  // the slot's number, padded for the record's alignment

uint32_t &slot_pkt(void *slot) { return *static_cast<uint32_t *>(slot); }
uint8_t *slot_rec(void *slot) { return static_cast<uint8_t *>(slot) + kHeader; }
bool slot_present(void *slot) {
  return reinterpret_cast<indexed_queue_entry_header_t *>(slot_rec(slot))->present;
}
}  // namespace

typedef packet_number_indexed_queue_t iq_t;

static void *slot(iq_t *q, uint32_t i) { return circular_deque_at(&q->entries_, i); }
static uint32_t nslots(iq_t *q) { return circular_deque_size(&q->entries_); }

static void drop_record(iq_t *q, void *s) {
  if (q->elem_info.dtor) q->elem_info.dtor(slot_rec(s));
}

// Offset of pkt from the first number; numbers held are all within the window.
static uint32_t offset(const iq_t *q, pkt_num_t pkt) {
  return pkt_num_minus_pkt_num(pkt, q->first_packet_);
}

// Index of the first slot whose number is >= pkt (by offset from the first). Offsets rise
// strictly from 0, so slot k holds an offset of at least k: the answer is at most the wanted
// offset, and it is that slot itself while no number was skipped, which is tried first.
static uint32_t lower_bound(iq_t *q, pkt_num_t pkt) {
  uint32_t n = nslots(q), want = offset(q, pkt);
  if (!n || offset(q, slot_pkt(slot(q, n - 1))) < want) return n;
  // With 10, 11 and 20 held, 11 has offset 1 and slot 1 matches at once. 15 has offset 5, so hi is
  // 3 and the search ends at slot 2, which holds 20.
  uint32_t lo = 0, hi = want < n ? want : n;
  if (hi < n && offset(q, slot_pkt(slot(q, hi))) == want) return hi;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (offset(q, slot_pkt(slot(q, mid))) < want)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// A removed record's destructor runs when its slot is dropped, as here, not when it is marked
// absent. If 6 and 7 were removed earlier and 8 is present, removing 5 from the front drops three
// slots and first_packet_ becomes 8.
static void clean_front(iq_t *q) {
  while (nslots(q) && !slot_present(slot(q, 0))) {
    drop_record(q, slot(q, 0));
    circular_deque_pop_front(&q->entries_);
  }
  q->first_packet_ = nslots(q) ? slot_pkt(slot(q, 0)) : PKT_NUM_NONE;
}

bool indexed_queue_init(iq_t *q, const element_info_t *elem_info) {
  IQ_CHECK(q, false);
  IQ_CHECK(elem_info && elem_info->size >= sizeof(indexed_queue_entry_header_t), false);
  memset(q, 0, sizeof(*q));
  q->elem_info = *elem_info;
  q->slot_size_ = kHeader + elem_info->size;
  // The record's destructor expects a record, not a slot with a number in front, so the deque is
  // given none and drop_record calls it past the header.
  element_info_t slot_info = {elem_info->name, q->slot_size_, nullptr};
  if (!circular_deque_init(&q->entries_, &slot_info)) return false;
  q->first_packet_ = PKT_NUM_NONE;
  // Set last: after a failed deque init the flag is still false, so indexed_queue_fini does
  // nothing and the calls that check it refuse the queue.
  q->is_inited = true;
  return true;
}

void indexed_queue_fini(iq_t *q) {
  if (!q || !q->is_inited) return;
  indexed_queue_clear(q);
  circular_deque_fini(&q->entries_);
  q->is_inited = false;
}

static void make_slot(iq_t *q, pkt_num_t pkt, const void *record, void *out) {
  memset(out, 0, kHeader);
  slot_pkt(out) = pkt;
  memcpy(slot_rec(out), record, q->elem_info.size);
}

static bool append(iq_t *q, pkt_num_t pkt, const void *record) {
  void *s = circular_deque_emplace_back(&q->entries_);
  if (!s) return false;
  make_slot(q, pkt, record, s);
  q->number_of_present_entries_++;
  return true;
}

bool indexed_queue_insert(iq_t *q, pkt_num_t pkt, void *record) {
  IQ_CHECK(q && q->is_inited, false);
  IQ_CHECK(record, false);
  // Set in the caller's record before the copy, so the slot receives it too. It stays set there
  // even when the insert is refused.
  static_cast<indexed_queue_entry_header_t *>(record)->present = true;
  if (pkt == PKT_NUM_NONE) {
    RTC_LOGE(LM_BEX, "Try to insert an uninitialized packet number\n");
    return false;
  }
  pkt &= PKT_NUM_MASK;
  if (!nslots(q)) {
    if (!append(q, pkt, record)) return false;
    q->first_packet_ = pkt;
    return true;
  }
  // The first test refuses repeats and older numbers, the second bounds the whole span. With 0
  // first and 0x7FFFF0 last, 0x7FFFFE is accepted but 0x7FFFFF is not.
  if (pkt_num_greater(pkt, slot_pkt(circular_deque_back(&q->entries_))) &&
      offset(q, pkt) < PKT_NUM_WINDOW)
    return append(q, pkt, record);
  return false;
}

bool indexed_queue_force_insert(iq_t *q, pkt_num_t pkt, void *record) {
  IQ_CHECK(q && q->is_inited, false);
  IQ_CHECK(record, false);
  if (pkt == PKT_NUM_NONE) return false;
  pkt &= PKT_NUM_MASK;
  if (!nslots(q) || pkt_num_greater(pkt, slot_pkt(circular_deque_back(&q->entries_))))
    return indexed_queue_insert(q, pkt, record);
  static_cast<indexed_queue_entry_header_t *>(record)->present = true;
  if (pkt_num_less(pkt, q->first_packet_)) {
    // Below the first: the whole span must stay inside the window.
    if (pkt_num_minus_pkt_num(slot_pkt(circular_deque_back(&q->entries_)), pkt) >= PKT_NUM_WINDOW)
      return false;
    uint8_t buf[256];
    uint8_t *tmp = q->slot_size_ <= sizeof(buf) ? buf : (uint8_t *)kosu_malloc(q->slot_size_);
    make_slot(q, pkt, record, tmp);
    bool ok = circular_deque_push_front(&q->entries_, tmp);
    if (tmp != buf) kosu_free(tmp);
    if (!ok) {
      RTC_LOGE(LM_BEX, "push front failed\n");
      return false;
    }
    q->first_packet_ = pkt;
    q->number_of_present_entries_++;
    return true;
  }
  uint32_t i = lower_bound(q, pkt);
  void *s = slot(q, i);
  if (slot_pkt(s) == pkt) {
    // Overwritten in place; the old contents are the caller's to have released.
    if (!slot_present(s)) q->number_of_present_entries_++;
    memcpy(slot_rec(s), record, q->elem_info.size);
    return true;
  }
  // Between two held numbers: append a slot, shift the later ones up and fill the gap.
  if (!circular_deque_emplace_back(&q->entries_)) {
    RTC_LOGE(LM_BEX, "circular_deque_push_back failed\n");
    return false;
  }
  // Runs from the back so that each slot is read before it is overwritten; going upwards would
  // repeat slot i through the rest. Inserting 15 among 10, 11 and 20 moves 20 from slot 2 to slot
  // 3 and leaves slot 2 for 15.
  for (uint32_t k = nslots(q) - 1; k > i; k--) memcpy(slot(q, k), slot(q, k - 1), q->slot_size_);
  void *dst = slot(q, i);
  if (!dst) return false;  // i is below the count; the compiler cannot see it
  make_slot(q, pkt, record, dst);
  q->number_of_present_entries_++;
  return true;
}

void *indexed_queue_get_entry(iq_t *q, pkt_num_t pkt) {
  IQ_CHECK(q && q->is_inited, nullptr);
  if (pkt == PKT_NUM_NONE || !nslots(q)) return nullptr;
  pkt &= PKT_NUM_MASK;
  // A number behind the first would wrap to a huge offset, while the sorted order that lower_bound
  // relies on starts at the first.
  if (!pkt_num_greater_or_equal(pkt, q->first_packet_)) return nullptr;
  uint32_t i = lower_bound(q, pkt);
  if (i >= nslots(q)) return nullptr;
  void *s = slot(q, i);
  return slot_pkt(s) == pkt && slot_present(s) ? slot_rec(s) : nullptr;
}

// The slot must be present on entry, or the count would drop twice for one record. The record's
// bytes stay in the slot and its destructor has not run yet.
static void mark_absent(iq_t *q, void *s) {
  reinterpret_cast<indexed_queue_entry_header_t *>(slot_rec(s))->present = false;
  q->number_of_present_entries_--;
}

bool indexed_queue_remove(iq_t *q, pkt_num_t pkt) {
  void *rec = indexed_queue_get_entry(q, pkt);
  if (!rec) return false;
  mark_absent(q, static_cast<uint8_t *>(rec) - kHeader);
  // A record removed from the middle keeps its slot, so later slots need not move and the order
  // stays intact.
  if ((pkt & PKT_NUM_MASK) == q->first_packet_) clean_front(q);
  return true;
}

void indexed_queue_remove_range(iq_t *q, pkt_num_t lower, pkt_num_t higher) {
  // The empty second argument turns the macro's return into a plain one, as a void function needs.
  IQ_CHECK(q && q->is_inited, );
  if (lower == PKT_NUM_NONE || higher == PKT_NUM_NONE || !nslots(q)) return;
  lower &= PKT_NUM_MASK;
  higher &= PKT_NUM_MASK;
  for (uint32_t i = 0; i < nslots(q); i++) {
    void *s = slot(q, i);
    uint32_t n = slot_pkt(s);
    // lower is included and higher is not. Slots already absent are passed over so that each
    // record is subtracted once.
    if (slot_present(s) && pkt_num_greater_or_equal(n, lower) && pkt_num_less(n, higher))
      mark_absent(q, s);
  }
  clean_front(q);
}

void indexed_queue_remove_up_to(iq_t *q, pkt_num_t pkt) {
  IQ_CHECK(q && q->is_inited, );
  IQ_CHECK(pkt != PKT_NUM_NONE, );
  pkt &= PKT_NUM_MASK;
  while (nslots(q) && pkt_num_less(slot_pkt(slot(q, 0)), pkt)) {
    void *s = slot(q, 0);
    // mark_absent has already subtracted the removed records, so only present ones lower the count
    // here.
    if (slot_present(s)) q->number_of_present_entries_--;
    drop_record(q, s);
    circular_deque_pop_front(&q->entries_);
  }
  // pkt itself is kept if present. This call also refreshes first_packet_, which the loop leaves
  // at the old front.
  clean_front(q);
}

void indexed_queue_clear(iq_t *q) {
  IQ_CHECK(q && q->is_inited, );
  // Removed records that still hold a slot get their destructor here too.
  for (uint32_t i = 0; i < nslots(q); i++) drop_record(q, slot(q, i));
  circular_deque_clear(&q->entries_);
  q->number_of_present_entries_ = 0;
  q->first_packet_ = PKT_NUM_NONE;
}

bool indexed_queue_is_empty(const iq_t *q) { return !q || q->number_of_present_entries_ == 0; }

pkt_num_t indexed_queue_first_packet(const iq_t *q) { return q ? q->first_packet_ : PKT_NUM_NONE; }

// May be the number of a removed record, since slots are not trimmed at the back;
// indexed_queue_last_present_packet skips those.
pkt_num_t indexed_queue_last_packet(iq_t *q) {
  if (!q || !q->is_inited || !q->number_of_present_entries_) return PKT_NUM_NONE;
  return slot_pkt(circular_deque_back(&q->entries_));
}

pkt_num_t indexed_queue_last_present_packet(iq_t *q) {
  if (!q || !q->is_inited) return PKT_NUM_NONE;
  for (uint32_t i = nslots(q); i-- > 0;)
    if (slot_present(slot(q, i))) return slot_pkt(slot(q, i));
  return PKT_NUM_NONE;
}

uint32_t indexed_queue_entry_slots_used(iq_t *q) { return q && q->is_inited ? nslots(q) : 0; }
