// The process-wide transport list, held for its owner (the service thread only).
#include "transport_mgr.h"

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Keeps one list of live transports so that network changes can be applied to them together.
// transport_create and transport_destroy link and unlink through the add and remove calls here,
// while m_in_list on each transport records its membership. Init must come before the first
// transport, because one created earlier is not added afterwards.
rtc_transport_mgr_t *g_trans_mgr = nullptr;

}  // namespace

extern "C" {

int transport_mgr_init(void *owner) {
  if (!owner) {
    RTC_LOGE(LM_TRANS, "Invalid args\n");
    return -1;
  }
  // A repeated init succeeds but keeps the first owner.
  if (g_trans_mgr) return 0;
  rtc_transport_mgr_t *mgr =
      static_cast<rtc_transport_mgr_t *>(kosu_calloc(1, sizeof(rtc_transport_mgr_t)));
  if (!mgr) {
    RTC_LOGE(LM_TRANS, "Create trans_mgr failed\n");
    return -1;
  }
  mgr->m_owner = owner;
  rtc_list_init(&mgr->m_trans_list);
  g_trans_mgr = mgr;
  return 0;
}

void transport_mgr_fini(void *) {
  rtc_transport_mgr_t *mgr = g_trans_mgr;
  if (!mgr) return;
  // transport_destroy unlinks its transport through g_trans_mgr, so the pointer must stay set
  // until the list is empty; cleared earlier, the loop would keep finding the same freed head
  // entry.
  while (!list_empty(&mgr->m_trans_list.head)) {
    rtc_transport_t *t = list_first_entry(&mgr->m_trans_list.head, rtc_transport_t, node);
    RTC_LOGN(LM_TRANS, "trans_mgr destroy %s\n", t->m_name);
    transport_destroy(t);
  }
  g_trans_mgr = nullptr;
  kosu_free(mgr);
}

rtc_transport_mgr_t *transport_mgr_get(void) { return g_trans_mgr; }

void transport_mgr_add(rtc_transport_t *transport) {
  if (!g_trans_mgr || !transport) return;
  // Linking the same node twice would corrupt the list, so a second add is only logged.
  if (transport->m_in_list) {
    RTC_LOGW(LM_TRANS, "had insert before for trans %s\n", transport->m_name);
    return;
  }
  rtc_list_add_tail(&g_trans_mgr->m_trans_list, &transport->node);
  transport->m_in_list = true;
  RTC_LOGD(LM_TRANS, "[%s] Link into transport manager list\n", transport->m_name);
}

void transport_mgr_remove(rtc_transport_t *transport) {
  if (!transport) return;
  if (!g_trans_mgr || !transport->m_in_list) {
    RTC_LOGW(LM_TRANS, "not find trans %s\n", transport->m_name);
    return;
  }
  rtc_list_del(&g_trans_mgr->m_trans_list, &transport->node);
  // The node points at itself again, as it did after creation, and can be added anew.
  INIT_LIST_HEAD(&transport->node);
  transport->m_in_list = false;
}

void transport_mgr_on_network_changed(kosu_net_ev_t ev) {
  rtc_transport_mgr_t *mgr = g_trans_mgr;
  if (!mgr) return;
  rtc_transport_t *t, *n;
  switch (ev) {
    case KOSU_NET_EV_NET_DOWN:
      RTC_LOGN(LM_TRANS, "trans_mgr on network down\n");
      // The next entry is fetched beforehand, so on_connect may destroy t itself; that protection
      // does not extend to the saved neighbour.
      list_for_each_entry_safe(t, n, &mgr->m_trans_list.head, node) {
        if (t->m_status != TRANS_CONNECTING && t->m_status != TRANS_CONNECTED) continue;
        RTC_LOGN(LM_TRANS, "trans_mgr disconnect %s\n", t->m_name);
        transport_disconnect(t);
        if (t->m_cb.on_connect) t->m_cb.on_connect(t, 0);
      }
      break;
    case KOSU_NET_EV_NET_UP:
    case KOSU_NET_EV_NET_UP_CHANGED:
    case KOSU_NET_EV_NET_SWITCH:
      if (ev == KOSU_NET_EV_NET_UP)
        RTC_LOGN(LM_TRANS, "trans_mgr on network up\n");
      else
        RTC_LOGN(LM_TRANS, "trans_mgr on network switch\n");
      list_for_each_entry_safe(t, n, &mgr->m_trans_list.head, node) {
        // Transports taken down on purpose or by a network loss stay down here; connecting them
        // again is up to their owners.
        if (t->m_status == TRANS_DISCONNECTED) continue;
        RTC_LOGN(LM_TRANS, "trans_mgr re-connect %s\n", t->m_name);
        // Moves the status off TRANS_CONNECTING or TRANS_CONNECTED first, since
        // transport_connect_addr would take a pending connect on the old network as good enough
        // and return.
        if (t->m_status != TRANS_INIT) transport_disconnect(t);
        kosu_sk_addr_t dst = t->m_dstaddr;
        if (dst.sa.sa_family == AF_INET || dst.sa.sa_family == AF_INET6)
          transport_connect_addr(t, &dst);
      }
      break;
    default:
      break;
  }
}

}  // extern "C"
