/* bex_key_exchange.h: the key-exchange interface and its factory.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_KEY_EXCHANGE_H
#define BEX_KEY_EXCHANGE_H

#include <stdbool.h>

#include "bex_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct key_exchange_s key_exchange_t;
struct key_exchange_s {
  bex_tag_t obj_type;
  void (*destroy)(key_exchange_t *self);
  /* shared_key receives an owned copy; the caller wipes it. */
  bool (*calculate_shared_key)(key_exchange_t *self, const wev_string_t *peer_public_value,
                               wev_string_t *shared_key);
  const wev_string_t *(*public_value)(const key_exchange_t *self);
};

/* P256 only; none for any other tag. */
key_exchange_t *create_key_exchange(bex_tag_t type);

#ifdef __cplusplus
}
#endif

#endif /* BEX_KEY_EXCHANGE_H */
