// Edge-server session of a channel: login, keep-alive, token renewal, quit and the
// session messages' handlers.
#include "dek_session.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "dek_scramble.h"
#include "kosu_mm.h"
#include "kosu_time.h"
#include "mabe_client.h"
#include "netc.h"
#include "rtc_pelmo_report.h"
#include "rtc_channel_rdt.h"
#include "rtc_channel_broadcast.h"
#include "rtc_channel_dek.h"
#include "rtc_service_on.h"
#include "rtc_log.h"
#include "p2p.h"
#include "user_account_mgr.h"
#include "capability_set.h"

namespace {

// Runs the channel's session with its edge server by building and sending requests and acting on
// the answers. A login request carries its details as scrambled key/text pairs. Its answer moves
// the channel from cst_w_dek_login_res to cst_joined, or goes to on_join_failed, which picks
// between another server, a ban and a plain error. Once joined, pings and pongs measure the round
// trip, and token renewals are matched to their answers through a flag and a stored copy of the
// token. The handlers share one pattern: unmarshal, check that the channel may handle data, act,
// then release the message on the way out.
constexpr uint16_t kDekServerType = 1;
// Size of the length field that dek_encrypt_msg puts ahead of the pairs and dek_decrypt_msg skips.
constexpr size_t kLenSize = 2;
// Per pair on the wire: u32 key and u16 text length.
constexpr size_t kPairOverhead = 6;

// Writes byte by byte, so the result is little-endian on any host: 0x0123 becomes 23 01.
void put_le16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Appends one pair and hands the copied text over to the vector, so e.str is freed here only when
// the copy or the append failed. A zero len skips the copy and still adds the key with an empty
// value. Returns 0 or -1, so callers can OR the results together.
int add_detail_bytes(i32_str_pair_vector_t *v, uint32_t key, const void *data, size_t len) {
  i32_str_pair_t e;
  e.i32 = key;
  kosu_dynamic_array_init(&e.str);
  int rc = len ? kosu_dynamic_bytes_copy_data(&e.str, data, len) : 0;
  if (rc == 0) rc = kosu_dynamic_array_add_elems(v, &e, sizeof(e), 1);
  if (rc != 0 && e.str.allocated) kosu_free(e.str.values);
  return rc == 0 ? 0 : -1;
}

// A null text counts as empty: the key is still sent, with no value.
int add_detail(i32_str_pair_vector_t *v, uint32_t key, const char *text) {
  return add_detail_bytes(v, key, text, text ? strlen(text) : 0);
}

int add_detail_u32(i32_str_pair_vector_t *v, uint32_t key, uint32_t n) {
  // Room for the ten digits of 4294967295 and the terminator.
  char buf[16];
  snprintf(buf, sizeof(buf), "%u", n);
  return add_detail(v, key, buf);
}

// Unmarshals one message from psb into msg (initialised here); logs and returns false
// on failure, with msg already released.
bool unmarshal_msg(const kosu_type_info_t *type, void *msg, kosu_psb_t *psb, uint16_t uri) {
  // Initialising first means the release below also works on a message that was only partly
  // filled. Callers must release msg themselves after true, and must not after false.
  kosu_init_typed_obj(type, msg);
  if (kosu_unmarshal(type, msg, psb) < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Unmarshalling %u:%u err: %d\n", 1u, uri, errno);
    kosu_fini_typed_obj(type, msg);
    return false;
  }
  return true;
}

// Another channel's message reaching this socket is dropped, not acted on.
bool cid_matches(const rtc_channel_t *ch, uint32_t cid, uint16_t uri) {
  if (cid == ch->join.cid) return true;
  RTC_LOG_RATELIMITED(LM_WEV, RTC_LOG_WARNING, 1000, 5, "[%s] uri %u for cid %u dropped\n",
                      ch->name_id, uri, cid);
  return false;
}

// Masked for the log unless the log options turn masking off.
const char *addr_text(const kosu_sk_addr_t *from, char *buf, size_t n) {
  snprintf(buf, n, "%s", from ? netc_get_addr_info(from) : "");
  return buf;
}

// Takes both login refusals and non-zero user notifications. The login handler calls it only in
// cst_w_dek_login_res, so the cst_joined checks below serve the notification path. For example,
// err 9 maps to 122 and leads to the next server, err 15 maps to 123 and ends the session, and err
// 2 maps to 109, which is reported as an error and also marks the token expired.
void on_join_failed(rtc_channel_t *ch, uint32_t err, const kosu_sk_addr_t *from,
                    const kosu_ts_t *now_p) {
  const kosu_ts_t now = now_p ? *now_p : kosu_tick_now();
  pelmo_report_quit_event(ch, &now);
  char server[64];
  snprintf(server, sizeof(server), "%s", from ? netc_get_addr_info(from) : "");
  pelmo_conn_event_data_t ev = {static_cast<int32_t>(err), server, nullptr};
  pelmo_report_dek_event(ch, &ev, &now);
  const int error = dek_res_code_to_zeltu_code(err);
  // The server turned the channel away, but another may take it. The application hears no error
  // here, only that it is reconnecting, and that only if it had been joined.
  if (error == 122) {
    channel_reset_tries(ch);
    if (ch->join.state == cst_joined) {
      channel_switch_to_next_state(ch, cst_call);
      service_on_reconnecting(ch->service, ch);
    }
    // The next server must be chosen before channel_join, so that the new attempt does not go back
    // to the one that just refused.
    channel_try_next_dek(ch);
    char reason[64];
    snprintf(reason, sizeof(reason), "try next dek, err=%u code=%d", err, 122);
    channel_join(ch, reason);
  } else if (error == 123) {
    // A relaxed store makes the flag itself atomic but orders no other memory, so a reader must
    // not conclude anything about other fields from seeing it set.
    if (ch->service) __atomic_store_n(&ch->service->is_banned, true, __ATOMIC_RELAXED);
    service_on_error(ch->service, ch, 123, "Banned by dek");
    // Only a joined channel has a session to quit. The state switch after it covers the channel
    // that was refused before joining.
    if (ch->join.state == cst_joined) channel_quit_dek(ch);
    channel_switch_to_next_state(ch, cst_init);
  } else {
    service_on_error(ch->service, ch, error, "Login dek error");
    // The p2p controller is told as well, since an expired token concerns it too; a later
    // successful login takes this back by passing false.
    if (error == 109) p2p_controller_on_token_expired(ch->join.p2p_controller, true, now);
  }
}

}  // namespace

extern "C" {

// Folds the server's codes into the few that callers tell apart. 109, 122 and 123 get their own
// treatment in on_join_failed, while 119, 121 and 107 are just passed to the application. Unlisted
// codes, 0 included, give 107, so test for success before calling.
int dek_res_code_to_zeltu_code(dek_res_code_t code) {
  switch (code) {
    case 2:
      return 109;
    case 3:
    case 4:
      return 119;
    case 7:
      return 121;
    case 8:
    case 9:
    case 10:
      return 122;
    case 14:
    case 15:
    case 16:
      return 123;
    default:
      return 107;
  }
}

// Works in two ways. Bytes and strings are scrambled in place and out is not used, so it may be
// null. An array of pairs is marshalled into a new buffer that out then owns, laid out as a 16-bit
// length, then the marshalled pairs, all of it scrambled. Returns 0 or -1, and on failure out
// keeps what it had.
int dek_encrypt_msg(kosu_type_id type, wev_bytes_t *in, wev_bytes_t *out) {
  if (!in) return -1;
  if (type == KOSU_TYPE_DYNAMIC_BYTES || type == KOSU_TYPE_DYNAMIC_STRING) {
    if (in->count) dek_scramble_bytes(static_cast<uint8_t *>(in->values), in->count);
    return 0;
  }
  if (type != KOSU_TYPE_DYNAMIC_ARRAY || !out) return -1;
  // Sized from the content, so long names, accounts and tokens still fit.
  size_t need = kLenSize + kLenSize;
  // Two pairs with texts of 5 and 3 bytes need 4 + (6 + 5) + (6 + 3) = 24 bytes.
  const auto *pairs = static_cast<const i32_str_pair_t *>(in->values);
  for (uint16_t i = 0; i < in->count; i++) need += kPairOverhead + pairs[i].str.count;
  // The total has to fit the 16-bit length field and the 16-bit count of out.
  if (need > 0xFFFF) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "marshal failed\n");
    return -1;
  }
  auto *buf = static_cast<uint8_t *>(kosu_malloc(need));
  if (!buf) return -1;
  kosu_psb_t *psb = kosu_alloc_user_psb(buf, need);
  if (!psb) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "alloc psb failed\n");
    kosu_free(buf);
    return -1;
  }
  int ret = -1;
  // The first two bytes are kept free so that the length can be filled in once it is known. The
  // push takes them back and must land exactly on buf, and the data must still be one piece,
  // because the length and the scrambling below work on buf directly.
  if (kosu_psb_reserve(psb, kLenSize) < 0 ||
      kosu_marshal(&i32_str_pair_vector_t_type, in, psb) < 0 || !kosu_psb_single(psb) ||
      kosu_psb_push(psb, kLenSize) != buf) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "marshal failed\n");
  } else {
    const auto n = static_cast<uint16_t>(kosu_psb_len(psb));
    // The length counts its own two bytes, so the 24-byte example starts with 18 00. It must be
    // written before the scrambling, which covers it too.
    put_le16(buf, n);
    dek_scramble_bytes(buf, n);
    // The old content of out is freed only now that its replacement is ready. Clearing buf marks
    // it as handed over, so the free at the end applies to failures only.
    if (out->allocated) kosu_free(out->values);
    kosu_dynamic_array_init_with(out, buf, n);
    buf = nullptr;
    ret = 0;
  }
  // The psb only borrows buf, which is why the two are released separately.
  kosu_free_psb_list(psb);
  if (buf) kosu_free(buf);
  return ret;
}

// Reverse of dek_encrypt_msg, using the same scrambling routine. Less than two bytes of input is
// refused for every type, so an empty token fails here.
int dek_decrypt_msg(kosu_type_id type, wev_bytes_t *in, wev_bytes_t *out) {
  if (!in) return -1;
  if (in->count < kLenSize) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Invalid in len\n");
    return -1;
  }
  auto *p = static_cast<uint8_t *>(in->values);
  // Changes the input in place, before the type is looked at, so in is altered even if a later
  // step fails. Call this once per message: a second call would run the routine over the plain
  // text.
  dek_scramble_bytes(p, in->count);
  if (type == KOSU_TYPE_DYNAMIC_BYTES || type == KOSU_TYPE_DYNAMIC_STRING) return 0;
  if (type != KOSU_TYPE_DYNAMIC_ARRAY || !out) return -1;
  kosu_psb_t *psb = kosu_alloc_user_psb(p, in->count);
  if (!psb) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "alloc psb failed\n");
    return -1;
  }
  // Marks the received bytes as present, then steps over the length: of 24 bytes, 22 reach the
  // unmarshaller.
  kosu_psb_put(psb, in->count);
  kosu_psb_pull(psb, kLenSize);  // the length is not trusted, the marshaller checks
  int ret = 0;
  if (kosu_unmarshal(&i32_str_pair_vector_t_type, out, psb) < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "psb: data=%p len=%u\n", static_cast<void *>(p),
                  static_cast<unsigned>(in->count));
    ret = -1;
  }
  kosu_free_psb_list(psb);
  return ret;
}

// Fills a request that the caller has initialised and will release. Without a current server it
// returns with req untouched, so the caller has to check used_dek before sending.
void dek_get_login_req(rtc_channel_t *ch, const kosu_ts_t *now_p, PLoginEncryptionDek_v8 *req) {
  if (!ch || !req) return;
  if (!ch->dek.used_dek) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "DEK list is empty.\n");
    return;
  }
  rtc_service_t *service = ch->service;
  req->cid = ch->join.cid;
  req->uid = ch->join.uid;
  req->version = DEK_PROTOCOL_VERSION;
  req->ts = now_p ? *now_p : kosu_tick_now();
  if (ch->dek.used_dek->ticket.data.count)
    kosu_dynamic_bytes_copy(&req->ticket, &ch->dek.used_dek->ticket.data);
  i32_str_pair_vector_t *d = &req->details;
  // Collects failures from all the adds and is tested once at the end, so one failed pair drops
  // the whole set of details.
  int rc = 0;
  rc |= add_detail(d, DETAIL_KEY_SDK_VERSION, DEK_SDK_VERSION_TEXT);
  rc |= add_detail(d, DETAIL_KEY_SESSION_ID, ch->join.session_uuid);
  rc |= add_detail(d, DETAIL_KEY_NETWORK,
                   service ? wev_network_type_2_str(service->network_type) : "");
  rc |= add_detail(d, DETAIL_KEY_DEVICE_ID, service ? service->device_id : "");
  rc |= add_detail(d, DETAIL_KEY_PLATFORM_TYPE, "6");
  rc |= add_detail(d, DETAIL_KEY_CHANNEL_PROFILE, "1");
  rc |= add_detail_bytes(d, DETAIL_KEY_TOKEN, ch->join.token.values, ch->join.token.count);
  rc |= add_detail(d, DETAIL_KEY_SERVICE_TYPE, "40");
  rc |= add_detail(d, DETAIL_KEY_CHANNEL_NAME, ch->join.name ? ch->join.name : "");
  rc |= add_detail_bytes(d, DETAIL_KEY_APP_CERTIFICATE, ch->mabe.app_cert.values,
                         ch->mabe.app_cert.count);
  rc |= add_detail_u32(d, DETAIL_KEY_STREAM_TYPE, ch->media.subscribed_streams);
  rc |= add_detail(d, DETAIL_KEY_DATASET_VERSION, "1");
  // The account key is left out altogether when there is no account name, unlike the channel name,
  // which is sent empty.
  if (ch->join.uname) rc |= add_detail(d, DETAIL_KEY_USER_ACCOUNT, ch->join.uname);
  rc |= add_detail(d, DETAIL_KEY_JOIN_CAPABILITY, "66");
  // The capability call takes no channel, so this channel's setting has to be applied before the
  // text is read back.
  capabilitySetAiqos(ch->opt.enable_audio_ai_qos);
  wev_string_t cap;
  kosu_dynamic_array_init(&cap);
  if (capabilitySetGet(&cap) == 0) {
    rc |= add_detail_bytes(d, DETAIL_KEY_CAPABILITY, cap.values, cap.count);
  }
  // add_detail_bytes made its own copy, so this one is still ours to free.
  if (cap.allocated) kosu_free(cap.values);
  if (rc != 0 || dek_encrypt_msg(KOSU_TYPE_DYNAMIC_ARRAY, d, &req->details_encrypted) != 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "marshal failed\n");
    // Reset after the free so that releasing the request later does not free the same memory
    // again. The request then goes out without encrypted details.
    if (req->details_encrypted.allocated) kosu_free(req->details_encrypted.values);
    kosu_dynamic_array_init(&req->details_encrypted);
  }
}

void channel_login_dek(rtc_channel_t *ch, const kosu_ts_t *now_p) {
  if (!ch) return;
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[%s] send login dek req\n", ch->name_id);
  PLoginEncryptionDek_v8 req;
  kosu_init_typed_obj(&PLoginEncryptionDek_v8_struct_type, &req);
  dek_get_login_req(ch, now_p, &req);
  if (ch->dek.used_dek)
    ____channel_send_typed_req(ch, kDekServerType, URI_PLoginEncryptionDek_v8,
                               &PLoginEncryptionDek_v8_struct_type, &req, 0);
  kosu_fini_typed_obj(&PLoginEncryptionDek_v8_struct_type, &req);
}

void channel_ping_dek(rtc_channel_t *ch, const kosu_ts_t *now_p) {
  if (!ch || !now_p) return;
  if (!ch->dek.used_dek) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "DEK list is empty.\n");
    return;
  }
  PPing1_v7 ping;
  kosu_init_typed_obj(&PPing1_v7_struct_type, &ping);
  ping.cid = ch->join.cid;
  ping.uid = ch->join.uid;
  // Pings and the acknowledgements sent from the pong handler draw on the same counter, so ping
  // numbers alone may show gaps.
  ping.seq = ch->dek.ping_seq++;
  ping.version = DEK_PROTOCOL_VERSION;
  // The pong handler subtracts the time in the pong from its own clock, so this must come from the
  // same clock.
  ping.ts = *now_p;
  ping.additional_delay = 0;
  // Has to run before the send, since it is given the ping that is about to be marshalled.
  channel_set_dek_stat(ch, &ping);
  RTC_LOG_SHORT(RTC_LOG_INFO, "ping dek, seq %d, @ %llu\n", ping.seq,
                static_cast<unsigned long long>(*now_p));
  ____channel_send_typed_req(ch, kDekServerType, URI_PPing1_v7, &PPing1_v7_struct_type, &ping, 5);
  kosu_fini_typed_obj(&PPing1_v7_struct_type, &ping);
  ch->dek.next_ping_should_at = *now_p + 1000;
}

// A non-empty token replaces the channel's token at once, before the server has answered, and is
// kept a second time to recognise the answer. With an empty or null one the channel's token stays
// and only the pending copy is emptied, so the request carries no token.
void channel_renew_token(rtc_channel_t *ch, const char *token, size_t len) {
  if (!ch) return;
  if (len > 0 && token) {
    kosu_dynamic_bytes_copy_data(&ch->join.token, token, len);
    kosu_dynamic_bytes_copy_data(&ch->dek.renewing_token, token, len);
  } else {
    ch->dek.renewing_token.count = 0;
  }
  // Set before sending, because the answer is ignored unless this flag is up.
  channel_set_flag_bits(ch, RTC_CHANNEL_F_RENEWING_TOKEN, true);
  const kosu_ts_t now = kosu_tick_now();
  channel_send_renew_token(ch, &now);
  pelmo_report_renew_token_event(ch, nullptr, &now);
}

void channel_send_renew_token(rtc_channel_t *ch, const kosu_ts_t *now_p) {
  if (!ch || !now_p) return;
  if (!ch->dek.used_dek) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "DEK list is empty.\n");
    return;
  }
  PRenewTokenReq_v2 req;
  kosu_init_typed_obj(&PRenewTokenReq_v2_struct_type, &req);
  req.cid = ch->join.cid;
  req.uid = ch->join.uid;
  if (ch->dek.renewing_token.count) {
    kosu_dynamic_bytes_copy(&req.token, &ch->dek.renewing_token);
    // Scrambles the request's copy only. The pending token must stay plain, as the answer is
    // compared with it after descrambling.
    dek_encrypt_msg(KOSU_TYPE_DYNAMIC_BYTES, &req.token, nullptr);
  }
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[%s] send renew token req, len %u\n", ch->name_id,
                static_cast<unsigned>(req.token.count));
  ____channel_send_typed_req(ch, kDekServerType, URI_PRenewTokenReq_v2,
                             &PRenewTokenReq_v2_struct_type, &req, 5);
  kosu_fini_typed_obj(&PRenewTokenReq_v2_struct_type, &req);
  // Armed on each send, so a repeated request sets its deadline anew from its own time.
  channel_dek_arm_renew(ch, *now_p);
}

// Tells the peers first, then the server if there is one. The state goes to cst_init in either
// case and without waiting for an answer, and the media gate is published after that change.
void channel_quit_dek(rtc_channel_t *ch) {
  if (!ch) return;
  channel_broadcast_quit(ch);
  if (ch->dek.used_dek) {
    PQuitDek q;
    kosu_init_typed_obj(&PQuitDek_struct_type, &q);
    q.cid = ch->join.cid;
    q.uid = ch->join.uid;
    RTC_LOG_SHORT(RTC_LOG_INFO, "Send PQuitDek, @ %llu\n",
                  static_cast<unsigned long long>(kosu_tick_now()));
    ____channel_send_typed_req(ch, kDekServerType, URI_PQuitDek, &PQuitDek_struct_type, &q, 0);
    kosu_fini_typed_obj(&PQuitDek_struct_type, &q);
  } else {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "DEK list is empty\n");
  }
  channel_set_state(ch, cst_init);
  channel_publish_media_gate(ch);
}

// The channel already went to cst_init when the quit was sent, so a refusal is logged and changes
// nothing.
void handle_PQuitDekRes_packet(rtc_channel_t *ch, const kosu_sk_addr_t *, kosu_psb_t *psb,
                               const kosu_ts_t *) {
  PQuitDekRes res;
  if (!unmarshal_msg(&PQuitDekRes_struct_type, &res, psb, URI_PQuitDekRes)) return;
  if (channel_can_handle_data(ch) && cid_matches(ch, res.cid, URI_PQuitDekRes) && res.code != 0)
    RTC_LOG_SHORT(RTC_LOG_ERROR, "code=%d\n", res.code);
  kosu_fini_typed_obj(&PQuitDekRes_struct_type, &res);
}

// Accepts an answer only for this channel and only while a login is awaited; anything else is
// logged and dropped before the details are read. The exits below go through out, which releases
// res.
void handle_PLoginEncryptionDekRes_v4_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                                             kosu_psb_t *psb, const kosu_ts_t *now_p) {
  PLoginEncryptionDekRes_v4 res;
  if (!unmarshal_msg(&PLoginEncryptionDekRes_v4_struct_type, &res, psb,
                     URI_PLoginEncryptionDekRes_v4))
    return;
  char from_buf[64];
  const char *from_s = addr_text(from, from_buf, sizeof(from_buf));
  if (!channel_can_handle_data(ch) || !cid_matches(ch, res.cid, URI_PLoginEncryptionDekRes_v4))
    goto out;
  if (ch->join.state == cst_joined && res.res_code == 0) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "already in channel\n");
    goto out;
  }
  // A late answer after a restart must not make the application hear a join success
  // (or a refusal) while the channel is not logging in.
  if (ch->join.state != cst_w_dek_login_res) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "[%s] login result in state %d ignored\n", ch->name_id,
                  ch->join.state);
    goto out;
  }
  if (res.details_encrypted.count) {
    // Unreadable details do not fail the login; the result code alone decides that.
    if (dek_decrypt_msg(KOSU_TYPE_DYNAMIC_ARRAY, &res.details_encrypted, &res.details) != 0)
      RTC_LOG_SHORT(RTC_LOG_WARNING, "[%s] login details unreadable\n", ch->name_id);
  } else {
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "[%s] login result without details\n", ch->name_id);
  }
  if (res.res_code != 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "login from %s failed, code %d\n", from_s, res.res_code);
    on_join_failed(ch, res.res_code, from, now_p);
    goto out;
  }
  {
    // The braces around this part are needed: C++ does not let the jumps to out pass initialised
    // variables in the same scope.
    const auto *pairs = static_cast<const i32_str_pair_t *>(res.details.values);
    for (uint16_t i = 0; i < res.details.count; i++) {
      // Key 1 carries this device's outside address as the server saw it, which the client keeps
      // in its list for that server.
      if (pairs[i].i32 == 1 && ch->join.mabe_client) {
        auto *mc = static_cast<mabe_client_t *>(ch->join.mabe_client);
        mabe_client_update_local_wanip(mc, &mc->to_dek_wanips, &pairs[i].str);
      }
    }
    RTC_LOG_SHORT(RTC_LOG_CRIT, "enc=%d, login dek succeed, ip %s\n", 1, from_s);
    // State, deadlines and the first ping are settled before the application is called back, so it
    // finds a channel that is already joined. A failed switch is only logged and the rest still
    // runs.
    if (channel_switch_to_next_state(ch, cst_joined) != 0)
      RTC_LOG_SHORT(RTC_LOG_WARNING, "switch to cst_joined wrong!!!\n");
    const kosu_ts_t now = now_p ? *now_p : kosu_tick_now();
    channel_arm_joined_deadlines(ch, now);
    channel_dek_rearm_timeout(ch, now);
    ch->dek.next_ping_should_at = now + 1000;
    ch->dek.login_success_count++;
    channel_rdt_remove_pending(ch);
    channel_broadcast_self_state(ch);
    if (ch->join.uname) user_account_mgr_broadcast(ch->join.ua_mgr, true);
    p2p_controller_on_token_expired(ch->join.p2p_controller, false, now);
    // Taken before channel_first_login_done, so the time reported is that of the attempt just
    // finished.
    const int elapsed = static_cast<int>(channel_elapsed(ch, &now));
    if (ch->join.first_join) {
      channel_first_login_done(ch);
      service_on_join_channel_success(ch->service, ch, elapsed);
    } else {
      service_on_rejoin_channel_success(ch->service, ch, elapsed);
    }
    pelmo_conn_event_data_t ev = {0, from_s, nullptr};
    pelmo_report_dek_event(ch, &ev, &now);
  }
out:
  kosu_fini_typed_obj(&PLoginEncryptionDekRes_v4_struct_type, &res);
}

void handle_PStreamSubscriptionRes_packet(rtc_channel_t *ch, const kosu_sk_addr_t *,
                                          kosu_psb_t *psb, const kosu_ts_t *) {
  PStreamSubscriptionRes res;
  if (!unmarshal_msg(&PStreamSubscriptionRes_struct_type, &res, psb, URI_PStreamSubscriptionRes))
    return;
  if (channel_can_handle_data(ch) && cid_matches(ch, res.cid, URI_PStreamSubscriptionRes))
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "code=%u, peer_uid=%u\n", res.code, res.peer_uid);
  kosu_fini_typed_obj(&PStreamSubscriptionRes_struct_type, &res);
}

// Code 0 is only logged. Any other code is handled like a login refusal, and can arrive in
// mid-session: code 8 on a joined channel maps to 122, so the application hears that it is
// reconnecting and the next server is tried.
void handle_PUserNotificationRes_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                                        kosu_psb_t *psb, const kosu_ts_t *now_p) {
  PUserNotificationRes res;
  if (!unmarshal_msg(&PUserNotificationRes_struct_type, &res, psb, URI_PUserNotificationRes))
    return;
  if (channel_can_handle_data(ch)) {
    RTC_LOG_SHORT(RTC_LOG_CRIT, "notify code=%u\n", res.code);
    if (res.code != 0) on_join_failed(ch, res.code, from, now_p);
  }
  kosu_fini_typed_obj(&PUserNotificationRes_struct_type, &res);
}

void handle_PPong1_v7_packet(rtc_channel_t *ch, const kosu_sk_addr_t *, kosu_psb_t *psb,
                             const kosu_ts_t *now_p) {
  PPong1_v7 pong;
  if (!unmarshal_msg(&PPong1_v7_struct_type, &pong, psb, URI_PPong1_v7)) return;
  if (!ch->dek.used_dek) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "DEK list is empty.\n");
  } else if (channel_can_handle_data(ch) && cid_matches(ch, pong.cid, URI_PPong1_v7)) {
    const kosu_ts_t now = now_p ? *now_p : kosu_tick_now();
    // Completes the exchange by returning the server's own timestamp, sent before the local work
    // below so that this adds no delay.
    PPing2_v2 ack;
    kosu_init_typed_obj(&PPing2_v2_struct_type, &ack);
    ack.cid = pong.cid;
    ack.uid = pong.uid;
    ack.seq = ch->dek.ping_seq++;
    ack.server_ts = pong.server_ts;
    ____channel_send_typed_req(ch, kDekServerType, URI_PPing2_v2, &PPing2_v2_struct_type, &ack, 5);
    kosu_fini_typed_obj(&PPing2_v2_struct_type, &ack);
    const auto *speakers = static_cast<const i32_i16_pair_t *>(pong.speakers.values);
    for (uint16_t i = 0; speakers && i < pong.speakers.count; i++) {
      RTC_LOG_SHORT(RTC_LOG_DEBUG, "user uid[%u]\n", speakers[i].i32);
      rtc_user_t *user = channel_find_rtc_user(ch, speakers[i].i32);
      // The server may list users this channel holds no record of; they are skipped, not created.
      if (!user) continue;
      user->dek_delay = speakers[i].i16;
      RTC_LOG_SHORT(RTC_LOG_DEBUG, "dek_delay: %u\n", user->dek_delay);
    }
    // With a ping stamped 50000 and its pong handled at 50080, the round trip is 80 ms.
    const auto rtt = static_cast<uint16_t>(now - pong.ts);
    RTC_LOG_SHORT(RTC_LOG_INFO, "handle dek pong, seq %d, @%llu, rtt[%u], speaker[%u]\n", pong.seq,
                  static_cast<unsigned long long>(now), rtt,
                  static_cast<unsigned>(pong.speakers.count));
    channel_update_dek_rtt(ch, rtt);
    channel_update_dek_stat(ch, &pong);
    channel_subscribe_state_sync(ch, pong.version);
  }
  kosu_fini_typed_obj(&PPong1_v7_struct_type, &pong);
}

void handle_PPrivilegeWillExpireRes_v2_packet(rtc_channel_t *ch, const kosu_sk_addr_t *,
                                              kosu_psb_t *psb, const kosu_ts_t *) {
  PPrivilegeWillExpireRes_v2 res;
  if (!unmarshal_msg(&PPrivilegeWillExpireRes_v2_struct_type, &res, psb,
                     URI_PPrivilegeWillExpireRes_v2))
    return;
  if (channel_can_handle_data(ch) &&
      dek_decrypt_msg(KOSU_TYPE_DYNAMIC_BYTES, &res.token, nullptr) == 0) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "enc=%d\n", 1);
    // The token is counted bytes without a terminator, while the callback takes C text. The copy
    // is freed right after the call, so a receiver that keeps the token must copy it. If memory
    // runs out, the callback is skipped.
    char *text = static_cast<char *>(kosu_malloc(res.token.count + 1u));
    if (text) {
      memcpy(text, res.token.values, res.token.count);
      text[res.token.count] = '\0';
      service_on_token_privilege_will_expire(ch->service, ch, text);
      kosu_free(text);
    }
  }
  kosu_fini_typed_obj(&PPrivilegeWillExpireRes_v2_struct_type, &res);
}

// An answer counts only if a renewal is pending and the echoed token equals the latest one. After
// renewing with A and then B, the echo of A is dropped and the echo of B ends the renewal. A
// second echo of B finds the flag down and is dropped too.
void handle_PRenewTokenRes_v2_packet(rtc_channel_t *ch, const kosu_sk_addr_t *, kosu_psb_t *psb,
                                     const kosu_ts_t *now_p) {
  PRenewTokenRes_v2 res;
  if (!unmarshal_msg(&PRenewTokenRes_v2_struct_type, &res, psb, URI_PRenewTokenRes_v2)) return;
  if (channel_can_handle_data(ch) && cid_matches(ch, res.cid, URI_PRenewTokenRes_v2)) {
    // An empty echo descrambles to nothing; it matches only an empty pending token.
    if (res.token.count)
      dek_scramble_bytes(static_cast<uint8_t *>(res.token.values), res.token.count);
    if (!(ch->join.flags & RTC_CHANNEL_F_RENEWING_TOKEN) ||
        kosu_dynamic_bytes_compare(&res.token, &ch->dek.renewing_token) != 0) {
      RTC_LOG_SHORT(RTC_LOG_WARNING, "No req for res\n");
    } else {
      RTC_LOG_SHORT(RTC_LOG_NOTICE, "enc=%d code=%u, version=%u\n", 1, res.code, res.version);
      int32_t code = static_cast<int32_t>(res.code);
      pelmo_report_renew_token_res_event(ch, &code, now_p);
      // Only a success with a token updates the channel's token. A refusal ends the renewal as
      // well, and is reported but not passed to the application here.
      if (res.code == 0 && res.token.count) kosu_dynamic_bytes_copy(&ch->join.token, &res.token);
      channel_set_flag_bits(ch, RTC_CHANNEL_F_RENEWING_TOKEN, false);
    }
  }
  kosu_fini_typed_obj(&PRenewTokenRes_v2_struct_type, &res);
}

void handle_PConnectionReset_packet(rtc_channel_t *ch, const kosu_sk_addr_t *, kosu_psb_t *psb,
                                    const kosu_ts_t *) {
  PConnectionReset msg;
  if (!unmarshal_msg(&PConnectionReset_struct_type, &msg, psb, URI_PConnectionReset)) return;
  // The last argument is used only in the log line for a foreign cid.
  if (channel_can_handle_data(ch) && cid_matches(ch, msg.cid, 0xFFFF)) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "onConnectionReset: seq=%u reason=%u\n", msg.seq, msg.reason);
    const auto *pairs = static_cast<const i32_str_pair_t *>(msg.detail.values);
    for (uint16_t i = 0; i < msg.detail.count; i++) {
      char text[80];
      kosu_dynamic_string_strcpy_out(text, sizeof(text), &pairs[i].str);
      if (pairs[i].i32 == 0)
        RTC_LOG_SHORT(RTC_LOG_WARNING, "onConnectionReset: detail->old_address = %s\n",
                      netc_desensitize_ip_str(text));
      else if (pairs[i].i32 == 1)
        RTC_LOG_SHORT(RTC_LOG_WARNING, "onConnectionReset: detail->new_address = %s\n",
                      netc_desensitize_ip_str(text));
    }
    // The rejoin follows whatever the details hold; the addresses in them serve the log only and
    // are masked there.
    rtc_channel_rejoin(ch, "ConnectionReset");
  }
  kosu_fini_typed_obj(&PConnectionReset_struct_type, &msg);
}

}  // extern "C"
