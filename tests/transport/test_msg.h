// The typed message the transport tests send: an int32 and a byte string, whose envelope is
// 12 bytes plus the string.
#pragma once

#include <stdint.h>

#include "kosu_marshalling.h"

namespace transport_test {

struct TestMsg {
  uint32_t a;
  kosu_dynamic_bytes_t b;
};
constexpr kosu_type_info_t TestMsg_fields[] = {
    KOSU_FIELD_INT32(TestMsg, a),
    KOSU_FIELD_BYTES(TestMsg, b),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(TestMsg_struct_type, TestMsg, TestMsg_fields);

}  // namespace transport_test
