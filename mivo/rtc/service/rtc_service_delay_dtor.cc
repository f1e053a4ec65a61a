// Objects whose destruction waits for the next service tick (or the teardown).
#include <stdlib.h>

#include "rtc_log.h"
#include "rtc_service.h"

namespace {

// Holds destroy callbacks with their handles on the current service and runs them later, from the
// service tick or when the list itself is destroyed. Each node leaves the list before its destroy
// function runs and is freed afterwards, and the loop takes the head afresh each round, so no
// pointer into the list is held across a call.
void run_all(service_delay_dtor_t *list) {
  while (!list_empty(&list->dtor_list.head)) {
    auto *n = list_first_entry(&list->dtor_list.head, delay_dtor_node_t, node);
    rtc_list_del(&list->dtor_list, &n->node);
    // A destroy function may add entries; they run in this same pass.
    if (n->obj.destroy) n->obj.destroy(n->obj.handle);
    free(n);
  }
}

}  // namespace

service_delay_dtor_t *service_delay_dtor_create(rtc_service_t *service) {
  auto *list = static_cast<service_delay_dtor_t *>(calloc(1, sizeof(service_delay_dtor_t)));
  if (!list) return nullptr;
  list->service = service;
  rtc_list_init(&list->dtor_list);
  return list;
}

void service_delay_dtor_destroy(service_delay_dtor_t *list) {
  if (!list) return;
  run_all(list);
  free(list);
}

void service_delay_dtor_on_timer(service_delay_dtor_t *list, const kosu_ts_t *) {
  if (list) run_all(list);
}

int service_delay_dtor_add(delay_dtor_obj_t *obj) {
  rtc_service_t *service = service_current();
  if (!service) {
    RTC_LOGE(LM_SRV, "service_current failed\n");
    return -1;
  }
  service_delay_dtor_t *list = service->delay_dtor;
  if (!obj || !list) {
    RTC_LOGE(LM_SRV, "Check param error\n");
    return -1;
  }
  delay_dtor_node_t *n;
  // A handle already waiting counts as success without a second node, so it is destroyed once; the
  // entry added first keeps its destroy function.
  list_for_each_entry(n, &list->dtor_list.head, node) {
    if (n->obj.handle == obj->handle) return 0;
  }
  n = static_cast<delay_dtor_node_t *>(calloc(1, sizeof(delay_dtor_node_t)));
  if (!n) {
    RTC_LOGE(LM_SRV, "malloc failed\n");
    return -1;
  }
  n->obj = *obj;
  rtc_list_add_tail(&list->dtor_list, &n->node);
  return 0;
}
