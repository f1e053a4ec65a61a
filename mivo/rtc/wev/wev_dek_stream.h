/*
 * wev_dek_stream.h: data-stream messages (server type 1): the message, its
 * unreliable form, NAKs, resends and syncs.
 * Pure functions: any thread.
 */
#ifndef MIVO_RTC_WEV_DEK_STREAM_H
#define MIVO_RTC_WEV_DEK_STREAM_H

#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the data-stream bodies, the uris that tell them apart and the descriptors that code
   them. A receiver picks the descriptor by uri, decodes into the struct of the same name and then
   works by stream_id and seq. A PStreamMessageNak lists several seqs of one stream, while a
   PStreamMessageRexferred holds a single message. */
enum wev_dek_stream_uri_e {
  URI_PStreamMessage = 119,
  URI_PStreamMessageNak = 120,
  URI_PStreamMessageRexferred = 121,
  URI_PStreamMessageSync = 122,
  URI_PStreamMessageUnreliable = 135,
};

typedef struct PStreamMessage {
  uint32_t cid;
  uint32_t uid;
  uint16_t stream_id;
  uint32_t seq;
  uint32_t sent_ts;
  wev_bytes_t payload;
} PStreamMessage;
/* The same struct serves both forms, so uri 135 rather than 119 is what marks a message as
   unreliable. */
typedef PStreamMessage PStreamMessageUnreliable;

typedef struct PStreamMessageNak {
  uint32_t cid;
  uint32_t uid;
  uint32_t source;
  uint16_t stream_id;
  uint32_vector_t list;
  uint32_t request_ts;
} PStreamMessageNak;

typedef struct PStreamMessageRexferred {
  uint32_t cid;
  uint32_t uid;
  uint16_t stream_id;
  uint32_t seq;
  uint32_t sent_ts;
  wev_bytes_t payload;
  uint32_t request_ts;
} PStreamMessageRexferred;

typedef struct PStreamMessageSync {
  uint32_t cid;
  uint32_t uid;
  uint16_t stream_id;
  uint32_t seq;
  uint32_t sent_ts;
  uint32_t lastSeq;
} PStreamMessageSync;

extern const kosu_type_info_t PStreamMessage_struct_type;
extern const kosu_type_info_t PStreamMessageUnreliable_struct_type;
extern const kosu_type_info_t PStreamMessageNak_struct_type;
extern const kosu_type_info_t PStreamMessageRexferred_struct_type;
extern const kosu_type_info_t PStreamMessageSync_struct_type;

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_WEV_DEK_STREAM_H */
