/* bex_stream_factory_interface.h: the factory a session makes its streams with; only the
 * default factory is built.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_STREAM_FACTORY_INTERFACE_H
#define BEX_STREAM_FACTORY_INTERFACE_H

#include "bex_stream_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BEX_MAX_STREAM_HEADER_SIZE 50

typedef struct stream_factory_interface stream_factory_interface_t;
struct stream_factory_interface {
  stream_factory_type_e type;
  void *context; /* the session */
  stream_base_t *(*create_stream)(stream_factory_interface_t *f, uint16_t stream_id,
                                  const stream_base_visitor_t *delegate, uint16_t type_id,
                                  const wev_bytes_t *meta, direction_e direction, void *context);
  size_t (*max_stream_header_size)(void);
};

stream_factory_interface_t *stream_factory_create(stream_factory_type_e type, void *context);
void stream_factory_destroy(stream_factory_interface_t *factory);
stream_factory_interface_t *default_stream_factory_create(void *context);
void default_stream_factory_destroy(stream_factory_interface_t *factory);

#ifdef __cplusplus
}
#endif

#endif /* BEX_STREAM_FACTORY_INTERFACE_H */
