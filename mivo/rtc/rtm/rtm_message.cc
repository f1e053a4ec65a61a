// Peer messages over the messaging link: numbering per dialogue, compression, the send cache
// with results, resend and time-out, and de-duplication of received messages and results.
#include <string.h>

#include "kosu_mm.h"
#include "minizip/zip.h"
#include "rtc_log.h"
#include "rtm_manager.h"

namespace {

// Empties both lists, allocates n zeroed slots as one array and links each into free_list, so
// taking a slot later needs no allocation. The array is handed back through *slots for the owner
// to free; when the allocation fails the result is -1 and both lists stay empty.
template <typename Slot>
int pool_init(rtc_list_t *used, rtc_list_t *free_list, Slot **slots, uint32_t n) {
  rtc_list_init(used);
  rtc_list_init(free_list);
  *slots = static_cast<Slot *>(kosu_calloc(n, sizeof(Slot)));
  if (!*slots) return -1;
  for (uint32_t i = 0; i < n; i++) {
    // A slot carries two list entries: link ties it to the pool's used or free list, node to the
    // cache list that keeps the order of arrival. The two are moved independently.
    INIT_LIST_HEAD(&(*slots)[i].node);
    rtc_list_add_tail(free_list, &(*slots)[i].link);
  }
  return 0;
}

// Moves the first free slot to the used list, or returns null when none is free. The slot still
// holds what its last user left in it, so the caller has to set each field it relies on.
template <typename Slot>
Slot *pool_get(rtc_list_t *used, rtc_list_t *free_list) {
  if (list_empty(&free_list->head)) return nullptr;
  Slot *s = list_first_entry(&free_list->head, Slot, link);
  rtc_list_del(free_list, &s->link);
  // list_add sees only the list head, so the count kept beside it has to be raised by hand.
  list_add(&s->link, &used->head);
  used->count++;
  return s;
}

// The slot goes to the head of the free list, the end pool_get takes from, so the slot released
// last is reused first.
template <typename Slot>
void pool_put(rtc_list_t *used, rtc_list_t *free_list, Slot *s) {
  rtc_list_del(used, &s->link);
  list_add(&s->link, &free_list->head);
  free_list->count++;
}

// The received-id and result-id indexes: per bucket a chain of slots through id_next. An id is
// in at most one slot, so the first match is the only one.
uint32_t id_bucket(uint64_t instance, uint64_t dialogue, uint64_t seq, uint32_t buckets) {
  // The different multipliers keep dialogue and seq from being interchangeable: with a shared one,
  // the pairs 3, 5 and 5, 3 would land in the same bucket.
  uint64_t h = instance ^ (dialogue * 0x9E3779B97F4A7C15ull) ^ (seq * 0xC2B2AE3D27D4EB4Full);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  // The mask replaces a modulo and needs buckets to be a power of two: with 1024 it keeps the low
  // 10 bits. With any other count some buckets could never be chosen.
  return static_cast<uint32_t>(h) & (buckets - 1);
}

// Links are slot numbers plus one, so 0 can end a chain and a zeroed heads array means empty
// buckets: heads[b] == 5 names slots[4]. The hash only narrows the search, so same has to compare
// the whole id.
template <typename Slot, typename Same>
Slot *id_find(const uint16_t *heads, Slot *slots, uint32_t b, Same same) {
  for (uint16_t i = heads[b]; i; i = slots[i - 1].id_next)
    if (same(slots[i - 1])) return &slots[i - 1];
  return nullptr;
}

// Puts the slot at the front of its chain. The 16-bit links limit a pool to 65535 slots.
template <typename Slot>
void id_add(uint16_t *heads, Slot *slots, uint32_t b, Slot *s) {
  s->id_next = heads[b];
  heads[b] = static_cast<uint16_t>(s - slots + 1);
}

// Walks the chain by the address of each link, so taking out the first slot changes heads[b] and
// taking out a later one changes its predecessor's id_next, with no special case. b must come from
// the ids the slot was added under, so drop a slot before overwriting them. A slot that is not in
// the chain leaves the chain as it is.
template <typename Slot>
void id_drop(uint16_t *heads, Slot *slots, uint32_t b, Slot *s) {
  const uint16_t me = static_cast<uint16_t>(s - slots + 1);
  uint16_t *link = &heads[b];
  while (*link && *link != me) link = &slots[*link - 1].id_next;
  if (*link) *link = s->id_next;
  s->id_next = 0;
}

// The instance id is left out, because received messages are told apart by dialogue and sequence
// number alone; results, in res_bucket, are told apart by all three.
uint32_t rx_bucket(uint64_t dialogue, uint64_t seq) {
  return id_bucket(0, dialogue, seq, RTM_RX_ID_BUCKETS);
}
uint32_t res_bucket(uint64_t instance, uint64_t dialogue, uint64_t seq) {
  return id_bucket(instance, dialogue, seq, RTM_RES_ID_BUCKETS);
}

rtm_cached_msg_res_t *res_get(rtm_cached_msg_res_buf_t *pool) {
  return pool_get<rtm_cached_msg_res_t>(&pool->used_list, &pool->free_list);
}

// Takes half the round trip as the one-way delay: 90 gives 45. A round trip of 0 or 1 halves to 0
// and is raised to 1, so a measured delay is never 0. The difference is cut to 16 bits before
// halving, which keeps the result within 32767.
uint16_t half_delay(kosu_ts_t now, kosu_ts_t then) {
  uint16_t d = static_cast<uint16_t>((now - then) & 0xFFFF) / 2;
  return d ? d : 1;
}

// The first sample sets all three values, since a zeroed minimum could never be undercut. After
// that a sample weighs one eighth in the average: with an average of 80, a delay of 160 gives (160
// + 560) / 8 = 90.
void add_delay(uint16_t *mn, uint16_t *mx, uint16_t *avg, bool first, uint16_t d) {
  if (first) {
    *mn = *mx = *avg = d;
    return;
  }
  if (d < *mn) *mn = d;
  if (d > *mx) *mx = d;
  *avg = static_cast<uint16_t>((d + 7u * *avg) / 8);
}

// An unknown dialogue gives an empty string, not null, so the result can go straight into a log
// line or on_result. A dialogue that was replaced after an idle spell is no longer found.
const char *peer_of_dialogue(rtm_manager_t *m, uint64_t dialogue_id) {
  rtm_peer *p;
  list_for_each_entry(p, &m->peers.head, node) {
    if (p->dialogue_id == dialogue_id) return p->peer_id;
  }
  return "";
}

rtm_peer *peer_by_dialogue(rtm_manager_t *m, uint64_t dialogue_id) {
  rtm_peer *p;
  list_for_each_entry(p, &m->peers.head, node) {
    if (p->dialogue_id == dialogue_id) return p;
  }
  return nullptr;
}

// Ack only for the top option bytes the server asks it for.
bool wants_ack(uint64_t options) {
  switch (static_cast<uint8_t>(options >> 56)) {
    case 0:
    case 3:
    case 6:
    case 9:
    case 12:
    case 15:
    case 101:
    case 102:
    case 103:
    case 104:
      return true;
    default:
      return false;
  }
}

// Takes a message out of the send cache and returns its slot to the pool. node is unlinked without
// touching the count, hence the decrement. The payload is finalised on the way, so callers copy
// the id and length they still need beforehand.
void drop_tx(rtm_manager_t *m, rtm_cached_msg_t *c) {
  list_del_init(&c->node);
  m->tx_cached.count--;
  rtm_cache_put(&m->tx_cache_buf, c);
}

// 0, or -ERR_RTM_EXCEED_SND_BUFFER when the message could not be sent.
int send_message(rtm_manager_t *m, const rtm_peer *peer, uint64_t msg_id, uint64_t seq,
                 const uint8_t *content, uint32_t length, bool rexfer, kosu_ts_t now) {
  PMessageV1 msg;
  kosu_init_typed_obj(&PMessageV1_struct_type, &msg);
  msg.instance_id = m->instance_id;
  msg.dialogue_id = peer->dialogue_id;
  msg.seq = seq;
  msg.lts = now;
  msg.options = RTM_OPT_BASE;
  // Borrowed fields: nothing is copied for the send.
  kosu_dynamic_array_init_with(&msg.src_user_id, m->user_id, (uint16_t)strlen(m->user_id));
  kosu_dynamic_array_init_with(&msg.dst_user_id, const_cast<char *>(peer->peer_id),
                               (uint16_t)strlen(peer->peer_id));
  const uint8_t *body = content;
  uint32_t body_len = length;
  // Deflating 31 KB that does not shrink cost more than the rest of the sender's work.
  if (length > RTM_COMPRESS_MIN && m->enable_compression &&
      zip_sample_shrinks(content, (int32_t)length)) {
    const int32_t n =
        zip_streams_compress(m->zip, content, (int32_t)length, m->payload, RTM_PAYLOAD_BUF);
    // A compressed body is used only when it is no longer than the original. Otherwise body still
    // points at the plain content and the option bit stays clear, so the two always agree.
    if (n > 0 && (uint32_t)n <= length) {
      body = m->payload;
      body_len = (uint32_t)n;
      msg.options |= RTM_OPT_COMPRESSED;
    }
  }
  // Content is at most 0x7C00 bytes and a compressed body is no longer than it, so the 16-bit
  // count cannot cut it short.
  kosu_dynamic_array_init_with(&msg.payload, const_cast<uint8_t *>(body), (uint16_t)body_len);
  str_str_pair_t detail;
  // Only an uncompressed message carries the detail pair. detail is declared outside the block
  // because msg.details borrows it until the send below has returned.
  if (msg.options == RTM_OPT_BASE) {
    kosu_dynamic_array_init_with(&detail.str1, const_cast<char *>("description"), 11);
    kosu_dynamic_array_init_with(&detail.str2, const_cast<char *>("Binary"), 6);
    kosu_dynamic_array_init_with(&msg.details, &detail, 1);
  }
  const ssize_t r = m->ops.send(m, URI_PMessageV1, &PMessageV1_struct_type, &msg);
  RTC_LOGI(LM_RTM, "Send PMessageV1 peer=%s %llu-%llu msg_id=%llu len=%u/%u rexfer=%d ret=%d\n",
           peer->peer_id, (unsigned long long)peer->dialogue_id, (unsigned long long)seq,
           (unsigned long long)msg_id, body_len, length, rexfer ? 1 : 0, (int)r);
  // A return of 0 counts as a failure as well. The caller then leaves its own state alone: a new
  // message does not use up its sequence number, and a resend does not count as one.
  if (r <= 0) {
    RTC_LOGE(LM_RTM, "Send PMessageV1 failed, %llu-%llu msg_id=%llu\n",
             (unsigned long long)peer->dialogue_id, (unsigned long long)seq,
             (unsigned long long)msg_id);
    m->stat.total.tx_failed_times++;
    m->stat.inter.tx_failed_times++;
    return -ERR_RTM_EXCEED_SND_BUFFER;
  }
  // Resends are counted apart, so tx_cnts and tx_bytes cover each message once. The bytes are
  // those before compression.
  if (rexfer) {
    m->stat.total.tx_rexfer_times++;
  } else {
    m->stat.total.tx_cnts++;
    m->stat.inter.tx_cnts++;
    m->stat.inter.tx_bytes += length;
  }
  return 0;
}

}  // namespace

extern "C" {

// Sets up the lists, the three slot pools, the two id indexes and the buffer and streams for
// compression. A failure returns -1 without undoing anything: what was allocated stays in m, where
// rtm_caches_fini releases it.
int rtm_caches_init(rtm_manager_t *m) {
  rtc_list_init(&m->tx_cached);
  rtc_list_init(&m->rx_cached);
  rtc_list_init(&m->tx_res_cached);
  rtc_list_init(&m->peers);
  m->tx_cache_buf.size = RTM_TX_SLOTS;
  m->rx_cache_buf.size = RTM_RX_SLOTS;
  m->tx_res_cache_buf.size = RTM_RES_SLOTS;
  m->payload = static_cast<uint8_t *>(kosu_malloc(RTM_PAYLOAD_BUF));
  m->zip = zip_streams_create();
  // Zeroed memory is needed here, since a head of 0 is what marks an empty bucket.
  m->rx_ids = static_cast<uint16_t *>(kosu_calloc(RTM_RX_ID_BUCKETS, sizeof(uint16_t)));
  m->res_ids = static_cast<uint16_t *>(kosu_calloc(RTM_RES_ID_BUCKETS, sizeof(uint16_t)));
  if (!m->payload || !m->zip || !m->rx_ids || !m->res_ids) return -1;
  if (pool_init(&m->tx_cache_buf.used_list, &m->tx_cache_buf.free_list, &m->tx_cache_buf.msgs,
                RTM_TX_SLOTS) != 0 ||
      pool_init(&m->rx_cache_buf.used_list, &m->rx_cache_buf.free_list, &m->rx_cache_buf.msgs,
                RTM_RX_SLOTS) != 0 ||
      pool_init(&m->tx_res_cache_buf.used_list, &m->tx_res_cache_buf.free_list,
                &m->tx_res_cache_buf.msg_ress, RTM_RES_SLOTS) != 0)
    return -1;
  return 0;
}

void rtm_caches_fini(rtm_manager_t *m) {
  if (m->tx_cache_buf.msgs) {
    // Goes through all send slots, used or free, before the array holding them is freed. Receive
    // slots need no such pass: rtm_on_PMessageV1 stores no payload in them.
    for (uint32_t i = 0; i < RTM_TX_SLOTS; i++)
      kosu_fini_typed_obj(&kosu_dynamic_bytes_type, &m->tx_cache_buf.msgs[i].payload);
  }
  kosu_free(m->tx_cache_buf.msgs);
  kosu_free(m->rx_cache_buf.msgs);
  kosu_free(m->tx_res_cache_buf.msg_ress);
  m->tx_cache_buf.msgs = m->rx_cache_buf.msgs = nullptr;
  m->tx_res_cache_buf.msg_ress = nullptr;
  kosu_free(m->payload);
  m->payload = nullptr;
  zip_streams_destroy(m->zip);
  m->zip = nullptr;
  kosu_free(m->rx_ids);
  kosu_free(m->res_ids);
  m->rx_ids = m->res_ids = nullptr;
  // A null next means the list was never initialised, as in a zeroed manager, and walking it would
  // follow a null pointer. The walk keeps the following entry in n because the current one is
  // freed.
  if (m->peers.head.next) {
    struct list_head *pos, *n;
    list_for_each_safe(pos, n, &m->peers.head) {
      list_del(pos);
      kosu_free(list_entry(pos, rtm_peer, node));
    }
  }
  rtc_list_init(&m->peers);
  rtc_list_init(&m->tx_cached);
  rtc_list_init(&m->rx_cached);
  rtc_list_init(&m->tx_res_cached);
}

rtm_cached_msg_t *rtm_cache_get(rtm_cached_msg_buf_t *pool) {
  return pool_get<rtm_cached_msg_t>(&pool->used_list, &pool->free_list);
}

// The payload is initialised again after being finalised, because rtm_caches_fini finalises it
// once more even when the slot is free.
void rtm_cache_put(rtm_cached_msg_buf_t *pool, rtm_cached_msg_t *slot) {
  kosu_fini_typed_obj(&kosu_dynamic_bytes_type, &slot->payload);
  kosu_dynamic_array_init(&slot->payload);
  pool_put(&pool->used_list, &pool->free_list, slot);
}

rtm_peer *rtm_find_peer(rtm_manager_t *m, const char *peer_id) {
  rtm_peer *p;
  list_for_each_entry(p, &m->peers.head, node) {
    if (strcmp(p->peer_id, peer_id) == 0) return p;
  }
  return nullptr;
}

// Finds or creates the peer, sends the message under the next number of its dialogue, and keeps a
// copy until rtm_on_PMessageResV1 or rtm_check_tx_timeout settles it. Returns 0 once the message
// is sent; what became of it is reported later through on_result. A newly created peer stays in
// m->peers even when the send fails.
int rtm_send_peer_message_at(rtm_manager_t *m, const char *peer_id, uint64_t msg_id,
                             const uint8_t *data, size_t length, kosu_ts_t now) {
  if (!m || !data || !peer_id) {
    RTC_LOGE(LM_RTM, "Input args handle[%p] or data[%p] is NULL\n", (void *)m, (const void *)data);
    return -1;
  }
  // 0x7C00 is 31744 bytes, or 31 KB; a message of exactly that length is still accepted.
  if (length > 0x7C00) return -ERR_RTM_EXCEED_MSG_SIZE;
  rtm_peer *peer = rtm_find_peer(m, peer_id);
  if (!peer) {
    peer = static_cast<rtm_peer *>(kosu_calloc(1, sizeof(rtm_peer)));
    if (!peer) {
      RTC_LOGE(LM_RTM, "get peer failed\n");
      return -1;
    }
    strncpy(peer->peer_id, peer_id, RTM_UID_MAX);
    peer->dialogue_id = rtm_random_id();
    rtc_list_add_tail(&m->peers, &peer->node);
    RTC_LOGC(LM_RTM, "add peer_id=%s, dialogue_id=%llu\n", peer->peer_id,
             (unsigned long long)peer->dialogue_id);
  }
  // A dialogue idle for more than 10 s is replaced.
  if (peer->last_sent && (now > peer->last_sent ? now - peer->last_sent : peer->last_sent - now) >
                             RTM_DIALOGUE_IDLE_MS) {
    // Numbering may start again only under a new dialogue id: a receiver tells copies by dialogue
    // and number, so a second number 1 in the old dialogue would be dropped as already received.
    // The gap is measured in both directions, so a clock set back by more than the limit also
    // starts a new dialogue.
    peer->dialogue_id = rtm_random_id();
    peer->seq = 0;
  }
  // Checked before the send, so that no message goes out without a slot to match its result
  // against.
  if (list_empty(&m->tx_cache_buf.free_list.head)) {
    m->stat.total.tx_reject_times++;
    m->stat.inter.tx_reject_times++;
    return -ERR_RTM_EXCEED_SND_BUFFER;
  }
  // The next number is taken only after a successful send. If number 8 fails to go out, the
  // following message is number 8 again and the dialogue has no gap.
  const int r = send_message(m, peer, msg_id, peer->seq + 1, data, (uint32_t)length, false, now);
  if (r != 0) return r;
  peer->seq++;
  peer->last_sent = now;
  rtm_cached_msg_t *c = rtm_cache_get(&m->tx_cache_buf);
  if (!c) {
    RTC_LOGE(LM_RTM, "tx cache get failed\n");
    return 0;
  }
  c->dialogue_id = peer->dialogue_id;
  c->seq = peer->seq;
  c->msg_id = msg_id;
  c->state = RTM_MSG_STATE_INIT;
  // The time of the first send. Resends leave it alone, so delay, resend age and time-out all
  // count from here.
  c->ts = now;
  c->rexfer_times = 0;
  c->aged_resent = false;
  kosu_dynamic_array_init(&c->payload);
  // A copy is kept because a resend may come seconds after the caller's buffer is gone.
  c->payload.values = kosu_malloc(length);
  if (c->payload.values) {
    memcpy(c->payload.values, data, length);
    c->payload.count = c->payload.allocated = (uint16_t)length;
  }
  list_add_tail(&c->node, &m->tx_cached.head);
  m->tx_cached.count++;
  return 0;
}

// Drops the user's own messages and copies of known ones, records the id, then inflates and
// delivers the body. Messages whose options ask for it are acknowledged after delivery.
void rtm_on_PMessageV1(rtm_manager_t *m, const PMessageV1 *msg, kosu_ts_t now) {
  if (!m || !msg) {
    RTC_LOGE(LM_RTM, "Input args is NULL\n");
    return;
  }
  if (msg->src_user_id.count == msg->dst_user_id.count &&
      (msg->src_user_id.count == 0 ||
       memcmp(msg->src_user_id.values, msg->dst_user_id.values, msg->src_user_id.count) == 0)) {
    RTC_LOGW(LM_RTM, "Receive what I sent, skip\n");
    return;
  }
  char src[RTM_UID_MAX + 1];
  kosu_dynamic_string_strcpy_out(src, sizeof(src), &msg->src_user_id);
  const auto *pairs = static_cast<const str_str_pair_t *>(msg->details.values);
  for (uint16_t i = 0; pairs && i < msg->details.count; i++) {
    char k[64], v[64];
    RTC_LOGD(LM_RTM, "Key[%s] value[%s]\n",
             kosu_dynamic_string_strcpy_out(k, sizeof(k), &pairs[i].str1),
             kosu_dynamic_string_strcpy_out(v, sizeof(v), &pairs[i].str2));
  }
  rtm_cached_msg_t *const slots = m->rx_cache_buf.msgs;
  const uint32_t bucket = rx_bucket(msg->dialogue_id, msg->seq);
  if (const rtm_cached_msg_t *seen =
          id_find(m->rx_ids, slots, bucket, [msg](const rtm_cached_msg_t &s) {
            return s.dialogue_id == msg->dialogue_id && s.seq == msg->seq;
          })) {
    RTC_LOGD(LM_RTM, "Have received %llu-%llu message already, skip it\n",
             (unsigned long long)msg->dialogue_id, (unsigned long long)msg->seq);
    // A copy comes again when the sender never heard its result: the first ack or its result
    // was lost on the way. Acked again (not delivered again), the message gets its result
    // instead of timing out; one that was never delivered stays unacked.
    if (seen->state == RTM_MSG_STATE_RECEIVED && wants_ack(msg->options)) {
      PMessageAckV1 ack{msg->instance_id, msg->dialogue_id, msg->seq, 0};
      if (m->ops.send(m, URI_PMessageAckV1, &PMessageAckV1_struct_type, &ack) > 0)
        RTC_LOGI(LM_RTM, "Send ack again, %llu-%llu\n", (unsigned long long)msg->dialogue_id,
                 (unsigned long long)msg->seq);
    }
    return;
  }
  rtm_cached_msg_t *c = rtm_cache_get(&m->rx_cache_buf);
  if (c) {
    m->rx_cached.count++;
  } else {
    // With all slots in use, the oldest entry is reused, since new ones are added at the tail. Its
    // id leaves the index while the slot still holds it, because the bucket is computed from those
    // fields. The list's count does not change. A copy of the forgotten message would from now on
    // be delivered as new.
    c = list_first_entry(&m->rx_cached.head, rtm_cached_msg_t, node);
    RTC_LOGD(LM_RTM, "rx msg cover: %llu-%llu => %llu-%llu\n", (unsigned long long)c->dialogue_id,
             (unsigned long long)c->seq, (unsigned long long)msg->dialogue_id,
             (unsigned long long)msg->seq);
    list_del_init(&c->node);
    id_drop(m->rx_ids, slots, rx_bucket(c->dialogue_id, c->seq), c);
  }
  c->dialogue_id = msg->dialogue_id;
  c->seq = msg->seq;
  c->ts = now;
  c->state = RTM_MSG_STATE_INIT;  // RECEIVED once delivered and acked
  list_add_tail(&c->node, &m->rx_cached.head);
  // The id is recorded before the body is examined, so a message that fails to inflate is not
  // tried again when a copy arrives.
  id_add(m->rx_ids, slots, bucket, c);

  const bool want_ack = wants_ack(msg->options);
  if (!want_ack) rtm_nudge_callbacks(m, URI_PMessageV1);
  // Inflation is bounded by the buffer it writes into; a plain body is delivered from where it
  // was decoded, no copy.
  int32_t len;
  // The buffer is shared with compression in send_message, so an inflated body lasts only until
  // the next message is compressed or inflated.
  const uint8_t *body = m->payload;
  if (msg->options & RTM_OPT_INFLATE_MASK) {
    len = zip_streams_uncompress(m->zip, static_cast<const uint8_t *>(msg->payload.values),
                                 msg->payload.count, m->payload, RTM_PAYLOAD_BUF);
    if (len < 0) {
      RTC_LOGD(LM_RTM, "uncompress error\n");
      return;
    }
  } else {
    len = msg->payload.count;
    if (len > RTM_PAYLOAD_BUF) {
      RTC_LOGD(LM_RTM, "uncompress error\n");
      return;
    }
    // An empty message keeps body pointing at the buffer, so on_data gets a non-null pointer with
    // length 0.
    if (len) body = static_cast<const uint8_t *>(msg->payload.values);
  }
  m->stat.total.rx_cnts++;
  m->stat.inter.rx_cnts++;
  m->stat.total.rx_bytes += (uint32_t)len;
  m->stat.inter.rx_bytes += (uint32_t)len;
  RTC_LOGI(LM_RTM, "On message peer=%s %llu-%llu length=%u\n", src,
           (unsigned long long)msg->dialogue_id, (unsigned long long)msg->seq, (unsigned)len);
  if (!want_ack) {
    m->ops.on_data(m, src, body, (uint32_t)len);
    return;
  }
  // The message is queued before the ack goes, but the callback thread's wake-up system call
  // waits until the ack has been sent: it would sit on the sender's round trip.
  m->cb_wake_held = true;
  m->ops.on_data(m, src, body, (uint32_t)len);
  m->cb_wake_held = false;
  PMessageAckV1 ack{msg->instance_id, msg->dialogue_id, msg->seq, 0};
  const ssize_t sent = m->ops.send(m, URI_PMessageAckV1, &PMessageAckV1_struct_type, &ack);
  rtm_wake_callbacks(m);
  // Set even when the ack could not be sent: the message has been delivered, and this state is
  // what lets a later copy be acked again.
  c->state = RTM_MSG_STATE_RECEIVED;
  if (sent > 0)
    RTC_LOGI(LM_RTM, "Send ack, %llu-%llu\n", (unsigned long long)msg->dialogue_id,
             (unsigned long long)msg->seq);
  else
    RTC_LOGE(LM_RTM, "failed, %llu-%llu\n", (unsigned long long)msg->dialogue_id,
             (unsigned long long)msg->seq);
}

// Matches a result to the message waiting in the send cache, updates the statistics, frees the
// slot and reports the outcome through on_result. Code 0 means received, any other code
// unreachable.
void rtm_on_PMessageResV1(rtm_manager_t *m, const PMessageResV1 *res, kosu_ts_t now) {
  if (!m || !res) {
    RTC_LOGE(LM_RTM, "rtc transport m_context is NULL\n");
    return;
  }
  rtm_cached_msg_res_t *const slots = m->tx_res_cache_buf.msg_ress;
  const uint32_t bucket = res_bucket(res->instance_id, res->dialogue_id, res->seq);
  if (id_find(m->res_ids, slots, bucket, [res](const rtm_cached_msg_res_t &s) {
        return s.instance_id == res->instance_id && s.dialogue_id == res->dialogue_id &&
               s.seq == res->seq;
      })) {
    RTC_LOGD(LM_RTM, "Have received %llu-%llu result already, skip it, code=%u\n",
             (unsigned long long)res->dialogue_id, (unsigned long long)res->seq, res->code);
    return;
  }
  rtm_cached_msg_res_t *r = res_get(&m->tx_res_cache_buf);
  if (r) {
    m->tx_res_cached.count++;
  } else {
    r = list_first_entry(&m->tx_res_cached.head, rtm_cached_msg_res_t, node);
    list_del_init(&r->node);
    id_drop(m->res_ids, slots, res_bucket(r->instance_id, r->dialogue_id, r->seq), r);
  }
  r->instance_id = res->instance_id;
  r->dialogue_id = res->dialogue_id;
  r->seq = res->seq;
  list_add_tail(&r->node, &m->tx_res_cached.head);
  // Recorded before the message is looked up, so a repeated result is skipped at the top and
  // counts as a miss at most once.
  id_add(m->res_ids, slots, bucket, r);

  rtm_cached_msg_t *c, *found = nullptr;
  list_for_each_entry(c, &m->tx_cached.head, node) {
    if (c->dialogue_id == res->dialogue_id && c->seq == res->seq) {
      found = c;
      break;
    }
  }
  if (!found) {
    RTC_LOGW(LM_RTM, "not found for %llu-%llu code=%u\n", (unsigned long long)res->dialogue_id,
             (unsigned long long)res->seq, res->code);
    m->stat.total.tx_resmiss_times++;
    m->stat.inter.tx_resmiss_times++;
    return;
  }
  const uint32_t len = found->payload.count;
  if (res->code != 0) {
    m->stat.total.tx_cnts_unreachable++;
    m->stat.inter.tx_cnts_unreachable++;
    m->stat.inter.tx_bytes_unreachable += len;
  } else {
    // Read before the counters go up, since add_delay has to know whether this is the first
    // sample. The two sets of statistics can differ in this, so each has its own flag.
    const bool first_total = m->stat.total.tx_cnts_received == 0;
    const bool first_inter = m->stat.inter.tx_cnts_received == 0;
    m->stat.total.tx_cnts_received++;
    m->stat.inter.tx_cnts_received++;
    m->stat.inter.tx_bytes_received += len;
    const uint16_t d = half_delay(now, found->ts);
    add_delay(&m->stat.total.tx_delay_min, &m->stat.total.tx_delay_max, &m->stat.total.tx_delay_avg,
              first_total, d);
    add_delay(&m->stat.inter.tx_delay_min, &m->stat.inter.tx_delay_max, &m->stat.inter.tx_delay_avg,
              first_inter, d);
  }
  // drop_tx gives the slot back, so the id is copied first. The slot is already free when
  // on_result runs.
  const uint64_t msg_id = found->msg_id;
  drop_tx(m, found);
  const char *peer_id = peer_of_dialogue(m, res->dialogue_id);
  RTC_LOGI(LM_RTM, "On MessageRes peer=%s %llu-%llu msg_id=%llu code=%u\n", peer_id,
           (unsigned long long)res->dialogue_id, (unsigned long long)res->seq,
           (unsigned long long)msg_id, res->code);
  m->ops.on_result(m, peer_id, msg_id,
                   res->code ? RTM_MSG_STATE_UNREACHABLE : RTM_MSG_STATE_RECEIVED);
}

// Reports messages that got no result in time and resends those that are due. A periodic call does
// nothing until the check period has passed; a call with reconnect set skips that wait and leaves
// the next periodic check where it was.
void rtm_check_tx_timeout(rtm_manager_t *m, kosu_ts_t now, bool reconnect) {
  if (!m || list_empty(&m->tx_cached.head)) return;
  if (!reconnect) {
    if (now < m->next_check_tx_timeout) return;
    m->next_check_tx_timeout = now + RTM_TX_CHECK_PERIOD_MS;
  }
  int resent = 0;
  rtm_cached_msg_t *c, *n;
  list_for_each_entry_safe(c, n, &m->tx_cached.head, node) {
    // A clock that reads earlier than the send time gives age 0, where a plain subtraction of
    // unsigned times would wrap to a huge age.
    const kosu_ts_t age = now > c->ts ? now - c->ts : 0;
    if (c->ts + RTM_TX_TIMEOUT_MS < now) {
      RTC_LOGI(LM_RTM, "clear timeout msg: %llu-%llu msg_id=%llu\n",
               (unsigned long long)c->dialogue_id, (unsigned long long)c->seq,
               (unsigned long long)c->msg_id);
      const uint64_t msg_id = c->msg_id;
      const uint32_t len = c->payload.count;
      const uint64_t dialogue = c->dialogue_id;
      m->stat.total.tx_cnts_timeout++;
      m->stat.inter.tx_cnts_timeout++;
      m->stat.inter.tx_bytes_timeout += len;
      drop_tx(m, c);
      m->ops.on_result(m, peer_of_dialogue(m, dialogue), msg_id, RTM_MSG_STATE_TIMEOUT);
      continue;
    }
    // One resend once the message is 6 s old, whichever pass first sees it there: passes
    // 1000 ms apart on 100 ms ticks could step over a one-second window.
    const bool due = reconnect ? age < RTM_TX_RECONNECT_RESEND_MS
                               : age >= RTM_TX_RESEND_AT_MS && !c->aged_resent;
    // A message is resent four times at most, as the counter passes at 0, 1, 2 and 3. Resends
    // after a reconnect do not set aged_resent, so they leave the one due at 6 s still to come.
    if (c->rexfer_times > 3 || !due) continue;
    if (list_empty(&m->peers.head)) break;
    rtm_peer *peer = peer_by_dialogue(m, c->dialogue_id);
    if (!peer) break;
    RTC_LOGI(LM_RTM, "resend %llu-%llu msg_id=%llu\n", (unsigned long long)c->dialogue_id,
             (unsigned long long)c->seq, (unsigned long long)c->msg_id);
    // Sent under its first dialogue id and number, so a receiver that already has it sees a copy.
    // A failed send ends the pass with the counters unchanged, and the message can be tried again
    // in a later one.
    if (send_message(m, peer, c->msg_id, c->seq, static_cast<const uint8_t *>(c->payload.values),
                     c->payload.count, true, now) != 0)
      break;
    c->rexfer_times++;
    if (!reconnect) c->aged_resent = true;
    resent++;
  }
  if (resent) RTC_LOGI(LM_RTM, "resend %d messages\n", resent);
}

}  // extern "C"
