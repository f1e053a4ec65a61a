// The default stream factory: one serializer per stream and the kind of each type id.
#include "bex_stream_factory_interface.h"

#include <stdlib.h>

#include "bex_default_stream_serializer.h"
#include "bex_stream_kinds.h"
#include "rtc_log.h"

namespace {

// Checks the id, makes the serializer, then hands both to the constructor of the matching kind.
// The factory argument is unused, so the stream's context is the one passed in this call. Null
// means no stream was made.
stream_base_t *default_create_stream(stream_factory_interface_t *, uint16_t id,
                                     const stream_base_visitor_t *delegate, uint16_t type_id,
                                     const wev_bytes_t *meta, direction_e direction,
                                     void *context) {
  // Without this check an unknown id would reach the default case below and become a reliable
  // stream.
  if (type_id >= kDefaultStreamTypeCount) {
    RTC_LOGE(LM_BEX, "Do not support type[%u]\n", type_id);
    RTC_LOGE(LM_BEX, "Create serializer failed\n");
    return nullptr;
  }
  bool reliable = type_id == kDefaultReliableStream || type_id == kDefaultFecReliableStream;
  stream_serializer_interface_t *ser = default_stream_serializer_create(reliable);
  if (!ser) {
    RTC_LOGE(LM_BEX, "Create serializer failed\n");
    return nullptr;
  }
  stream_base_t *s = nullptr;
  switch (type_id) {
    case kDefaultUnreliableStream: {
      // The retry limit ends up in the writer, which only an outgoing stream has.
      unreliable_stream_cfg_t c = {kTrivial, BEX_UNRELIABLE_RETRY_TIMES, context};
      s = unreliable_stream_create(id, delegate, ser, type_id, meta, direction, &c);
      break;
    }
    case kDefaultDatagramStream:
      // No retry limit is passed: the datagram kind sets 0 itself and answers false to each lost
      // frame.
      s = datagram_stream_create(id, delegate, ser, type_id, meta, direction, context);
      break;
    case kDefaultBlockStream: {
      // Filled by position, with the context first, whereas the unreliable config has it last.
      block_config_t c = {context, BEX_UNRELIABLE_RETRY_TIMES};
      s = block_stream_create(id, delegate, ser, type_id, meta, direction, &c);
      break;
    }
    default: {
      // Both reliable kinds share this path and differ in writer type: kInterleave for the FEC id,
      // kTrivial otherwise. The constructor fixes the retry limit at 0xFFFF.
      reliable_stream_cfg_t c = {context,
                                 type_id == kDefaultFecReliableStream ? kInterleave : kTrivial,
                                 BEX_RELIABLE_WINDOW, BEX_RELIABLE_MAX_WINDOW};
      s = reliable_stream_create(id, delegate, ser, type_id, meta, direction, &c);
      break;
    }
  }
  if (!s) {
    // The kind releases the serializer only once it has taken it.
    RTC_LOGE(LM_BEX, "default_create_stream failed\n");
    return nullptr;
  }
  // Stamped here because the constructors are not told which factory called them.
  s->stream_factory_ = kStreamFactoryDefault;
  return s;
}

size_t default_max_stream_header_size(void) { return BEX_MAX_STREAM_HEADER_SIZE; }

}  // namespace

stream_factory_interface_t *default_stream_factory_create(void *context) {
  stream_factory_interface_t *f = static_cast<stream_factory_interface_t *>(calloc(1, sizeof(*f)));
  if (!f) {
    RTC_LOGE(LM_BEX, "Malloc default stream factory failed\n");
    return nullptr;
  }
  f->type = kStreamFactoryDefault;
  f->context = context;
  f->create_stream = default_create_stream;
  f->max_stream_header_size = default_max_stream_header_size;
  return f;
}

// Frees the factory alone; it keeps no record of the streams it made. Null is accepted, as free
// ignores it.
void default_stream_factory_destroy(stream_factory_interface_t *f) { free(f); }

stream_factory_interface_t *stream_factory_create(stream_factory_type_e type, void *context) {
  if (type != kStreamFactoryDefault) {
    RTC_LOGE(LM_BEX, "Do not support stream factory type[%d]\n", (int)type);
    return nullptr;
  }
  return default_stream_factory_create(context);
}

// Needs no switch on type, since stream_factory_create yields only the default factory.
void stream_factory_destroy(stream_factory_interface_t *f) { default_stream_factory_destroy(f); }
