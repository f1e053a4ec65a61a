/* Atomic integers and pointers: relaxed reads and sets, ordered read-modify-writes.
 * Any thread; every call is atomic. */
#ifndef KOSU_ATOMIC_H
#define KOSU_ATOMIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Builds one family of inline operations per integer type from a single macro, so both widths
   behave alike. The variables are ordinary integers passed by address: atomicity comes from the
   compiler's __atomic builtins, not from the type, so touching a variable directly bypasses it.
   Relaxed reads and sets order no other memory; code that publishes data through a flag needs the
   fence macros or a read-modify-write. */
typedef int kosu_atomic_t;
/* As wide as a pointer, so an address survives the cast in and out. */
typedef intptr_t kosu_atomic_intptr_t;

/* Reads and writes are single machine loads and stores (relaxed atomics, so
 * sanitizers see them as such); read-modify-writes are sequentially consistent. */
#define KOSU_ATOMIC_OPS(name, type)                                                             \
  static inline type name##read(const type *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); } \
  static inline void name##set(type *v, type i) { __atomic_store_n(v, i, __ATOMIC_RELAXED); }   \
  static inline void name##inc(type *v) { __atomic_fetch_add(v, 1, __ATOMIC_SEQ_CST); }         \
  static inline void name##dec(type *v) { __atomic_fetch_sub(v, 1, __ATOMIC_SEQ_CST); }         \
  static inline type name##add_return(type i, type *v) {                                        \
    return __atomic_add_fetch(v, i, __ATOMIC_SEQ_CST);                                          \
  }                                                                                             \
  static inline type name##sub_return(type i, type *v) {                                        \
    return __atomic_sub_fetch(v, i, __ATOMIC_SEQ_CST);                                          \
  }                                                                                             \
  static inline int name##inc_and_test(type *v) {                                               \
    return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST) == 0;                                     \
  }                                                                                             \
  static inline int name##dec_and_test(type *v) {                                               \
    return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST) == 0;                                     \
  }                                                                                             \
  static inline type name##cmpxchg(type *v, type old, type nv) {                                \
    __atomic_compare_exchange_n(v, &old, nv, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);            \
    return old;                                                                                 \
  }                                                                                             \
  static inline type name##xchg(type *v, type nv) {                                             \
    return __atomic_exchange_n(v, nv, __ATOMIC_SEQ_CST);                                        \
  }

/* The prefix is pasted before each operation, giving kosu_atomic_read and so on. With v at 5,
   kosu_atomic_add_return(3, &v) gives the new value 8, whereas kosu_atomic_cmpxchg(&v, 5, 9) gives
   the old value 5 and stores 9; with an expected 4 it also gives 5 but stores nothing, so success
   means the result equals old. When several threads drop a count, dec_and_test is true for the one
   that takes it from 1 to 0. */
KOSU_ATOMIC_OPS(kosu_atomic_, kosu_atomic_t)
KOSU_ATOMIC_OPS(kosu_atomic_intptr_, kosu_atomic_intptr_t)

#undef KOSU_ATOMIC_OPS

#define kosu_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define kosu_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define kosu_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)

#ifdef __cplusplus
}
#endif

#endif
