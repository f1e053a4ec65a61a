// Edge-server candidates.
#include "dek_server.h"

#include <string.h>

#include "kosu_mm.h"

extern "C" {

// Creates and destroys heap-allocated candidates that own a private copy of their ticket. Creation
// starts from zeroed memory, which wev_ticket_copy relies on because it releases its destination
// first; a failed copy frees the candidate.
dek_server *dek_server_create(server_type_t type, const kosu_sk_addr_t *addr,
                              const wev_ticket_t *ticket) {
  dek_server *s = static_cast<dek_server *>(kosu_calloc(1, sizeof(*s)));
  if (!s) return nullptr;
  INIT_LIST_HEAD(&s->node);
  s->type = type;
  if (addr) s->sk_addr = *addr;
  if (ticket && wev_ticket_copy(&s->ticket, ticket) != 0) {
    kosu_free(s);
    return nullptr;
  }
  return s;
}

// Does not unlink node, so a candidate that is on a list must be removed from it first.
void dek_server_destroy(dek_server *s) {
  if (!s) return;
  wev_ticket_release(&s->ticket);
  kosu_free(s);
}

}  // extern "C"
