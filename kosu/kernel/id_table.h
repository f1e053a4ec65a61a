#ifndef KOSU_KERNEL_ID_TABLE_H
#define KOSU_KERNEL_ID_TABLE_H

/* The id table shared by queues, timers and reference objects: 8 static
 * slots, growth by 64 while below the limit, lowest free slot first, ids
 * generation << 16 | slot with a 16-bit generation that skips 0. C++ only;
 * each table is a zero-initialised global set up by init() at start-up. */

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "kosu_bitmap.h"
#include "kosu_lock.h"
#include "kosu_log.h"
#include "kosu_mm.h"

namespace kosu {

constexpr int kIdNoneBit = 0x8000;
constexpr bool id_valid(int id) { return (static_cast<unsigned>(id) & kIdNoneBit) == 0; }
constexpr uint32_t id_slot(int id) { return static_cast<unsigned>(id) & 0xFFFFu; }

template <typename T, uint32_t GrowLimit>
struct IdTable {
  static constexpr uint32_t kStatic = 8;
  static constexpr uint32_t kGrow = 64;

  T **table;
  unsigned long *bits;
  uint32_t size;
  uint32_t life_id;
  uint32_t used;
  k_rwlock_t lock;
  T *static_table[kStatic];
  unsigned long static_bits[1];

  void init() {
    memset(static_table, 0, sizeof(static_table));
    static_bits[0] = 0;
    table = static_table;
    bits = static_bits;
    size = kStatic;
    life_id = 1;
    used = 0;
    k_rwlock_init(&lock);
  }

  /* Under the write lock. */
  int grow_locked() {
    if (size >= GrowLimit) return -EOVERFLOW;
    uint32_t nsize = size + kGrow;
    unsigned long *nbits = alloc_bitmap(nsize);
    T **ntable = static_cast<T **>(kosu_calloc(nsize, sizeof(T *)));
    bitmap_copy(nbits, bits, size);
    memcpy(ntable, table, size * sizeof(T *));
    if (bits != static_bits) free_bitmap(bits);
    if (table != static_table) kosu_free(table);
    bits = nbits;
    table = ntable;
    size = nsize;
    return 0;
  }

  /* Reserves the lowest free slot, stores obj and stamps its id (through
   * set_id, before the pointer becomes visible). 0 or -EOVERFLOW. */
  template <typename SetId>
  int insert(T *obj, SetId set_id) {
    k_rwlock_wrlock(&lock);
    unsigned long slot = find_next_zero_bit(bits, size, 0);
    if (slot >= size) {
      int err = grow_locked();
      if (err) {
        k_rwlock_wrunlock(&lock);
        return err;
      }
      slot = find_next_zero_bit(bits, size, 0);
    }
    KOSU_BUG_ON(table[slot] != nullptr);
    bitmap_set(bits, slot, 1);
    used++;
    int id = static_cast<int>((life_id << 16) | slot);
    life_id = life_id >= 0xFFFF ? 1 : life_id + 1;
    set_id(obj, id);
    table[slot] = obj;
    k_rwlock_wrunlock(&lock);
    return 0;
  }

  /* Finds the object whose own id equals id; on_found runs under the read
   * lock (to take a reference). */
  template <typename GetId, typename OnFound>
  T *find(int id, GetId get_id, OnFound on_found) {
    if (!id_valid(id)) return nullptr;
    uint32_t slot = id_slot(id);
    T *obj = nullptr;
    k_rwlock_rdlock(&lock);
    if (slot < size) {
      T *p = table[slot];
      if (p && get_id(p) == id) {
        on_found(p);
        obj = p;
      }
    }
    k_rwlock_rdunlock(&lock);
    return obj;
  }

  /* Clears the slot pointer if it still holds obj; an id that cannot name a
   * slot is a broken invariant. */
  bool clear_slot(int id, T *obj) {
    KOSU_BUG_ON(!id_valid(id));
    bool held = false;
    k_rwlock_wrlock(&lock);
    uint32_t slot = id_slot(id);
    KOSU_BUG_ON(slot >= size);
    if (table[slot] == obj) {
      table[slot] = nullptr;
      held = true;
    }
    k_rwlock_wrunlock(&lock);
    return held;
  }

  /* Gives the slot back for reuse (after its pointer was cleared). */
  void release_slot(int id) {
    KOSU_BUG_ON(!id_valid(id));
    k_rwlock_wrlock(&lock);
    uint32_t slot = id_slot(id);
    KOSU_BUG_ON(slot >= size);
    bitmap_clear(bits, slot, 1);
    used--;
    k_rwlock_wrunlock(&lock);
  }

  uint32_t count() {
    k_rwlock_rdlock(&lock);
    uint32_t n = used;
    k_rwlock_rdunlock(&lock);
    return n;
  }
};

}  // namespace kosu

#endif
