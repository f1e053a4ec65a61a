// The service: its queue, start-up and teardown, the 500 ms timer and network reactions.
#include "rtc_service.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "kosu_dns.h"
#include "kosu_mm.h"
#include "kosu_os.h"
#include "ap_selector.h"
#include "net_bex.h"
#include "netc.h"
#include "p2p.h"
#include "pelmo_selector.h"
#include "pelmo_service.h"
#include "rtc_channel.h"
#include "rtc_common.h"
#include "rtm_manager.h"
#include "rtc_service_on.h"
#include "rtc_log.h"
#include "rtc_log_service.h"
#include "rtc_params.h"
#include "rtc_pelmo_host.h"
#include "predefine_ip_list.h"
#include "rsfec.h"
#include "rtc_service_dns_proxy.h"
#include "rtc_service_sock.h"
#include "timer_proxy_manager.h"
#include "transport_mgr.h"
#include "user_account_cli.h"

// Runs one service record on a message-queue thread of its own. rtc_init_async claims rtc_q and
// creates the queue; __rtc_service_thread_init fills the record and, near its end, publishes it
// through the_service, which look-ups on other threads read atomically. From then on a 500 ms
// timer retries sockets, reports and pending joins, while network events refresh the route, inform
// the selectors, rebuild the sockets and make channels rejoin. Application calls enter through
// service_call_wait and service_call_here. s_netchg_info describes the latest change and is handed
// to the components, so it must be filled in before they are told.
netc_resolve_host_async_f netc_resolve_host_async = nullptr;

namespace {

constexpr int kServiceQueuePri = 3;
constexpr int kServiceQueueMax = 10000;
constexpr int kCbQueuePri = 3;
constexpr int kCbQueueMax = 10000;
constexpr uintptr_t kServiceTimerMs = 500;
constexpr uintptr_t kServiceTimerSlackMs = 8;
constexpr size_t kHookPayloadMax = 1200;
constexpr kosu_ts_t kPelmoResendMs = 5000;

// Read without a lock by the API calls and the look-ups on any thread.
rtc_service_t *the_service = nullptr;
// Moves from -1 to 0 by compare-and-swap in rtc_init_async, then to the id once the queue exists,
// or back to -1 if creation fails. rtc_service_queue_take swaps the id for -1.
kosu_mpq_t rtc_q = -1;  // -1 none, 0 being created, else the id
uint32_t n_audio_send_failed = 0;
uint32_t n_video_send_failed = 0;
// Filled in two steps on an up or change event: the caller sets event, then __service_update_route
// sets old and new_. It has no lock or atomic access, unlike the values above.
netchg_info_t s_netchg_info = {NETWORK_EVENT_DOWN, IP_TYPE_NONE, IP_TYPE_NONE};

// Handed from rtc_init_async to the service thread; lives on the caller's stack, which
// waits until the init has run.
struct rtc_init_record {
  const char *app_id;
  zeltu_rtc_event_handler_t handler;
  rtc_service_option_t option;
};

#define NET_LOG(level, fmt, ...) RTC_LOG(LM_NET, (level), fmt, ##__VA_ARGS__)

// The parameter handlers reach the channels and the network through this table.
rtc_channel_priv_cfg_t *param_channel_cfg(void *host, connection_id_t conn_id) {
  return channel_get_priv_cfg(
      service_find_channel_by_conn_id(static_cast<rtc_service_t *>(host), conn_id));
}
network_ip_type_e param_ip_type(const void *host) {
  return service_get_ip_type(static_cast<const rtc_service_t *>(host));
}
const kosu_def_rt_t *param_def_rt(const void *host) {
  return service_get_def_rt(static_cast<const rtc_service_t *>(host));
}
void param_network_changed(void *host, const kosu_def_rt_t *def_rt) {
  service_on_network_changed(static_cast<rtc_service_t *>(host), def_rt);
}
void param_local_ap_changed(void *host) {
  service_set_local_ap_config(static_cast<rtc_service_t *>(host));
}
constexpr rtc_param_host_ops_t kParamHostOps = {param_channel_cfg, param_ip_type, param_def_rt,
                                                param_network_changed, param_local_ap_changed};

// Adapter with the signature net_bex expects: it pairs the object with its destructor and puts
// both on the service's delayed-destruction list. It is installed only while a service is set.
int service_defer_free(void *obj, void (*destroy)(void *obj)) {
  delay_dtor_obj_t o = {obj, destroy};
  return service_delay_dtor_add(&o);
}

// The lower layers that ask for the current service get it (or its records) from here.
void set_the_service(rtc_service_t *s) {
  // The release store pairs with the acquire load in service_current: a thread that sees the
  // pointer also sees everything written to the record before it was published.
  __atomic_store_n(&the_service, s, __ATOMIC_RELEASE);
  param_helper_set_host(&kParamHostOps, s);
  // This hands out the address of def_rt inside the record, so the null call at teardown has to
  // come before the record is freed.
  netc_set_default_routes(s ? &s->def_rt : nullptr);
  net_bex_set_defer_free(s ? service_defer_free : nullptr);
}

// Atomic because service_is_network_available reads the flag from other threads while the service
// thread changes it.
bool net_available_of(const rtc_service_t *s) {
  return __atomic_load_n(&s->net_available, __ATOMIC_ACQUIRE);
}

void set_net_available(rtc_service_t *s, bool v) {
  __atomic_store_n(&s->net_available, v, __ATOMIC_RELEASE);
}

const char *def_rt_text(const kosu_def_rt_t *rt, char *buf, size_t len) {
  return kosu_def_rt_str(rt, buf, len);
}

// Stores new default routes and derives the address family and network type from them. With null
// routes only def_rt is invalidated: ip_type stays, so old and new_ come out equal.
void __service_update_route(rtc_service_t *service, const kosu_def_rt_t *routes) {
  // Must be taken before ip_type is overwritten below, or a change of family would be reported as
  // old equal to new_.
  s_netchg_info.old = service->ip_type;
  if (!routes) {
    kosu_invalidate_def_rt(&service->def_rt);
    s_netchg_info.new_ = service->ip_type;
    return;
  }
  service->def_rt = *routes;
  // A family set in the configuration wins over the one read from the routes. With IP_TYPE_NONE
  // configured, a service on IPv4 whose new routes give another type ends with old = IPv4 and new_
  // = that type.
  network_ip_type_e type = service->cfg && service->cfg->network_ip_type != IP_TYPE_NONE
                               ? service->cfg->network_ip_type
                               : netc_get_route_type(routes);
  s_netchg_info.new_ = type;
  if (type != service->ip_type) {
    NET_LOG(RTC_LOG_CRIT, "network ip_type changed, %d => %d\n", (int)service->ip_type, (int)type);
    service->ip_type = type;
  }
  // The network type follows the routes only while the configuration leaves it unknown; a
  // configured type stays as start-up copied it.
  if (service->cfg && service->cfg->network_type == NETWORK_TYPE_UNKNOWN)
    service->network_type = netc_get_network_type(routes);
}

void tell_selectors(rtc_service_t *service) {
  if (service->ap_selector) ap_selector_on_network_changed(service->ap_selector, &s_netchg_info);
  if (service->pelmo_selector)
    pelmo_selector_on_network_changed(service->pelmo_selector, s_netchg_info.event,
                                      s_netchg_info.old, s_netchg_info.new_);
  service_dns_proxy_on_network_changed(&s_netchg_info);
}

// Called last in both the up and the down path, after the channels have been handled.
void tell_rtm(rtc_service_t *service) {
  if (service->rtm_manager_handle)
    rtm_manager_on_network_changed(service->rtm_manager_handle, &s_netchg_info);
}

// Network up and change share everything but the event and the first log line.
void rtc_service_net_up_or_changed(rtc_service_t *service, const kosu_def_rt_t *def_rt,
                                   network_event_e event) {
  s_netchg_info.event = event;
  // Has to run before the selectors are told and the sockets are made, since it sets old, new_,
  // def_rt and ip_type.
  __service_update_route(service, def_rt);
  set_net_available(service, true);
  // The time of the last report-server response dates from before the change, so it is cleared.
  if (service->pelmo) service->pelmo->last_response_ts = 0;
  tell_selectors(service);
  NET_LOG(RTC_LOG_NOTICE, "service recreate socket at %llu\n", (unsigned long long)kosu_tick_now());
  // The old sockets go first, and their replacements are made once the new route is stored and
  // before any channel rejoins, so the rejoins find the new sockets in place.
  service_sock_destroy_sockets(service);
  __service_create_sockets_according_to_def_rts(service);
  rtc_channel_t *ch;
  list_for_each_entry(ch, &service->channels.head, node) {
    // A channel still in cst_init is left out altogether: it neither rejoins nor has its P2P
    // controller told.
    if (ch->join.state == cst_init) continue;
    rtc_channel_rejoin(ch, "net_changed");
    if (ch->join.p2p_controller)
      p2p_controller_on_network_changed(ch->join.p2p_controller, s_netchg_info.event,
                                        kosu_tick_now());
  }
  tell_rtm(service);
}

// With monitoring, a valid default route decides. Without it no route events arrive, so the flag
// is used, which start-up sets to true.
bool network_usable(const rtc_service_t *service) {
  return service->net_monitored ? kosu_def_rt_valid(&service->def_rt) != 0
                                : net_available_of(service);
}

// Report-server silence and resend (timer steps 5 and 6).
void rtc_service_pelmo_on_timer(rtc_service_t *service, kosu_ts_t now) {
  pelmo_service_t *pelmo = service->pelmo;
  if (!pelmo) return;
  // The next server is tried only if the selector is marked as used and the current server has
  // gone silent.
  if (service->pelmo_selector && service->pelmo_selector->used &&
      pelmo_service_server_silent(pelmo, now))
    service_try_next_pelmo(service);
  if (now >= pelmo->next_resend_should_at) {
    // The next time is counted from now, not from the missed deadline, so a late tick is not made
    // up for: due at 11800 and run at 12000, the next resend is due at 17000, not 16800.
    pelmo->next_resend_should_at = now + kPelmoResendMs;
    pelmo_service_resend_reports(pelmo, 10, &now);
  }
}

void rtc_service_pending_joins(rtc_service_t *service) {
  rtc_channel_t *ch, *tmp;
  // The _safe form is needed because the loop unlinks the current entry. A channel that cannot
  // join yet stays on the list for the next tick.
  list_for_each_entry_safe(ch, tmp, &service->channels_need_to_join.head, node2) {
    if (!channel_can_join(ch)) continue;
    rtc_list_del(&service->channels_need_to_join, &ch->node2);
    // Links node2 to itself again, which is how service_add_pending_channel recognises a channel
    // that is not pending. Without it the channel could not be queued a second time.
    INIT_LIST_HEAD(&ch->node2);
    // The state may have moved while the channel waited: one that is back in cst_init or already
    // joined leaves the list without another join.
    if (ch->join.state != cst_init && ch->join.state != cst_joined)
      channel_join(ch, "Service timer");
  }
}

// Returns a strdup copy that the caller must release with free. A null string ends the process
// just as running out of memory does, so callers check optional strings first.
char *dup_or_die(const char *s, const char *what) {
  char *copy = s ? strdup(s) : nullptr;
  if (!copy) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Check (%s) error\n", what);
    abort();
  }
  return copy;
}

}  // namespace

// ---- start and stop ----

kosu_mpq_t rtc_service_queue(void) { return __atomic_load_n(&rtc_q, __ATOMIC_ACQUIRE); }

// Hands the queue id to exactly one caller and leaves rtc_q at -1. If two threads both read id 7,
// the first swaps it out and returns 7; the second's exchange fails and it returns -1.
kosu_mpq_t rtc_service_queue_take(void) {
  kosu_mpq_t q = __atomic_load_n(&rtc_q, __ATOMIC_ACQUIRE);
  // 0 is a creation in progress: nothing to take yet.
  if (q == -1 || q == 0) return -1;
  if (!__atomic_compare_exchange_n(&rtc_q, &q, -1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    return -1;
  return q;
}

// Stores -1 without looking at the old value, so it is for the holder of the 0 claim; with a live
// queue it would lose the id.
void rtc_service_queue_release(void) { __atomic_store_n(&rtc_q, -1, __ATOMIC_SEQ_CST); }

// Returns 0 once the queue exists, -1 without a handler or when the queue cannot be created, and
// -23 when a service is already running or being started.
int rtc_init_async(const char *app_id, const zeltu_rtc_event_handler_t *handler,
                   rtc_service_option_t *option) {
  kosu_ctor();
  if (!handler) return -1;
  kosu_mpq_t expect = -1;
  // Of several threads calling at once, one turns -1 into 0 and goes on; the others see a value
  // other than -1 and leave with -23.
  if (!__atomic_compare_exchange_n(&rtc_q, &expect, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    return -23;
  rtc_init_record rec;
  memset(&rec, 0, sizeof(rec));
  rec.app_id = app_id;
  // The handler table and the options are copied by value, but strings inside them are still the
  // caller's; the service thread duplicates those it keeps.
  rec.handler = *handler;
  if (option)
    rec.option = *option;
  else
    rec.option.area_code = 0xFFFFFFFF;
  kosu_mpq_t q =
      kosu_mpq_create_flags(KOSU_MPQ_F_LEND, kServiceQueuePri, kServiceQueueMax, "ZeltuRTC",
                            __rtc_service_thread_init, __rtc_service_thread_fini, &rec);
  if (!KOSU_ID_VALID(q)) {
    // Give the claim back so that a later init can start the service.
    rtc_service_queue_release();
    return -1;
  }
  // Until this store other threads read 0 and behave as if there were no service, so calls cannot
  // reach a queue whose creation has not returned.
  __atomic_store_n(&rtc_q, q, __ATOMIC_RELEASE);
  return 0;
}

// Builds the record on the new queue thread. It returns -1 only when the record cannot be
// allocated. A failed copy of the log path or tag, or a missing uuid, aborts the process, while a
// failed callback queue, timer manager or timer is just logged, which is why later code checks
// them before use.
int __rtc_service_thread_init(void *arg) {
  auto *rec = static_cast<rtc_init_record *>(arg);
  const rtc_service_option_t *opt = &rec->option;

  service_cb_watchdog_init();
  // UDP is the default resolver; one chosen through service_set_dns_resolve_func before start-up
  // is kept.
  if (!netc_resolve_host_async) service_set_dns_resolve_func(kSockUdp);
  if (service_current())
    RTC_LOG_SHORT(RTC_LOG_CRIT, "Service should be NULL, but is %p\n", (void *)service_current());

  auto *service = static_cast<rtc_service_t *>(calloc(1, sizeof(rtc_service_t)));
  if (!service) {
    RTC_LOG_SHORT(RTC_LOG_CRIT, "Service malloc failed\n");
    return -1;
  }
  // calloc leaves 0 here; -1 marks both ids as not created until the real ones are assigned.
  service->cb_q = -1;
  service->timer = -1;

  rtc_global_priv_cfg_init();
  service->cfg = rtc_global_priv_cfg_get();
  param_helper_mod_init(service);

  // The struct copy brings in the caller's string pointers. Both are replaced by copies of our own
  // below, because teardown passes them to free.
  service->log_cfg = opt->log_cfg;
  if (opt->log_cfg.log_path) {
    service->log_cfg.log_path = dup_or_die(opt->log_cfg.log_path, "service->log_cfg.log_path");
  } else {
    char *path = kosu_get_data_path();
    service->log_cfg.log_path = dup_or_die(path ? path : ".", "service->log_cfg.log_path");
    if (path) kosu_free(path);
  }
  service->log_cfg.log_tag =
      opt->log_cfg.log_tag ? dup_or_die(opt->log_cfg.log_tag, "service->log_cfg.log_tag") : nullptr;
  if (service_init_log(&service->log_cfg) < 0) RTC_LOG_SHORT(RTC_LOG_ERROR, "Failed to init log\n");

  service->app_id = rec->app_id ? strdup(rec->app_id) : nullptr;
  if (!service->app_id) RTC_LOG_SHORT(RTC_LOG_CRIT, "No Mem for app id\n");

  // An area code of 0 is read as 0xFFFFFFFF, the same value rtc_init_async fills in when it gets
  // no options.
  service->area = opt->area_code ? opt->area_code : 0xFFFFFFFF;
  service->use_string_uid = opt->use_string_uid;

  if (opt->product_id[sizeof(opt->product_id) - 1] != '\0')
    RTC_LOG_SHORT(RTC_LOG_WARNING,
                  "Input device_id is more than 63 , the length is %d, will truncate it\n",
                  (int)strnlen(opt->product_id, sizeof(opt->product_id)));
  if (opt->product_id[0] != '\0') {
    memcpy(service->device_id, opt->product_id, sizeof(service->device_id));
  } else if (kosu_os_version(service->device_id, sizeof(service->device_id)) < 0) {
    RTC_LOG_SHORT(RTC_LOG_CRIT, "kosu_os_version: errno %d\n", errno);
  }
  // Guarantees termination whatever the source was: an id that fills the whole array loses its
  // last character.
  service->device_id[sizeof(service->device_id) - 1] = '\0';

  service->domain_limit = opt->domain_limit;
  service->network_type = service->cfg->network_type;
  // Provisional value: without a configured family IPv4 is assumed until the default routes have
  // been read further down.
  service->ip_type =
      service->cfg->network_ip_type != IP_TYPE_NONE ? service->cfg->network_ip_type : IP_TYPE_IPV4;
  service->net_monitored = true;
  set_net_available(service, true);
  kosu_init_def_rt(&service->def_rt);

  if (kosu_get_uuid(service->service_uuid, sizeof(service->service_uuid)) < 0) {
    RTC_LOG_SHORT(RTC_LOG_CRIT, "kosu_get_uuid: errno %d\n", errno);
    abort();
  }
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "Service uuid[%s]\n", service->service_uuid);

  service->cb_q = kosu_mpq_create_flags(KOSU_MPQ_F_EVENT, kCbQueuePri, kCbQueueMax, "RTCCB",
                                        nullptr, nullptr, nullptr);
  if (!KOSU_ID_VALID(service->cb_q))
    RTC_LOG_SHORT(RTC_LOG_CRIT, "Failed to create Cbq, err %d\n", errno);
  else
    service_cb_queue_bind(service->cb_q);

  RTC_LOG_SHORT(RTC_LOG_CRIT, "PACKAGE_INFO: %s\n", rtc_get_package_info());
  RTC_LOG_SHORT(RTC_LOG_CRIT, "Version %s built @ %s %s\n", zeltu_rtc_get_version(),
                rtc_get_build_date(), rtc_get_build_time());
  RTC_LOG_SHORT(RTC_LOG_CRIT, "KOSU Git b: %s c: %s, SDK Git b: %s c: %s\n", kosu_get_git_branch(),
                kosu_get_git_commit(), rtc_get_git_branch(), rtc_get_git_commit());
  RTC_LOG_SHORT(RTC_LOG_CRIT, "Hardware model: %s\n", service->device_id);

  FecInit();

  service->handler = rec->handler;
  if (service->handler.on_packet_input_hook || service->handler.on_packet_output_hook) {
    service->cfg->ext_pkt_hdr_len = 64;
    // The buffer exists only when a packet hook is set, and holds 64 header bytes plus 1200 of
    // payload, 1264 in all.
    size_t size = (size_t)service->cfg->ext_pkt_hdr_len + kHookPayloadMax;
    service->hook_data_buff.count = 0;
    service->hook_data_buff.values = static_cast<uint8_t *>(kosu_malloc(size));
    service->hook_data_buff.allocated = (uint32_t)size;
  }

  rtc_list_init(&service->channels);
  rtc_list_init(&service->channels_need_to_join);
  rtc_list_init(&service->free_channels);

  // An event handled before set_the_service finds no current service and is dropped; the second
  // route check at the end of this function makes up for that.
  if (kosu_subscribe_net_events(rtc_service_handle_net_events, service) < 0) {
    RTC_LOG_SHORT(RTC_LOG_CRIT,
                  "subscribe_net_events failed, and assume that the Internet is always "
                  "available, err %d\n",
                  errno);
    // From here network_usable goes by the availability flag, the second route check is skipped,
    // and teardown has no subscription to withdraw.
    service->net_monitored = false;
  } else {
    service->net_monitored = true;
  }

  kosu_def_rt_t routes;
  if (kosu_get_default_rt(&routes) > 0) {
    __service_update_route(service, &routes);
    char buf[256];
    NET_LOG(RTC_LOG_NOTICE, "Got ipType: %d default rt: %s\n", (int)service->ip_type,
            def_rt_text(&routes, buf, sizeof(buf)));
  } else {
    NET_LOG(RTC_LOG_CRIT, "get default route failed, errno=%d\n", errno);
  }

  service_dns_proxy_init();
  transport_mgr_init(service);

  // Comes before the selectors because pelmo_selector_create is handed this manager.
  service->timer_mgr = timer_proxy_mgr_create(service, -1, false);
  if (!service->timer_mgr) RTC_LOG_SHORT(RTC_LOG_CRIT, "Failed to create timer mgr\n");
  service->delay_dtor = service_delay_dtor_create(service);
  if (!service->delay_dtor) RTC_LOG_SHORT(RTC_LOG_CRIT, "Failed to create delay dtor\n");

  if (service->use_string_uid) service->ua_cli = user_account_cli_create(service);
  service->predef_ips = predefine_ip_list_create(service->area, service->domain_limit);
  service->ap_selector = ap_selector_create(service);
  pelmo_host_t pelmo_host;
  service_pelmo_host(service, &pelmo_host);
  service->pelmo_selector = pelmo_selector_create(&pelmo_host, service->timer_mgr);
  pelmo_service_ops_t pelmo_ops;
  service_pelmo_sender_ops(service, &pelmo_ops);
  service->pelmo = pelmo_service_create(&pelmo_ops);

  // Without a usable network the sockets are left to a later network-up event or to the timer,
  // which calls the same creation function.
  if (network_usable(service)) {
    __service_create_sockets_according_to_def_rts(service);
    if (service->pelmo_selector) pelmo_selector_request_lbs(service->pelmo_selector);
  }

  // The channels' media ticks ride on the wake-ups of sends and datagrams instead of
  // waking the thread on their own; a tick is then up to this much late, never early.
  kosu_mpq_set_timer_slack(kServiceTimerSlackMs);
  service->timer = kosu_mpq_set_timer(kServiceTimerMs, __service_on_timer, nullptr, 1,
                                      reinterpret_cast<uintptr_t>(service));
  if (!KOSU_ID_VALID(service->timer)) RTC_LOG_SHORT(RTC_LOG_CRIT, "Failed to create timer\n");

  // Publishing waits until the components exist, so other threads never get a half-built record
  // from service_current.
  set_the_service(service);

  // The routes may have changed between the first read and publication, so they are read again and
  // a difference is handled as its event would have been: invalid to valid as network up, valid to
  // invalid as network down, valid to another valid one as a change.
  if (service->net_monitored) {
    kosu_def_rt_t now_rt;
    if (kosu_get_default_rt(&now_rt) <= 0) {
      NET_LOG(RTC_LOG_CRIT, "get default route failed, errno=%d\n", errno);
    } else if (!kosu_same_def_rt(&now_rt, &service->def_rt)) {
      NET_LOG(RTC_LOG_NOTICE, "double check rt changed\n");
      bool old_valid = kosu_def_rt_valid(&service->def_rt) != 0;
      bool new_valid = kosu_def_rt_valid(&now_rt) != 0;
      if (!old_valid && new_valid)
        __service_handle_net_up(service, &now_rt);
      else if (old_valid && !new_valid)
        __service_handle_net_down(service);
      else if (old_valid && new_valid)
        service_on_network_changed(service, &now_rt);
    }
  }

  RTC_LOG_SHORT(RTC_LOG_INFO, "rtc service init done\n");
  return 0;
}

void __rtc_service_thread_fini(void *) {
  // Works from the published record, so it does nothing when start-up failed before
  // set_the_service.
  rtc_service_t *service = service_current();
  if (!service) return;
  RTC_LOG_SHORT(RTC_LOG_CRIT, "rtc service destruct ing...\n");

  // The timer stops first; its proxy manager stays until the last component that may
  // unregister a proxy timer from it (selectors, accounts, channels) is gone.
  if (KOSU_ID_VALID(service->timer)) kosu_mpq_kill_timer(service->timer);
  service->timer = -1;

  // Only a subscription that was made can be withdrawn.
  bool subscribed = service->net_monitored;
  service->net_monitored = false;
  if (subscribed && kosu_subscribe_net_events(nullptr, nullptr) < 0) {
    RTC_LOG_SHORT(RTC_LOG_ALERT, "err %d\n", errno);
    abort();
  }

  while (!list_empty(&service->channels.head)) {
    // The loop takes the head afresh each time and unlinks it before deletion, so it does not
    // depend on a neighbour that the deletion might touch.
    rtc_channel_t *ch = list_first_entry(&service->channels.head, rtc_channel_t, node);
    rtc_list_del(&service->channels, &ch->node);
    service_delete_channel(service, ch);
  }

  service_sock_destroy_sockets(service);

  if (service->rtm_manager_handle) rtm_manager_fini(service->rtm_manager_handle);
  service->rtm_manager_handle = nullptr;

  service_delay_dtor_destroy(service->delay_dtor);
  service->delay_dtor = nullptr;

  if (service->ua_cli) user_account_cli_destroy(service->ua_cli);
  service->ua_cli = nullptr;

  RTC_LOG_SHORT(RTC_LOG_CRIT, "pre destroy callback q\n");
  // The channels, the RTM manager and the accounts go before the callback queue, so an event
  // raised while they are destroyed still has a queue to go to. The binding is cleared once the
  // queue is gone.
  if (KOSU_ID_VALID(service->cb_q)) kosu_mpq_destroy_wait(service->cb_q);
  service_cb_queue_bind(-1);
  service->cb_q = -1;
  RTC_LOG_SHORT(RTC_LOG_CRIT, "aft destroy callback q\n");

  free(const_cast<char *>(service->app_id));
  service->app_id = nullptr;
  kosu_free(service->hook_data_buff.values);
  service->hook_data_buff = {0, 0, nullptr};

  FecFinish();

  // These records only need their memory released, unlike the live channels above, which go
  // through service_delete_channel.
  while (!list_empty(&service->free_channels.head)) {
    rtc_channel_t *ch = list_first_entry(&service->free_channels.head, rtc_channel_t, node);
    rtc_list_del(&service->free_channels, &ch->node);
    kosu_free(ch);
  }

  if (service->ap_selector) ap_selector_destroy(service->ap_selector);
  service->ap_selector = nullptr;
  if (service->pelmo_selector) pelmo_selector_destroy(service->pelmo_selector);
  service->pelmo_selector = nullptr;
  if (service->pelmo) pelmo_service_destroy(service->pelmo);
  service->pelmo = nullptr;

  rtc_global_priv_cfg_fini();
  param_helper_mod_fini(service);

  if (service->predef_ips) predefine_ip_list_destroy(service->predef_ips);
  service->predef_ips = nullptr;

  transport_mgr_fini(service);

  RTC_LOG_SHORT(RTC_LOG_CRIT, "service_dns_proxy_fini...\n");
  service_dns_proxy_fini();

  if (service->timer_mgr) timer_proxy_mgr_destroy(service->timer_mgr);
  service->timer_mgr = nullptr;

  service_cb_watchdog_fini();
  kosu_memdump();
  RTC_LOG_SHORT(RTC_LOG_CRIT, "rtc service destruct done...\n");

  // Readers on other threads must stop seeing the record before it goes.
  set_the_service(nullptr);
  // The log is closed before the path and tag strings it was set up with are freed.
  service_fini_log();
  free(const_cast<char *>(service->log_cfg.log_path));
  free(const_cast<char *>(service->log_cfg.log_tag));
  free(service);
  kosu_shrink_resources();
}

// ---- timer ----

void __service_on_timer(kosu_timer_t, const kosu_ts_t *now_p, uintptr_t argc, uintptr_t *argv) {
  // argv[0] is the record pointer given to kosu_mpq_set_timer. The tick reads it from there
  // because the timer is set before the record is published.
  if (argc < 1 || !argv) return;
  auto *service = reinterpret_cast<rtc_service_t *>(argv[0]);
  if (!service) return;
  kosu_ts_t now = now_p ? *now_p : kosu_tick_now();
  // While the network is down, sockets, reports and pending joins are skipped, but DNS, delayed
  // destruction, proxy timers and the watchdog still run. With no published service the tick
  // counts as full.
  bool full = !service_current() || net_available_of(service);
  if (full) __service_create_sockets_according_to_def_rts(service);
  service_dns_proxy_on_timer(&now);
  service_delay_dtor_on_timer(service->delay_dtor, &now);
  if (service->timer_mgr) timer_proxy_mgr_check(service->timer_mgr, &now);
  if (full) {
    rtc_service_pelmo_on_timer(service, now);
    rtc_service_pending_joins(service);
  }
  service_cb_watchdog_check(&now);
}

// ---- network ----

void rtc_service_handle_net_events(kosu_net_ev_t ev, void *, const kosu_def_rt_t *a,
                                   const kosu_def_rt_t *b) {
  // The record comes from service_current, not from the argument registered with the subscription,
  // so an event before publication or after teardown is ignored.
  rtc_service_t *service = service_current();
  if (!service) return;
  char buf_a[256], buf_b[256];
  // The meaning of a and b depends on the event: for network up a holds the new routes, for the
  // change events a is the old set and b the new one. The log lines allow for either being null.
  switch (ev) {
    case KOSU_NET_EV_NET_DOWN:
      NET_LOG(RTC_LOG_NOTICE, "KOSU_NET_EV_NET_DOWN\n");
      __service_handle_net_down(service);
      break;
    case KOSU_NET_EV_NET_UP:
      NET_LOG(RTC_LOG_NOTICE, "KOSU_NET_EV_NET_UP\n");
      __service_handle_net_up(service, a);  // the new routes come first
      break;
    case KOSU_NET_EV_NET_UP_CHANGED:
      NET_LOG(RTC_LOG_NOTICE, "KOSU_NET_EV_NET_UP_CHANGED\n");
      NET_LOG(RTC_LOG_NOTICE, "KernelNetUpChanged {%s} => {%s}, at %llu\n",
              a ? def_rt_text(a, buf_a, sizeof(buf_a)) : "",
              b ? def_rt_text(b, buf_b, sizeof(buf_b)) : "", (unsigned long long)kosu_tick_now());
      service_on_network_changed(service, b);
      break;
    case KOSU_NET_EV_NET_SWITCH:
      NET_LOG(RTC_LOG_NOTICE, "KOSU_NET_EV_NET_SWITCH\n");
      NET_LOG(RTC_LOG_NOTICE, "KernelNetSwitch {%s} => {%s}, at %llu\n",
              a ? def_rt_text(a, buf_a, sizeof(buf_a)) : "",
              b ? def_rt_text(b, buf_b, sizeof(buf_b)) : "", (unsigned long long)kosu_tick_now());
      // A switch to another network gets the same treatment as changed routes: new sockets and a
      // rejoin of the started channels.
      service_on_network_changed(service, b);
      break;
    case KOSU_NET_EV_RT_CNT_CHANGED: {
      NET_LOG(RTC_LOG_NOTICE, "KOSU_NET_EV_RT_CNT_CHANGED\n");
      NET_LOG(RTC_LOG_NOTICE, "KernelDefRtCntChanged {v4:%d v6:%d} => {v4:%d v6:%d}, at %llu\n",
              a ? a->IPv4.def_rt_cnt : 0, a ? a->IPv6.def_rt_cnt : 0, b ? b->IPv4.def_rt_cnt : 0,
              b ? b->IPv6.def_rt_cnt : 0, (unsigned long long)kosu_tick_now());
      // When just the number of default routes changes, the stored route and the sockets stay as
      // they are; P2P controllers are told, and the selectors and the RTM manager are not.
      s_netchg_info.event = NETWORK_EVENT_CHANGE;
      rtc_channel_t *ch;
      list_for_each_entry(ch, &service->channels.head, node) {
        if (ch->join.state != cst_init && ch->join.p2p_controller)
          p2p_controller_on_network_changed(ch->join.p2p_controller, s_netchg_info.event,
                                            kosu_tick_now());
      }
      break;
    }
    default:
      RTC_LOG_SHORT(RTC_LOG_CRIT, "Unknown KernelNetEvent %d\n", (int)ev);
      break;
  }
}

// Marks the network unusable and sends joined channels back to the calling state. The sockets are
// not closed here; the next up or change event replaces them and makes the channels rejoin.
void __service_handle_net_down(rtc_service_t *service) {
  if (!service) return;
  char buf[128];
  RTC_LOG_SHORT(RTC_LOG_ERROR, "NetworkDown [current %s]\n",
                def_rt_text(&service->def_rt, buf, sizeof(buf)));
  // The address family is kept through an outage, so old and new_ are equal: with IPv4 in use both
  // are IPv4.
  s_netchg_info = {NETWORK_EVENT_DOWN, service->ip_type, service->ip_type};
  kosu_invalidate_def_rt(&service->def_rt);
  set_net_available(service, false);
  tell_selectors(service);
  rtc_channel_t *ch;
  list_for_each_entry(ch, &service->channels.head, node) {
    if (ch->join.state == cst_init) continue;
    // Only a joined channel has a session to lose, so only then is reconnecting reported; channels
    // in other states keep them.
    if (ch->join.state == cst_joined) {
      channel_switch_to_next_state(ch, cst_call);
      service_on_reconnecting(service, ch);
    }
    if (ch->join.p2p_controller)
      p2p_controller_on_network_changed(ch->join.p2p_controller, s_netchg_info.event,
                                        kosu_tick_now());
  }
  tell_rtm(service);
}

void __service_handle_net_up(rtc_service_t *service, const kosu_def_rt_t *def_rt) {
  if (!service) return;
  char buf[256];
  NET_LOG(RTC_LOG_NOTICE, "NetworkUp %s at %llu\n",
          def_rt ? def_rt_text(def_rt, buf, sizeof(buf)) : "", (unsigned long long)kosu_tick_now());
  rtc_service_net_up_or_changed(service, def_rt, NETWORK_EVENT_UP);
}

// Also reached through param_network_changed in the parameter table, so a change made there
// rebuilds the sockets and rejoins the channels just like a kernel event.
void service_on_network_changed(rtc_service_t *service, const kosu_def_rt_t *def_rt) {
  if (!service) return;
  NET_LOG(RTC_LOG_NOTICE, "NetworkChanged at %llu\n", (unsigned long long)kosu_tick_now());
  rtc_service_net_up_or_changed(service, def_rt, NETWORK_EVENT_CHANGE);
}

// ---- host resolver ----

void service_set_dns_resolve_func(SocketType type) {
  // Any type other than kSockTcp selects the UDP resolver.
  bool tcp = type == kSockTcp;
  netc_resolve_host_async = tcp ? kosu_tcp_resolve_host_async : kosu_udp_resolve_host_async;
  RTC_LOG_SHORT(RTC_LOG_CRIT, "[dns] Service Set dns resolver type %s\n", tcp ? "tcp" : "udp");
}

// ---- look-ups (any thread) ----

rtc_service_t *service_current(void) { return __atomic_load_n(&the_service, __ATOMIC_ACQUIRE); }

// Gives 0 when there is no queue, when it is still being created, and when the count cannot be
// read, so callers never see a negative number.
int service_task_queue_num(void) {
  kosu_mpq_t q = rtc_service_queue();
  if (q == -1 || q == 0) return 0;
  int n = kosu_mpq_queued_count(q);
  return n < 0 ? 0 : n;
}

// Relaxed order is enough because the counter guards no other data. A new service does not reset
// it.
uint32_t service_audio_send_failed_num(void) {
  return __atomic_load_n(&n_audio_send_failed, __ATOMIC_RELAXED);
}

uint32_t service_video_send_failed_num(void) {
  return __atomic_load_n(&n_video_send_failed, __ATOMIC_RELAXED);
}

void service_count_audio_send_failed(void) {
  __atomic_add_fetch(&n_audio_send_failed, 1, __ATOMIC_RELAXED);
}

void service_count_video_send_failed(void) {
  __atomic_add_fetch(&n_video_send_failed, 1, __ATOMIC_RELAXED);
}

// With no service the answer is true, so false means a running service that has seen its network
// go.
bool service_is_network_available(void) {
  rtc_service_t *service = service_current();
  return service ? net_available_of(service) : true;
}

// ---- channels ----

void service_add_pending_channel(rtc_channel_t *ch) {
  rtc_service_t *service = service_current();
  if (!ch || !service) return;
  // Relies on node2 being linked to itself whenever the channel is off the list; a second add
  // leaves its place unchanged.
  if (!list_empty(&ch->node2)) return;  // already pending
  RTC_LOG_SHORT(RTC_LOG_CRIT, "[%s] Add ch to pending list\n", ch->name_id);
  rtc_list_add_tail(&service->channels_need_to_join, &ch->node2);
  // The join timer is cancelled because the service timer now starts the join. The state set next
  // must be neither cst_init nor cst_joined, or rtc_service_pending_joins would drop the channel
  // without joining it.
  if (KOSU_ID_VALID(ch->join.timer)) kosu_mpq_cancel_timer(ch->join.timer);
  channel_set_state(ch, cst_call);
  channel_publish_media_gate(ch);
}

// ---- field reads ----

network_ip_type_e service_get_ip_type(const rtc_service_t *service) {
  return service ? service->ip_type : IP_TYPE_NONE;
}

// The pointer leads into the service record, so it must not be kept beyond teardown, and its
// contents change with each route update.
const kosu_def_rt_t *service_get_def_rt(const rtc_service_t *service) {
  return service ? &service->def_rt : nullptr;
}

// Passing null through lets param_channel_cfg hand over the result of its look-up without a check.
rtc_channel_priv_cfg_t *channel_get_priv_cfg(rtc_channel_t *ch) {
  return ch ? &ch->priv_cfg : nullptr;
}

// ---- waiting calls from the application ----

namespace {

int call_wait_args(bool here, const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc,
                   va_list args) {
  // Fails with -1 and ESRCH when there is no queue or it is still being created. On the callback
  // thread the here flag has no effect: such a call takes the guarded path below.
  kosu_mpq_t q = rtc_service_queue();
  if (q == -1 || q == 0) {
    errno = ESRCH;
    return -1;
  }
  if (!service_on_callback_thread())
    return here ? kosu_mpq_call_here_args(q, -1, f_name, f, argc, args)
                : kosu_mpq_call_args(q, -1, f_name, f, argc, args);
  // From an event handler: the service thread may be blocked queueing to this very thread.
  // While the call waits, raisers give up on a full callback queue instead of blocking; a
  // queue that is full already may hold a raiser blocked before the switch: refuse.
  kosu_mpq_t cb = kosu_mpq_this();
  // The flag is set before the count is read. In the other order a raiser could block on a queue
  // that filled up in between.
  kosu_mpq_change_flags(cb, 0, KOSU_MPQ_F_NOWAIT);
  if (kosu_mpq_queued_count(cb) >= kCbQueueMax) {
    kosu_mpq_change_flags(cb, 1, ~(int)KOSU_MPQ_F_NOWAIT);
    errno = EDEADLK;
    return -1;
  }
  int r = kosu_mpq_call_args(q, -1, f_name, f, argc, args);
  // Restoring the flag may overwrite errno, so the call's own value is saved and put back for the
  // caller.
  int err = errno;
  kosu_mpq_change_flags(cb, 1, ~(int)KOSU_MPQ_F_NOWAIT);
  errno = err;
  return r;
}

}  // namespace

int service_call_wait(const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = call_wait_args(false, f_name, f, argc, args);
  va_end(args);
  return r;
}

// Differs from service_call_wait only off the callback thread, where it uses
// kosu_mpq_call_here_args; from an event handler the two behave the same.
int service_call_here(const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = call_wait_args(true, f_name, f, argc, args);
  va_end(args);
  return r;
}
