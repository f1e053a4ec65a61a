// Circular deques: a growable ring of fixed-size elements, iterators and dumps.
#include "circular_deque/circular_deque.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Stores elements by value in a cvector_t block used as a ring: begin_ is the slot of the first
// element, end_ the slot after the last, and both wrap to 0 at the block's end. A push that finds
// the ring full goes through grow_by to set_capacity, which copies the elements into a larger
// block starting at slot 0. That move makes earlier element pointers and iterators stale. Pops and
// clear run the optional destructor on the slot in place. A deque has to be initialised before
// other use, and fini or del releases the block.
inline size_t ring_len(const circular_deque_t *d) { return d->buffer_.capacity; }

inline char *slot_at(const circular_deque_t *d, size_t s) {
  return static_cast<char *>(d->buffer_.data) + s * d->elem_info_.size;
}

// With 7 slots, begin_ at 5 and end_ at 2 this gives 2 + 7 - 5 = 4 elements, in slots 5, 6, 0 and
// 1.
inline size_t used(const circular_deque_t *d) {
  size_t n = ring_len(d);
  return d->end_ >= d->begin_ ? d->end_ - d->begin_ : d->end_ + n - d->begin_;
}

// A finished deque has no slots at all; the test keeps 0 - 1 from wrapping to a huge capacity.
inline size_t cap(const circular_deque_t *d) { return ring_len(d) ? ring_len(d) - 1 : 0; }

// Indices stay below N, so a compare replaces the division on the hot path.
inline size_t next_slot(const circular_deque_t *d, size_t s) {
  return s + 1 == ring_len(d) ? 0 : s + 1;
}

// Moves the elements, in order, to a new block of c + 1 slots. c must be at least the current
// count, because the copy is not trimmed to fit. On failure the old ring stays as it was.
bool set_capacity(circular_deque_t *d, size_t c) {
  cvector_t nv = {};
  // The limit keeps c + 1 within 32 bits, so a slot index fits the iterator's uint32_t index_.
  if (c >= UINT32_MAX || cvector_init(&nv, c + 1, d->elem_info_.size) != 0) return false;
  nv.size = nv.capacity;
  size_t n = used(d);
  size_t es = d->elem_info_.size;
  if (n) {
    char *dst = static_cast<char *>(nv.data);
    if (d->begin_ < d->end_) {
      memcpy(dst, slot_at(d, d->begin_), n * es);
    } else {
      // The elements wrap, so they are copied as two runs. With 4 slots, begin_ 2 and end_ 1,
      // slots 2 and 3 go first, then slot 0, and end_ becomes 3.
      size_t first = ring_len(d) - d->begin_;
      memcpy(dst, slot_at(d, d->begin_), first * es);
      memcpy(dst + first * es, slot_at(d, 0), d->end_ * es);
    }
  }
  cvector_fini(&d->buffer_);
  d->buffer_ = nv;
  d->begin_ = 0;
  d->end_ = n;
  return true;
}

// Makes room for k more elements. Doubling keeps repeated pushes from copying the ring each time:
// from capacity 1, single pushes grow it to 3, then 6, then 12. Near the 32-bit limit the doubled
// value is clamped instead of refused.
bool grow_by(circular_deque_t *d, size_t k) {
  uint64_t needed = (uint64_t)used(d) + k;
  uint64_t c = cap(d);
  if (c >= needed) return true;
  if (needed >= UINT32_MAX) return false;
  uint64_t nc = needed < 3 ? 3 : needed;
  if (2 * c > nc) nc = 2 * c;
  if (nc >= UINT32_MAX) nc = UINT32_MAX - 1;
  return set_capacity(d, (size_t)nc);
}

// Growth frees the old ring, so an element taken from the deque itself is copied out first.
struct elem_guard {
  void *copy = nullptr;
  const void *src;
  elem_guard(circular_deque_t *d, const void *elem) : src(elem) {
    const char *base = static_cast<const char *>(d->buffer_.data);
    const char *e = static_cast<const char *>(elem);
    // Only a full ring is replaced by a push of one element, so the copy is skipped while there is
    // room.
    if (base && cap(d) <= used(d) && e >= base && e < base + ring_len(d) * d->elem_info_.size) {
      copy = kosu_malloc(d->elem_info_.size);
      memcpy(copy, elem, d->elem_info_.size);
      src = copy;
    }
  }
  ~elem_guard() {
    if (copy) kosu_free(copy);
  }
  elem_guard(const elem_guard &) = delete;
  elem_guard &operator=(const elem_guard &) = delete;
};

// Aborts unless the index is a live slot or end_, which must pass so that an end iterator can be
// compared and decremented. With 7 slots, begin_ 5 and end_ 2, the indices 5, 6, 0, 1 and 2 pass
// while 3 and 4 abort.
void iter_check(const circular_deque_iterator_t *it) {
  if (!it || !it->parent_deque_) abort();
  const circular_deque_t *d = it->parent_deque_;
  size_t n = ring_len(d), i = it->index_;
  if (n == 0) abort();
  bool ok = d->begin_ < d->end_ ? (i >= d->begin_ && i <= d->end_)
                                : ((i >= d->begin_ || i <= d->end_) && i < n);
  if (!ok) abort();
}

// "len=%u " and two hex digits per byte, as far as 100 bytes allow; "..." marks a cut.
const char *elem_hex(char *out, size_t out_len, const void *p, size_t n) {
  out[0] = '\0';
  // The front and back of an empty deque are NULL and print as an empty string.
  if (!p) return out;
  int pos = snprintf(out, out_len, "len=%u ", (unsigned)n);
  if (pos < 0) return out;
  static const char digits[] = "0123456789abcdef";
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n && (size_t)pos + 2 < out_len; i++) {
    out[pos++] = digits[b[i] >> 4];
    out[pos++] = digits[b[i] & 15];
  }
  out[pos] = '\0';
  if (n >= 50 && out_len >= 100) memcpy(out + 96, "...", 3);
  return out;
}

}  // namespace

extern "C" {

void circular_deque_check_failed(const char *func, const char *cond) {
  if (rtc_log_enabled(LM_MIN, RTC_LOG_ERROR))
    zeltu_rtc_log(RTC_LOG_ERROR, "[%s][%s:%u] Check (%s) error\n",
                  rtc_log_level_name(RTC_LOG_ERROR), func, (unsigned)__LINE__, cond);
}

bool circular_deque_init(circular_deque_t *self, element_info_t *elem_info) {
  RTC_CHECK(self, false);
  RTC_CHECK(elem_info && elem_info->size, false);
  // Whatever self held is forgotten, not freed, so a deque in use must go through fini before it
  // is initialised again.
  memset(self, 0, sizeof(*self));
  self->elem_info_ = *elem_info;
  // Two slots give a starting capacity of 1. If this fails, is_inited stays false and a later fini
  // does nothing.
  if (cvector_init(&self->buffer_, 2, elem_info->size) != 0) return false;
  self->buffer_.size = self->buffer_.capacity;
  self->is_inited = true;
  return true;
}

void circular_deque_fini(circular_deque_t *self) {
  RTC_CHECK_VOID(self);
  if (!self->is_inited) return;
  // Destructors need the slots, so clear has to run before the block is freed.
  circular_deque_clear(self);
  cvector_fini(&self->buffer_);
  self->begin_ = self->end_ = 0;
  self->is_inited = false;
}

circular_deque_t *circular_deque_new(element_info_t *elem_info) {
  if (!elem_info) {
    RTC_CHECK_LOG("elem_info");
    abort();
  }
  circular_deque_t *d = static_cast<circular_deque_t *>(kosu_malloc(sizeof(circular_deque_t)));
  if (!circular_deque_init(d, elem_info)) {
    kosu_free(d);
    return NULL;
  }
  return d;
}

void circular_deque_del(circular_deque_t *self) {
  if (!self) {
    RTC_CHECK_LOG("self");
    abort();
  }
  circular_deque_fini(self);
  kosu_free(self);
}

bool circular_deque_reserve(circular_deque_t *self, uint32_t new_capacity) {
  RTC_CHECK(self, false);
  if (cap(self) >= new_capacity) return true;
  // Takes exactly the requested capacity, without the doubling of grow_by, and is reached only to
  // enlarge the ring.
  return set_capacity(self, new_capacity);
}

bool circular_deque_push_back(circular_deque_t *self, const void *elem) {
  RTC_CHECK(self, false);
  RTC_CHECK(elem, false);
  if (used(self) < cap(self)) {  // room left: no growth, so elem stays valid
    memcpy(slot_at(self, self->end_), elem, self->elem_info_.size);
    self->end_ = next_slot(self, self->end_);
    return true;
  }
  elem_guard g(self, elem);
  if (!grow_by(self, 1)) return false;
  memcpy(slot_at(self, self->end_), g.src, self->elem_info_.size);
  self->end_ = next_slot(self, self->end_);
  return true;
}

void *circular_deque_emplace_back(circular_deque_t *self) {
  RTC_CHECK(self, NULL);
  if (used(self) >= cap(self) && !grow_by(self, 1)) return NULL;
  // The slot still holds old or uninitialised bytes but already counts as an element, so the
  // caller must fill it before anything reads or destroys it. The pointer lasts until the ring is
  // next replaced.
  void *s = slot_at(self, self->end_);
  self->end_ = next_slot(self, self->end_);
  return s;
}

bool circular_deque_push_front(circular_deque_t *self, const void *elem) {
  RTC_CHECK(self, false);
  RTC_CHECK(elem, false);
  elem_guard g(self, elem);
  if (!grow_by(self, 1)) return false;
  // This must follow grow_by, which may reset begin_ to 0 and change the slot count. In a new ring
  // of 4 slots, begin_ then steps back from 0 to 3.
  self->begin_ = (self->begin_ == 0 ? ring_len(self) : self->begin_) - 1;
  memcpy(slot_at(self, self->begin_), g.src, self->elem_info_.size);
  return true;
}

void circular_deque_pop_front(circular_deque_t *self) {
  RTC_CHECK_VOID(self);
  if (self->begin_ == self->end_) return;
  // The slot still counts as live while the destructor runs, so the destructor must not push to or
  // pop from this deque.
  if (self->elem_info_.dtor) self->elem_info_.dtor(slot_at(self, self->begin_));
  self->begin_ = next_slot(self, self->begin_);
}

void circular_deque_pop_back(circular_deque_t *self) {
  RTC_CHECK_VOID(self);
  if (self->begin_ == self->end_) return;
  size_t back = (self->end_ == 0 ? ring_len(self) : self->end_) - 1;
  if (self->elem_info_.dtor) self->elem_info_.dtor(slot_at(self, back));
  self->end_ = back;
}

void circular_deque_clear(circular_deque_t *self) {
  RTC_CHECK_VOID(self);
  if (self->elem_info_.dtor) {
    for (size_t s = self->begin_; s != self->end_; s = next_slot(self, s))
      self->elem_info_.dtor(slot_at(self, s));
  }
  if (self->buffer_.data) {
    // Swaps a larger block for one of 2 slots, so reserved capacity is lost and has to be
    // requested again. It also zeroes the vector's size, which the next line restores.
    cvector_clear(&self->buffer_);
    self->buffer_.size = self->buffer_.capacity;
  }
  self->begin_ = self->end_ = 0;
}

bool circular_deque_resize(circular_deque_t *self, uint32_t count) {
  RTC_CHECK(self, false);
  size_t n = used(self);
  if (count > n) {
    // Growing once up front means the loop below cannot run into begin_. New elements are zeroed
    // because a reused slot may hold old bytes.
    if (!grow_by(self, count - n)) return false;
    for (; n < count; n++) {
      memset(slot_at(self, self->end_), 0, self->elem_info_.size);
      self->end_ = next_slot(self, self->end_);
    }
  } else if (count < n) {
    self->end_ = (self->begin_ + count) % ring_len(self);
  }
  return true;
}

circular_deque_iterator_t circular_deque_begin(circular_deque_t *self) {
  if (!self) {
    RTC_CHECK_LOG("self");
    abort();
  }
  return circular_deque_iterator_t{self, (uint32_t)self->begin_};
}

circular_deque_iterator_t circular_deque_end(circular_deque_t *self) {
  if (!self) {
    RTC_CHECK_LOG("self");
    abort();
  }
  return circular_deque_iterator_t{self, (uint32_t)self->end_};
}

// The end slot passes the check, so a loop must compare with circular_deque_end before each step
// rather than rely on an abort there.
void circular_deque_iterator_inc(circular_deque_iterator_t *it) {
  iter_check(it);
  size_t n = ring_len(it->parent_deque_);
  it->index_ = it->index_ + 1 == n ? 0 : it->index_ + 1;
}

void circular_deque_iterator_dec(circular_deque_iterator_t *it) {
  iter_check(it);
  size_t n = ring_len(it->parent_deque_);
  it->index_ = it->index_ == 0 ? (uint32_t)(n - 1) : it->index_ - 1;
}

// Turns the slot index into a distance from the front: with 7 slots and begin_ 5, slot 1 is at
// offset 7 + 1 - 5 = 3.
uint32_t circular_deque_iterator_offset(circular_deque_iterator_t *it) {
  iter_check(it);
  const circular_deque_t *d = it->parent_deque_;
  return it->index_ >= d->begin_ ? (uint32_t)(it->index_ - d->begin_)
                                 : (uint32_t)(ring_len(d) + it->index_ - d->begin_);
}

// Iterators of two different deques compare unequal, but both must be valid or the process aborts.
bool circular_deque_iterator_equal(circular_deque_iterator_t *lhs, circular_deque_iterator_t *rhs) {
  iter_check(lhs);
  iter_check(rhs);
  return lhs->parent_deque_ == rhs->parent_deque_ && lhs->index_ == rhs->index_;
}

void circular_deque_info(circular_deque_t *self) {
  RTC_CHECK_VOID(self);
  if (!self->is_inited) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "circular_deque is not inited\n");
    return;
  }
  // Two buffers are needed because one log call prints both the front and the back; the loop
  // further down reuses the first.
  char front_hex[100], back_hex[100];
  size_t es = self->elem_info_.size;
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "<<<<<<<<<<<<<<< Start circular_deque_info <<<<<<<<<<<<<<<\n");
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "elem_info: name=%s, size=%u\n",
                self->elem_info_.name ? self->elem_info_.name : "", (unsigned)es);
  RTC_LOG_SHORT(
      RTC_LOG_NOTICE, "queue_info: size=%u capacity=%u idx=[%u, %u) data=[0x%s, 0x%s] empty=%s\n",
      (unsigned)used(self), (unsigned)cap(self), (unsigned)self->begin_, (unsigned)self->end_,
      elem_hex(front_hex, sizeof(front_hex), circular_deque_front(self), es),
      elem_hex(back_hex, sizeof(back_hex), circular_deque_back(self), es),
      self->begin_ == self->end_ ? "true" : "false");
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "buffer_info: size=%u capacity=%u\n", (unsigned)self->buffer_.size,
                (unsigned)self->buffer_.capacity);
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "elems:\n");
  size_t n = used(self);
  for (size_t i = 0; i < n && i < 15; i++) {
    // The number printed is the slot, not the position, so a wrapped deque shows it falling back
    // to 0.
    size_t s = (self->begin_ + i) % ring_len(self);
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "[%u]0x%s\n", (unsigned)s,
                  elem_hex(front_hex, sizeof(front_hex), slot_at(self, s), es));
  }
  RTC_LOG_SHORT(RTC_LOG_NOTICE, ">>>>>>>>>>>>>>> End   circular_deque_info >>>>>>>>>>>>>>>>\n");
}

}  // extern "C"
