// Red-black trees: rotations, insert and erase fix-ups, search and ordered walks.
#include "kosu_rbtree.h"

namespace {

// A red-black tree whose nodes are embedded in the caller's objects and ordered by the root's
// comparison callback. A search yields the empty link where a node belongs; the node is linked
// there and the insert fix-up then restores the colour rules, while erasing unlinks a node and
// repairs the black height if a black one was lost. Parent pointer, colour (bit 0, set for black)
// and a walk mark (bit 1) share one word, so the helpers that change one part keep the others. The
// root's count is kept by the insert fix-up and by erase, and the children-first walk relies on it
// to notice erasures.
constexpr uintptr_t kWalkMark = 2;

inline kosu_rb_node *parent_of(const kosu_rb_node *n) { return kosu_rb_parent(n); }
inline bool is_red(const kosu_rb_node *n) { return n != nullptr && kosu_rb_is_red(n); }
inline bool is_black(const kosu_rb_node *n) { return n == nullptr || kosu_rb_is_black(n); }
inline void set_red(kosu_rb_node *n) { n->rb_parent_color &= ~(uintptr_t)1; }
inline void set_black(kosu_rb_node *n) { n->rb_parent_color |= 1; }
// Keeps colour and walk mark; p must be aligned to at least 4 bytes so that its low two bits are
// clear.
inline void set_parent(kosu_rb_node *n, kosu_rb_node *p) {
  n->rb_parent_color = (n->rb_parent_color & 3) | (uintptr_t)p;
}
inline void set_color(kosu_rb_node *n, int color) {
  n->rb_parent_color = (n->rb_parent_color & ~(uintptr_t)1) | (uintptr_t)color;
}

// Redirects whichever link pointed at old, the root's when there is no parent. Only the downward
// link changes; callers set the parent word of nw themselves.
inline void change_child(kosu_rb_node *old, kosu_rb_node *nw, kosu_rb_node *parent,
                         kosu_rb_root *root) {
  if (parent == nullptr)
    root->rb_node = nw;
  else if (parent->rb_left == old)
    parent->rb_left = nw;
  else
    parent->rb_right = nw;
}

// Lifts the right child, which must exist, into node's place; its left subtree lies between the
// two in order and so becomes node's right subtree. Colours stay with their nodes.
void rotate_left(kosu_rb_node *node, kosu_rb_root *root) {
  kosu_rb_node *right = node->rb_right;
  kosu_rb_node *parent = parent_of(node);
  node->rb_right = right->rb_left;
  if (node->rb_right) set_parent(node->rb_right, node);
  right->rb_left = node;
  set_parent(right, parent);
  change_child(node, right, parent, root);
  set_parent(node, right);
}

void rotate_right(kosu_rb_node *node, kosu_rb_root *root) {
  kosu_rb_node *left = node->rb_left;
  kosu_rb_node *parent = parent_of(node);
  node->rb_left = left->rb_right;
  if (node->rb_left) set_parent(node->rb_left, node);
  left->rb_right = node;
  set_parent(left, parent);
  change_child(node, left, parent, root);
  set_parent(node, left);
}

// Paths through node are one black short. The loop either moves the shortage up or ends it with
// rotations. The parent is passed separately because node may be null, an empty place that counts
// as black.
void erase_color(kosu_rb_node *node, kosu_rb_node *parent, kosu_rb_root *root) {
  kosu_rb_node *other;
  while (is_black(node) && node != root->rb_node) {
    if (parent->rb_left == node) {
      other = parent->rb_right;
      // A red sibling is rotated above the parent, so the new sibling is one of its former
      // children and therefore black, as the cases below need.
      if (is_red(other)) {
        set_black(other);
        set_red(parent);
        rotate_left(parent, root);
        other = parent->rb_right;
      }
      if (is_black(other->rb_left) && is_black(other->rb_right)) {
        // Reddening the sibling makes both sides equally short, so the shortage now belongs to the
        // parent. If the parent is red, the loop ends and it is painted black below.
        set_red(other);
        node = parent;
        parent = parent_of(node);
      } else {
        // The final rotation needs a red child on the far side; when only the near one is red,
        // this turns it into that shape.
        if (is_black(other->rb_right)) {
          set_black(other->rb_left);
          set_red(other);
          rotate_right(other, root);
          other = parent->rb_right;
        }
        // The sibling takes over the parent's colour and place, so nothing above notices a change,
        // and the short side gains the now black parent.
        set_color(other, kosu_rb_color(parent));
        set_black(parent);
        set_black(other->rb_right);
        rotate_left(parent, root);
        node = root->rb_node;
        break;
      }
    } else {
      other = parent->rb_left;
      if (is_red(other)) {
        set_black(other);
        set_red(parent);
        rotate_right(parent, root);
        other = parent->rb_left;
      }
      if (is_black(other->rb_left) && is_black(other->rb_right)) {
        set_red(other);
        node = parent;
        parent = parent_of(node);
      } else {
        if (is_black(other->rb_left)) {
          set_black(other->rb_right);
          set_red(other);
          rotate_left(other, root);
          other = parent->rb_left;
        }
        set_color(other, kosu_rb_color(parent));
        set_black(parent);
        set_black(other->rb_left);
        rotate_right(parent, root);
        node = root->rb_node;
        break;
      }
    }
  }
  // Covers the red node that absorbs the shortage as well as the root; node is null when the last
  // node was erased.
  if (node) set_black(node);
}

// Each comparison gets its own copy: the comparison may consume its arguments.
inline int compare(kosu_rb_root *root, kosu_rb_node *tree_node, kosu_rb_node *node, va_list args) {
  va_list cp;
  va_copy(cp, args);
  int r = root->rb_cmp(tree_node, node, cp);
  va_end(cp);
  return r;
}

// Finds the first node of a subtree in children-first order: a leaf, reached by going left where
// possible and right otherwise.
kosu_rb_node *left_deepest(const kosu_rb_node *node) {
  for (;;) {
    if (node->rb_left)
      node = node->rb_left;
    else if (node->rb_right)
      node = node->rb_right;
    else
      return const_cast<kosu_rb_node *>(node);
  }
}

// Node before children; a nonzero result from func unwinds the whole recursion. The child links
// are read after the callback, so it must not free the node.
int walk_dlr(kosu_rb_node *node, kosu_rb_walk_func_t func, void *arg) {
  if (node == nullptr) return 0;
  if (func(node, arg)) return 1;
  if (walk_dlr(node->rb_left, func, arg)) return 1;
  return walk_dlr(node->rb_right, func, arg);
}

}  // namespace

extern "C" {

void kosu_rb_root_init(kosu_rb_root *root, kosu_rb_node_cmp_t cmp) {
  root->rb_node = nullptr;
  root->rb_cmp = cmp;
  root->count = 0;
}

// Expects node to be linked in already and red. It must run once for each linked node, since it
// also raises the count.
void kosu_rb_insert_color(kosu_rb_node *node, kosu_rb_root *root) {
  kosu_rb_node *parent, *gparent;
  while ((parent = parent_of(node)) != nullptr && is_red(parent)) {
    // A red parent cannot be the root, which is kept black, so the grandparent exists.
    gparent = parent_of(parent);
    if (parent == gparent->rb_left) {
      kosu_rb_node *uncle = gparent->rb_right;
      // With a red uncle, recolouring is enough, but the grandparent turns red and may clash with
      // its own parent, so the check resumes there.
      if (is_red(uncle)) {
        set_black(uncle);
        set_black(parent);
        set_red(gparent);
        node = gparent;
        continue;
      }
      // An inner grandchild is first turned into an outer one. With grandparent 30, parent 10 and
      // node 20, this rotation puts 20 above 10, the names are swapped to match, and the rotation
      // at 30 leaves 20 on top of 10 and 30.
      if (parent->rb_right == node) {
        rotate_left(parent, root);
        kosu_rb_node *tmp = parent;
        parent = node;
        node = tmp;
      }
      set_black(parent);
      set_red(gparent);
      rotate_right(gparent, root);
    } else {
      kosu_rb_node *uncle = gparent->rb_left;
      if (is_red(uncle)) {
        set_black(uncle);
        set_black(parent);
        set_red(gparent);
        node = gparent;
        continue;
      }
      if (parent->rb_left == node) {
        rotate_right(parent, root);
        kosu_rb_node *tmp = parent;
        parent = node;
        node = tmp;
      }
      set_black(parent);
      set_red(gparent);
      rotate_left(gparent, root);
    }
  }
  // Recolouring may have reddened the root, and a first node arrives red with no parent to trigger
  // the loop.
  set_black(root->rb_node);
  root->count++;
}

// Returns the empty link where node would go, with its parent and in-order neighbours; each output
// may be null. Nothing in the tree is changed.
kosu_rb_node **kosu_vfind_rb_links(kosu_rb_root *root, kosu_rb_node **parent, kosu_rb_node **prev,
                                   kosu_rb_node **next, kosu_rb_node *node, va_list args) {
  kosu_rb_node **link = &root->rb_node;
  kosu_rb_node *last = nullptr, *p = nullptr, *n = nullptr;
  while (*link) {
    last = *link;
    // Equal nodes go right, so a duplicate lands after those already present: prev is then the
    // last equal node and next the first greater one.
    if (compare(root, last, node, args) > 0) {
      n = last;
      link = &last->rb_left;
    } else {
      p = last;
      link = &last->rb_right;
    }
  }
  if (parent) *parent = last;
  if (prev) *prev = p;
  if (next) *next = n;
  return link;
}

kosu_rb_node **kosu_find_rb_links(kosu_rb_root *root, kosu_rb_node **parent, kosu_rb_node **prev,
                                  kosu_rb_node **next, kosu_rb_node *node, ...) {
  va_list ap;
  va_start(ap, node);
  kosu_rb_node **link = kosu_vfind_rb_links(root, parent, prev, next, node, ap);
  va_end(ap);
  return link;
}

void kosu_rb_insert_node(kosu_rb_root *root, kosu_rb_node *node, ...) {
  va_list ap;
  va_start(ap, node);
  kosu_rb_node *parent;
  kosu_rb_node **link = kosu_vfind_rb_links(root, &parent, nullptr, nullptr, node, ap);
  va_end(ap);
  kosu_rb_link_node(node, parent, link);
  kosu_rb_insert_color(node, root);
}

// Returns the equal node met first on the way down, which among duplicates need not be the first
// in order.
kosu_rb_node *kosu_vfind_rb_node(kosu_rb_root *root, kosu_rb_node *node, va_list args) {
  kosu_rb_node *n = root->rb_node;
  while (n) {
    int r = compare(root, n, node, args);
    if (r == 0) return n;
    n = r > 0 ? n->rb_left : n->rb_right;
  }
  return nullptr;
}

kosu_rb_node *kosu_find_rb_node(kosu_rb_root *root, kosu_rb_node *node, ...) {
  va_list ap;
  va_start(ap, node);
  kosu_rb_node *n = kosu_vfind_rb_node(root, node, ap);
  va_end(ap);
  return n;
}

// The node passed in is only a search key; the node unlinked and returned is the match from the
// tree, or null. Its memory is left to the caller.
kosu_rb_node *kosu_rb_remove(kosu_rb_root *root, kosu_rb_node *node, ...) {
  va_list ap;
  va_start(ap, node);
  kosu_rb_node *n = kosu_vfind_rb_node(root, node, ap);
  va_end(ap);
  if (n) kosu_rb_erase(root, n);
  return n;
}

// Unlinks this very node without comparing or freeing. With at most one child, that child moves up
// into its place.
void kosu_rb_erase(kosu_rb_root *root, kosu_rb_node *node) {
  kosu_rb_node *child, *parent;
  int color;
  if (node->rb_left == nullptr) {
    child = node->rb_right;
  } else if (node->rb_right == nullptr) {
    child = node->rb_left;
  } else {
    // Two children: the in-order successor takes the node's place and colour.
    kosu_rb_node *old = node, *left;
    node = node->rb_right;
    while ((left = node->rb_left) != nullptr) node = left;
    change_child(old, node, parent_of(old), root);
    child = node->rb_right;
    parent = parent_of(node);
    // The colour that matters is the one lost at the successor's former place, so it is saved
    // before the successor takes on the old node's.
    color = kosu_rb_color(node);
    // When the successor is the old node's own right child, it keeps its right subtree, and the
    // gap lies directly below the successor itself.
    if (parent == old) {
      parent = node;
    } else {
      if (child) set_parent(child, parent);
      parent->rb_left = child;
      node->rb_right = old->rb_right;
      set_parent(old->rb_right, node);
    }
    // Parent and colour of the old node; the successor keeps its own walk mark.
    node->rb_parent_color =
        (old->rb_parent_color & ~kWalkMark) | (node->rb_parent_color & kWalkMark);
    node->rb_left = old->rb_left;
    set_parent(old->rb_left, node);
    goto fixup;
  }
  parent = parent_of(node);
  color = kosu_rb_color(node);
  if (child) set_parent(child, parent);
  change_child(node, child, parent, root);
fixup:
  // Losing a red node leaves every path's black count as it was; only a black one needs repair.
  if (color == KOSU_RB_BLACK) erase_color(child, parent, root);
  root->count--;
}

kosu_rb_node *kosu_rb_first(const kosu_rb_root *root) {
  kosu_rb_node *n = root->rb_node;
  if (n == nullptr) return nullptr;
  while (n->rb_left) n = n->rb_left;
  return n;
}

kosu_rb_node *kosu_rb_last(const kosu_rb_root *root) {
  kosu_rb_node *n = root->rb_node;
  if (n == nullptr) return nullptr;
  while (n->rb_right) n = n->rb_right;
  return n;
}

// Without a right subtree, the successor is the first ancestor reached from its left side;
// climbing past the root gives null, the end of the walk.
kosu_rb_node *kosu_rb_next(const kosu_rb_node *node) {
  if (KOSU_RB_EMPTY_NODE(node)) return nullptr;
  if (node->rb_right) {
    node = node->rb_right;
    while (node->rb_left) node = node->rb_left;
    return const_cast<kosu_rb_node *>(node);
  }
  kosu_rb_node *parent;
  while ((parent = parent_of(node)) != nullptr && node == parent->rb_right) node = parent;
  return parent;
}

kosu_rb_node *kosu_rb_prev(const kosu_rb_node *node) {
  if (KOSU_RB_EMPTY_NODE(node)) return nullptr;
  if (node->rb_left) {
    node = node->rb_left;
    while (node->rb_right) node = node->rb_right;
    return const_cast<kosu_rb_node *>(node);
  }
  kosu_rb_node *parent;
  while ((parent = parent_of(node)) != nullptr && node == parent->rb_left) node = parent;
  return parent;
}

// Swaps in new_node without comparing or rebalancing, so it must sort exactly where victim did.
// Links, colour and mark are copied over, and the count stays the same.
void kosu_rb_replace_node(kosu_rb_node *victim, kosu_rb_node *new_node, kosu_rb_root *root) {
  change_child(victim, new_node, parent_of(victim), root);
  if (victim->rb_left) set_parent(victim->rb_left, new_node);
  if (victim->rb_right) set_parent(victim->rb_right, new_node);
  *new_node = *victim;
}

kosu_rb_node *rb_first_postorder(const kosu_rb_root *root) {
  return root->rb_node ? left_deepest(root->rb_node) : nullptr;
}

// After a left child comes the deepest start of the right sibling's subtree, if there is one;
// otherwise the parent, whose children are then both done. For root 2 with children 1 and 3 the
// order is 1, 3, 2.
kosu_rb_node *rb_next_postorder(const kosu_rb_node *node) {
  if (node == nullptr) return nullptr;
  kosu_rb_node *parent = parent_of(node);
  if (parent && node == parent->rb_left && parent->rb_right) return left_deepest(parent->rb_right);
  return parent;
}

void kosu_rb_traverse_dlr(kosu_rb_root *root, kosu_rb_walk_func_t func, void *arg) {
  walk_dlr(root->rb_node, func, arg);
}

// The successor is looked up after the callback returns, so the callback must leave the node
// linked and its memory valid.
void kosu_rb_traverse_ldr(kosu_rb_root *root, kosu_rb_walk_func_t func, void *arg) {
  for (kosu_rb_node *n = kosu_rb_first(root); n; n = kosu_rb_next(n)) {
    if (func(n, arg)) return;
  }
}

// The callback may erase and free the node it is given. Erasing rebalances
// the tree, which can move unvisited nodes behind the walk's position, so
// each node is marked (bit 1 of its parent word, unused otherwise) before its
// callback, and a pass that saw an erasure is followed by another until one
// pass leaves the tree unchanged. The successor is taken before the callback,
// so nothing of a node is read after it.
void kosu_rb_traverse_lrd(kosu_rb_root *root, kosu_rb_walk_func_t func, void *arg) {
  bool stopped = false, changed = true;
  while (changed && !stopped) {
    changed = false;
    kosu_rb_node *next;
    for (kosu_rb_node *n = rb_first_postorder(root); n; n = next) {
      next = rb_next_postorder(n);
      // Visited in an earlier pass, or met again after a rotation; skipping it keeps the callback
      // to one call per node.
      if (n->rb_parent_color & kWalkMark) continue;
      n->rb_parent_color |= kWalkMark;
      uintptr_t before = root->count;
      int r = func(n, arg);
      if (root->count != before) changed = true;
      if (r) {
        stopped = true;
        break;
      }
    }
  }
  // Runs after an early stop as well, because a mark left behind would make the next walk skip
  // that node.
  for (kosu_rb_node *n = rb_first_postorder(root); n; n = rb_next_postorder(n))
    n->rb_parent_color &= ~kWalkMark;
}

}  // extern "C"
