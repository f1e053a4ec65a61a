// A channel's edge servers: the candidate list, the dispatch of received messages by uri,
// the send paths and the edge-server transport's callbacks.
#include "rtc_channel_dek.h"

#include <errno.h>
#include <string.h>

#include "rtc_channel_audio.h"
#include "dek_session.h"
#include "kosu_marshalling.h"
#include "kosu_time.h"
#include "netc.h"
#include "rtc_channel_broadcast.h"
#include "rtc_channel_p2p.h"
#include "rtc_channel_video.h"
#include "rtc_data_stream.h"
#include "rtc_service_on.h"
#include "rdt_session.h"
#include "rtc_log.h"
#include "rtc_user.h"
#include "rtc_service_sock.h"
#include "wev_dek_audio.h"
#include "wev_dek_video.h"

namespace {

// Keeps a channel talking to one edge server out of a list of candidates. Candidates are added or
// refreshed by address; selecting one stores it in used_dek and points the join transport at it.
// Received bytes enter through the transport callback, which drops what does not come from
// used_dek, then pass the envelope check and reach a handler looked up by uri. Sends go over the
// transport, or first try a direct path when made through the to-peers variant. used_dek points
// into the candidate list, so it must be cleared before the entries are freed.
constexpr uint16_t kDekServerType = 1;

// Indexed by join.state. channel_can_handle_data tests for 0 to 4 before it reads here, so a new
// state needs both an entry and a wider test.
const char *const kStateNames[] = {"INIT", "CALL", "WAIT_CCGA_RES", "WAIT_LOGIN_RES", "JOINED"};

rtc_channel_t *channel_of(rtc_transport_t *t) {
  return t ? static_cast<rtc_channel_t *>(t->m_context) : nullptr;
}

// A zeroed list head has a null next pointer, while an initialised empty list points at itself.
// Walking the list without this check would follow the null.
bool dek_list_ready(rtc_channel_t *ch) { return ch->mabe.dek_servers.head.next != nullptr; }

channel_send_hook_t g_send_hook = nullptr;

// The edge server's counts only grow while it keeps our session; one below the last means it
// counts again from zero (another server, a restart), so the count itself is what grew. Taken
// as a difference it would wrap and read as near-total loss.
void add_growth(uint32_t *sum, uint32_t *last, uint32_t value) {
  *sum += value >= *last ? value - *last : value;
  *last = value;
}

// Evaluated for uris 1 to 158 to fill the table below. Two uri constants of equal value would stop
// the build as duplicate cases, while a constant above 158 would build and simply not be reached.
constexpr dek_packet_handler_t H(uint16_t uri) {
  switch (uri) {
    case URI_PQuitDekRes:
      return handle_PQuitDekRes_packet;
    case URI_PLoginEncryptionDekRes_v4:
      return handle_PLoginEncryptionDekRes_v4_packet;
    case URI_PStreamSubscriptionRes:
      return handle_PStreamSubscriptionRes_packet;
    case URI_PUserNotificationRes:
      return handle_PUserNotificationRes_packet;
    case URI_PPong1_v7:
      return handle_PPong1_v7_packet;
    case URI_PPrivilegeWillExpireRes_v2:
      return handle_PPrivilegeWillExpireRes_v2_packet;
    case URI_PRenewTokenRes_v2:
      return handle_PRenewTokenRes_v2_packet;
    case URI_PStreamMessage:
      return handle_PStreamMessage_packet;
    case URI_PStreamMessageNak:
      return handle_PStreamMessageNak_packet;
    case URI_PStreamMessageRexferred:
      return handle_PStreamMessageRexferred_packet;
    case URI_PStreamMessageSync:
      return handle_PStreamMessageSync_packet;
    case URI_PStreamMessageUnreliable:
      return handle_PStreamMessageUnreliable_packet;
    case URI_PBroadcastPacket:
      return handle_PBroadcastPacket_packet;
    case URI_PBroadcastPacket3:
      return handle_PBroadcastPacket3_packet;
    case URI_PAudioData_v2:
      return handle_PAudioData_v2_packet;
    case URI_PAudioData_v3:
      return handle_PAudioData_v3_packet;
    case URI_PAudioRexferRes_v2:
      return handle_PAudioRexferRes_v2_packet;
    case URI_PAudioRexferRes_v4:
      return handle_PAudioRexferRes_v4_packet;
    case URI_PAudioRexferReq_v2:
      return handle_PAudioRexferReq_v2_packet;
    case URI_PAudioRexferReq_v3:
      return handle_PAudioRexferReq_v3_packet;
    case URI_PVideoData4:
      return handle_PVideoData4_packet;
    case URI_PVideo4RexferRes:
      return handle_PVideo4RexferRes_packet;
    case URI_PVideoRexferReq4:
      return handle_PVideoRexferReq4_packet;
    case URI_PVideoRtcpFeedback:
      return handle_PVideoRtcpFeedback_packet;
    case URI_PZeltuRTCPToClient:
      return handle_PZeltuRTCPToClient_packet;
    case URI_PVideoSwitchStreamReq:
      return handle_PVideoSwitchStreamReq_packet;
    default:
      return nullptr;  // media, presence, stream messages: their layers add them
  }
}

}  // namespace

extern "C" {

// Slot n holds the handler of uri n + 1, so E(1) lands in slot 0. Raising DEK_URI_MAX without more
// entries leaves the new slots null, which the dispatcher treats as having no handler.
const dek_packet_handler_t dek_packet_handlers[DEK_URI_MAX] = {
#define E(u) H(u)
    E(1),   E(2),   E(3),   E(4),   E(5),   E(6),   E(7),   E(8),   E(9),   E(10),  E(11),  E(12),
    E(13),  E(14),  E(15),  E(16),  E(17),  E(18),  E(19),  E(20),  E(21),  E(22),  E(23),  E(24),
    E(25),  E(26),  E(27),  E(28),  E(29),  E(30),  E(31),  E(32),  E(33),  E(34),  E(35),  E(36),
    E(37),  E(38),  E(39),  E(40),  E(41),  E(42),  E(43),  E(44),  E(45),  E(46),  E(47),  E(48),
    E(49),  E(50),  E(51),  E(52),  E(53),  E(54),  E(55),  E(56),  E(57),  E(58),  E(59),  E(60),
    E(61),  E(62),  E(63),  E(64),  E(65),  E(66),  E(67),  E(68),  E(69),  E(70),  E(71),  E(72),
    E(73),  E(74),  E(75),  E(76),  E(77),  E(78),  E(79),  E(80),  E(81),  E(82),  E(83),  E(84),
    E(85),  E(86),  E(87),  E(88),  E(89),  E(90),  E(91),  E(92),  E(93),  E(94),  E(95),  E(96),
    E(97),  E(98),  E(99),  E(100), E(101), E(102), E(103), E(104), E(105), E(106), E(107), E(108),
    E(109), E(110), E(111), E(112), E(113), E(114), E(115), E(116), E(117), E(118), E(119), E(120),
    E(121), E(122), E(123), E(124), E(125), E(126), E(127), E(128), E(129), E(130), E(131), E(132),
    E(133), E(134), E(135), E(136), E(137), E(138), E(139), E(140), E(141), E(142), E(143), E(144),
    E(145), E(146), E(147), E(148), E(149), E(150), E(151), E(152), E(153), E(154), E(155), E(156),
    E(157), E(158),
#undef E
};

// Returns the candidate for addr and adds one at the tail when no entry has that address. Null
// means a missing argument, an address family that does not fit the service, or a failed create.
// With a configured server at the head, the result can be that entry, whose address differs from
// addr. The list keeps ownership of what is returned.
dek_server *channel_find_or_add_dek_server(rtc_channel_t *ch, const kosu_sk_addr_t *addr,
                                           const wev_ticket_t *ticket, server_type_t type) {
  if (!ch || !addr) return nullptr;
  if (!dek_list_ready(ch)) rtc_list_init(&ch->mabe.dek_servers);
  const network_ip_type_e ip_type = netc_get_ip_type(addr);
  const network_ip_type_e svc_type = service_get_ip_type(ch->service);
  const bool v6 =
      svc_type == IP_TYPE_IPV6 || svc_type == IP_TYPE_IPV6_PURE || svc_type == IP_TYPE_IPV6_NAT64;
  // Whatever is not plain IPv4 counts as IPv6 here, so an address of unknown type is refused on an
  // IPv4 service.
  const bool addr_v6 = ip_type != IP_TYPE_IPV4;
  // Without a known service IP type the address family decides nothing yet.
  if (svc_type != IP_TYPE_NONE && v6 != addr_v6) {
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "[dek] invalid ip_type=%d\n", ip_type);
    return nullptr;
  }
  // A configured server at the head shuts out candidates from other sources: the new address is
  // dropped, but its ticket still goes to the configured entry. Further configured servers pass
  // this test and are added.
  if (!list_empty(&ch->mabe.dek_servers.head) && type != SERVER_TYPE_CFG_IP) {
    dek_server *first = list_first_entry(&ch->mabe.dek_servers.head, dek_server, node);
    if (first->type == SERVER_TYPE_CFG_IP) {
      RTC_LOG_SHORT(RTC_LOG_NOTICE, "ignore dek except config dek_list\n");
      if (ticket) wev_ticket_copy(&first->ticket, ticket);
      return first;
    }
  }
  dek_server *s;
  // A known address keeps its record and its place, so a used_dek that points at it stays valid. A
  // null ticket leaves the stored one alone.
  list_for_each_entry(s, &ch->mabe.dek_servers.head, node) {
    if (netc_is_same_address(&s->sk_addr, addr)) {
      if (ticket) wev_ticket_copy(&s->ticket, ticket);
      RTC_LOG_SHORT(RTC_LOG_CRIT, "upd dek server %s\n", netc_get_addr_info(addr));
      return s;
    }
  }
  s = dek_server_create(type, addr, ticket);
  if (!s) return nullptr;
  rtc_list_add_tail(&ch->mabe.dek_servers, &s->node);
  RTC_LOG_SHORT(RTC_LOG_CRIT, "add dek server %s\n", netc_get_addr_info(addr));
  return s;
}

// Steps used_dek round the list and reconnects. With servers A and B and B in use, the node after
// B is the list head; it is skipped and A is chosen.
dek_server *channel_try_next_dek(rtc_channel_t *ch) {
  if (!ch) return nullptr;
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "try next dek\n");
  if (!dek_list_ready(ch) || list_empty(&ch->mabe.dek_servers.head)) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "[dek] dek servers is empty!\n");
    return nullptr;
  }
  if (!ch->dek.used_dek) {
    ch->dek.used_dek = list_first_entry(&ch->mabe.dek_servers.head, dek_server, node);
  } else if (ch->mabe.dek_servers.head.next == &ch->dek.used_dek->node &&
             ch->mabe.dek_servers.head.prev == &ch->dek.used_dek->node) {
    RTC_LOG_SHORT(RTC_LOG_CRIT, "no more useable dek server\n");
    // The one candidate is already in use, so the selection step is skipped: the transport stays
    // as it is and no reconnect starts here.
    return ch->dek.used_dek;
  } else {
    struct list_head *n = ch->dek.used_dek->node.next;
    // The head is a bare node inside the channel, not part of a dek_server, so list_entry on it
    // would give a bogus record.
    if (n == &ch->mabe.dek_servers.head) n = n->next;
    ch->dek.used_dek = list_entry(n, dek_server, node);
  }
  RTC_LOG_SHORT(RTC_LOG_CRIT, "Choose dek server %s\n",
                netc_get_addr_info(&ch->dek.used_dek->sk_addr));
  channel_on_select_dek_server(ch);
  return ch->dek.used_dek;
}

void channel_on_select_dek_server(rtc_channel_t *ch) {
  if (!ch || !ch->dek.used_dek) {
    RTC_LOG_SHORT(RTC_LOG_CRIT, "Invalid used_dek\n");
    return;
  }
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "On select dek server %s\n",
                netc_get_addr_info(&ch->dek.used_dek->sk_addr));
  // A server may be selected before the transport exists. used_dek stays set, and the send path
  // connects to it later.
  if (!ch->join.trans) return;
  // A transport past its initial state may still be tied to the previous server, so it is
  // disconnected before it is pointed at the new one.
  if (ch->join.trans->m_status != TRANS_INIT) transport_disconnect(ch->join.trans);
  transport_connect_addr(ch->join.trans, &ch->dek.used_dek->sk_addr);
}

void channel_renew_dek_ticket(rtc_channel_t *ch, const wev_ticket_t *ticket) {
  if (!ch || !ticket || !dek_list_ready(ch)) return;
  dek_server *s;
  list_for_each_entry(s, &ch->mabe.dek_servers.head, node) {
    // One newer timestamp of the two is enough to replace the ticket; a ticket that is equal or
    // older in both changes nothing. Candidates not in use are renewed as well, so a later switch
    // finds a current ticket.
    if (s->ticket.lts < ticket->lts || s->ticket.sts < ticket->sts)
      wev_ticket_copy(&s->ticket, ticket);
  }
}

void channel_cleanup_dek_servers(rtc_channel_t *ch) {
  if (!ch) return;
  // Cleared first because it points at one of the records freed below.
  ch->dek.used_dek = nullptr;
  if (!dek_list_ready(ch)) {
    rtc_list_init(&ch->mabe.dek_servers);
    return;
  }
  dek_server *s, *tmp;
  // The safe form of the walk saves the next node in tmp, since s is destroyed inside the loop.
  list_for_each_entry_safe(s, tmp, &ch->mabe.dek_servers.head, node) {
    rtc_list_del(&ch->mabe.dek_servers, &s->node);
    dek_server_destroy(s);
  }
}

// Callers see at least 20 ms, although the stored average may go down to 2. A null channel also
// reads as 20.
uint16_t channel_get_dek_rtt(const rtc_channel_t *ch) {
  if (!ch || ch->dek.ms_dek_rtt <= 20) return 20;
  return ch->dek.ms_dek_rtt;
}

// Moves the average a quarter of the way to the sample. From 16, a sample of 36 gives a step of 20
// / 4 = 5 and a new value of 21; a sample of 13 gives -((3 + 3) / 4) = -1 and 15. A rise of less
// than 4 leaves the average where it is.
void channel_update_dek_rtt(rtc_channel_t *ch, uint16_t sample_ms) {
  if (!ch) return;
  const int diff = static_cast<int>(sample_ms) - static_cast<int>(ch->dek.ms_dek_rtt);
  // Floor division: a falling sample must move the average down by a whole step.
  const int step = diff >= 0 ? diff / 4 : -((-diff + 3) / 4);
  auto v = static_cast<uint16_t>(ch->dek.ms_dek_rtt + step);
  if (v <= 2) v = 2;
  ch->dek.ms_dek_rtt = v;
}

void channel_dek_reset_rtt(rtc_channel_t *ch) { ch->dek.ms_dek_rtt = 16; }

void channel_dek_reset_sync_version(rtc_channel_t *ch) { ch->dek.sync_version = 1; }

void channel_dek_bump_sync_version(rtc_channel_t *ch) { ch->dek.sync_version++; }

void channel_dek_arm_renew(rtc_channel_t *ch, kosu_ts_t now) {
  ch->dek.next_renew_token_at = now + 1000;
}

void channel_dek_rearm_timeout(rtc_channel_t *ch, kosu_ts_t now) {
  ch->dek.dek_timeout_at = now + ch->join.dek_timeout;
}

// Picks the edge server's packet counts out of a pong and adds their growth to the usage sums. The
// counts arrive as key and value pairs in no fixed order: an absent key reads as 0, and of a
// repeated key the last one counts. v_dl goes to the log and no further.
void channel_update_dek_stat(rtc_channel_t *ch, const PPong1_v7 *pong) {
  if (!ch || !pong) return;
  uint32_t a_tx = 0, a_rx = 0, v_tx = 0, v_rx = 0, v_dl = 0;
  const auto *as = static_cast<const u8_u32_pair_t *>(pong->audio_stat.values);
  for (uint16_t i = 0; i < pong->audio_stat.count; i++) {
    if (as[i].u8 == 0)
      a_tx = as[i].u32;
    else if (as[i].u8 == 1)
      a_rx = as[i].u32;
  }
  const auto *vs = static_cast<const u8_u32_pair_t *>(pong->video_stat.values);
  for (uint16_t i = 0; i < pong->video_stat.count; i++) {
    if (vs[i].u8 == 3)
      v_tx = vs[i].u32;
    else if (vs[i].u8 == 5)
      v_rx = vs[i].u32;
    else if (vs[i].u8 == 7)
      v_dl = vs[i].u32;
  }
  RTC_LOG_SHORT(RTC_LOG_DEBUG,
                "audio_uplink_tx_pkts[%u], audio_uplink_rx_pkts[%u], video_uplink_tx_pkts[%u], "
                "video_uplink_rx_pkts[%u], video_downlink_tx_pkts[%u]\n",
                a_tx, a_rx, v_tx, v_rx, v_dl);
  channel_usage_stat_t &u = ch->stats.usage;
  // With a last count of 100, a new count of 130 adds 30, while a new count of 20 is taken as a
  // restart and adds 20.
  add_growth(&u.dek_n_audio_last_6s_tx_pkts, &u.dek_n_audio_last_tx_pkts, a_tx);
  add_growth(&u.dek_n_audio_last_6s_rx_pkts, &u.dek_n_audio_last_rx_pkts, a_rx);
  add_growth(&u.dek_n_video_last_6s_tx_pkts, &u.dek_n_video_last_tx_pkts, v_tx);
  add_growth(&u.dek_n_video_last_6s_rx_pkts, &u.dek_n_video_last_rx_pkts, v_rx);
}

// A version that differs from ours makes the channel send its subscriptions again. With ours at 3,
// a version of 5 moves ours to 6; with ours at 5, a version of 3 leaves ours at 5. Equal versions
// end the call at once.
void channel_subscribe_state_sync(rtc_channel_t *ch, uint32_t version) {
  if (!ch || version == ch->dek.sync_version) return;
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "sync sub version %u <=> %u\n", version, ch->dek.sync_version);
  if (version >= ch->dek.sync_version) ch->dek.sync_version = version + 1;
  // The sync starts from the first online user, or from the first offline one when nobody is
  // online. It gets null when both lists are empty or not yet initialised.
  rtc_user_t *first = nullptr;
  if (ch->users.rtc_users.head.next && !list_empty(&ch->users.rtc_users.head))
    first = list_first_entry(&ch->users.rtc_users.head, rtc_user_t, node);
  else if (ch->users.rtc_users_offline.head.next && !list_empty(&ch->users.rtc_users_offline.head))
    first = list_first_entry(&ch->users.rtc_users_offline.head, rtc_user_t, node);
  channel_sync_user_subscripted_streams(ch, first);
}

// While set, the hook takes the place of the transport in ____channel_send_typed_req. It is one
// pointer shared by the channels of the process, and null brings normal sending back.
void channel_set_send_hook(channel_send_hook_t fn) { g_send_hook = fn; }

bool channel_can_handle_data(rtc_channel_t *ch) {
  if (ch && ch->dek.used_dek) return true;
  const int st = ch ? static_cast<int>(ch->join.state) : -1;
  RTC_LOG_SHORT(RTC_LOG_WARNING, "In state %s could not handle data\n",
                st >= 0 && st <= 4 ? kStateNames[st] : "?");
  return false;
}

// Checks and strips the envelope, then runs the handler for its uri with psb placed at the message
// body. Packets from the edge server and from a direct path both fit here; from_p2p tells them
// apart.
void channel_handle_wev_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb,
                               const kosu_ts_t *now_p, bool from_p2p) {
  if (!ch || !psb || !now_p) return;
  const size_t len = kosu_psb_len(psb);
  wev_header_t hdr;
  if (!NETC_ACCEPT_ENVELOPE(kosu_psb_data(psb), len, kDekServerType, "", "data_len", &hdr)) return;
  kosu_psb_pull(psb, WEV_HEADER_SIZE);
  // A reset is taken before the range test, so its uri need not fit the table, and before the
  // deadline moves, so it does not count as a sign of life.
  if (hdr.uri == URI_PConnectionReset) {
    handle_PConnectionReset_packet(ch, from, psb, now_p);
    return;
  }
  // The table is read at uri - 1, so uri 0 would index in front of it and a uri above 158 behind
  // it.
  if (hdr.uri < 1 || hdr.uri > DEK_URI_MAX) return;
  // A peer's packet proves nothing about the edge server, so it leaves the timeout alone. The
  // deadline moves before the lookup, so a message without a handler still counts as a sign of
  // life.
  if (!from_p2p) ch->dek.dek_timeout_at = *now_p + ch->join.dek_timeout;
  dek_packet_handler_t h = dek_packet_handlers[hdr.uri - 1];
  if (!h) {
    RTC_LOG_SHORT(RTC_LOG_DEBUG, "No handler for DEK URI %d(len=%u)\n", hdr.uri,
                  static_cast<unsigned>(len));
    return;
  }
  // The message's callback thread wakes while it is decoded and checked.
  if ((hdr.uri == URI_PStreamMessage || hdr.uri == URI_PStreamMessageUnreliable) && ch->service &&
      ch->service->handler.on_stream_message)
    service_nudge_callbacks();
  h(ch, from, psb, now_p);
}

// Sends to the edge server in use. An unconnected transport is told to connect, and the message
// goes out in this call if that completes at once; otherwise the result is -1 and the message is
// not kept here for later.
int ____channel_send_typed_req(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                               const kosu_type_info_t *type, const void *msg, int stream_type) {
  if (!ch || !ch->dek.used_dek) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "DEK list is empty.\n");
    return -1;
  }
  // Tested after used_dek, so a hooked send still needs a selected server, though it needs no
  // transport.
  if (g_send_hook) return g_send_hook(ch, server_type, uri, type, msg, stream_type);
  if (!ch->join.trans) return -1;
  if (ch->join.trans->m_status != TRANS_CONNECTED) {
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "[%s] need connect, status=%d\n",
                  ch->join.trans->m_name ? ch->join.trans->m_name : "", ch->join.trans->m_status);
    transport_connect_addr(ch->join.trans, &ch->dek.used_dek->sk_addr);
    if (ch->join.trans->m_status != TRANS_CONNECTED) return -1;
  }
  return static_cast<int>(transport_send_typed_data(ch->join.trans, &ch->dek.used_dek->sk_addr,
                                                    server_type, uri, type, msg, stream_type));
}

int ____channel_send_typed_req_to_peers(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                                        const kosu_type_info_t *type, const void *msg,
                                        int stream_type) {
  // A ready direct path takes it, or drops it when the peer does not subscribe it.
  const int r = channel_p2p_try_send(ch, server_type, uri, type, msg, stream_type);
  // Zero counts as handled too: a message the direct path took or dropped must not go out again
  // through the edge server.
  if (r >= 0) return r;
  return ____channel_send_typed_req(ch, server_type, uri, type, msg, stream_type);
}

void handle_PVideoRtcpFeedback_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                                      kosu_psb_t *psb, const kosu_ts_t *now_p) {
  if (!ch || !psb) return;
  PVideoRtcpFeedback m;
  // Initialised before decoding so that the fini on the failure path can work on a half-decoded
  // message. A new return added below needs the same fini.
  kosu_init_typed_obj(&PVideoRtcpFeedback_struct_type, &m);
  if (kosu_unmarshal(&PVideoRtcpFeedback_struct_type, &m, psb) < 0) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "unmarshal PVideoRtcpFeedback failed\n");
    if (ch->service) ch->service->stat.n_recent_trivial_err++;
    kosu_fini_typed_obj(&PVideoRtcpFeedback_struct_type, &m);
    return;
  }
  // Two kinds of message share this type. Datagrams for reliable data must name us in peer_uid and
  // go to the session of the user in uid; the rest go to the media handler whole.
  if (m.uri != VIDEO_FEEDBACK_RDT_PACKET) {
    const kosu_ts_t now = now_p ? *now_p : kosu_tick_now();
    handle_PVideoRtcpFeedback(ch, from, &m, &now);
  } else if (m.peer_uid != ch->join.uid) {
    RTC_LOG_RATELIMITED(LM_RDT, RTC_LOG_WARNING, 1000, 3, "[%s] rdt packet for uid=%u dropped\n",
                        ch->name_id, m.peer_uid);
  } else {
    // Only a user already online has a session; a packet never brings one online.
    rtc_user_t *user = channel_find_online_rtc_user(ch, m.uid);
    if (user && user->rdt_session) {
      // Data on the session counts as activity of its sender.
      if (now_p) user->last_active_at = *now_p;
      rdt_session_on_data(user->rdt_session, &m.payload, now_p ? *now_p : kosu_tick_now());
    }
  }
  kosu_fini_typed_obj(&PVideoRtcpFeedback_struct_type, &m);
}

void __channel_on_data(rtc_transport_t *transport, void *data, size_t len,
                       const kosu_sk_addr_t *from) {
  rtc_channel_t *ch = channel_of(transport);
  if (!ch || !data || !transport->m_data_psb) return;
  // The socket is unconnected: only the edge server in use may speak to it, or anyone who
  // reaches the port could forge a reset, a ban or a login.
  if (!from || !ch->dek.used_dek || !netc_is_same_address(from, &ch->dek.used_dek->sk_addr)) {
    RTC_LOG_RATELIMITED(LM_WEV, RTC_LOG_WARNING, 1000, 5,
                        "[%s] drop %zu bytes not from the edge server in use\n", ch->name_id, len);
    return;
  }
  kosu_psb_t *psb = transport->m_data_psb;
  // The psb borrows the caller's bytes for this call: attach sets the buffer and put marks len
  // bytes as filled. Detaching it after the handler keeps the psb from pointing at bytes the
  // caller may reuse.
  kosu_psb_attach_buf(psb, data, len);
  kosu_psb_put(psb, len);
  const kosu_ts_t now = kosu_tick_now();
  channel_handle_wev_packet(ch, from, psb, &now, false);
  // A handler may have rejoined, which destroys this transport and its buffer record.
  if (ch->join.trans && ch->join.trans->m_data_psb)
    kosu_psb_attach_buf(ch->join.trans->m_data_psb, nullptr, 0);
}

void __channel_on_error(rtc_transport_t *transport, TransportErrorType error) {
  rtc_channel_t *ch = channel_of(transport);
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "channel tansport error %d\n", error);
  // A rejoin starts from here just in the joined state; in the others the error is logged and
  // nothing else happens.
  if (ch && ch->join.state == cst_joined) rtc_channel_rejoin(ch, "channel_on_error %d", error);
}

void __channel_on_connect(rtc_transport_t *transport, int connected) {
  rtc_channel_t *ch = channel_of(transport);
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "channel tansport connect status %d %d\n", connected,
                transport ? transport->m_status : -1);
  // A lost connection in the joined state leads to a rejoin. A successful connect is logged and
  // needs nothing more here.
  if (ch && !connected && ch->join.state == cst_joined)
    rtc_channel_rejoin(ch, "channel_on_connect %d", 0);
}

// Logs the estimate and leaves the channel's send target untouched.
void __channel_on_network_changed(rtc_transport_t *, int64_t bandwidth_bps, float loss,
                                  int rtt_ms) {
  RTC_LOG_SHORT(RTC_LOG_INFO, "bwe-changed: bandwidth_kbps=%u loss=%u%% rtt=%d\n",
                static_cast<unsigned>(bandwidth_bps / 1000), static_cast<unsigned>(loss), rtt_ms);
}

}  // extern "C"
