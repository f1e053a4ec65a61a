/*
 * wev_catalogue.h: one table of every network message descriptor with the
 * (server type, uri) that carries it, for dispatchers that look a message up
 * by its header, and for checks over all descriptors. A folder of its own: it sits above
 * every message family of the wire layer (the p2p messages included).
 * Any thread: a constant table.
 */
#ifndef MIVO_RTC_WEV_CATALOGUE_H
#define MIVO_RTC_WEV_CATALOGUE_H

#include <stddef.h>

#include "p2p_prot.h"
#include "capability_set.h"
#include "wev_ap.h"
#include "wev_base.h"
#include "wev_dek_audio.h"
#include "wev_dek_presence.h"
#include "wev_dek_session.h"
#include "wev_dek_stream.h"
#include "wev_dek_video.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum wev_catalogue_kind_e {
  WEV_KIND_MESSAGE = 0, /* a whole envelope body */
  WEV_KIND_INNER = 1,   /* the body of an envelope inside a broadcast or report */
  WEV_KIND_PART = 2,    /* a tuple or record nested in messages */
} wev_catalogue_kind_e;

typedef struct wev_catalogue_entry {
  const char *name;
  wev_catalogue_kind_e kind;
  uint16_t server_type; /* messages and inner messages */
  uint16_t uri;
  const kosu_type_info_t *type;
} wev_catalogue_entry_t;

extern const wev_catalogue_entry_t wev_catalogue[];
extern const size_t wev_catalogue_count;

/* The message (kind WEV_KIND_MESSAGE) of that server type and uri, or NULL.
 * Server type 0 uri 75 is the access point's generic response. */
const wev_catalogue_entry_t *wev_catalogue_find(uint16_t server_type, uint16_t uri);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_WEV_CATALOGUE_H */
