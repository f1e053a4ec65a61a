/*
 * wev_rtm.h: messages of the real-time messaging link. Requests go out with server type 410,
 * replies and pushes come back with server type 0.
 * Pure functions: any thread.
 */
#ifndef MIVO_RTC_WEV_RTM_H
#define MIVO_RTC_WEV_RTM_H

#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

enum wev_rtm_uri_e {
  URI_PPingV1 = 1,
  URI_PPongV1 = 2,
  URI_PLoginReqV1 = 11,
  URI_PLoginResV1 = 12,
  URI_PLogoutReqV1 = 21,
  URI_PKickedOffV1 = 22,
  URI_PMessageV1 = 100,
  URI_PMessageAckV1 = 101, /* out */
  URI_PMessageResV1 = 101, /* in */
  URI_RTM_MAX = 101,
};

typedef struct PPingV1 {
  uint64_t seq;
  uint64_t lts;
} PPingV1;
typedef PPingV1 PPongV1;

typedef struct PLoginReqV1 {
  uint64_t seq;
  uint64_t opt;
  uint64_t instance_id;
  wev_string_t user_id;
  wev_string_t ticket;
} PLoginReqV1;

typedef struct PLoginResV1 {
  uint64_t seq;
  wev_string_t user_id;
  uint32_t code;
} PLoginResV1;

typedef struct PKickedOffV1 {
  uint32_t code;
} PKickedOffV1;

typedef struct PMessageV1 {
  uint64_t instance_id;
  uint64_t dialogue_id;
  uint64_t seq;
  uint64_t options;
  wev_string_t src_user_id;
  wev_string_t dst_user_id;
  wev_bytes_t payload;
  wev_vector_t details; /* str_str_pair_t */
  uint64_t lts;
} PMessageV1;

typedef struct PMessageAckV1 {
  uint64_t instance_id;
  uint64_t dialogue_id;
  uint64_t seq;
  uint32_t code;
} PMessageAckV1;
typedef PMessageAckV1 PMessageResV1;

extern const kosu_type_info_t PPingV1_struct_type; /* also PPongV1 */
extern const kosu_type_info_t PLoginReqV1_struct_type;
extern const kosu_type_info_t PLoginResV1_struct_type;
extern const kosu_type_info_t PKickedOffV1_struct_type;
extern const kosu_type_info_t PMessageV1_struct_type;
extern const kosu_type_info_t PMessageAckV1_struct_type; /* also PMessageResV1 */
extern const kosu_type_info_t PLogoutReqV1_struct_type;  /* no fields */

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_WEV_RTM_H */
