// The channel's side of its data streams: the uri handlers over untrusted bytes and the
// engine's timer on the channel's timer proxy.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kosu_mm.h"
#include "kosu_psb.h"
#include "rtc_channel.h"
#include "rtc_data_stream.h"
#include "timer_proxy_manager.h"
#include "zeltu_rtc_api.h"

namespace {

constexpr uint32_t kRemoteUid = 42;

// Only what reaches the application is recorded.
std::vector<std::string> g_delivered;

int no_send(void *, uint16_t, const kosu_type_info_t *, const void *, int) { return 0; }
void rec_deliver(void *, uint32_t, int, const char *d, size_t n, uint64_t) {
  g_delivered.emplace_back(d ? d : "", n);
}
void no_error(void *, int, const char *) {}
bool no_crypto(void *) { return false; }
int no_crypt(void *, rtc_packet_t *) { return -1; }
bool accept_all(void *, uint32_t, kosu_ts_t) { return true; }
uint16_t rtt(void *) { return 20; }
uint32_t cid(void *) { return 99; }
uint32_t uid(void *) { return 7; }

const data_stream_ops_t kOps = {no_send,  rec_deliver, no_error, no_crypto, no_crypt,
                                no_crypt, accept_all,  rtt,      cid,       uid};

// The uri handlers read untrusted bytes: whole messages pass, cut ones are dropped.
TEST(DataStreamChannel, UriHandlerUnmarshalsAndRefusesTruncatedBytes) {
  g_delivered.clear();
  auto *ch = static_cast<rtc_channel_t *>(kosu_calloc(1, sizeof(rtc_channel_t)));
  ch->join.dsm = data_stream_mgr_create_with_ops(&kOps, nullptr);
  ASSERT_NE(ch->join.dsm, nullptr);
  PStreamMessage m;
  kosu_init_typed_obj(&PStreamMessage_struct_type, &m);
  m.uid = kRemoteUid, m.stream_id = 1, m.seq = 1;
  kosu_dynamic_bytes_copy_data(&m.payload, "hello", 5);
  kosu_psb_t *psb = kosu_alloc_psb(256);
  ASSERT_GT(kosu_marshal(&PStreamMessage_struct_type, &m, psb), 0);
  const size_t len = kosu_psb_len(psb);
  EXPECT_EQ(len, 26u - 6u + 5u);  // the envelope's 6 bytes are not part of the body
  std::vector<uint8_t> bytes(static_cast<uint8_t *>(kosu_psb_data(psb)),
                             static_cast<uint8_t *>(kosu_psb_data(psb)) + len);
  kosu_ts_t t = 1000000;
  handle_PStreamMessageUnreliable_packet(ch, nullptr, psb, &t);
  kosu_free_psb_list(psb);
  for (size_t cut = 0; cut < len; cut++) {
    kosu_psb_t *p = kosu_alloc_psb(256);
    memcpy(kosu_psb_put(p, cut), bytes.data(), cut);
    handle_PStreamMessageUnreliable_packet(ch, nullptr, p, &t);
    kosu_free_psb_list(p);
  }
  EXPECT_EQ(g_delivered, (std::vector<std::string>{"hello"}));
  kosu_fini_typed_obj(&PStreamMessage_struct_type, &m);
  data_stream_mgr_destroy(ch->join.dsm);
  kosu_free(ch);
}

// On a channel the manager rides the channel's timer proxy and leaves it when destroyed.
TEST(DataStreamChannel, RegistersItsTimerAndLeavesItOnDestroy) {
  EXPECT_EQ(data_stream_mgr_create(nullptr), nullptr);
  auto *ch = static_cast<rtc_channel_t *>(kosu_calloc(1, sizeof(rtc_channel_t)));
  EXPECT_EQ(data_stream_mgr_create(ch), nullptr);  // no timer manager yet
  ch->join.timer_mgr = timer_proxy_mgr_create(ch, static_cast<kosu_timer_t>(-1), false);
  ASSERT_NE(ch->join.timer_mgr, nullptr);
  data_stream_mgr_t *m = data_stream_mgr_create(ch);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ch->join.timer_mgr->timers.count, 1u);
  ASSERT_EQ(ch->join.timer_mgr->timers.count, 1u);
  EXPECT_EQ(list_first_entry(&ch->join.timer_mgr->timers.head, timer_proxy_t, node)->interval,
            static_cast<uint32_t>(DATA_STREAM_TIMER_MS));
  data_stream_mgr_destroy(m);
  EXPECT_EQ(ch->join.timer_mgr->timers.count, 0u);
  timer_proxy_mgr_destroy(ch->join.timer_mgr);
  kosu_free(ch);
}

}  // namespace
