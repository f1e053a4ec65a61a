/*
 * rtc_crypt_api_types.h: the application-facing packet-encryption types, which the public
 * header carries.
 * Types only: any thread.
 */
#ifndef RTC_CRYPT_API_TYPES_H
#define RTC_CRYPT_API_TYPES_H

#include "zeltu_rtc_api.h"

#endif /* RTC_CRYPT_API_TYPES_H */
