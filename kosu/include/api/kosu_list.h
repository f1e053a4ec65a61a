/* Doubly linked lists: heads, add, delete, move, splice and walks.
 * Any thread; a list belongs to one thread, or to its lock, at a time. */
#ifndef KOSU_LIST_H
#define KOSU_LIST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef container_of
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#endif

struct list_head {
  struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) \
  { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list) {
  list->next = list;
  list->prev = list;
}

/* n goes right after head. */
static inline void list_add(struct list_head *n, struct list_head *head) {
  struct list_head *next = head->next;
  next->prev = n;
  n->next = next;
  n->prev = head;
  head->next = n;
}
/* n goes right before head: the list's tail. */
static inline void list_add_tail(struct list_head *n, struct list_head *head) {
  struct list_head *prev = head->prev;
  head->prev = n;
  n->next = head;
  n->prev = prev;
  prev->next = n;
}

/* The entry's links are cleared so a second list_del faults at once. */
static inline void list_del(struct list_head *entry) {
  entry->next->prev = entry->prev;
  entry->prev->next = entry->next;
  entry->next = NULL;
  entry->prev = NULL;
}

static inline void list_del_init(struct list_head *entry) {
  entry->next->prev = entry->prev;
  entry->prev->next = entry->next;
  INIT_LIST_HEAD(entry);
}

static inline int list_empty(const struct list_head *head) { return head->next == head; }
static inline int list_is_last(const struct list_head *list, const struct list_head *head) {
  return list->next == head;
}

static inline void list_move(struct list_head *list, struct list_head *head) {
  list->next->prev = list->prev;
  list->prev->next = list->next;
  list_add(list, head);
}

static inline void list_move_tail(struct list_head *list, struct list_head *head) {
  list->next->prev = list->prev;
  list->prev->next = list->next;
  list_add_tail(list, head);
}

/* Moves every entry of list to the tail of head; list is left empty. */
static inline void list_splice_tail_init(struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) {
    struct list_head *first = list->next, *last = list->prev, *at = head->prev;
    first->prev = at;
    at->next = first;
    last->next = head;
    head->prev = last;
    INIT_LIST_HEAD(list);
  }
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
  for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

#define list_for_each_entry(pos, head, member)                                           \
  for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head); \
       pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define list_for_each_entry_safe(pos, n, head, member)            \
  for (pos = list_entry((head)->next, __typeof__(*pos), member),  \
      n = list_entry(pos->member.next, __typeof__(*pos), member); \
       &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

#ifdef __cplusplus
}
#endif

#endif
