/* The id table of queues, timers and reference objects, with lock-free look-ups. */
#ifndef KOSU_KERNEL_ID_TABLE_H
#define KOSU_KERNEL_ID_TABLE_H

/* The id table shared by queues, timers and reference objects: 8 static
 * slots, growth by 64 while below the limit, lowest free slot first, ids
 * generation << 16 | slot with a generation that skips 0. C++ only; each
 * table is a zero-initialised global set up by init() at start-up.
 *
 * Look-ups take no lock: slots live in chunks that never move or go away,
 * and each slot has a reader count. A reader counts itself in, reads the
 * pointer and checks the whole id (so a slot reused under a new generation
 * finds nothing for an old id); a remover clears the pointer, then waits for
 * the slot's readers to leave before the object may go. Both sides are
 * seq_cst, so either the reader sees the cleared pointer or the remover sees
 * the reader.
 *
 * SlotBits above 15 lets a table hold more than 32768 entries: the slot's
 * bits above the 15th go to bits 16 and up, under the generation, which
 * gets that many bits fewer. Bit 15 stays clear in every valid id. */

#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>

#include "kernel/kosu_bitmap.h"
#include "kosu_lock.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kernel/kosu_lock_internal.h"

namespace kosu {

constexpr int kIdNoneBit = 0x8000;
constexpr bool id_valid(int id) { return (static_cast<unsigned>(id) & kIdNoneBit) == 0; }

inline void id_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ volatile("yield" ::: "memory");
#endif
}

template <typename T, uint32_t GrowLimit, uint32_t SlotBits = 15, size_t SlotSize = 16>
struct IdTable {
  static constexpr uint32_t kStatic = 8;
  static constexpr uint32_t kGrow = 64;
  /* The first size of the growth sequence that is not below the limit. */
  static constexpr uint32_t kMaxSlots =
      GrowLimit <= kStatic ? kStatic : kStatic + (GrowLimit - kStatic + kGrow - 1) / kGrow * kGrow;
  static constexpr uint32_t kChunks = (kMaxSlots - kStatic) / kGrow;
  static constexpr uint32_t kHighBits = SlotBits - 15;
  static constexpr uint32_t kGenShift = 16 + kHighBits;
  static constexpr uint32_t kGenMax = 0xFFFFu >> kHighBits;
  static_assert(SlotBits >= 15 && SlotBits <= 20, "slot bits");
  static_assert(kMaxSlots <= (1u << SlotBits), "slots must fit the id");

  struct Slot {
    T *ptr;
    uint32_t readers;
    char pad[SlotSize - sizeof(T *) - sizeof(uint32_t)];
  };
  static_assert(sizeof(Slot) == SlotSize, "slot size");

  Slot static_slots[kStatic];
  Slot *chunks[kChunks > 0 ? kChunks : 1];
  unsigned long bits[BITS_TO_LONGS(kMaxSlots)];
  uint32_t size;     /* slots that exist; read without the lock */
  uint32_t life_id;  /* writers only */
  uint32_t used;     /* written under the lock, read by all */
  uint32_t low_free; /* no free slot below it */
  k_lock_t lock;     /* writers */

  static constexpr int make_id(uint32_t gen, uint32_t slot) {
    return static_cast<int>((gen << kGenShift) | ((slot >> 15) << 16) | (slot & 0x7FFFu));
  }
  static constexpr uint32_t slot_of(int id) {
    uint32_t u = static_cast<uint32_t>(id);
    return (u & 0x7FFFu) | (((u >> 16) & ((1u << kHighBits) - 1)) << 15);
  }

  void init() {
    memset(static_slots, 0, sizeof(static_slots));
    memset(bits, 0, sizeof(bits));
    __atomic_store_n(&size, kStatic, __ATOMIC_RELEASE);
    life_id = 1;
    used = 0;
    low_free = 0;
    k_lock_init(&lock);
  }

  /* NULL for a slot that does not exist (yet). */
  Slot *slot_at(uint32_t slot) {
    if (slot < kStatic) return &static_slots[slot];
    if (slot >= __atomic_load_n(&size, __ATOMIC_ACQUIRE)) return nullptr;
    uint32_t i = slot - kStatic;
    Slot *chunk = __atomic_load_n(&chunks[i / kGrow], __ATOMIC_ACQUIRE);
    return chunk ? &chunk[i % kGrow] : nullptr;
  }

  /* Under the lock. The chunk is published before the size that covers it. */
  int grow_locked() {
    if (size >= GrowLimit || size >= kMaxSlots) return -EOVERFLOW;
    Slot *chunk = static_cast<Slot *>(kosu_calloc(kGrow, sizeof(Slot)));
    __atomic_store_n(&chunks[(size - kStatic) / kGrow], chunk, __ATOMIC_RELEASE);
    __atomic_store_n(&size, size + kGrow, __ATOMIC_RELEASE);
    return 0;
  }

  /* Reserves the lowest free slot, stores obj and stamps its id (through
   * set_id, before the pointer becomes visible). 0 or -EOVERFLOW. */
  template <typename SetId>
  int insert(T *obj, SetId set_id) {
    k_lock_lock(&lock);
    unsigned long slot = find_next_zero_bit(bits, size, low_free);
    if (slot >= size) {
      int err = grow_locked();
      if (err) {
        k_lock_unlock(&lock);
        return err;
      }
      slot = find_next_zero_bit(bits, size, low_free);
    }
    Slot *s = slot_at(static_cast<uint32_t>(slot));
    KOSU_BUG_ON(__atomic_load_n(&s->ptr, __ATOMIC_RELAXED) != nullptr);
    bitmap_set_bit_unlocked(slot, bits);
    low_free = static_cast<uint32_t>(slot) + 1;
    __atomic_store_n(&used, used + 1, __ATOMIC_RELAXED);
    int id = make_id(life_id, static_cast<uint32_t>(slot));
    life_id = life_id >= kGenMax ? 1 : life_id + 1;
    set_id(obj, id);
    __atomic_store_n(&s->ptr, obj, __ATOMIC_SEQ_CST);
    k_lock_unlock(&lock);
    return 0;
  }

  /* Counts the caller in on id's slot and returns the object whose own id
   * equals id, or NULL. Either way the caller leaves with leave(s) once it
   * is done with what it found; *sp is NULL when there was no slot. */
  template <typename GetId>
  T *enter(int id, GetId get_id, Slot **sp) {
    *sp = nullptr;
    if (!id_valid(id)) return nullptr;
    Slot *s = slot_at(slot_of(id));
    if (!s) return nullptr;
    *sp = s;
    __atomic_add_fetch(&s->readers, 1, __ATOMIC_SEQ_CST);
    T *p = __atomic_load_n(&s->ptr, __ATOMIC_SEQ_CST);
    return p && get_id(p) == id ? p : nullptr;
  }
  static void leave(Slot *s) {
    if (s) __atomic_sub_fetch(&s->readers, 1, __ATOMIC_RELEASE);
  }

  /* Finds the object whose own id equals id; on_found runs while the reader
   * is counted in (to take a reference). */
  template <typename GetId, typename OnFound>
  T *find(int id, GetId get_id, OnFound on_found) {
    Slot *s;
    T *p = enter(id, get_id, &s);
    if (p) on_found(p);
    leave(s);
    return p;
  }

  /* Clears the slot pointer if it still holds obj, without waiting for its
   * readers; an id that cannot name a slot is a broken invariant. */
  bool clear_slot_nowait(int id, T *obj) {
    KOSU_BUG_ON(!id_valid(id));
    Slot *s = slot_at(slot_of(id));
    KOSU_BUG_ON(s == nullptr);
    T *expect = obj;
    return __atomic_compare_exchange_n(&s->ptr, &expect, nullptr, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
  }

  /* Readers of id's slot, for a remover that waits for them itself. */
  uint32_t readers(int id) {
    Slot *s = slot_at(slot_of(id));
    return s ? __atomic_load_n(&s->readers, __ATOMIC_SEQ_CST) : 0;
  }

  /* As clear_slot_nowait, then waits until no reader can still hold obj. */
  bool clear_slot(int id, T *obj) {
    bool held = clear_slot_nowait(id, obj);
    Slot *s = slot_at(slot_of(id));
    for (int spins = 0; __atomic_load_n(&s->readers, __ATOMIC_SEQ_CST) != 0; spins++) {
      if (spins < 64)
        id_cpu_relax();
      else
        sched_yield();
    }
    return held;
  }

  /* Gives the slot back for reuse (after its pointer was cleared). */
  void release_slot(int id) {
    KOSU_BUG_ON(!id_valid(id));
    uint32_t slot = slot_of(id);
    k_lock_lock(&lock);
    KOSU_BUG_ON(slot >= size);
    KOSU_BUG_ON(!test_bit(slot, bits));
    bitmap_clear_bit_unlocked(slot, bits);
    if (slot < low_free) low_free = slot;
    __atomic_store_n(&used, used - 1, __ATOMIC_RELAXED);
    k_lock_unlock(&lock);
  }

  uint32_t count() { return __atomic_load_n(&used, __ATOMIC_RELAXED); }
};

}  // namespace kosu

#endif
