// The report sender through its ops on a fake clock: packet bytes, payload limits, resend and
// expiry, acknowledgements, the bound on pending reports, and the switch away from a silent
// server. No service record: the sender and the selector meet the world through their tables.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "kosu_psb.h"
#include "netc.h"
#include "pelmo_selector.h"
#include "pelmo_service.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Recorder {
  kosu_ts_t now = 1000000;
  ssize_t result = 100;        // what the "transport" answers
  std::vector<uint32_t> sent;  // seq of every attempt
  size_t limit = 1352;
};

ssize_t rec_send(void *ctx, const struct pelmo_report *r) {
  auto *rec = static_cast<Recorder *>(ctx);
  rec->sent.push_back(r->header.seq);
  return rec->result;
}
constexpr uint32_t kWallSec = 0x0A0B0C0D;
uint32_t rec_vid(void *) { return 7; }
size_t rec_limit(void *ctx) { return static_cast<Recorder *>(ctx)->limit; }

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pelmo_service_ops_t ops = {rec_send, rec_vid, rec_limit, &rec_};
    p_ = pelmo_service_create(&ops);
    ASSERT_NE(p_, nullptr);
  }
  void TearDown() override { pelmo_service_destroy(p_); }
  int Send(size_t len, uint32_t cid = 0x11223344) {
    Bytes payload(len, 0x41);
    const pelmo_report_stamp_t stamp = {rec_.now, kWallSec};
    return pelmo_service_send_report_data(p_, &stamp, cid, PRT_PROTOBUF, PRL_HIGH, "Event",
                                          payload.data(), len);
  }
  void Ack(uint32_t seq, uint8_t type = 4) {
    PReportHeader h = {type, 0, seq, 0, 0, 0};
    pelmo_service_handle_report_response(p_, "127.0.0.1:6080", &h, &rec_.now);
  }
  void Resend() { pelmo_service_resend_reports(p_, 10, &rec_.now); }
  size_t Pending() const { return p_->sent_reports.count; }

  Recorder rec_;
  pelmo_service_t *p_ = nullptr;
};

TEST(ReportPacket, HeaderBytesAreLittleEndianBehindTheLength) {
  alignas(8) uint8_t storage[sizeof(struct pelmo_report) + 2];
  auto *r = reinterpret_cast<struct pelmo_report *>(storage);
  memset(storage, 0, sizeof(storage));
  r->header = {4, 21, 0x01020304, 0x0A0B0C0D, 7, 0x11223344};
  r->data_len = 2;
  r->data[0] = 'A';
  r->data[1] = 'B';
  uint8_t buf[64];
  kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
  ASSERT_NE(psb, nullptr);
  ASSERT_EQ(marshal_pelmo_marshal(psb, r), 22);
  const Bytes want = {0x16, 0x00, 0x04, 0x15, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B,
                      0x0A, 0x07, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 'A',  'B'};
  const auto *d = static_cast<const uint8_t *>(kosu_psb_data(psb));
  EXPECT_EQ(Bytes(d, d + kosu_psb_len(psb)), want);
  kosu_free_psb_list(psb);

  // The descriptor gives the same 18 header bytes.
  uint8_t hb[32];
  psb = kosu_alloc_user_psb(hb, sizeof(hb));
  ASSERT_EQ(kosu_marshal(&PReportHeader_struct_type, &r->header, psb), 18);
  EXPECT_EQ(Bytes(hb, hb + 18), Bytes(want.begin() + 2, want.begin() + 20));
  kosu_free_psb_list(psb);

  // A buffer too small for the payload loses this report, not the process.
  uint8_t small[21];
  psb = kosu_alloc_user_psb(small, sizeof(small));
  EXPECT_EQ(marshal_pelmo_marshal(psb, r), -1);
  kosu_free_psb_list(psb);
}

TEST(ReportPacket, PayloadLimitIsClampedToBufferAndZero) {
  struct {
    int mtu;
    size_t buf;
    size_t want;
  } cases[] = {
      {1400, SIZE_MAX, 1352}, {1400, 1500, 1352},         {1400, 1000, 980}, {65000, 1472, 1452},
      {48, SIZE_MAX, 0},      {10, SIZE_MAX, 0},          {-5, SIZE_MAX, 0}, {1400, 20, 0},
      {1400, 0, 0},           {1 << 30, SIZE_MAX, 65515},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pelmo_payload_limit(c.mtu, c.buf), c.want) << c.mtu << " " << c.buf;
}

TEST_F(SenderTest, FirstReportIsSeqZeroAndCarriesItsHeader) {
  ASSERT_EQ(Send(10), 0);
  ASSERT_EQ(Send(10, 5), 0);
  ASSERT_EQ(rec_.sent, (std::vector<uint32_t>{0, 1}));
  const struct pelmo_report *r = pelmo_service_find(p_, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->header.type, 4);
  EXPECT_EQ(r->header.qos, 21);
  EXPECT_EQ(r->header.sent_ts, 0x0A0B0C0Du);
  EXPECT_EQ(r->header.vid, 7u);
  EXPECT_EQ(r->header.cid, 0x11223344u);
  EXPECT_EQ(r->sent_count, 1u);
  EXPECT_EQ(pelmo_service_find(p_, 1)->header.cid, 5u);
}

TEST_F(SenderTest, PayloadAtTheLimitIsTakenOneMoreIsRefused) {
  ASSERT_EQ(Send(1352), 0);
  errno = 0;
  EXPECT_EQ(Send(1353), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(p_->seq, 1u);  // the refused one took no number
  EXPECT_EQ(Pending(), 1u);
  rec_.limit = 0;  // a nonsense MTU leaves nothing to send, never a negative limit
  EXPECT_EQ(Send(1), -1);
  EXPECT_EQ(Send(0), 0);
}

TEST_F(SenderTest, ResendWindowByAge) {
  struct {
    kosu_ts_t age;
    bool resent;
    bool kept;
  } cases[] = {
      {3999, false, true},
      {4000, true, true},
      {100000, true, true},
      {100001, false, false},
  };
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    ASSERT_EQ(Send(4), 0);
    rec_.sent.clear();
    rec_.now += c.age;
    Resend();
    EXPECT_EQ(!rec_.sent.empty(), c.resent) << c.age;
    EXPECT_EQ(Pending() == 1, c.kept) << c.age;
  }
}

TEST_F(SenderTest, UntakenReportWaitsThenGoesOutOnAResendPass) {
  rec_.result = -1;  // no transport or no server yet
  ASSERT_EQ(Send(4), 0);
  EXPECT_EQ(pelmo_service_find(p_, 0)->sent_count, 0u);
  rec_.result = 20;
  rec_.now += 4000;
  Resend();
  EXPECT_EQ(pelmo_service_find(p_, 0)->sent_count, 1u);
}

TEST_F(SenderTest, OnePassResendsTheTenLowestSeqs) {
  for (int i = 0; i < 15; i++) ASSERT_EQ(Send(4), 0);
  rec_.sent.clear();
  rec_.now += 5000;
  Resend();
  EXPECT_EQ(rec_.sent, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (uint32_t s = 0; s < 10; s++) Ack(s);
  rec_.sent.clear();
  rec_.now += 5000;
  Resend();
  EXPECT_EQ(rec_.sent, (std::vector<uint32_t>{10, 11, 12, 13, 14}));
}

TEST_F(SenderTest, NeverAcknowledgedReportIsResentAtMostTwentyTimes) {
  ASSERT_EQ(Send(4), 0);
  rec_.sent.clear();
  for (int pass = 0; pass < 40; pass++) {
    rec_.now += 5000;
    Resend();
  }
  EXPECT_EQ(rec_.sent.size(), 20u);
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(SenderTest, AcknowledgementFreesOnlyItsSeqAndAlwaysRefreshesTheWatch) {
  ASSERT_EQ(Send(4), 0);
  ASSERT_EQ(Send(4), 0);
  rec_.now += 10;
  Ack(7);  // not pending
  EXPECT_EQ(p_->last_response_ts, rec_.now);
  EXPECT_EQ(Pending(), 2u);
  Ack(1);
  EXPECT_EQ(Pending(), 1u);
  EXPECT_NE(pelmo_service_find(p_, 0), nullptr);
  EXPECT_EQ(pelmo_service_find(p_, 1), nullptr);
}

TEST_F(SenderTest, PendingReportsAreBoundedWhenNoServerAnswers) {
  rec_.result = -1;
  for (int i = 0; i < PELMO_MAX_PENDING + 50; i++) ASSERT_EQ(Send(4), 0);
  EXPECT_EQ(Pending(), static_cast<size_t>(PELMO_MAX_PENDING));
  EXPECT_EQ(pelmo_service_find(p_, 49), nullptr);  // the oldest gave way
  EXPECT_NE(pelmo_service_find(p_, 50), nullptr);
  // Without resend passes (network down) age alone still lets old reports go.
  rec_.now += PELMO_RESEND_MAX_AGE_MS + 1;
  ASSERT_EQ(Send(4), 0);
  EXPECT_EQ(Pending(), 1u);
}

// The acknowledgement check: a bad datagram leaves the watch alone.
TEST_F(SenderTest, MalformedAcknowledgementsAreDropped) {
  ASSERT_EQ(Send(4), 0);
  auto ack = [](uint16_t len_field, uint8_t type, size_t len) {
    Bytes b(len, 0);
    b[0] = static_cast<uint8_t>(len_field);
    b[1] = static_cast<uint8_t>(len_field >> 8);
    if (len > 2) b[2] = type;
    return b;
  };
  struct {
    const char *name;
    Bytes dgram;
    bool taken;
  } cases[] = {
      {"whole", ack(20, 4, 20), true},          {"type 3", ack(20, 3, 20), true},
      {"trailing bytes", ack(24, 4, 24), true}, {"length one short", ack(19, 4, 20), false},
      {"type 2", ack(20, 2, 20), false},        {"type 5", ack(20, 5, 20), false},
      {"two bytes", ack(2, 4, 2), false},       {"header cut", ack(12, 4, 12), false},
  };
  for (auto &c : cases) {
    p_->last_response_ts = 0;
    const kosu_ts_t now = 5555;
    EXPECT_EQ(
        pelmo_service_handle_packet(p_, "127.0.0.1:6080", c.dgram.data(), c.dgram.size(), &now),
        c.taken)
        << c.name;
    EXPECT_EQ(p_->last_response_ts == now, c.taken) << c.name;
  }
}

// The service tick every 500 ms: with reports pending and no acknowledgement the next server
// is tried at the first tick 17500 ms after the watch started, then the watch starts again.
TEST_F(SenderTest, SilentServerIsLeftAfter17500Ms) {
  pelmo_host_t host = {};
  host.ip_type = [](void *) { return IP_TYPE_IPV4; };
  int selected = 0;
  host.on_select = [](void *ctx) { ++*static_cast<int *>(ctx); };
  host.ctx = &selected;
  pelmo_selector_t *sel = pelmo_selector_create(&host, nullptr);
  ASSERT_NE(sel, nullptr);
  kosu_sk_addr_t a, b;
  kosu_ip_sk_addr_from_string(&a, "127.0.0.1", 6080);
  kosu_ip_sk_addr_from_string(&b, "127.0.0.2", 6080);
  pelmo_selector_add(sel, &a, nullptr, SERVER_TYPE_WEV);
  pelmo_selector_add(sel, &b, nullptr, SERVER_TYPE_WEV);
  ASSERT_TRUE(netc_is_same_address(pelmo_selector_get_used(sel), &a));
  rec_.result = -1;
  ASSERT_EQ(Send(4), 0);
  const kosu_ts_t t0 = rec_.now;
  std::vector<kosu_ts_t> switched;
  for (kosu_ts_t t = t0; t <= t0 + 40000; t += 500) {
    if (pelmo_service_server_silent(p_, t)) {
      pelmo_selector_select_next(sel);
      switched.push_back(t - t0);
    }
  }
  // Watch starts at 0, switches at 17500; restarts at 18000, switches at 35500.
  EXPECT_EQ(switched, (std::vector<kosu_ts_t>{17500, 35500}));
  EXPECT_TRUE(netc_is_same_address(pelmo_selector_get_used(sel), &a));  // b, then back to a
  EXPECT_EQ(selected, 3) << "the host hears of every choice";
  // An acknowledgement keeps the server; an empty tree stops the watch.
  Ack(0);
  EXPECT_FALSE(pelmo_service_server_silent(p_, t0 + 100000));
  EXPECT_EQ(p_->last_response_ts, 0u);
  pelmo_selector_destroy(sel);
}

}  // namespace
