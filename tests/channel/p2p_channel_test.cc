// The channel's table for its peer-to-peer controller: the two controllers of tests/p2p's
// link, each made by a channel record, with the channel's sends and an audio resend request.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "audio_stream.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_psb.h"
#include "rtc_channel_audio.h"
#include "netc.h"
#include "p2p.h"
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_channel_p2p.h"
#include "rtc_user.h"
#include "tests/common/fake_channel.h"
#include "tests/p2p/p2p_net.h"
#include "wev_dek_audio.h"

namespace {

using namespace p2p_net;

rtc_channel_t *NewChannel(uint32_t uid) {
  auto *ch = static_cast<rtc_channel_t *>(kosu_calloc(1, sizeof(rtc_channel_t)));
  fake_channel::set_join(ch, kCid, uid, cst_init);
  ch->media.subscribed_streams = 7;
  ch->priv_cfg.p2p_loss_threshold = 30;
  rtc_list_init(&ch->users.rtc_users);
  rtc_list_init(&ch->users.rtc_users_offline);
  snprintf(ch->name_id, sizeof(ch->name_id), "ch:%u", uid);
  return ch;
}

// The same two controllers, each created by its channel record with the channel's table.
class P2pChannelLink : public P2pLink {
 protected:
  p2p_controller_t *Make(Peer &p) override {
    p.ch = NewChannel(p.owner.uid);
    p.ch->opt.enable_lan_accelerate = true;
    EXPECT_EQ(channel_p2p_prepare(p.ch), 0);
    return p.ch->join.p2p_controller;
  }
  void Release(Peer &p) override {
    p.ch->join.p2p_controller = nullptr;
    kosu_free(p.ch);
  }
};

// The channel's sends take the direct path exactly while it is ready, and what the peer sends
// over it reaches the channel's edge-server dispatch.
TEST_F(P2pChannelLink, ChannelSendsGoDirectWhileThePathIsReady) {
  AddServer();
  ASSERT_GT(UntilReady(), 0u);
  EXPECT_TRUE(channel_is_p2p_ready(A().ch));
  EXPECT_EQ(A().p2p->threshold, 30);
  PPeerSyncDataSet body{1, 2, 3};
  const size_t before = net.sent.size();
  EXPECT_GT(channel_p2p_try_send(A().ch, 1, 121, &PPeerSyncDataSet_struct_type, &body, 0), 0);
  ASSERT_EQ(net.sent.size(), before + 1);
  EXPECT_TRUE(Same(net.sent.back().to, B().addr));
  net.cut = true;
  for (int i = 0; i < 300 && channel_is_p2p_ready(A().ch); i++) net.step(20);
  EXPECT_FALSE(channel_is_p2p_ready(A().ch));
  EXPECT_EQ(channel_p2p_try_send(A().ch, 1, 121, &PPeerSyncDataSet_struct_type, &body, 0), -1);
}

// The requests the channel handed to the edge server: (uri, numbers asked for).
std::vector<std::pair<uint16_t, std::vector<uint16_t>>> g_edge;
int EdgeHook(rtc_channel_t *, uint16_t, uint16_t uri, const kosu_type_info_t *type, const void *msg,
             int) {
  const auto *r = static_cast<const PAudioRexferReq_v2 *>(msg);
  if (type == &PAudioRexferReq_v2_struct_type || type == &PAudioRexferReq_v3_struct_type) {
    const auto *p = static_cast<const uint16_t *>(r->seqs.values);
    g_edge.push_back({uri, std::vector<uint16_t>(p, p + r->seqs.count)});
  }
  return 10;
}

// A lost audio frame of B is asked for through the edge server until the direct path is
// ready, then over it in the form that carries the asking time; a cut path sends the next
// request back to the edge server.
TEST_F(P2pChannelLink, AudioResendRequestGoesDirectWhenThePathIsReady) {
  g_edge.clear();
  channel_set_send_hook(EdgeHook);
  rtc_channel_t *ch = A().ch;
  kosu_sk_addr_t edge = Sk(Addr("10.1.1.1", 8001));
  ASSERT_NE(fake_channel::add_edge(ch, &edge), nullptr);
  ch->dek.ms_dek_rtt = 40;
  rtc_user_t *b = rtc_user_create(ch, nullptr, 1002);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(rtc_user_audio_stream(ch, b, 1), nullptr);
  b->audio_stream->frm_seq = 10;  // 10 and 11 missing, 12 arrived
  b->audio_stream->received_seq_max = 12;
  // Requests made over 400 ms of remote-user ticks, sorted by where they went.
  auto ask = [&](std::vector<uint16_t> *direct) {
    const size_t from = net.sent.size();
    for (int i = 0; i < 20; i++) {
      rtc_send_audio_rexfer_req(ch, b, &net.now);
      net.step(20);
    }
    for (size_t i = from; i < net.sent.size(); i++) {
      const Datagram &d = net.sent[i];
      if (d.server_type != 1 || (d.uri != URI_PAudioRexferReq_v2 && d.uri != 129)) continue;
      EXPECT_EQ(d.uri, URI_PAudioRexferReq_v3);
      EXPECT_TRUE(Same(d.to, B().addr));
      PAudioRexferReq_v3 r;
      kosu_init_typed_obj(&PAudioRexferReq_v3_struct_type, &r);
      std::vector<uint8_t> body(d.bytes.begin() + WEV_HEADER_SIZE, d.bytes.end());
      kosu_psb_t *psb = kosu_alloc_user_psb(body.data(), body.size());
      kosu_psb_put(psb, body.size());
      ASSERT_GE(kosu_unmarshal(&PAudioRexferReq_v3_struct_type, &r, psb), 0);
      kosu_free_psb_list(psb);
      EXPECT_EQ(r.uid, 1001u);
      EXPECT_EQ(r.peer_uid, 1002u);
      EXPECT_NE(r.req_ms, 0u);
      EXPECT_LE(r.req_ms, (uint32_t)net.now);
      const auto *p = static_cast<const uint16_t *>(r.seqs.values);
      direct->insert(direct->end(), p, p + r.seqs.count);
      kosu_fini_typed_obj(&PAudioRexferReq_v3_struct_type, &r);
    }
  };
  std::vector<uint16_t> direct;
  ask(&direct);
  ASSERT_FALSE(g_edge.empty());
  EXPECT_TRUE(direct.empty());
  for (const auto &e : g_edge) {
    EXPECT_EQ(e.first, URI_PAudioRexferReq_v2);
    EXPECT_EQ(e.second, (std::vector<uint16_t>{10, 11}));
  }
  AddServer();
  ASSERT_GT(UntilReady(), 0u);
  g_edge.clear();
  ask(&direct);
  EXPECT_TRUE(g_edge.empty());
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(direct[0], 10);
  // Cut: once the path is no longer ready, the edge server carries the requests again.
  net.cut = true;
  for (int i = 0; i < 300 && channel_is_p2p_ready(ch); i++) net.step(20);
  ASSERT_FALSE(channel_is_p2p_ready(ch));
  b->audio_stream->received_seq_max = 14;  // 13 is missing now
  direct.clear();
  ask(&direct);
  EXPECT_TRUE(direct.empty());
  ASSERT_FALSE(g_edge.empty());
  EXPECT_EQ(g_edge.back().first, URI_PAudioRexferReq_v2);
  rtc_user_destroy(b);
  channel_cleanup_dek_servers(ch);
  channel_set_send_hook(nullptr);
}

}  // namespace
