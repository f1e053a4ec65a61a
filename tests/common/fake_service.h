// A service record for tests and fuzz targets that drive channels, users, clients and events
// without the service thread: zeroed, its lists ready, a private configuration of its own,
// optionally a bound callback queue; the channels it made are freed with it.
#ifndef TESTS_COMMON_FAKE_SERVICE_H
#define TESTS_COMMON_FAKE_SERVICE_H

#include <string.h>

#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "rtc_channel.h"
#include "rtc_service_on.h"
#include "rtc_priv_cfg.h"
#include "rtc_service.h"

struct FakeService {
  rtc_service_t svc;
  rtc_global_priv_cfg_t cfg;

  FakeService() { Reset(); }
  FakeService(const FakeService &) = delete;
  FakeService &operator=(const FakeService &) = delete;
  ~FakeService() { Release(); }

  // Back to a fresh record (what Release left is dropped, not freed).
  void Reset() {
    memset(&svc, 0, sizeof(svc));
    memset(&cfg, 0, sizeof(cfg));
    svc.cfg = &cfg;
    svc.cb_q = -1;
    rtc_list_init(&svc.channels);
    rtc_list_init(&svc.channels_need_to_join);
    rtc_list_init(&svc.free_channels);
  }

  // Events go through a real callback queue bound as the service's; false if none was made.
  // The watchdog reads the tick source: fake clocks that jump far leave it off.
  bool StartCallbacks(bool watchdog = true) {
    svc.cb_q =
        kosu_mpq_create_flags(KOSU_MPQ_F_EVENT, 3, 10000, "RTCCB", nullptr, nullptr, nullptr);
    if (!KOSU_ID_VALID(svc.cb_q)) return false;
    service_cb_queue_bind(svc.cb_q);
    if (watchdog) service_cb_watchdog_init();
    callbacks_ = true;
    return true;
  }

  rtc_channel_t *NewChannel() { return service_create_channel(&svc); }

  // Frees every channel (joined or on the free list) and stops the callback queue; idempotent.
  void Release() {
    while (!list_empty(&svc.channels.head)) {
      rtc_channel_t *c = list_first_entry(&svc.channels.head, rtc_channel_t, node);
      rtc_list_del(&svc.channels, &c->node);
      service_delete_channel(&svc, c);
    }
    while (!list_empty(&svc.free_channels.head)) {
      rtc_channel_t *c = list_first_entry(&svc.free_channels.head, rtc_channel_t, node);
      rtc_list_del(&svc.free_channels, &c->node);
      kosu_free(c);
    }
    if (callbacks_) {
      if (KOSU_ID_VALID(svc.cb_q)) kosu_mpq_destroy_wait(svc.cb_q);
      svc.cb_q = -1;
      service_cb_queue_bind(-1);
      service_cb_watchdog_fini();
      callbacks_ = false;
    }
  }

 private:
  bool callbacks_ = false;
};

#endif
