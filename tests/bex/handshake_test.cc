// The client handshake against the test network's server side, on a fake clock.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "bex_dangling_connection.h"
#include "kosu_time.h"
#include "testnet_bex.h"
#include "tests/bex/bex_test_util.h"
#include "timer_proxy_manager.h"

namespace {

// The tick source is a plain function without a context, so the fake time has to be a global.
// SetUp installs it and TearDown puts the default back.
uint64_t g_now_ns = 0;
uint64_t fake_ns() { return g_now_ns; }

// What the delegate reported for one attempt. Once on_finished has run, pair belongs to the test:
// TearDown destroys it unless the test handed it on and set it to null.
struct Result {
  int errors = 0;
  error_event_type_e event = kErrorEventTypeCount;
  int finished = 0;
  initial_info_t info = {};
  std::string peer_early;
  crypter_pair_t *pair = nullptr;
};

void on_error(void *ctx, dangling_connection_t *, const kosu_sk_addr_t *, error_event_type_e ev) {
  Result *r = static_cast<Result *>(ctx);
  r->errors++;
  r->event = ev;
}

// Copies the info and the peer's early data out of the call and keeps the crypter pair as a bare
// pointer, which stays null for a handshake in clear.
void on_finished(void *ctx, const kosu_sk_addr_t *, const kosu_sk_addr_t *, initial_info_t *info,
                 bex_config *, wev_bytes_t *, wev_bytes_t *peer_early, initial_packet_t *,
                 initial_packet_t *, crypter_pair_t *pair, uintptr_t) {
  Result *r = static_cast<Result *>(ctx);
  r->finished++;
  r->info = *info;
  r->peer_early.assign(static_cast<const char *>(peer_early->values), peer_early->count);
  r->pair = pair;
}

// The packet number of a handshake datagram: 24 bits in bytes 1 to 3, low byte first.
uint32_t hdr_no(const std::vector<uint8_t> &b) {
  return (uint32_t)b[1] | ((uint32_t)b[2] << 8) | ((uint32_t)b[3] << 16);
}

const dangling_connection_delegate_t kDelegate = {on_error, on_finished, nullptr};

struct Sent {
  uint64_t at;
  std::vector<uint8_t> bytes;
};

// Stands in for the socket: it keeps a copy of the datagram with the fake time in ms and reports
// all bytes as sent. Nothing reaches the server until run hands it over.
int32_t capture(void *ctx, const kosu_sk_addr_t *, const void *data, size_t len) {
  auto *v = static_cast<std::vector<Sent> *>(ctx);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  v->push_back({g_now_ns / 1000000, std::vector<uint8_t>(p, p + len)});
  return (int32_t)len;
}

// Joins one client attempt to the test server without a network. The client's datagrams pile up in
// sent_; run feeds them to the server, passes the answers back through deliver and moves the clock
// and timers on. The delegate leaves the outcome in res_, which also stops run.
class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ns = 5000000000ull;
    // Set before the timer manager and the context are made, so that they start on fake time too.
    kosu_tick_set_source(fake_ns);
    builder_.name_ = name_;
    builder_.tpm_ = timer_proxy_mgr_create(nullptr, (kosu_timer_t)-1, false);
    ctx_ = connection_ctx_create();
    ctx_->session_builder = &builder_;
    memset(&remote_, 0, sizeof(remote_));
    remote_.sa.sa_family = AF_INET;
  }
  void TearDown() override {
    // The attempt goes first, as it was built on the context and the timers destroyed below it.
    // Table tests get here through Restart before their first start, so the attempt and the server
    // may still be null.
    dangling_connection_destroy(d_);
    if (res_.pair) crypter_pair_destroy(res_.pair);
    bex_emu_destroy(emu_);
    connection_ctx_destroy(ctx_);
    timer_proxy_mgr_destroy(builder_.tpm_);
    kosu_tick_set_source(nullptr);
  }
  // The connection id is fixed, so tests can look for 0x1122334455667788 in packets and results.
  void start(bool protect, const bex_emu_opts &o, const char *early = nullptr, int rate = 0) {
    emu_ = bex_emu_create(o);
    attempt(protect, 0x1122334455667788ull, early, rate);
  }
  // The next case of a table in one test: the fixture as SetUp leaves it.
  void Restart() {
    TearDown();
    SetUp();
    res_ = Result();
    sent_.clear();
    answers_.clear();
    fed_ = 0;
    d_ = nullptr;
    emu_ = nullptr;
  }
  // One connection attempt under key towards the server as it is.
  void attempt(bool protect, uint64_t key, const char *early = nullptr, int rate = 0) {
    bex_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.crypto_config_is_set = protect;
    if (rate) {
      cfg.handshake_protection_rate.is_set = true;
      cfg.handshake_protection_rate.value = (uint32_t)rate;
    }
    dangling_connection_config_t dc = {};
    dc.conn_ctx = ctx_;
    dc.ctx = &res_;
    dc.visitor = &kDelegate;
    dc.bex_cfg = &cfg;
    dc.connection_key = key;
    dc.send = capture;
    dc.send_ctx = &sent_;
    d_ = dangling_connection_create(&dc);
    ASSERT_NE(d_, nullptr);
    connect_params_t p;
    memset(&p, 0, sizeof(p));
    if (early) bex_bytes_assign(&p.early_data, early, strlen(early));
    ASSERT_EQ(dangling_connection_connect(d_, &remote_, &p), 0);
  }
  // Hands every client datagram to the server and every answer back, for ms of fake time.
  void run(uint64_t ms) {
    for (uint64_t t = 0; t <= ms; t += 20) {
      // The size is read again each time round, because an answer can make the client send more;
      // its responses thus reach the server in the same round, before the check that ends the run.
      while (fed_ < sent_.size()) {
        std::vector<std::vector<uint8_t>> outs;
        bex_emu_input(emu_, sent_[fed_].bytes.data(), sent_[fed_].bytes.size(), g_now_ns / 1000000,
                      &outs);
        fed_++;
        for (auto &o : outs) {
          answers_.push_back(o);
          deliver(o);
        }
      }
      if (res_.finished || res_.errors) return;
      g_now_ns += 20000000;
      kosu_ts_t now = g_now_ns / 1000000;
      // Timers fire from here alone, after the clock has moved.
      timer_proxy_mgr_check(builder_.tpm_, &now);
    }
  }
  // The owner parks a finished or failed attempt: later answers never reach it.
  void deliver(const std::vector<uint8_t> &o) {
    if (res_.finished || res_.errors) return;
    // The lowest bit of the first byte tells a data packet from a handshake packet.
    if (o[0] & 1) {
      dangling_process_data_pkt(d_, nullptr, nullptr, &remote_, o.data(), o.size());
      return;
    }
    initial_packet_t *p = init_pkt_create(0, 0, 0);
    ASSERT_EQ(init_pkt_serialize_from(p, o.data(), o.size()), 0);
    dangling_process_init_pkt(d_, nullptr, nullptr, &remote_, p);
    init_pkt_destroy(p);
  }
  // The caller destroys the returned packet, even when parsing failed.
  initial_packet_t *parse(const std::vector<uint8_t> &b) {
    initial_packet_t *p = init_pkt_create(0, 0, 0);
    EXPECT_EQ(init_pkt_serialize_from(p, b.data(), b.size()), 0);
    return p;
  }

  char name_[8] = "hs";
  session_builder_t builder_ = {};
  connection_ctx_t *ctx_ = nullptr;
  kosu_sk_addr_t remote_;
  dangling_connection_t *d_ = nullptr;
  bex_emu *emu_ = nullptr;
  Result res_;
  std::vector<Sent> sent_;
  std::vector<std::vector<uint8_t>> answers_;  // the server's, in order
  // How many of sent_ the server has already seen.
  size_t fed_ = 0;
};

// A new attempt from the same address whose hello carries the last one's number (its clock
// 2^24 ms on) but a connection id of its own is answered afresh, not as a repeat.
TEST_F(Handshake, NewAttemptWithTheLastNumberIsAnsweredAfresh) {
  const uint64_t first_ms = g_now_ns / 1000000;
  start(false, bex_emu_opts());
  run(100);
  ASSERT_EQ(res_.finished, 1);
  const uint32_t no = emu_->client.client_pkt_no;
  // Destroyed here because attempt replaces the pointer. The first handshake ran in clear, so
  // resetting res_ below drops no crypter pair.
  dangling_connection_destroy(d_);
  res_ = Result();
  const size_t answered = answers_.size();
  // Counted from the first hello and not from the present time: exactly 2^24 ms later the 24-bit
  // number, taken from the clock, comes out the same.
  g_now_ns = (first_ms + 0x1000000ull) * 1000000ull;
  attempt(false, 0x0102030405060708ull);
  run(100);
  EXPECT_EQ(emu_->client.client_pkt_no, no);
  EXPECT_EQ(res_.finished, 1);
  EXPECT_EQ(res_.errors, 0);
  ASSERT_GT(answers_.size(), answered);
  // The first answer given to the second attempt, at the index where the first attempt's answers
  // ended.
  initial_packet_t *a = parse(answers_[answered]);
  EXPECT_EQ(a->connection_id_, 0x0102030405060708ull);  // not the last attempt's answer again
  init_pkt_destroy(a);
}

// Seals with one side's encrypter and opens with the other's decrypter.
bool crosses(EncrypterInterface *e, DecrypterInterface *d, uint64_t pn) {
  const uint8_t ad[4] = {1, 2, 3, 4};
  uint8_t msg[5] = {'h', 'e', 'l', 'l', 'o'}, sealed[64], opened[64];
  size_t n = 0, m = 0;
  if (!e->encrypt_packet(e, pn, ad, 4, msg, 5, sealed, &n, sizeof(sealed))) return false;
  if (!d->decrypt_packet(d, pn, ad, 4, sealed, n, opened, &m, sizeof(opened))) return false;
  return m == 5 && memcmp(opened, msg, 5) == 0;
}

TEST_F(Handshake, EstablishesInClearAndProtected) {
  for (bool protect : {false, true}) {
    SCOPED_TRACE(protect);
    Restart();
    bex_emu_opts o;
    o.first_pkt_no = 0x123456;
    o.early_data = "server-early";
    start(protect, o, "client-early");
    run(100);
    ASSERT_EQ(res_.finished, 1);
    EXPECT_EQ(res_.errors, 0);
    EXPECT_TRUE(emu_->client.established);
    // The sequence after a handshake starts one past the number the handshake packet used:
    // 0x123456 + 1. The client's own side follows the same rule.
    EXPECT_EQ(res_.info.remote_initial_sequence, 0x123457u);
    EXPECT_EQ(res_.info.local_initial_sequence, emu_->client.client_pkt_no + 1);
    EXPECT_EQ(res_.info.connection_id, 0x1122334455667788ull);
    EXPECT_EQ(emu_->client.connection_id, 0x1122334455667788ull);
    EXPECT_EQ(res_.peer_early, "server-early");
    EXPECT_EQ(std::string(emu_->client.early_data.begin(), emu_->client.early_data.end()),
              "client-early");
    // Hello x3 then response x3; a protected hello carries no clear early data.
    ASSERT_EQ(sent_.size(), 6u);
    initial_packet_t *hello = parse(sent_[0].bytes);
    // Both comparisons are against protect, so one line checks both modes: in clear the early data
    // is there and CPTO is not, protected it is the other way round. Finding a tag returns 0.
    EXPECT_EQ(hello->early_data_.count == 0, protect);
    EXPECT_EQ(init_pkt_get_tag(hello, BEX_TAG_CPTO, nullptr) == 0, protect);
    init_pkt_destroy(hello);
    if (protect) {
      ASSERT_NE(res_.pair, nullptr);
      EXPECT_TRUE(crosses(res_.pair->encrypter, emu_->client.pair->decrypter, 7));
      // 0xFFFFFF is the highest number that 24 bits hold.
      EXPECT_TRUE(crosses(emu_->client.pair->encrypter, res_.pair->decrypter, 0xFFFFFF));
      EXPECT_FALSE(crosses(res_.pair->encrypter, res_.pair->decrypter, 7));  // directions differ
    } else {
      EXPECT_EQ(res_.pair, nullptr);
    }
  }
}

// A way for the server to answer wrongly, the error the client must report for it, and whether the
// client's last packet must be a reset.
struct FaultCase {
  const char *name;
  bool protect;
  int fault;
  error_event_type_e event;
  bool rst_sent;
};

TEST_F(Handshake, WrongAnswersEndTheAttempt) {
  const FaultCase cases[] = {
      {"wrong acked number", false, kBexFaultWrongAck, kInvalidHandshake, true},
      {"missing CPTO", true, kBexFaultNoCrypto, kInvalidHandshake, true},
      {"extra CPTO", false, kBexFaultExtraCrypto, kInvalidHandshake, true},
      {"proof demand", false, kBexFaultProofDemand, kInvalidProofDemand, true},
      {"ack without syn", false, kBexFaultAckOnly, kInvalidHandshake, true},
      {"server reset", false, kBexFaultReset, kResetByPeer, false},
      {"bad early data tag", true, kBexFaultBadTag, kInvalidHandshake, true},
      {"other AEAD", true, kBexFaultOtherAead, kInvalidHandshake, true},
  };
  for (const FaultCase &c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    bex_emu_opts o;
    o.fault = c.fault;
    // Gives the server early data to seal, which the bad tag case needs.
    o.early_data = "x";
    start(c.protect, o);
    run(100);
    EXPECT_EQ(res_.finished, 0);
    EXPECT_EQ(res_.errors, 1);
    EXPECT_EQ(res_.event, c.event);
    EXPECT_FALSE(emu_->client.established);
    initial_packet_t *last = parse(sent_.back().bytes);
    // A reset from the server is not answered with another reset; the other faults are.
    EXPECT_EQ(init_pkt_is_rst_packet(last), c.rst_sent);
    if (c.rst_sent) {
      // The client's reset also acknowledges and carries the connection id, which lets the server
      // match it to the attempt.
      EXPECT_TRUE(init_pkt_is_ack_packet(last));
      EXPECT_EQ(last->connection_id_, 0x1122334455667788ull);
    }
    init_pkt_destroy(last);
    size_t n = sent_.size();
    run(5000);  // the attempt is over: no more hellos
    EXPECT_EQ(sent_.size(), n);
  }
}

TEST_F(Handshake, ResetNotAckingTheHelloIsIgnored) {
  start(false, bex_emu_opts());
  // It acknowledges number 99, which is not the hello's, so it is refused with -1 and the attempt
  // goes on to finish.
  initial_packet_t *r = init_pkt_create(0, 0, 99);
  init_pkt_set_rst(r);
  init_pkt_set_ack(r);
  EXPECT_EQ(dangling_process_init_pkt(d_, nullptr, nullptr, &remote_, r), -1);
  init_pkt_destroy(r);
  EXPECT_EQ(res_.errors, 0);
  run(100);
  EXPECT_EQ(res_.finished, 1);
}

TEST_F(Handshake, HelloBacksOffAndRepeatsItself) {
  // Copies sent per hello for a protection rate: unset gives 3, 1 gives 1, and 5 is held at 3.
  struct {
    int rate;
    size_t copies;
  } rates[] = {{0, 3}, {1, 1}, {5, 3}};
  for (auto &r : rates) {
    SCOPED_TRACE(r.rate);
    Restart();
    bex_emu_opts o;
    o.fault = kBexFaultSilent;
    start(true, o, nullptr, r.rate);
    uint64_t t0 = g_now_ns / 1000000;
    run(6300);
    // Hellos leave in whole groups of copies, so the loop below can step from group to group and
    // compare within each.
    ASSERT_EQ(sent_.size() % r.copies, 0u);
    std::vector<uint64_t> at;
    for (size_t i = 0; i < sent_.size(); i += r.copies) {
      at.push_back(sent_[i].at - t0);
      for (size_t k = 1; k < r.copies; k++) EXPECT_EQ(sent_[i + k].bytes, sent_[i].bytes);
      EXPECT_EQ(sent_[i].bytes, sent_[0].bytes);  // same packet number and nonce
    }
    // Due at 150, +300, +600, +1200, +2000, checked on the 100 ms grid.
    const std::vector<uint64_t> want = {0, 200, 500, 1100, 2300, 4300, 6300};
    // A delay counts from the moment the last timer fired, not from when it was due: 150 is seen
    // at 200, then 200 + 300 = 500, 500 + 600 = 1100, 1100 + 1200 = 2300. From there the step
    // stays at 2000.
    EXPECT_EQ(at, want);
  }
}

TEST_F(Handshake, DroppedAnswersAreRecoveredByResends) {
  bex_emu_opts o;
  o.drop_syn_ack = 2;
  start(true, o, nullptr, 1);  // one copy per hello: only resends get through
  run(3000);
  EXPECT_EQ(res_.finished, 1);
  // The hellos at 0 and 200 ms lose their answers and the one at 500 ms gets through, well inside
  // the 3000 ms allowed.
  EXPECT_EQ(emu_->client.hellos, 3);
  EXPECT_EQ(emu_->dropped, 2);
  EXPECT_TRUE(emu_->client.established);
}

TEST_F(Handshake, DataBeforeEstablishmentBacksOffUnreported) {
  bex_emu_opts o;
  o.fault = kBexFaultData;
  start(false, o);
  run(40);
  EXPECT_EQ(res_.errors, 0);
  // Data at this stage is no error for the owner: the attempt falls back to unconnected and tries
  // again by itself.
  EXPECT_EQ(d_->state_, STATE_UNCONNECTED);
  EXPECT_EQ(d_->retry_times_, 3u);  // one back-off step per copy answered with data
  // Indexes 0 to 2 are the three hello copies, so 3 is the first reply to the data: a plain reset,
  // with no ack because no handshake number was received to acknowledge.
  initial_packet_t *rst = parse(sent_[3].bytes);
  EXPECT_TRUE(init_pkt_is_rst_packet(rst));
  EXPECT_FALSE(init_pkt_is_ack_packet(rst));
  init_pkt_destroy(rst);
  uint32_t first_no = hdr_no((sent_[0].bytes));
  // A new hello, with a new packet number, 1200-2000 ms later.
  size_t n = sent_.size();
  // The server behaves from here on, so the next hello can complete the handshake.
  emu_->opts.fault = kBexFaultNone;
  run(2100);
  ASSERT_GT(sent_.size(), n);
  EXPECT_GE(sent_[n].at - sent_[3].at, 1200u);
  // 100 ms more than the longest delay, because timers are checked on a 100 ms grid.
  EXPECT_LE(sent_[n].at - sent_[3].at, 2100u);
  EXPECT_NE(hdr_no((sent_[n].bytes)), first_no);
  EXPECT_EQ(res_.finished, 1);
}

TEST_F(Handshake, ServerPacketNumberAtTheWrapEdge) {
  bex_emu_opts o;
  o.first_pkt_no = 0xFFFFFF;
  start(true, o);
  run(100);
  ASSERT_EQ(res_.finished, 1);
  // One past 0xFFFFFF is kept as 0x1000000 and not wrapped to 0: the sequence is wider than the 24
  // bits on the wire.
  EXPECT_EQ(res_.info.remote_initial_sequence, 0x1000000u);
  EXPECT_TRUE(crosses(emu_->client.pair->encrypter, res_.pair->decrypter, 0xFFFFFF));
}

}  // namespace

namespace {

// The handshake's keys and sequence numbers carry a connection: data both ways opens at the peer.
struct Peer {
  // Points at the test's clock, which both peers share, so one step moves both.
  kosu_ts_t *clock = nullptr;
  std::vector<Bytes> out;
  connection_t *conn = nullptr;
  connection_visitor_t upper = {};
  std::vector<std::string> got;
  // Takes over the crypter pair, so the caller must set its own pointer to null afterwards. The
  // connection keeps pointers to this and to upper, so a Peer may not move once it is open.
  void open(kosu_ts_t *c, const initial_info_t &info, crypter_pair_t *pair) {
    clock = c;
    upper.on_stream_frame_received = [](void *ctx, stream_frame_t *f) {
      static_cast<Peer *>(ctx)->got.emplace_back(static_cast<const char *>(f->payload_.values),
                                                 f->payload_.count);
    };
    connection_cfg_t cfg = {};
    cfg.init_info = info;
    cfg.upper = &upper;
    cfg.crypter_pair_pp = &pair;
    cfg.clock = clock;
    cfg.writer.context = this;
    cfg.writer.send = [](void *ctx, const kosu_sk_addr_t *, const void *data,
                         size_t len) -> int32_t {
      const uint8_t *p = static_cast<const uint8_t *>(data);
      static_cast<Peer *>(ctx)->out.emplace_back(p, p + len);
      return (int32_t)len;
    };
    conn = connection_create(&cfg);
    ASSERT_NE(conn, nullptr);
    // The visitor callbacks get this context and cast it to Peer. The writer has its own context
    // field, set above, so both have to be filled in.
    connection_set_context(conn, this);
  }
  void send(const char *s) {
    stream_frame_t *f = stream_frame_create(3);
    stream_frame_set_payload(f, s, strlen(s));
    // A refused frame still belongs to the caller; an accepted one is the connection's.
    if (!connection_send_stream_data(conn, f)) stream_frame_destroy(f);
    connection_flush(conn);
  }
  void pass_to(Peer &to) {
    // What the receiver sends in reply goes to its own out, not to the list being walked, so a
    // Peer must not pass to itself.
    for (auto &b : out) connection_on_pkt_recv(to.conn, nullptr, nullptr, b.data(), b.size());
    out.clear();
  }
  ~Peer() { connection_destroy(conn); }
};

TEST_F(Handshake, KeysAndSequencesCarryAConnection) {
  // The server's first data number is one past first. From 0xFFFFFE that is 0xFFFFFF, so the
  // second of its packets already crosses the 24-bit wrap.
  for (uint32_t first : {0x000010u, 0xFFFFFEu}) {
    SCOPED_TRACE(first);
    Restart();
    bex_emu_opts o;
    o.first_pkt_no = first;
    start(true, o);
    run(100);
    ASSERT_EQ(res_.finished, 1);
    kosu_ts_t clock = g_now_ns / 1000000;
    Peer client, server;
    client.open(&clock, res_.info, res_.pair);
    res_.pair = nullptr;
    // The client's info seen from the other end: the two sequences change places, the connection
    // id stays the same and the role is server.
    initial_info_t sinfo = {res_.info.local_initial_sequence, res_.info.remote_initial_sequence, 50,
                            res_.info.connection_id, kServer};
    server.open(&clock, sinfo, emu_->client.pair);
    emu_->client.pair = nullptr;
    for (int i = 0; i < 4; i++) {
      client.send("up");
      server.send("down");
      // The client's packets go first, so acks the server makes for them can travel back in the
      // same round.
      client.pass_to(server);
      server.pass_to(client);
      clock += 10;
    }
    // Exactly four on each side: nothing lost at the wrap and nothing delivered twice.
    EXPECT_EQ(server.got, std::vector<std::string>(4, "up"));
    EXPECT_EQ(client.got, std::vector<std::string>(4, "down"));
  }
}

}  // namespace
