// A crypter pair keyed from fixed material for either end of a test or benchmark connection;
// free of the test framework so the benchmarks can use it too.
#ifndef TESTS_BEX_CRYPTER_PAIR_H
#define TESTS_BEX_CRYPTER_PAIR_H

#include <stdint.h>

#include "bex_tag.h"
#include "bex_connection.h"
#include "bex_hkdf.h"

// The client seals with the client keys and opens with the server's; the server the other way.
// check(ok, step) is told the outcome of each keying step.
template <class Check>
crypter_pair_t *fixed_crypter_pair(bool client, Check check) {
  uint8_t s[32], n[64];
  for (int i = 0; i < 32; i++) s[i] = (uint8_t)i;
  for (int i = 0; i < 64; i++) n[i] = (uint8_t)(i + 32);
  wev_bytes_t sb, nb, none = {};
  kosu_dynamic_array_init_with(&sb, s, 32);
  kosu_dynamic_array_init_with(&nb, n, 64);
  hkdf_t *h = hkdf_create();
  check(h->do_hkdf(h, &sb, &nb, &none, 16, 8, 0) == 0, "hkdf");
  crypter_pair_t *p = crypter_pair_create();
  p->encrypter = create_encrypter_interface(BEX_TAG_AESG);
  p->decrypter = create_decrypter_interface(BEX_TAG_AESG);
  const wev_bytes_t &ek = client ? h->client_write_key_ : h->server_write_key_;
  const wev_bytes_t &ei = client ? h->client_write_iv_ : h->server_write_iv_;
  const wev_bytes_t &dk = client ? h->server_write_key_ : h->client_write_key_;
  const wev_bytes_t &di = client ? h->server_write_iv_ : h->client_write_iv_;
  check(p->encrypter->base.set_key(&p->encrypter->base, (const uint8_t *)ek.values, ek.count),
        "encrypter key");
  check(p->encrypter->base.set_nonce_prefix(&p->encrypter->base, (const uint8_t *)ei.values,
                                            ei.count),
        "encrypter nonce");
  check(p->decrypter->base.set_key(&p->decrypter->base, (const uint8_t *)dk.values, dk.count),
        "decrypter key");
  check(p->decrypter->base.set_nonce_prefix(&p->decrypter->base, (const uint8_t *)di.values,
                                            di.count),
        "decrypter nonce");
  hkdf_destroy(h);
  return p;
}

#endif
