// Tests of the red-black trees: random operations, equal keys and walks.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "kosu_rbtree.h"

namespace {

// Drives an intrusive red-black tree through items that embed their node, and compares the result
// with standard containers or fixed key lists. Insertion hands the comparison a node, while most
// lookups pass a null node and the key as variadic arguments. The checkers recompute colours,
// parent links, black heights and order from the tree itself, so a bad rebalancing shows right
// after the step that caused it. The fixture owns its items in a vector, so erasing a node only
// unlinks it and the item stays readable; the sweep test allocates its items with new and deletes
// them itself.
struct item {
  int key;
  int seq;
  kosu_rb_node node;
};

item *of(kosu_rb_node *n) { return kosu_rb_entry(n, item, node); }

// Key from the node when given (insertion), else from the first variadic int.
int cmp_item(kosu_rb_node *rb, kosu_rb_node *node, va_list args) {
  int key = node ? of(node)->key : va_arg(args, int);
  int k = of(rb)->key;
  // The sign places the tree node relative to the sought key: node 9 against key 7 gives 1.
  // Comparing instead of subtracting cannot overflow.
  return k > key ? 1 : (k < key ? -1 : 0);
}

// Returns the black height, or -1 when a rule is broken.
int check_subtree(kosu_rb_node *n, kosu_rb_node *parent) {
  // An empty subtree counts as height 1, so a red leaf also yields 1 and a black leaf 2.
  if (n == nullptr) return 1;
  if (kosu_rb_parent(n) != parent) return -1;
  if (kosu_rb_is_red(n) &&
      ((n->rb_left && kosu_rb_is_red(n->rb_left)) || (n->rb_right && kosu_rb_is_red(n->rb_right))))
    return -1;
  int l = check_subtree(n->rb_left, n), r = check_subtree(n->rb_right, n);
  // A failure below travels up as -1, and both sides must carry the same number of black nodes.
  if (l < 0 || r < 0 || l != r) return -1;
  return l + (kosu_rb_is_black(n) ? 1 : 0);
}

::testing::AssertionResult tree_matches(kosu_rb_root *root, const std::multimap<int, int> &ref) {
  // The root's colour needs its own test, because check_subtree accepts a red root with black
  // children.
  if (root->rb_node && !kosu_rb_is_black(root->rb_node))
    return ::testing::AssertionFailure() << "red root";
  if (check_subtree(root->rb_node, nullptr) < 0)
    return ::testing::AssertionFailure() << "red-black rule broken";
  if (root->count != ref.size())
    return ::testing::AssertionFailure() << "count " << root->count << " vs " << ref.size();
  auto it = ref.begin();
  for (kosu_rb_node *n = kosu_rb_first(root); n; n = kosu_rb_next(n), ++it) {
    // The end test comes first so that a tree longer than the reference never dereferences end().
    // Comparing seq as well as key also proves the order among equal keys.
    if (it == ref.end() || of(n)->key != it->first || of(n)->seq != it->second)
      return ::testing::AssertionFailure() << "in-order sequence differs";
  }
  if (it != ref.end()) return ::testing::AssertionFailure() << "tree shorter than reference";
  auto rit = ref.rbegin();
  for (kosu_rb_node *n = kosu_rb_last(root); n; n = kosu_rb_prev(n), ++rit) {
    if (rit == ref.rend() || of(n)->seq != rit->second)
      return ::testing::AssertionFailure() << "reverse sequence differs";
  }
  return ::testing::AssertionSuccess();
}

class RbTree : public ::testing::Test {
 protected:
  void SetUp() override { kosu_rb_root_init(&root, cmp_item); }
  // The tree links to the node's address, so items are allocated one by one and stay put when the
  // vector grows. No key argument is passed, since cmp_item reads it from the node.
  item *add(int key) {
    items.push_back(std::make_unique<item>(item{key, seq++, {}}));
    kosu_rb_insert_node(&root, &items.back()->node);
    return items.back().get();
  }
  kosu_rb_root root;
  std::vector<std::unique_ptr<item>> items;
  int seq = 0;
};

// Half of the draws insert, two in ten find and then erase, one in ten removes by key, and two in
// ten only search for an insertion point. The fixed seed makes a failing step repeatable, and just
// 64 keys make duplicates frequent.
TEST_F(RbTree, RandomOperationsAgainstMultimap) {
  std::mt19937 rng(12345);
  std::multimap<int, int> ref;  // keeps equal keys in insertion order, like the tree
  std::map<int, item *> by_seq;
  for (int step = 0; step < 6000; step++) {
    int key = (int)(rng() % 64);
    unsigned op = rng() % 10;
    if (op < 5 || ref.empty()) {
      item *it = add(key);
      ref.emplace(key, it->seq);
      by_seq[it->seq] = it;
    } else if (op < 7) {
      kosu_rb_node *n = kosu_find_rb_node(&root, nullptr, key);
      auto range = ref.equal_range(key);
      ASSERT_EQ(n != nullptr, range.first != range.second);
      if (n) {
        ASSERT_EQ(of(n)->key, key);
        kosu_rb_erase(&root, n);
        // The lookup may return whichever of several equal keys it meets first, so the matching
        // reference entry is picked by seq. The break is needed because erase invalidates r.
        for (auto r = range.first; r != range.second; ++r)
          if (r->second == of(n)->seq) {
            ref.erase(r);
            break;
          }
      }
    } else if (op < 8) {
      kosu_rb_node *n = kosu_rb_remove(&root, nullptr, key);
      auto range = ref.equal_range(key);
      ASSERT_EQ(n != nullptr, range.first != range.second);
      if (n) {
        for (auto r = range.first; r != range.second; ++r)
          if (r->second == of(n)->seq) {
            ref.erase(r);
            break;
          }
      }
    } else {
      kosu_rb_node *parent = nullptr, *prev = nullptr, *next = nullptr;
      kosu_rb_node **link = kosu_find_rb_links(&root, &parent, &prev, &next, nullptr, key);
      ASSERT_EQ(*link, nullptr);
      // A new equal key goes after the existing ones, hence upper_bound. With keys 3, 7, 7, 9 and
      // a search for 7, next is 9 and prev is the second 7.
      auto up = ref.upper_bound(key);
      if (up == ref.end())
        ASSERT_EQ(next, nullptr);
      else
        ASSERT_TRUE(next && of(next)->seq == up->second);
      if (up == ref.begin())
        ASSERT_EQ(prev, nullptr);
      else
        ASSERT_TRUE(prev && of(prev)->seq == std::prev(up)->second);
      // An empty tree takes the insertion branch above, so at this point a parent must have been
      // found.
      ASSERT_EQ(parent == nullptr, ref.empty());
    }
    ASSERT_TRUE(tree_matches(&root, ref)) << "step " << step;
  }
}

TEST_F(RbTree, EqualKeysKeepInsertionOrder) {
  item *a = add(7), *b = add(7), *c = add(7);
  add(3);
  add(9);
  std::vector<item *> seen;
  for (kosu_rb_node *n = kosu_rb_first(&root); n; n = kosu_rb_next(n))
    if (of(n)->key == 7) seen.push_back(of(n));
  EXPECT_EQ(seen, (std::vector<item *>{a, b, c}));
  kosu_rb_node *f = kosu_find_rb_node(&root, nullptr, 7);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(of(f)->key, 7);
  EXPECT_EQ(root.count, 5u);
  EXPECT_EQ(kosu_find_rb_node(&root, nullptr, 8), nullptr);
}

TEST_F(RbTree, EndsAndEmptyTree) {
  EXPECT_EQ(kosu_rb_first(&root), nullptr);
  EXPECT_EQ(kosu_rb_last(&root), nullptr);
  EXPECT_EQ(rb_first_postorder(&root), nullptr);
  for (int k : {5, 1, 9, 3}) add(k);
  kosu_rb_node *first = kosu_rb_first(&root), *last = kosu_rb_last(&root);
  EXPECT_EQ(of(first)->key, 1);
  EXPECT_EQ(of(last)->key, 9);
  EXPECT_EQ(kosu_rb_prev(first), nullptr);
  EXPECT_EQ(kosu_rb_next(last), nullptr);
  // A cleared node belongs to no tree, and stepping from it in either direction must give null.
  item loose{0, 0, {}};
  KOSU_RB_CLEAR_NODE(&loose.node);
  EXPECT_EQ(kosu_rb_next(&loose.node), nullptr);
  EXPECT_EQ(kosu_rb_prev(&loose.node), nullptr);
}

struct walk_state {
  int calls = 0;
  int stop_at = 0;
  std::vector<int> keys;
};

int record_walk(kosu_rb_node *n, void *arg) {
  walk_state *w = (walk_state *)arg;
  w->keys.push_back(of(n)->key);
  // The count is raised before the comparison, so it starts at 1 and a stop_at of 0 never ends the
  // walk.
  return ++w->calls == w->stop_at;
}

TEST_F(RbTree, WalksVisitInTheirOrderAndStopOnNonzero) {
  for (int k : {4, 2, 6, 1, 3, 5, 7}) add(k);
  // With these keys the tree is the perfect tree rooted at 4.
  struct {
    void (*walk)(kosu_rb_root *, kosu_rb_walk_func_t, void *);
    std::vector<int> order;
  } cases[] = {
      {kosu_rb_traverse_dlr, {4, 2, 1, 3, 6, 5, 7}},
      {kosu_rb_traverse_ldr, {1, 2, 3, 4, 5, 6, 7}},
      {kosu_rb_traverse_lrd, {1, 3, 2, 5, 7, 6, 4}},
  };
  for (auto &c : cases) {
    walk_state all;
    c.walk(&root, record_walk, &all);
    EXPECT_EQ(all.keys, c.order);
    walk_state two;
    two.stop_at = 2;
    c.walk(&root, record_walk, &two);
    EXPECT_EQ(two.calls, 2);
  }
  std::vector<int> post;
  for (kosu_rb_node *n = rb_first_postorder(&root); n; n = rb_next_postorder(n))
    post.push_back(of(n)->key);
  EXPECT_EQ(post, cases[2].order);
}

struct sweep_state {
  kosu_rb_root *root;
  int freed;
  bool odd_only;
};

// Erasing may rebalance the tree in the middle of the walk, and the node's memory is gone on
// return, so the walk must not touch n afterwards. The erase has to precede the delete because it
// still needs the node's links.
int erase_and_free(kosu_rb_node *n, void *arg) {
  sweep_state *s = (sweep_state *)arg;
  if (s->odd_only && (of(n)->key % 2) == 0) return 0;
  kosu_rb_erase(s->root, n);
  delete of(n);
  s->freed++;
  return 0;
}

TEST(RbTreeSweep, PostOrderWalkMayEraseAndFreeItsNode) {
  for (bool odd_only : {false, true}) {
    std::mt19937 rng(odd_only ? 7 : 8);
    kosu_rb_root root;
    kosu_rb_root_init(&root, cmp_item);
    int even = 0;
    for (int i = 0; i < 500; i++) {
      item *it = new item{(int)(rng() % 1000), i, {}};
      even += it->key % 2 == 0;
      kosu_rb_insert_node(&root, &it->node);
    }
    sweep_state s{&root, 0, odd_only};
    kosu_rb_traverse_lrd(&root, erase_and_free, &s);
    EXPECT_GE(check_subtree(root.rb_node, nullptr), 0);
    EXPECT_EQ(root.count, 500u - (uintptr_t)s.freed);
    // The full sweep must empty the tree; the odd-only sweep must leave exactly the even keys
    // counted during insertion.
    EXPECT_EQ(root.count, odd_only ? (uintptr_t)even : 0u);
    for (kosu_rb_node *n = kosu_rb_first(&root); n; n = kosu_rb_next(n)) {
      EXPECT_EQ(of(n)->key % 2, 0);
      EXPECT_EQ(n->rb_parent_color & 2, 0u) << "walk mark left behind";
    }
    while (kosu_rb_node *n = kosu_rb_first(&root)) {
      kosu_rb_erase(&root, n);
      delete of(n);
    }
  }
}

TEST_F(RbTree, ReplaceNodeAndLinkedInsertion) {
  for (int k : {10, 20, 30, 40, 50}) add(k);
  kosu_rb_node *victim = kosu_find_rb_node(&root, nullptr, 30);
  item repl{30, 99, {}};
  // The replacement takes over the victim's place without any comparison, so it must carry an
  // equal key, here 30. The count stays at 5.
  kosu_rb_replace_node(victim, &repl.node, &root);
  EXPECT_EQ(kosu_find_rb_node(&root, nullptr, 30), &repl.node);
  EXPECT_GE(check_subtree(root.rb_node, nullptr), 0);
  EXPECT_EQ(root.count, 5u);

  // Insertion point computed by the caller, as the timer queue does.
  item mid{25, 100, {}};
  kosu_rb_node *parent;
  kosu_rb_node **link = kosu_find_rb_links(&root, &parent, nullptr, nullptr, &mid.node);
  // Linking hangs the node into the empty slot that the search found, and insert_color then
  // restores the colour rules, so the two calls must come in this order.
  kosu_rb_link_node(&mid.node, parent, link);
  kosu_rb_insert_color(&mid.node, &root);
  EXPECT_EQ(root.count, 6u);
  std::vector<int> keys;
  for (kosu_rb_node *n = kosu_rb_first(&root); n; n = kosu_rb_next(n)) keys.push_back(of(n)->key);
  EXPECT_EQ(keys, (std::vector<int>{10, 20, 25, 30, 40, 50}));
  EXPECT_GE(check_subtree(root.rb_node, nullptr), 0);
}

// The comparison consumes its arguments; each call must get them afresh.
int cmp_two_args(kosu_rb_node *rb, kosu_rb_node *node, va_list args) {
  (void)node;
  // The arguments are read in the order the callers pass them, hi before lo: 3 and 5 make key 305.
  int hi = va_arg(args, int);
  int lo = va_arg(args, int);
  int key = hi * 100 + lo;
  int k = of(rb)->key;
  return k > key ? 1 : (k < key ? -1 : 0);
}

TEST(RbTreeArgs, EachComparisonGetsFreshArguments) {
  kosu_rb_root root;
  kosu_rb_root_init(&root, cmp_two_args);
  std::vector<std::unique_ptr<item>> items;
  for (int hi = 0; hi < 8; hi++)
    for (int lo = 0; lo < 8; lo++) {
      items.push_back(std::make_unique<item>(item{hi * 100 + lo, 0, {}}));
      // cmp_two_args ignores the node, so insertion has to pass the key's two parts as well.
      // Reusing a consumed va_list for a second comparison would read past them and misplace the
      // item.
      kosu_rb_insert_node(&root, &items.back()->node, hi, lo);
    }
  for (int hi = 0; hi < 8; hi++)
    for (int lo = 0; lo < 8; lo++) {
      kosu_rb_node *n = kosu_find_rb_node(&root, nullptr, hi, lo);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(of(n)->key, hi * 100 + lo);
    }
  // Since lo stops at 7, key 309 was never inserted and the search must come back empty.
  EXPECT_EQ(kosu_find_rb_node(&root, nullptr, 3, 9), nullptr);
}

}  // namespace
