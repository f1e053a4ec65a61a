// rtc_channel_p2p.cc: the channel's side of the direct path to a single remote user, and
// the controller's own socket and timer, which run at the service clock.
#include "rtc_channel_p2p.h"

#include <arpa/inet.h>
#include <string.h>

#include "kosu_mm.h"
#include "mabe_client.h"
#include "p2p.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtc_user.h"
#include "timer_proxy_manager.h"
#include "transport.h"

namespace {

constexpr uintptr_t kTimerMs = 20;

// The controller's socket and timer; closed with the controller.
struct p2p_io {
  // Stays null from io_open until io_start. The socket is already live in that gap, so on_data and
  // on_error test it and drop the event.
  p2p_controller_t *ctrl;  // set once the controller exists
  rtc_transport_t *trans;  // none while a test hook takes the sends
  timer_proxy_mgr_t *timer_mgr;
  // Needs an explicit -1, because the zero left by kosu_calloc is not the "none" marker.
  kosu_timer_t timer;  // -1: none
};

p2p_io *io_of(void *io) { return static_cast<p2p_io *>(io); }

// Returns -1 without sending when there is no socket; otherwise the transport's own result is
// passed back.
ssize_t io_send(void *io, const kosu_sk_addr_t *to, uint16_t st, uint16_t uri,
                const kosu_type_info_t *type, const void *msg) {
  p2p_io *x = io_of(io);
  if (!x->trans) return -1;
  return transport_send_typed_data(x->trans, to, st, uri, type, msg, 0);
}

const kosu_sk_addr_t *io_src_addr(void *io) {
  p2p_io *x = io_of(io);
  return x->trans ? transport_get_src_addr(x->trans) : nullptr;
}

// Not a peer: the socket is connected only so that it gets bound.
void placeholder(kosu_sk_addr_t *a) {
  memset(a, 0, sizeof(*a));
  a->in.sin_family = AF_INET;
  a->in.sin_port = htons(80);
  a->in.sin_addr.s_addr = htonl(0x7F000001);
}

// Drops the current connection and connects the same transport to the loopback placeholder again.
// Without a socket there is nothing to do.
void io_rebind(void *io) {
  p2p_io *x = io_of(io);
  if (!x->trans) return;
  transport_disconnect(x->trans);
  kosu_sk_addr_t a;
  placeholder(&a);
  transport_connect_addr(x->trans, &a);
}

// Has no effect before io_start has registered the timer, or when the channel supplied no timer
// manager.
void io_run_timer(void *io, bool on) {
  p2p_io *x = io_of(io);
  if (x->timer_mgr && KOSU_ID_VALID(x->timer)) timer_proxy_mgr_enable(x->timer_mgr, x->timer, on);
}

// The timer argument and the transport context both point at x, so both are taken down before x is
// freed. Nothing may use the io pointer afterwards.
void io_close(void *io) {
  p2p_io *x = io_of(io);
  if (x->timer_mgr && KOSU_ID_VALID(x->timer)) timer_proxy_mgr_unregister(x->timer_mgr, x->timer);
  if (x->trans) transport_destroy(x->trans);
  kosu_free(x);
}

const p2p_controller_io_t kIo = {io_send, io_src_addr, io_rebind, io_run_timer, io_close};

// argv[0] is the p2p_io that io_start registered. Its ctrl is used without a test because io_start
// fills it in before registering the timer.
void on_timer(kosu_timer_t, const kosu_ts_t *now_p, uintptr_t argc, uintptr_t *argv) {
  if (argc < 1 || !now_p) return;
  p2p_controller_on_timer(io_of(reinterpret_cast<void *>(argv[0]))->ctrl, now_p);
}

void on_data(rtc_transport_t *t, void *data, size_t len, const kosu_sk_addr_t *from) {
  if (!t || !from) return;
  p2p_io *x = io_of(t->m_context);
  if (!x->ctrl) return;
  const kosu_ts_t now = kosu_tick_now();
  p2p_controller_on_packet(x->ctrl, from, data, len, &now);
}

// A socket error restarts the controller with the reason "TransErr"; the transport itself is not
// closed here.
void on_error(rtc_transport_t *t, TransportErrorType) {
  if (!t) return;
  RTC_LOG(LM_P2P, RTC_LOG_ERROR, "p2p transport error!!!\n");
  p2p_io *x = io_of(t->m_context);
  if (!x->ctrl) return;
  const kosu_ts_t now = kosu_tick_now();
  p2p_controller_restart(x->ctrl, "TransErr", &now);
}

// The socket (unless a test hook takes the sends); NULL when it could not be opened.
p2p_io *io_open(timer_proxy_mgr_t *timer_mgr) {
  auto *x = static_cast<p2p_io *>(kosu_calloc(1, sizeof(p2p_io)));
  if (!x) return nullptr;
  x->timer_mgr = timer_mgr;
  x->timer = static_cast<kosu_timer_t>(-1);
  // With a hook installed trans stays null, so io_send returns -1, io_src_addr returns null and
  // io_rebind does nothing.
  if (p2p_controller_get_send_hook()) return x;
  transport_config_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.name = "p2p";
  cfg.sock_type = kSockUdp;
  cfg.is_direct = true;
  cfg.context = x;
  cfg.callback.on_data = on_data;
  cfg.callback.on_error = on_error;
  placeholder(&cfg.dst_addr);
  x->trans = transport_create(&cfg);
  // A failed connect leaves a created transport behind, so it is destroyed before x, which is its
  // callback context.
  if (!x->trans || transport_connect_addr(x->trans, &cfg.dst_addr) < 0) {
    RTC_LOG(LM_P2P, RTC_LOG_ERROR, "create transport failed\n");
    if (x->trans) transport_destroy(x->trans);
    kosu_free(x);
    return nullptr;
  }
  return x;
}

// The controller exists: the timer runs it from now on.
void io_start(p2p_io *x, p2p_controller_t *ctrl) {
  // Must come before the registration, since on_timer dereferences ctrl unchecked.
  x->ctrl = ctrl;
  if (x->timer_mgr)
    x->timer = timer_proxy_mgr_register(x->timer_mgr, kTimerMs, on_timer, true, 1,
                                        reinterpret_cast<uintptr_t>(x));
}

}  // namespace

extern "C" {

bool channel_can_see_more_than_one_peer(rtc_channel_t *ch, uint32_t uid) {
  // A null head.next means the list was never set up, and walking it would follow that null
  // pointer.
  if (!ch || !ch->users.rtc_users.head.next) return false;
  uint32_t n = 0;
  uint32_t other = 0;
  rtc_user_t *u;
  list_for_each_entry(u, &ch->users.rtc_users.head, node) {
    if (u->is_local) continue;
    n++;
    other = u->uid;
  }
  if (n > 1) return true;
  // A single remote user counts as more than one peer only if it differs from a nonzero uid. With
  // only user 7 listed, uid 7 or 0 gives false and uid 9 gives true; with 7 and 9 listed the
  // result is true for every uid.
  return n == 1 && uid != 0 && other != uid;
}

uint32_t channel_get_peer_sub_status(rtc_channel_t *ch, uint32_t peer_uid) {
  if (!ch) return 0;
  rtc_user_t *u = channel_find_rtc_user(ch, peer_uid);
  // A peer without a user entry gets the channel-wide subscription value instead.
  return u ? u->subscribed_streams : ch->media.subscribed_streams;
}

// Never returns null: a missing channel or address yields an empty string, so callers can print or
// compare it directly.
const char *channel_get_wanip(rtc_channel_t *ch) {
  const char *ip = ch ? mabe_client_get_wanip(ch->join.mabe_client) : nullptr;
  return ip ? ip : "";
}

bool channel_is_p2p_ready(rtc_channel_t *ch) {
  return ch && p2p_controller_is_ready(ch->join.p2p_controller);
}

// Returns 0 also when there is nothing to do: no channel, the option is off, or a controller
// exists already. Repeated calls therefore keep the first controller. Only a failed creation
// returns -1.
int channel_p2p_prepare(rtc_channel_t *ch) {
  if (!ch || !ch->opt.enable_lan_accelerate || ch->join.p2p_controller) return 0;
  p2p_io *io = io_open(ch->join.timer_mgr);
  const p2p_controller_config_t cfg{&channel_p2p_ops, ch, &kIo, io};
  channel_set_p2p_controller(ch, io ? p2p_controller_create(&cfg) : nullptr);
  if (!ch->join.p2p_controller) {
    // No controller took over io, so it is released here. Its timer is still -1 at this point, and
    // io_close skips the unregistering.
    if (io) io_close(io);
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[%s] p2p controller create failed\n", ch->name_id);
    return -1;
  }
  io_start(io, ch->join.p2p_controller);
  return 0;
}

// Returns -1 without sending while the direct path is not ready, so the caller can tell that the
// message did not go this way.
int channel_p2p_try_send(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                         const kosu_type_info_t *type, const void *msg, int stream_type) {
  if (!ch || !p2p_controller_is_ready(ch->join.p2p_controller)) return -1;
  return p2p_controller_send_typed_data(ch->join.p2p_controller, server_type, uri, type, msg,
                                        stream_type);
}

}  // extern "C"
