/* Red-black trees: nodes, comparison callbacks, insert, erase, search and walks.
 * Any thread; a tree belongs to one thread, or to its lock, at a time. */
#ifndef KOSU_RBTREE_H
#define KOSU_RBTREE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kosu_rb_node kosu_rb_node;
struct kosu_rb_node {
  uintptr_t rb_parent_color; /* parent address | colour in bit 0 (1 black, 0 red); bit 1 marks nodes
                                during kosu_rb_traverse_lrd */
  kosu_rb_node *rb_right;
  kosu_rb_node *rb_left;
};

/* Compares tree node rb_node with the key (node and/or the variadic arguments).
 * > 0: rb_node orders after the key (go left); < 0: before it (go right).
 * Each call gets a fresh copy of the arguments. */
typedef int (*kosu_rb_node_cmp_t)(kosu_rb_node *rb_node, kosu_rb_node *node, va_list args);
typedef int (*kosu_rb_walk_func_t)(kosu_rb_node *node, void *arg);

typedef struct kosu_rb_root {
  kosu_rb_node *rb_node;
  kosu_rb_node_cmp_t rb_cmp;
  uintptr_t count;
} kosu_rb_root;

#define KOSU_RB_RED 0
#define KOSU_RB_BLACK 1

#define kosu_rb_entry(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#define kosu_rb_parent(r) ((kosu_rb_node *)((r)->rb_parent_color & ~(uintptr_t)3))
#define kosu_rb_color(r) ((int)((r)->rb_parent_color & 1))
#define kosu_rb_is_red(r) (!kosu_rb_color(r))
#define kosu_rb_is_black(r) kosu_rb_color(r)

/* A node whose parent field points at itself is in no tree. */
#define KOSU_RB_EMPTY_NODE(node) ((node)->rb_parent_color == (uintptr_t)(node))
#define KOSU_RB_CLEAR_NODE(node) ((node)->rb_parent_color = (uintptr_t)(node))

/* Links node as a red leaf at *link under parent; follow with kosu_rb_insert_color. */
static inline void kosu_rb_link_node(kosu_rb_node *node, kosu_rb_node *parent,
                                     kosu_rb_node **link) {
  node->rb_parent_color = (uintptr_t)parent;
  node->rb_left = NULL;
  node->rb_right = NULL;
  *link = node;
}

void kosu_rb_root_init(kosu_rb_root *root, kosu_rb_node_cmp_t cmp);
/* Equal keys go after the existing ones. */
void kosu_rb_insert_node(kosu_rb_root *root, kosu_rb_node *node, ...);
void kosu_rb_insert_color(kosu_rb_node *node, kosu_rb_root *root);
kosu_rb_node *kosu_find_rb_node(kosu_rb_root *root, kosu_rb_node *node, ...);
kosu_rb_node *kosu_vfind_rb_node(kosu_rb_root *root, kosu_rb_node *node, va_list args);
kosu_rb_node **kosu_find_rb_links(kosu_rb_root *root, kosu_rb_node **parent, kosu_rb_node **prev,
                                  kosu_rb_node **next, kosu_rb_node *node, ...);
kosu_rb_node **kosu_vfind_rb_links(kosu_rb_root *root, kosu_rb_node **parent, kosu_rb_node **prev,
                                   kosu_rb_node **next, kosu_rb_node *node, va_list args);
kosu_rb_node *kosu_rb_remove(kosu_rb_root *root, kosu_rb_node *node, ...);
void kosu_rb_erase(kosu_rb_root *root, kosu_rb_node *node);

kosu_rb_node *kosu_rb_first(const kosu_rb_root *root);
kosu_rb_node *kosu_rb_last(const kosu_rb_root *root);
kosu_rb_node *kosu_rb_next(const kosu_rb_node *node);
kosu_rb_node *kosu_rb_prev(const kosu_rb_node *node);
void kosu_rb_replace_node(kosu_rb_node *victim, kosu_rb_node *new_node, kosu_rb_root *root);

kosu_rb_node *rb_first_postorder(const kosu_rb_root *root);
kosu_rb_node *rb_next_postorder(const kosu_rb_node *node);

/* A nonzero callback result ends the walk. Only the post-order walk lets the
 * callback erase and free its node. */
void kosu_rb_traverse_dlr(kosu_rb_root *root, kosu_rb_walk_func_t func, void *arg);
void kosu_rb_traverse_ldr(kosu_rb_root *root, kosu_rb_walk_func_t func, void *arg);
void kosu_rb_traverse_lrd(kosu_rb_root *root, kosu_rb_walk_func_t func, void *arg);

#ifdef __cplusplus
}
#endif

#endif
