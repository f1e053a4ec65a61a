// A channel's side of its data streams: the engine's table over the channel, users and
// events, the timer that runs it at the service clock, and the stream-message uri handlers.
#include "rtc_data_stream.h"

#include <string.h>

#include "crypt_obj.h"
#include "kosu_mm.h"
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_service_on.h"
#include "rtc_log.h"
#include "rtc_service.h"
#include "rtc_user.h"
#include "timer_proxy_manager.h"
#include "user_account_mgr.h"

// Joins one channel to one data-stream engine in both directions. Outward, the engine calls the
// ch_ functions through kChannelOps, with the channel as ctx, to send, encrypt, deliver and look
// up ids. Inward, a packet handler unmarshals its message, passes it to the engine found through
// ch->join.dsm and releases it again. The periodic timer carries the manager's raw pointer, so a
// manager must not be freed while its timer can still fire. A manager built on caller-supplied ops
// has the same engine but neither channel nor timer.
struct data_stream_mgr {
  rtc_channel_t *ch;  // NULL: no timer to leave
  kosu_timer_t timer;
  data_stream_engine_t *engine;
};

namespace {

constexpr uint16_t kServerType = 1;

rtc_channel_t *ch_of(void *ctx) { return static_cast<rtc_channel_t *>(ctx); }

int ch_send(void *ctx, uint16_t uri, const kosu_type_info_t *type, const void *msg, int st) {
  return ____channel_send_typed_req_to_peers(ch_of(ctx), kServerType, uri, type, msg, st);
}

void ch_deliver(void *ctx, uint32_t uid, int stream_id, const char *data, size_t len,
                uint64_t sent_ts) {
  rtc_channel_t *ch = ch_of(ctx);
  service_on_stream_message(ch->service, ch, uid, stream_id, data, len, sent_ts);
}

void ch_error(void *ctx, int code, const char *text) {
  rtc_channel_t *ch = ch_of(ctx);
  service_on_error(ch->service, ch, code, text);
}

// Both conditions must hold: media encryption active on the channel and the private setting for
// data streams. With either one off the engine is told that encryption is off.
bool ch_crypto_on(void *ctx) {
  rtc_channel_t *ch = ch_of(ctx);
  return channel_is_media_crypto(ch) && ch->priv_cfg.enable_data_stream_encryption;
}

// Without a crypt object the answer is -1 rather than success, so an untouched packet is not
// reported as encrypted. ch_decrypt follows the same rule.
int ch_encrypt(void *ctx, rtc_packet_t *pkt) {
  rtc_channel_t *ch = ch_of(ctx);
  return ch->join.crypt_obj ? crypt_obj_encrypt_pkt(ch->join.crypt_obj, pkt) : -1;
}

int ch_decrypt(void *ctx, rtc_packet_t *pkt) {
  rtc_channel_t *ch = ch_of(ctx);
  return ch->join.crypt_obj ? crypt_obj_decrypt_pkt(ch->join.crypt_obj, pkt) : -1;
}

// The sender's record marks it active (and may bring it online); a local user's never
// counts, so this device's own copies do not come back as a remote user's.
bool ch_accept_sender(void *ctx, uint32_t uid, kosu_ts_t now) {
  rtc_channel_t *ch = ch_of(ctx);
  // With no stream-message handler installed the sender is refused before the user lookup, so its
  // record and last_active_at stay untouched.
  if (!ch->service || !ch->service->handler.on_stream_message) return false;
  rtc_user_t *user = channel_get_rtc_user(ch, uid);
  if (!user || user->is_local) return false;
  user->last_active_at = now;
  return true;
}

uint16_t ch_rtt(void *ctx) { return channel_get_dek_rtt(ch_of(ctx)); }
uint32_t ch_cid(void *ctx) { return ch_of(ctx)->join.cid; }
uint32_t ch_uid(void *ctx) { return ch_of(ctx)->join.uid; }

// The entries are positional and must follow the field order of data_stream_ops_t. ch_encrypt and
// ch_decrypt share a signature, as do ch_cid and ch_uid, so swapping either pair would still
// compile.
const data_stream_ops_t kChannelOps = {ch_send,    ch_deliver, ch_error,         ch_crypto_on,
                                       ch_encrypt, ch_decrypt, ch_accept_sender, ch_rtt,
                                       ch_cid,     ch_uid};

// argv[0] is the manager pointer that data_stream_mgr_create registered as the timer's single
// argument. The engine is read from it on each tick.
void on_timer(kosu_timer_t, const kosu_ts_t *now_p, uintptr_t argc, uintptr_t *argv) {
  if (argc < 1 || !argv[0]) return;
  auto *m = reinterpret_cast<data_stream_mgr_t *>(argv[0]);
  data_stream_engine_on_timer(m->engine, now_p ? *now_p : kosu_tick_now());
}

// The engine is made first, so a failure there returns null with nothing to undo. ch stays null
// from the zeroed allocation; only data_stream_mgr_create fills it in.
data_stream_mgr_t *mgr_alloc(const data_stream_ops_t *ops, void *ctx) {
  data_stream_engine_t *e = data_stream_engine_create(ops, ctx);
  if (!e) return nullptr;
  auto *m = static_cast<data_stream_mgr_t *>(kosu_calloc(1, sizeof(data_stream_mgr_t)));
  m->timer = static_cast<kosu_timer_t>(-1);
  m->engine = e;
  return m;
}

// Gives null while the channel has no manager. The handlers pass that on unchecked, so the
// engine's entry points are what meets the null.
data_stream_engine_t *engine_of(const rtc_channel_t *ch) {
  return ch->join.dsm ? ch->join.dsm->engine : nullptr;
}

// On success the caller owns the contents of msg and must call kosu_fini_typed_obj on it. On
// failure that has already been done here, so the caller just returns.
template <typename T>
bool unmarshal(const kosu_type_info_t *type, T *msg, kosu_psb_t *psb) {
  kosu_init_typed_obj(type, msg);
  if (kosu_unmarshal(type, msg, psb) < 0) {
    RTC_LOG(LM_DATA_STRAM, RTC_LOG_WARNING, "unmarshal stream message failed\n");
    kosu_fini_typed_obj(type, msg);
    return false;
  }
  return true;
}

kosu_ts_t now_of(const kosu_ts_t *now_p) { return now_p ? *now_p : kosu_tick_now(); }

// Frees the values only when the array is marked as owning them, then resets it so that no stale
// pointer is left behind.
void bytes_free(wev_bytes_t *b) {
  if (b->allocated && b->values) kosu_free(b->values);
  kosu_dynamic_array_init(b);
}

}  // namespace

extern "C" {

data_stream_mgr_t *data_stream_mgr_create(rtc_channel_t *ch) {
  if (!ch || !ch->join.timer_mgr) return nullptr;
  // The engine has to exist before the timer is registered, because on_timer uses m->engine
  // without a check.
  data_stream_mgr_t *m = mgr_alloc(&kChannelOps, ch);
  if (!m) return nullptr;
  m->ch = ch;
  m->timer = timer_proxy_mgr_register(ch->join.timer_mgr, DATA_STREAM_TIMER_MS, on_timer, true, 1,
                                      reinterpret_cast<uintptr_t>(m));
  if (!KOSU_ID_VALID(m->timer)) {
    // Clearing ch makes destroy skip the timer branch, so only the engine and the manager itself
    // are released.
    m->ch = nullptr;
    data_stream_mgr_destroy(m);
    return nullptr;
  }
  return m;
}

data_stream_mgr_t *data_stream_mgr_create_with_ops(const data_stream_ops_t *ops, void *ctx) {
  if (!ops) return nullptr;
  return mgr_alloc(ops, ctx);
}

void data_stream_mgr_destroy(data_stream_mgr_t *self) {
  if (!self) return;
  data_stream_engine_destroy(self->engine);
  // The timer manager is looked up through the channel at this moment, so the channel and its join
  // state must still be alive when its data-stream manager is destroyed.
  if (self->ch && self->ch->join.timer_mgr && KOSU_ID_VALID(self->timer))
    timer_proxy_mgr_unregister(self->ch->join.timer_mgr, self->timer);
  kosu_free(self);
}

int data_stream_mgr_create_stream(data_stream_mgr_t *self, int *stream_id, bool reliable,
                                  bool ordered) {
  // A null manager becomes a null engine, which leaves the return value to the engine. The send
  // call below works the same way.
  return data_stream_engine_create_stream(self ? self->engine : nullptr, stream_id, reliable,
                                          ordered, kosu_tick_now());
}

int data_stream_mgr_send_msg(data_stream_mgr_t *self, int stream_id, const char *data,
                             size_t length) {
  return data_stream_engine_send_msg(self ? self->engine : nullptr, stream_id, data, length,
                                     kosu_tick_now());
}

void data_stream_mgr_on_peer_offline(data_stream_mgr_t *self, uint32_t uid) {
  if (self) data_stream_engine_on_peer_offline(self->engine, uid);
}

// ---- Uri handlers ----

void handle_PStreamMessage_packet(rtc_channel_t *ch, const kosu_sk_addr_t *, kosu_psb_t *psb,
                                  const kosu_ts_t *now_p) {
  if (!ch || !psb) return;
  PStreamMessage m;
  if (!unmarshal(&PStreamMessage_struct_type, &m, psb)) return;
  // The message is released right after this call, so whatever the engine wants to keep must be
  // copied or taken over before it returns.
  data_stream_engine_on_message(engine_of(ch), &m, now_of(now_p));
  kosu_fini_typed_obj(&PStreamMessage_struct_type, &m);
}

void handle_PStreamMessageUnreliable_packet(rtc_channel_t *ch, const kosu_sk_addr_t *,
                                            kosu_psb_t *psb, const kosu_ts_t *now_p) {
  if (!ch || !psb) return;
  PStreamMessageUnreliable m;
  if (!unmarshal(&PStreamMessageUnreliable_struct_type, &m, psb)) return;
  // The flag is tested as a bit inside stream_id, so the other bits do not affect the choice. A
  // flagged message carries user-account data and goes to the account manager with its sender's
  // uid; it never reaches the engine.
  if (m.stream_id & DATA_STREAM_F_ACCOUNT)
    user_account_mgr_on_sync(ch->join.ua_mgr, m.uid, &m.payload);
  else
    data_stream_engine_on_message(engine_of(ch), &m, now_of(now_p));
  kosu_fini_typed_obj(&PStreamMessageUnreliable_struct_type, &m);
}

void handle_PStreamMessageRexferred_packet(rtc_channel_t *ch, const kosu_sk_addr_t *,
                                           kosu_psb_t *psb, const kosu_ts_t *now_p) {
  if (!ch || !psb) return;
  PStreamMessageRexferred r;
  if (!unmarshal(&PStreamMessageRexferred_struct_type, &r, psb)) return;
  PStreamMessage m;
  // A retransmitted message is rebuilt as a plain PStreamMessage so that the engine handles it
  // like a first arrival. Zeroing first means a field not copied below reads as 0.
  memset(&m, 0, sizeof(m));
  m.cid = r.cid;
  m.uid = r.uid;
  m.stream_id = r.stream_id;
  m.seq = r.seq;
  m.sent_ts = r.sent_ts;
  m.payload = r.payload;
  // The assignment above copied only the array's descriptor, so both messages point at the same
  // bytes. Resetting r.payload leaves m as the sole owner; otherwise the bytes could be freed
  // twice, here and by the fini of r.
  kosu_dynamic_array_init(&r.payload);
  data_stream_engine_on_message(engine_of(ch), &m, now_of(now_p));
  // m was filled by hand, and its payload is the only thing it took over, so that is released
  // directly. The fini that follows handles what is left in r.
  bytes_free(&m.payload);
  kosu_fini_typed_obj(&PStreamMessageRexferred_struct_type, &r);
}

void handle_PStreamMessageSync_packet(rtc_channel_t *ch, const kosu_sk_addr_t *, kosu_psb_t *psb,
                                      const kosu_ts_t *now_p) {
  if (!ch || !psb) return;
  PStreamMessageSync s;
  if (!unmarshal(&PStreamMessageSync_struct_type, &s, psb)) return;
  data_stream_engine_on_sync(engine_of(ch), &s, now_of(now_p));
  kosu_fini_typed_obj(&PStreamMessageSync_struct_type, &s);
}

void handle_PStreamMessageNak_packet(rtc_channel_t *ch, const kosu_sk_addr_t *, kosu_psb_t *psb,
                                     const kosu_ts_t *now_p) {
  if (!ch || !psb) return;
  PStreamMessageNak n;
  if (!unmarshal(&PStreamMessageNak_struct_type, &n, psb)) return;
  data_stream_engine_on_nak(engine_of(ch), &n, now_of(now_p));
  kosu_fini_typed_obj(&PStreamMessageNak_struct_type, &n);
}

}  // extern "C"
