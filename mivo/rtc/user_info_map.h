/*
 * user_info_map.h: a two-way map between user accounts and uids. Each account and each uid
 * occurs at most once, and a uid of 0 is never stored. Not locked: service thread only.
 */
#ifndef USER_INFO_MAP_H
#define USER_INFO_MAP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_rbtree.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct user_info_node_s {
  kosu_rb_node node_uname; /* in uname_map, by strcmp of uname */
  kosu_rb_node node_uid;   /* in uid_map, by uid */
  char *uname;             /* owned copy */
  uint32_t uid;
} user_info_node_t;

typedef struct user_info_map_s {
  kosu_rb_root uname_map;
  kosu_rb_root uid_map;
} user_info_map_t;

/* user_info_map_add results. */
#define USER_INFO_MAP_KEPT 0     /* already there, or a conflicting pair kept */
#define USER_INFO_MAP_REPLACED 1 /* stored; a conflicting pair was replaced */
#define USER_INFO_MAP_ADDED 2    /* stored; nothing conflicted */

void user_info_map_init(user_info_map_t *map);
/* Frees every node; the map is empty and usable after. */
void user_info_map_fini(user_info_map_t *map);
/* -1 for a NULL map or account, an empty account or a uid of 0; else one of the results
 * above. With update, every pair sharing the account or the uid is replaced. */
int user_info_map_add(user_info_map_t *map, const char *uname, uint32_t uid, bool update);
/* Removes and frees the pair of uid; false when there is none. */
bool user_info_map_remove_uid(user_info_map_t *map, uint32_t uid);
size_t user_info_map_count(const user_info_map_t *map);
user_info_node_t *user_info_map_find_by_uname(user_info_map_t *map, const char *uname);
user_info_node_t *user_info_map_find_by_uid(user_info_map_t *map, uint32_t uid);
/* 0 when unknown. */
uint32_t user_info_map_get_uid(user_info_map_t *map, const char *uname);
/* NULL when unknown; valid until the pair is replaced or the map finished. */
const char *user_info_map_get_uname(user_info_map_t *map, uint32_t uid);

user_info_node_t *user_info_node_create(const char *uname, uint32_t uid);
void user_info_node_destroy(user_info_node_t *node);

#ifdef __cplusplus
}
#endif

#endif /* USER_INFO_MAP_H */
