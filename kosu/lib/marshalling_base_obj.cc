// The marshaller's base type descriptors: integers, floats, addresses and strings.
#include "kosu_marshalling.h"

// Each descriptor is a compile-time constant holding a type id, zeroed placement fields and, for
// arrays, a pointer to its element's descriptor, so walkers can go from an array to its element
// type without any setup at startup.
#define BASE(name, id, child) constexpr kosu_type_info_t name = {id, 0, 0, 0, 0, nullptr, child}

// Also serves as the end mark of a member table: step planning loops until it meets this type id.
BASE(kosu_void_type, KOSU_TYPE_VOID, nullptr);
BASE(kosu_int16_type, KOSU_TYPE_INT16, nullptr);
BASE(kosu_int32_type, KOSU_TYPE_INT32, nullptr);
BASE(kosu_int64_type, KOSU_TYPE_INT64, nullptr);
BASE(kosu_int128_type, KOSU_TYPE_INT128, nullptr);
BASE(kosu_float_type, KOSU_TYPE_FLOAT, nullptr);
BASE(kosu_double_type, KOSU_TYPE_DOUBLE, nullptr);
BASE(kosu_v4_ipaddr_type, KOSU_TYPE_V4_IPADDR, nullptr);
BASE(kosu_v6_ipaddr_type, KOSU_TYPE_V6_IPADDR, nullptr);
// Has no entry in kScalarSize, so a member of this kind ends a run of plain scalars.
BASE(kosu_dynamic_bytes_type, KOSU_TYPE_DYNAMIC_BYTES, nullptr);
BASE(kosu_dynamic_string_type, KOSU_TYPE_DYNAMIC_STRING, nullptr);
// The element descriptor must be defined above this line, since its address is taken here. Scalar
// elements own nothing, so no per-element release is needed.
BASE(kosu_dynamic_int16_array_type, KOSU_TYPE_DYNAMIC_ARRAY, &kosu_int16_type);
BASE(kosu_dynamic_int32_array_type, KOSU_TYPE_DYNAMIC_ARRAY, &kosu_int32_type);
BASE(kosu_dynamic_int64_array_type, KOSU_TYPE_DYNAMIC_ARRAY, &kosu_int64_type);
BASE(kosu_dynamic_int128_array_type, KOSU_TYPE_DYNAMIC_ARRAY, &kosu_int128_type);
BASE(kosu_dynamic_float_array_type, KOSU_TYPE_DYNAMIC_ARRAY, &kosu_float_type);
BASE(kosu_dynamic_double_array_type, KOSU_TYPE_DYNAMIC_ARRAY, &kosu_double_type);
BASE(kosu_dynamic_v4_ipaddr_array_type, KOSU_TYPE_DYNAMIC_ARRAY, &kosu_v4_ipaddr_type);
BASE(kosu_dynamic_v6_ipaddr_array_type, KOSU_TYPE_DYNAMIC_ARRAY, &kosu_v6_ipaddr_type);
