/* bex_tag.h: four-letter tags and the tag map with its wire form.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_TAG_H
#define BEX_TAG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_base.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BEX_TAG_CPTO BEX_TAG('C', 'P', 'T', 'O')
#define BEX_TAG_AEAD BEX_TAG('A', 'E', 'A', 'D')
#define BEX_TAG_KEXS BEX_TAG('K', 'E', 'X', 'S')
#define BEX_TAG_PUBS BEX_TAG('P', 'U', 'B', 'S')
#define BEX_TAG_NONC BEX_TAG('N', 'O', 'N', 'C')
#define BEX_TAG_PDMD BEX_TAG('P', 'D', 'M', 'D')
#define BEX_TAG_PEID BEX_TAG('P', 'E', 'I', 'D')
#define BEX_TAG_REXF BEX_TAG('R', 'E', 'X', 'F')
#define BEX_TAG_P2PP BEX_TAG('P', '2', 'P', 'P')
#ifndef BEX_TAG_AESG
#define BEX_TAG_AESG BEX_TAG('A', 'E', 'S', 'G')
#define BEX_TAG_P256 BEX_TAG('P', '2', '5', '6')
#endif

typedef struct bex_tag_node {
  struct list_head node;
  bex_tag_t tag_key; /* unique within a map */
  wev_string_t tag_value;
} bex_tag_node_t;

typedef struct bex_tag_map {
  rtc_list_t tag_list;           /* insertion order */
  wev_string_t serialized_cache; /* empty whenever the map changed since */
} bex_tag_map_t;

const char *bex_tag_to_string(bex_tag_t tag);
const char *bex_tag_value_to_string(const wev_string_t *bytes);

void bex_tag_map_init(bex_tag_map_t *map);
void bex_tag_map_fini(bex_tag_map_t *map);
void bex_tag_map_clear(bex_tag_map_t *map);
/* The ints: 0, or -1 (logged) for bad arguments, a missing tag, a value that does not fit,
 * no memory or bytes that are not whole entries. */
int bex_tag_map_copy_assign(const bex_tag_map_t *src, bex_tag_map_t *dst);
int bex_tag_map_set_tag(bex_tag_map_t *map, bex_tag_t tag, const void *value, size_t len);
int bex_tag_map_set_tag_uint32(bex_tag_map_t *map, bex_tag_t tag, uint32_t value);
int bex_tag_map_set_tag_string(bex_tag_map_t *map, bex_tag_t tag, const wev_string_t *bytes);
int bex_tag_map_get_tag(const bex_tag_map_t *map, bex_tag_t tag, void *buffer, size_t size);
int bex_tag_map_get_tag_uint32(const bex_tag_map_t *map, bex_tag_t tag, uint32_t *value);
int bex_tag_map_get_tag_string(const bex_tag_map_t *map, bex_tag_t tag, wev_string_t *bytes);
/* The stored value, borrowed until the map changes; none when absent. */
const wev_string_t *bex_tag_map_find(const bex_tag_map_t *map, bex_tag_t tag);
bool bex_tag_map_has_tag(const bex_tag_map_t *map, bex_tag_t tag);
bool bex_tag_map_empty(const bex_tag_map_t *map);
size_t bex_tag_map_size(const bex_tag_map_t *map);
/* out is empty on entry. */
int bex_tag_map_serialize_to(bex_tag_map_t *map, wev_bytes_t *out);
/* Parses entries until the end; any error clears the map. */
int bex_tag_map_serialize_from(bex_tag_map_t *map, const wev_bytes_t *bytes);
void bex_tag_map_show(const bex_tag_map_t *map);

#ifdef __cplusplus
}
#endif

#endif /* BEX_TAG_H */
