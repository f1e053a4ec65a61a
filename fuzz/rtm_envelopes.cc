/* Feeds hostile messaging-server streams to a messaging manager: the first byte picks the link
 * state, whether one more message goes out first and how far the clock moves before the
 * time-out pass; the rest is cut into envelopes by their length field as the TCP transport
 * does. The manager must only ever send well-formed replies and never deliver more than its
 * buffer.
 * Dialogue ids are random, so no input could name a waiting message: a result whose dialogue
 * id is below the number of messages waiting gets the id of the one at that index (the
 * oldest first), as the server would echo it. */
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_block.h"
#include "kosu_time.h"
#include "rtm_manager.h"

namespace {

ssize_t fake_send(rtm_manager_t *, uint16_t uri, const kosu_type_info_t *, const void *) {
  if (uri != URI_PMessageAckV1 && uri != URI_PLogoutReqV1 && uri != URI_PMessageV1 &&
      uri != URI_PPingV1 && uri != URI_PLoginReqV1)
    abort();
  return 10;
}
void fake_event(rtm_manager_t *, const char *, rtm_event_type_e, uint32_t) {}
void fake_data(rtm_manager_t *, const char *peer, const uint8_t *, uint32_t len) {
  if (!peer || len > RTM_PAYLOAD_BUF) abort();
}
void fake_result(rtm_manager_t *, const char *, uint64_t, rtm_msg_state_e) {}
constexpr rtm_ops_t kOps = {fake_send, fake_event, fake_data, fake_result};

rtm_manager_t *fresh() {
  rtm_manager_t *m = rtm_manager_create_detached("alice", &kOps);
  if (!m) abort();
  m->in_callback = 1;  // as inside the transport: a kick or refusal only marks it
  kosu_atomic_set(&m->rtm_enable_flag, 1);
  // A message waiting for its result, so results have something to match.
  if (rtm_send_peer_message_at(m, "bob", 1, (const uint8_t *)"hello", 5, 0) != 0) abort();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static rtm_manager_t *m;
  if (size < 1 || size > 65536) return 0;
  if (!m) m = fresh();
  m->rtm_state = data[0] & 1 ? RTM_STATE_RUNNING : RTM_STATE_START;
  static kosu_ts_t now = 1000;
  now += data[0];
  static uint64_t next_msg_id = 2;
  if (data[0] & 4) {
    const char *to = data[0] & 8 ? "carol" : "bob";
    rtm_send_peer_message_at(m, to, next_msg_id++, (const uint8_t *)"again", 5, now);
  }
  size_t off = 1;
  while (off + 2 <= size && !m->fini_pending) {
    size_t len = (size_t)data[off] | ((size_t)data[off + 1] << 8);
    if (len < 2 || len > size - off) len = size - off;  // the rest as one unit
    fuzz::Block blk(data + off, len);
    uint8_t *buf = blk.data();
    // [len u16][server type u16][uri u16], then the result's instance, dialogue, seq, code.
    if (len >= 30 && buf[4] == (uint8_t)URI_PMessageResV1 && buf[5] == 0) {
      uint64_t idx;
      memcpy(&idx, buf + 14, 8);
      rtm_cached_msg_t *c;
      list_for_each_entry(c, &m->tx_cached.head, node) {
        if (idx-- == 0) {
          memcpy(buf + 14, &c->dialogue_id, 8);
          break;
        }
      }
    }
    rtm_manager_on_data(m, buf, len, &now);
    off += len;
    now += 50;
  }
  // The high bits step the clock up to 15 s: results arrive late and messages time out.
  now += (kosu_ts_t)(data[0] >> 4) * 1000;
  rtm_check_tx_timeout(m, now, data[0] & 2);
  if (m->fini_pending) {
    m->in_callback = 0;
    rtm_manager_destroy_detached(m);
    m = nullptr;
  }
  return 0;
}
