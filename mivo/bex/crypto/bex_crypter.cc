// The crypter pair a protected connection holds.
#include "bex_crypter.h"

#include "kosu_mm.h"

// Allocates an empty encrypter/decrypter pair and tears it down through each member's own destroy
// hook; a member that is still null is skipped, so a half-filled pair can be destroyed too.
crypter_pair_t *crypter_pair_create(void) {
  return (crypter_pair_t *)kosu_calloc(1, sizeof(crypter_pair_t));
}

void encrypter_interface_destroy(EncrypterInterface *encrypter) {
  if (encrypter && encrypter->base.destroy) encrypter->base.destroy(&encrypter->base);
}

void decrypter_interface_destroy(DecrypterInterface *decrypter) {
  if (decrypter && decrypter->base.destroy) decrypter->base.destroy(&decrypter->base);
}

void crypter_pair_destroy(crypter_pair_t *pair) {
  if (!pair) return;
  encrypter_interface_destroy(pair->encrypter);
  decrypter_interface_destroy(pair->decrypter);
  kosu_free(pair);
}
