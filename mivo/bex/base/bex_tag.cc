// Four-letter tags and the tag map with its wire form (u32 tag, u16 length, value).
#include "bex_tag.h"

#include <stdio.h>
#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

// Keeps tagged byte values in a linked list in insertion order, and converts the list to and from
// one flat block. Lookups scan the list, and setting a tag that exists reuses its node. The
// serialised block is cached in the map: writing fills the cache, parsing stores its input there,
// and setting a tag or clearing the map drops it. The map owns its nodes, their values and the
// cache. The two text helpers serve the log lines.
const char *bex_tag_to_string(bex_tag_t tag) {
  // One buffer is shared by all callers, so the text lasts only until the next call on any thread.
  static char buf[5];
  // The lowest byte comes first: 0x44434241 reads ABCD.
  for (int i = 0; i < 4; i++) buf[i] = (char)(tag >> (8 * i));
  buf[4] = 0;
  return buf;
}

const char *bex_tag_value_to_string(const wev_string_t *bytes) {
  static char buf[50];
  buf[0] = 0;
  if (!bytes) return buf;
  const uint8_t *v = (const uint8_t *)bytes->values;
  // Four bytes are copied as text without a check that they are printable; a zero byte among them
  // ends the string early.
  if (bytes->count == 4) {
    memcpy(buf, v, 4);
    buf[4] = 0;
    return buf;
  }
  // Other lengths show at most six bytes in hex, then the full length: ten bytes of 0xAB give
  // 0xabababababab...(10).
  size_t n = bytes->count > 6 ? 6 : bytes->count;
  int pos = snprintf(buf, sizeof(buf), "0x");
  for (size_t i = 0; i < n; i++) pos += snprintf(buf + pos, sizeof(buf) - pos, "%02x", v[i]);
  if (bytes->count > 6) snprintf(buf + pos, sizeof(buf) - pos, "...(%u)", (unsigned)bytes->count);
  return buf;
}

static bex_tag_node_t *find_node(const bex_tag_map_t *map, bex_tag_t tag) {
  struct list_head *pos;
  list_for_each(pos, &map->tag_list.head) {
    bex_tag_node_t *n = list_entry(pos, bex_tag_node_t, node);
    if (n->tag_key == tag) return n;
  }
  return nullptr;
}

void bex_tag_map_init(bex_tag_map_t *map) {
  if (!map) {
    RTC_LOGE(LM_BEX, "Invalid param\n");
    return;
  }
  rtc_list_init(&map->tag_list);
  kosu_dynamic_array_init(&map->serialized_cache);
}

void bex_tag_map_fini(bex_tag_map_t *map) {
  if (!map) {
    RTC_LOGE(LM_BEX, "Invalid param\n");
    return;
  }
  bex_tag_map_clear(map);
}

void bex_tag_map_clear(bex_tag_map_t *map) {
  if (!map) return;
  struct list_head *pos, *n;
  // The safe form saves the next link first, because the node is freed inside the loop.
  list_for_each_safe(pos, n, &map->tag_list.head) {
    bex_tag_node_t *node = list_entry(pos, bex_tag_node_t, node);
    rtc_list_del(&map->tag_list, pos);
    bex_bytes_free(&node->tag_value);
    kosu_free(node);
  }
  bex_bytes_free(&map->serialized_cache);
}

int bex_tag_map_copy_assign(const bex_tag_map_t *src, bex_tag_map_t *dst) {
  if (!src || !dst || src == dst) return -1;
  // dst is initialised, not cleared, so it must not own anything yet: nodes it held would be lost.
  // The cache is not carried over; dst builds its own when it is serialised.
  bex_tag_map_init(dst);
  struct list_head *pos;
  list_for_each(pos, &src->tag_list.head) {
    const bex_tag_node_t *n = list_entry(pos, bex_tag_node_t, node);
    if (bex_tag_map_set_tag(dst, n->tag_key, n->tag_value.values, n->tag_value.count) != 0) {
      // A copy that stops halfway leaves dst empty rather than with part of the tags.
      bex_tag_map_clear(dst);
      return -1;
    }
  }
  return 0;
}

int bex_tag_map_set_tag(bex_tag_map_t *map, bex_tag_t tag, const void *value, size_t len) {
  if (!map || (!value && len)) {
    RTC_LOGE(LM_BEX, "Invalid args, map[%p], value[%p] len[%zu]\n", (void *)map, value, len);
    return -1;
  }
  // Tested before the lookup and the allocation, so an oversized value leaves the map unchanged.
  if (len > KOSU_DYNAMIC_ARRAY_MAX) {
    RTC_LOGE(LM_BEX, "Copy tag_value failed, tag=%u len=%u\n", tag, (unsigned)len);
    return -1;
  }
  bex_tag_node_t *n = find_node(map, tag);
  if (n) {
    if (len && bex_bytes_assign(&n->tag_value, value, len) != 0) {
      RTC_LOGE(LM_BEX, "Copy tag_value failed, tag=%u len=%u\n", tag, (unsigned)len);
      return -1;
    }
  } else {
    n = (bex_tag_node_t *)kosu_calloc(1, sizeof(*n));
    n->tag_key = tag;
    bex_bytes_assign(&n->tag_value, value, len);
    rtc_list_add_tail(&map->tag_list, &n->node);
    RTC_LOGD(LM_BEX, "Add bex tag: key=%s value=%u success\n", bex_tag_to_string(tag),
             (unsigned)len);
  }
  // The cached block no longer matches the list, so the next bex_tag_map_serialize_to has to
  // rebuild it.
  bex_bytes_free(&map->serialized_cache);
  return 0;
}

int bex_tag_map_set_tag_uint32(bex_tag_map_t *map, bex_tag_t tag, uint32_t value) {
  if (!map) {
    RTC_LOGE(LM_BEX, "Invalid param\n");
    return -1;
  }
  uint8_t b[4];
  bex_store_u32(b, value);
  return bex_tag_map_set_tag(map, tag, b, 4);
}

int bex_tag_map_set_tag_string(bex_tag_map_t *map, bex_tag_t tag, const wev_string_t *bytes) {
  if (!map || !bytes) {
    RTC_LOGE(LM_BEX, "Invalid param\n");
    return -1;
  }
  return bex_tag_map_set_tag(map, tag, bytes->values, bytes->count);
}

// The result points into the map's own node and must not be used after the map is cleared.
const wev_string_t *bex_tag_map_find(const bex_tag_map_t *map, bex_tag_t tag) {
  if (!map) return nullptr;
  bex_tag_node_t *n = find_node(map, tag);
  return n ? &n->tag_value : nullptr;
}

int bex_tag_map_get_tag(const bex_tag_map_t *map, bex_tag_t tag, void *buffer, size_t size) {
  if (!map || !buffer) {
    RTC_LOGE(LM_BEX, "Invalid args, self[%p], value[%p]\n", (const void *)map, buffer);
    return -1;
  }
  if (!size) {
    RTC_LOGE(LM_BEX, "len is zeor\n");
    return -1;
  }
  const wev_string_t *v = bex_tag_map_find(map, tag);
  if (!v) {
    RTC_LOGI(LM_BEX, "Can not find tag[%s], not exist\n", bex_tag_to_string(tag));
    return -1;
  }
  // A shorter value is accepted and the caller is not told its length; bytes of buffer beyond it
  // keep their old contents.
  if (v->count > size) {
    RTC_LOGE(LM_BEX, "value len is too small, %zu<%u\n", size, (unsigned)v->count);
    return -1;
  }
  if (v->count) memcpy(buffer, v->values, v->count);
  return 0;
}

int bex_tag_map_get_tag_uint32(const bex_tag_map_t *map, bex_tag_t tag, uint32_t *value) {
  if (!value) return -1;
  // Values shorter than four bytes are allowed, and the zeros stand in for the missing ones.
  // Longer values fail in bex_tag_map_get_tag.
  uint8_t b[4] = {0, 0, 0, 0};
  if (bex_tag_map_get_tag(map, tag, b, 4) != 0) return -1;
  *value = bex_load_u32(b);
  return 0;
}

int bex_tag_map_get_tag_string(const bex_tag_map_t *map, bex_tag_t tag, wev_string_t *bytes) {
  if (!bytes) return -1;
  const wev_string_t *v = bex_tag_map_find(map, tag);
  if (!v) return -1;
  // Gives the caller its own bytes, unlike bex_tag_map_find, which points into the map.
  if (bex_bytes_assign(bytes, v->values, v->count) != 0) {
    RTC_LOGE(LM_BEX, "Copy tag_value failed\n");
    return -1;
  }
  RTC_LOGD(LM_BEX, "get tag: key=%s value=%u\n", bex_tag_to_string(tag), (unsigned)v->count);
  return 0;
}

bool bex_tag_map_has_tag(const bex_tag_map_t *map, bex_tag_t tag) {
  return bex_tag_map_find(map, tag) != nullptr;
}

bool bex_tag_map_empty(const bex_tag_map_t *map) { return map && map->tag_list.count == 0; }

size_t bex_tag_map_size(const bex_tag_map_t *map) { return map ? map->tag_list.count : 0; }

int bex_tag_map_serialize_to(bex_tag_map_t *map, wev_bytes_t *out) {
  if (!map || !out) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return -1;
  }
  // An empty cache means there is nothing to reuse, and the block is built from the list.
  if (map->serialized_cache.count) {
    if (bex_bytes_assign(out, map->serialized_cache.values, map->serialized_cache.count) != 0) {
      RTC_LOGE(LM_BEX, "Copy data failed\n");
      return -1;
    }
    return 0;
  }
  size_t total = 0;
  struct list_head *pos;
  list_for_each(pos, &map->tag_list.head) {
    // Each pair costs 4 bytes of tag and 2 of length besides its value: values of 4 and 10 bytes
    // make 10 + 16 = 26.
    total += 6 + list_entry(pos, bex_tag_node_t, node)->tag_value.count;
  }
  // The block's length is passed on as 16 bits below, so a larger total would be cut short.
  // Failing here leaves out as it was.
  if (total > 0xFFFF) {
    RTC_LOGE(LM_BEX, "Write tag_key failed\n");
    return -1;
  }
  // out is released only after the size test; for a map without tags it stays empty and the call
  // succeeds.
  bex_bytes_free(out);
  if (!total) return 0;
  uint8_t *buf = (uint8_t *)kosu_malloc(total);
  uint8_t *p = buf;
  list_for_each(pos, &map->tag_list.head) {
    const bex_tag_node_t *n = list_entry(pos, bex_tag_node_t, node);
    bex_store_u32(p, n->tag_key);
    bex_store_u16(p + 4, n->tag_value.count);
    if (n->tag_value.count) memcpy(p + 6, n->tag_value.values, n->tag_value.count);
    p += 6 + n->tag_value.count;
  }
  // buf is handed to out and so is not freed here; the cache is filled from it separately.
  kosu_dynamic_array_init_with(out, buf, (uint16_t)total);
  bex_bytes_assign(&map->serialized_cache, buf, total);
  return 0;
}

int bex_tag_map_serialize_from(bex_tag_map_t *map, const wev_bytes_t *bytes) {
  RTC_LOGD(LM_BEX, "Start bex_tag_map_serialize_from\n");
  if (!map || !bytes) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return -1;
  }
  // Empty input succeeds and leaves the tags already in the map alone.
  if (!bytes->count) {
    bex_bytes_free(&map->serialized_cache);
    return 0;
  }
  const uint8_t *p = (const uint8_t *)bytes->values;
  const uint8_t *e = p + bytes->count;
  while (p < e) {
    size_t left = (size_t)(e - p);
    if (left < 5) {
      RTC_LOGE(LM_BEX, "Parse tag_key failed\n");
      goto fail;
    }
    // A pair needs its 6 header bytes and at least one value byte, since a zero length is refused
    // below.
    if (left < 7) {
      RTC_LOGE(LM_BEX, "Parse tag_value_len failed\n");
      goto fail;
    }
    {
      uint16_t len = bex_load_u16(p + 4);
      if (!len) {
        RTC_LOGE(LM_BEX, "Parse tag_value_len zero failed\n");
        goto fail;
      }
      RTC_LOGD(LM_BEX, "len=%u\n", len);
      // Checked before the value is touched, so a length that runs past the end of the input is
      // never followed.
      if (left - 6 < len) {
        RTC_LOGE(LM_BEX, "Parse tag_value_data failed, len=%u\n", len);
        goto fail;
      }
      if (bex_tag_map_set_tag(map, bex_load_u32(p), p + 6, len) != 0) goto fail;
      p += 6 + len;
    }
  }
  // Has to come after the loop, because each bex_tag_map_set_tag call drops the cache.
  bex_bytes_assign(&map->serialized_cache, bytes->values, bytes->count);
  return 0;
fail:
  // A malformed block empties the whole map, including tags it held before the call.
  bex_tag_map_clear(map);
  return -1;
}

void bex_tag_map_show(const bex_tag_map_t *map) {
  if (!map) return;
  RTC_LOGI(LM_BEX, "===================Start BEX tag map show==========================\n");
  RTC_LOGI(LM_BEX, "tag_node_cnt=%u tag_cache_cnt=%u\n", map->tag_list.count,
           (unsigned)map->serialized_cache.count);
  unsigned i = 0;
  struct list_head *pos;
  list_for_each(pos, &map->tag_list.head) {
    const bex_tag_node_t *n = list_entry(pos, bex_tag_node_t, node);
    char key[5];
    // Copied out because bex_tag_to_string reuses its buffer on the next call.
    memcpy(key, bex_tag_to_string(n->tag_key), 5);
    RTC_LOGI(LM_BEX, "[%u] key=%s, val=%s\n", i++, key, bex_tag_value_to_string(&n->tag_value));
  }
  RTC_LOGI(LM_BEX, "===================End BEX tag map show==========================\n");
}
