// Two-way account <-> uid map: two red-black trees over the same nodes.
#include "user_info_map.h"

#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

user_info_node_t *of_uname(kosu_rb_node *n) {
  return n ? kosu_rb_entry(n, user_info_node_t, node_uname) : nullptr;
}
user_info_node_t *of_uid(kosu_rb_node *n) {
  return n ? kosu_rb_entry(n, user_info_node_t, node_uid) : nullptr;
}

// Key: the node, or a const char * argument.
int cmp_uname(kosu_rb_node *rb, kosu_rb_node *node, va_list args) {
  const char *key = node ? of_uname(node)->uname : va_arg(args, const char *);
  const int r = strcmp(of_uname(rb)->uname, key);
  return r > 0 ? 1 : (r < 0 ? -1 : 0);
}

// Key: the node, or a uint32_t argument (promoted to unsigned int).
int cmp_uid(kosu_rb_node *rb, kosu_rb_node *node, va_list args) {
  const uint32_t key = node ? of_uid(node)->uid : static_cast<uint32_t>(va_arg(args, unsigned));
  const uint32_t v = of_uid(rb)->uid;
  return v > key ? 1 : (v < key ? -1 : 0);
}

void unlink_and_destroy(user_info_map_t *map, user_info_node_t *n) {
  kosu_rb_erase(&map->uname_map, &n->node_uname);
  kosu_rb_erase(&map->uid_map, &n->node_uid);
  user_info_node_destroy(n);
}

}  // namespace

extern "C" {

user_info_node_t *user_info_node_create(const char *uname, uint32_t uid) {
  if (!uname) return nullptr;
  auto *n = static_cast<user_info_node_t *>(kosu_calloc(1, sizeof(user_info_node_t)));
  if (!n) return nullptr;
  n->uname = kosu_strdup(uname);
  if (!n->uname) {
    kosu_free(n);
    return nullptr;
  }
  n->uid = uid;
  KOSU_RB_CLEAR_NODE(&n->node_uname);
  KOSU_RB_CLEAR_NODE(&n->node_uid);
  return n;
}

void user_info_node_destroy(user_info_node_t *node) {
  if (!node) return;
  kosu_free(node->uname);
  kosu_free(node);
}

void user_info_map_init(user_info_map_t *map) {
  if (!map) return;
  kosu_rb_root_init(&map->uname_map, cmp_uname);
  kosu_rb_root_init(&map->uid_map, cmp_uid);
}

void user_info_map_fini(user_info_map_t *map) {
  if (!map) return;
  // Post-order over one tree frees each node once; the other tree is then just reset.
  kosu_rb_node *rb = rb_first_postorder(&map->uid_map);
  while (rb) {
    kosu_rb_node *next = rb_next_postorder(rb);
    user_info_node_destroy(of_uid(rb));
    rb = next;
  }
  user_info_map_init(map);
}

user_info_node_t *user_info_map_find_by_uname(user_info_map_t *map, const char *uname) {
  if (!map || !uname) return nullptr;
  return of_uname(kosu_find_rb_node(&map->uname_map, nullptr, uname));
}

user_info_node_t *user_info_map_find_by_uid(user_info_map_t *map, uint32_t uid) {
  if (!map || uid == 0) return nullptr;
  return of_uid(kosu_find_rb_node(&map->uid_map, nullptr, static_cast<unsigned>(uid)));
}

uint32_t user_info_map_get_uid(user_info_map_t *map, const char *uname) {
  const user_info_node_t *n = user_info_map_find_by_uname(map, uname);
  return n ? n->uid : 0;
}

const char *user_info_map_get_uname(user_info_map_t *map, uint32_t uid) {
  const user_info_node_t *n = user_info_map_find_by_uid(map, uid);
  return n ? n->uname : nullptr;
}

size_t user_info_map_count(const user_info_map_t *map) {
  return map ? static_cast<size_t>(map->uid_map.count) : 0;
}

bool user_info_map_remove_uid(user_info_map_t *map, uint32_t uid) {
  user_info_node_t *n = user_info_map_find_by_uid(map, uid);
  if (!n) return false;
  unlink_and_destroy(map, n);
  return true;
}

// A replacement is told apart from a new pair so that only a real change of mapping is
// reported as an update to the application.
int user_info_map_add(user_info_map_t *map, const char *uname, uint32_t uid, bool update) {
  if (!map || !uname || !uname[0] || uid == 0) return -1;
  bool replaced = false;
  if (user_info_node_t *n = user_info_map_find_by_uname(map, uname)) {
    if (n->uid == uid) return USER_INFO_MAP_KEPT;
    RTC_LOG_RATELIMITED(LM_WEV, RTC_LOG_WARNING, 1000, 5,
                        "changed uname=%s uid=%u => %u update=%d\n", uname, n->uid, uid, update);
    if (!update) return USER_INFO_MAP_KEPT;
    unlink_and_destroy(map, n);
    replaced = true;
  }
  if (user_info_node_t *n = user_info_map_find_by_uid(map, uid)) {
    // The account differs here: a same-account node was found (and removed) above.
    RTC_LOG_RATELIMITED(LM_WEV, RTC_LOG_WARNING, 1000, 5,
                        "changed uid=%u uname=%s => %s update=%d\n", uid, n->uname, uname, update);
    if (!update) return USER_INFO_MAP_KEPT;
    unlink_and_destroy(map, n);
    replaced = true;
  }
  user_info_node_t *n = user_info_node_create(uname, uid);
  if (!n) return -1;
  kosu_rb_insert_node(&map->uname_map, &n->node_uname);
  kosu_rb_insert_node(&map->uid_map, &n->node_uid);
  return replaced ? USER_INFO_MAP_REPLACED : USER_INFO_MAP_ADDED;
}

}  // extern "C"
