// Datagrams the edge-server tests send to the emulator.
#ifndef TESTS_TESTNET_TESTNET_TEST_UTIL_H
#define TESTS_TESTNET_TESTNET_TEST_UTIL_H

#include "kosu_psb.h"
#include "netc.h"
#include "tests/wev/wev_test_util.h"
#include "wev_dek_session.h"

namespace testnet_test {

// A login of uid to channel cid, with its envelope; empty when it cannot be built.
inline wevtest::Bytes login(uint32_t cid, uint32_t uid) {
  PLoginEncryptionDek_v8 req;
  kosu_init_typed_obj(&PLoginEncryptionDek_v8_struct_type, &req);
  req.cid = cid;
  req.uid = uid;
  wevtest::Bytes buf(1024);
  kosu_psb_t *psb = kosu_alloc_user_psb(buf.data(), buf.size());
  ssize_t n = netc_marshal_typed_data(psb, 1, URI_PLoginEncryptionDek_v8,
                                      &PLoginEncryptionDek_v8_struct_type, &req);
  kosu_free_psb_list(psb);
  kosu_fini_typed_obj(&PLoginEncryptionDek_v8_struct_type, &req);
  buf.resize(n > 0 ? (size_t)n : 0);
  return buf;
}

}  // namespace testnet_test

#endif
