// The dispatch and access-point clients over loopback: a real UDP transport on a queue
// thread, the test network's access-point logic answering from a socket of the test, and a
// forger on another socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ap_client.h"
#include "ap_selector.h"
#include "crypt_obj.h"
#include "kosu_mm.h"
#include "kosu_marshalling.h"
#include "kosu_mpq.h"
#include "kosu_psb.h"
#include "mabe_client.h"
#include "netc.h"
#include "predefine_ip_list.h"
#include "rtc_channel.h"
#include "rtc_service_sock.h"
#include "rtc_user.h"
#include "rtm_manager.h"
#include "user_account_mgr.h"
#include "testnet_ap.h"
#include "transport.h"
#include "dek_server.h"
#include "wev_ap.h"
#include "tests/common/events.h"
#include "tests/common/fake_service.h"
#include "tests/rtc/test_log_capture.h"

namespace {

// Runs the clients' real request and reply path between sockets on 127.0.0.1. A test starts a
// request on the queue thread, reads the datagram from server_, lets the test network code build
// the answer, and sends it back from server_ or, as a forgery, from forger_. The transport and the
// clients handle that reply on the queue, so tests read the channel state it changes through
// on_queue or wait_on_queue. The last tests need no socket and check two pure mappings.
std::atomic<int> g_error_code{0};
test_wait::Events g_error_ev;
// The code is stored before the notification, so a waiter that wakes finds it. It is atomic
// because the callback may run on another thread than the test.
void on_error_cb(connection_id_t, int code, const char *) {
  g_error_code = code;
  g_error_ev.Notify();
}

// Opens a UDP socket on a port the system picks, which lets several runs share a machine, and
// leaves the full address in addr. Returns -1 when the socket cannot be made or bound.
int udp_on_loopback(kosu_sk_addr_t *addr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  memset(addr, 0, sizeof(*addr));
  addr->in.sin_family = AF_INET;
  addr->in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, &addr->sa, sizeof(addr->in)) != 0) return -1;
  // The port was 0 up to the bind; this reads back the one that was given.
  socklen_t l = sizeof(addr->in);
  getsockname(fd, &addr->sa, &l);
  // A datagram that never comes ends recvfrom after 5 s, so the test fails instead of hanging.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Runs fn on the queue's thread and comes back when it is done. The call has to be synchronous: b
// and fn live in this stack frame, and callers read what fn wrote right afterwards.
template <typename Fn>
void on_queue(kosu_mpq_t q, Fn fn) {
  struct box {
    Fn *fn;
  } b{&fn};
  // Captures nothing, so that it converts to a plain function pointer; the closure to run travels
  // as an address in argv[0].
  auto tramp = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t argc, uintptr_t *argv) {
    if (argc == 1) (*reinterpret_cast<box *>(argv[0])->fn)();
  };
  // A fatal failure leaves only this function, and one inside fn leaves only fn. A test that must
  // stop then has to ask HasFatalFailure itself.
  ASSERT_EQ(kosu_mpq_call(q, -1, "discovery_on_queue", tramp, 1, reinterpret_cast<uintptr_t>(&b)),
            0);
}

// Fills in by hand the parts of the service, the selector and the channel that the clients use,
// with one queue for the SDK's work and one for callbacks. The peers are server_, which answers,
// and forger_, whose datagrams have the wrong source.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.emplace(RTC_LOG_DEBUG);  // lines wake wait_on_queue
    kosu_ctor();
    g_error_code = 0;
    server_ = udp_on_loopback(&server_addr_);
    forger_ = udp_on_loopback(&forger_addr_);
    ASSERT_GE(server_, 0);
    ASSERT_GE(forger_, 0);
    testnet_options_default(&opt_);
    // Tests look for these ports again: 4700 in the edge candidate, and 4805 as 9135 after the
    // messaging port rule.
    opt_.edge_port = 4700;
    opt_.rtm_port = 4805;
    const uint8_t ip[4] = {127, 0, 0, 1};
    ap_ = testnet_ap_create(&opt_, ip, 4);
    ASSERT_NE(nullptr, ap_);

    fake_.Reset();
    service_.predef_ips = predefine_ip_list_create(AREA_CODE_CN, false);
    ASSERT_NE(nullptr, service_.predef_ips);
    // The 32 characters appear again as the first string in the expected bytes of the address
    // request.
    strcpy(service_.service_uuid, "0123456789abcdef0123456789abcdef");
    service_.app_id = "discovery-app";
    service_.handler.on_error = on_error_cb;
    // A selector whose choice is the responder: its dispatch address is the socket above.
    memset(&sel_, 0, sizeof(sel_));
    rtc_list_init(&sel_.all_servers);
    rtc_list_init(&sel_.avails);
    memset(&used_, 0, sizeof(used_));
    // Points at an empty entry, so that the selector counts as having a choice; the addresses to
    // use are those set in the next line.
    sel_.used = &used_;
    sel_.ap_comm = sel_.ap_mabe = sel_.ap_pelmo_lbs = server_addr_;
    service_.ap_selector = &sel_;

    // Lists are initialised after the memset, because an empty list head must point to itself and
    // zero bytes do not make one.
    memset(&ch_, 0, sizeof(ch_));
    INIT_LIST_HEAD(&ch_.node);
    INIT_LIST_HEAD(&ch_.node2);
    rtc_list_init(&ch_.mabe.dek_servers);
    ch_.service = &service_;
    ch_.conn_id = 1;
    strcpy(ch_.name_id, "ch:1");
    ch_.join.name = const_cast<char *>("room-7");
    // Waiting for the dispatch reply. Tests that only want refreshed candidates change this to
    // joined before they start.
    ch_.join.state = cst_w_mabe_ccga_res;
    ch_.mabe.country = COUNTRY_TYPE_UNKNOWN;
    ch_.opt.ch_profile = CHANNEL_PROFILE_LIVE_BROADCASTING;
    ch_.opt.ch_role = CLIENT_ROLE_BROADCASTER;
    // The request carries the sum of both rates: 128 + 1024 = 1152.
    ch_.opt.audio_bitrate = 128;
    ch_.opt.video_bitrate = 1024;
    kosu_dynamic_bytes_copy_data(&ch_.join.token, "tok", 4);  // with its NUL

    q_ = kosu_mpq_create(3, 100, "discovery", nullptr, nullptr, nullptr);
    ASSERT_GE(q_, 0);
    service_.cb_q = kosu_mpq_create(3, 100, "discovery-cb", nullptr, nullptr, nullptr);
    ASSERT_GE(service_.cb_q, 0);
  }

  // Client, transport and candidates are released on the queue, the thread that used them. Only
  // when both queues have ended do the address list, the responder and the sockets go, so no
  // handler can still reach them.
  void TearDown() override {
    on_queue(q_, [&] {
      if (ch_.join.mabe_client) mabe_client_destroy(ch_.join.mabe_client);
      ch_.join.mabe_client = nullptr;
      if (service_.ap_common_trans) transport_destroy(service_.ap_common_trans);
      service_.ap_common_trans = nullptr;
      dek_server *s, *n;
      // The safe form keeps the next entry in n, since the current one is freed in the body.
      list_for_each_entry_safe(s, n, &ch_.mabe.dek_servers.head, node) {
        list_del(&s->node);
        dek_server_destroy(s);
      }
      // The flag tells whether the buffer belongs to the field; only then is it freed.
      if (ch_.mabe.app_cert.allocated) free(ch_.mabe.app_cert.values);
      if (ch_.join.token.allocated) free(ch_.join.token.values);
    });
    kosu_mpq_destroy_wait(q_);
    kosu_mpq_destroy_wait(service_.cb_q);
    predefine_ip_list_destroy(service_.predef_ips);
    testnet_ap_destroy(ap_);
    close(server_);
    close(forger_);
  }

  // One datagram at the responder, and where it came from.
  std::vector<uint8_t> receive(kosu_sk_addr_t *from) {
    uint8_t buf[2048];
    socklen_t l = sizeof(from->in);
    ssize_t n = recvfrom(server_, buf, sizeof(buf), 0, &from->sa, &l);
    // A timeout or an error gives an empty vector, which callers catch by its size.
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>();
  }

  // Lets the test network handle a request as if it had come from the given address. The time is
  // fixed at 1700000000000 ms, so tests can expect exact values for the ticket and the encryption
  // header. No answer gives an empty vector.
  std::vector<uint8_t> answer(const std::vector<uint8_t> &req, const kosu_sk_addr_t &from) {
    uint8_t out[2048];
    char ip[64];
    netc_get_addr_str(&from, ip, sizeof(ip));
    ssize_t n = testnet_ap_handle(ap_, TESTNET_PORT_AP, ip, ntohs(from.in.sin_port), req.data(),
                                  req.size(), out, sizeof(out), 1700000000000ull);
    return n > 0 ? std::vector<uint8_t>(out, out + n) : std::vector<uint8_t>();
  }

  // The socket chosen decides the source address the client sees, and that is what separates a
  // real reply from a forged one.
  void send_from(int fd, const std::vector<uint8_t> &bytes, const kosu_sk_addr_t &to) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              sendto(fd, bytes.data(), bytes.size(), 0, &to.sa, sizeof(to.in)));
  }

  // Creates the client and sends the first request in one queue task, so no reply can be handled
  // in between.
  void start_dispatch() {
    on_queue(q_, [&] {
      mabe_client_cfg_t cfg{&ch_};
      ch_.join.mabe_client = mabe_client_create(&cfg);
      ASSERT_NE(nullptr, ch_.join.mabe_client);
      EXPECT_EQ(0, mabe_client_get_dek_addr(ch_.join.mabe_client));
    });
  }

  // Bounded wait for a condition read on the queue thread, read again after each line the SDK
  // logs (the handling of a datagram logs), once the handler that logged it is done.
  template <typename Pred>
  bool wait_on_queue(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Taken before the condition is read: a line logged between the reading and the wait is
      // newer than the mark, so its wake-up is not lost.
      const uint64_t mark = rtc_test::LogCapture::Count();
      bool ok = false;
      on_queue(q_, [&] { ok = pred(); });
      if (ok) return true;
      // False means that 20 s have passed in all, not since the last line, because the deadline is
      // fixed once.
      if (!rtc_test::LogCapture::WaitAfter(mark, end)) return false;
    }
  }

  // The service's access-point transport towards the responder, made once; on the queue.
  void open_ap_comm() {
    // Tests with several rounds come here again and keep the first transport, and with it the
    // client port. TearDown destroys it.
    if (!service_.ap_common_trans) {
      transport_config_t cfg;
      memset(&cfg, 0, sizeof(cfg));
      cfg.name = "ap_comm";
      cfg.sock_type = kSockUdp;
      cfg.context = &service_;
      cfg.callback.on_data = __service_on_data;
      // Datagrams from any other address than this one are dropped by the transport, which logs
      // "not from the server".
      cfg.dst_addr = server_addr_;
      service_.ap_common_trans = transport_create(&cfg);
    }
    ASSERT_NE(nullptr, service_.ap_common_trans);
  }

  int server_ = -1, forger_ = -1;
  kosu_sk_addr_t server_addr_, forger_addr_;
  testnet_options_t opt_;
  testnet_ap_t *ap_ = nullptr;
  FakeService fake_;
  rtc_service_t &service_ = fake_.svc;
  ap_selector_t sel_;
  ap_server_t used_;
  rtc_channel_t ch_;
  kosu_mpq_t q_ = -1;
  std::optional<rtc_test::LogCapture> log_;
};

std::string detail_of(const i32_str_pair_vector_t &d, uint32_t key) {
  const auto *p = static_cast<const i32_str_pair_t *>(d.values);
  for (uint16_t i = 0; p && i < d.count; i++)
    if (p[i].i32 == key)
      return std::string(static_cast<const char *>(p[i].str.values), p[i].str.count);
  return "<none>";
}

// Unpacks the body behind the header into m. After success the caller has to finish m with
// kosu_fini_typed_obj; for input shorter than the header m is not even initialised.
template <typename T>
bool decode(const kosu_type_info_t *type, T *m, const std::vector<uint8_t> &bytes) {
  if (bytes.size() < WEV_HEADER_SIZE) return false;
  kosu_init_typed_obj(type, m);
  kosu_psb_t *psb = kosu_alloc_user_psb(const_cast<uint8_t *>(bytes.data()), bytes.size());
  // The buffer wraps the caller's bytes: put marks them all as filled, then pull moves the start
  // past the header.
  kosu_psb_put(psb, bytes.size());
  kosu_psb_pull(psb, WEV_HEADER_SIZE);
  const bool ok = kosu_unmarshal(type, m, psb) >= 0;
  kosu_free_psb_list(psb);
  return ok;
}

// Joined already, so the reply refreshes the candidates without a new login.
TEST_F(LoopbackTest, DispatchRoundTripFillsEdgeCandidatesAndIgnoresForgedReply) {
  ch_.join.state = cst_joined;
  start_dispatch();
  kosu_sk_addr_t client;
  std::vector<uint8_t> req = receive(&client);
  ASSERT_GE(req.size(), 6u);
  // Bytes 4 and 5 of the header hold the message type, low byte first. A later test looks for the
  // same 42 to recognise a repeated request.
  EXPECT_EQ(42, req[4] | (req[5] << 8));

  PCreateChannelAndGetAddrs_v5 m;
  ASSERT_TRUE(decode(&PCreateChannelAndGetAddrs_v5_struct_type, &m, req));
  // The client has no id yet and sends 0; the reply gives it one, checked below as not 0.
  EXPECT_EQ(0u, m.uid);
  ASSERT_EQ(4u, m.key.count);  // the token and its NUL
  EXPECT_EQ(0, memcmp(m.key.values, "tok", 4));
  EXPECT_EQ("room-7", std::string(static_cast<const char *>(m.channel.values), m.channel.count));
  EXPECT_EQ("1", detail_of(m.detail, AP_DETAIL_KEY_CLIENT_ROLE));
  EXPECT_EQ("1152", detail_of(m.detail, AP_DETAIL_KEY_TARGET_BITRATE));
  EXPECT_EQ("CN", detail_of(m.detail, AP_DETAIL_KEY_AREA_CODE));
  // A setting that was left alone is not sent at all, rather than sent with an empty value.
  EXPECT_EQ("<none>", detail_of(m.detail, AP_DETAIL_KEY_AUDIO_SCENARIO_TYPE));
  kosu_fini_typed_obj(&PCreateChannelAndGetAddrs_v5_struct_type, &m);

  const std::vector<uint8_t> reply = answer(req, client);
  ASSERT_FALSE(reply.empty());
  send_from(forger_, reply, client);  // the same bytes from the wrong source
  send_from(server_, reply, client);
  ASSERT_TRUE(wait_on_queue([&] { return ch_.mabe.dek_servers.count >= 1; }));

  on_queue(q_, [&] {
    EXPECT_EQ(1u, ch_.mabe.ccga_success_count);  // the forged copy never counted
    EXPECT_EQ(1u, ch_.mabe.dek_servers.count);
    EXPECT_EQ(testnet_ap_cid(ap_, "room-7", 6), ch_.join.cid);
    EXPECT_NE(0u, ch_.join.uid);
    dek_server *s = list_first_entry(&ch_.mabe.dek_servers.head, dek_server, node);
    char ip[64];
    netc_get_addr_str(&s->sk_addr, ip, sizeof(ip));
    EXPECT_STREQ("127.0.0.1", ip);
    EXPECT_EQ(4700, netc_get_addr_port(&s->sk_addr));
    EXPECT_EQ(SERVER_TYPE_WEV, s->type);
    // The ticket has to carry the ids the channel took from the same reply, so this text ties the
    // two together.
    const std::string want =
        "tn:" + std::to_string(ch_.join.cid) + ":" + std::to_string(ch_.join.uid);
    EXPECT_EQ(want,
              std::string(static_cast<const char *>(s->ticket.data.values), s->ticket.data.count));
    // The server time given to answer(), kept with the ticket.
    EXPECT_EQ(1700000000000ull, s->ticket.sts);
    EXPECT_STREQ("127.0.0.1", mabe_client_get_wanip(ch_.join.mabe_client));
    EXPECT_STREQ(TESTNET_ISP_NAME, mabe_client_get_isp(ch_.join.mabe_client));
    EXPECT_STREQ(TESTNET_ISP_NAME, channel_get_isp(&ch_));
    EXPECT_EQ(nullptr, mabe_client_get_isp(nullptr));
    // The state is unchanged and no edge server is in use: a channel that has joined only gets new
    // candidates.
    EXPECT_EQ(cst_joined, ch_.join.state);
    EXPECT_EQ(nullptr, ch_.dek.used_dek);
  });
}

// The packet-encryption header of the channel's packets counts server time from the
// dispatch reply (testnet answers at 1700000000000 ms), not the sender's own uptime.
TEST_F(LoopbackTest, DispatchReplyTimesTheChannelsEncryptionHeader) {
  crypt_obj_config_t cfg{};
  cfg.enable = 1;
  cfg.mode_e = AES_128_GCM;
  cfg.mode_s = crypto_mode_enum_to_string(AES_128_GCM);
  cfg.salt = "";
  cfg.salt_type = "HEX";
  cfg.master_keys = "secret-key";
  cfg.app_id = service_.app_id;
  cfg.channel_name = ch_.join.name;
  cfg.call_context = &ch_;
  ch_.join.crypt_obj = crypt_obj_create(&cfg);
  ASSERT_NE(ch_.join.crypt_obj, nullptr);
  ch_.join.state = cst_joined;
  start_dispatch();
  kosu_sk_addr_t client;
  std::vector<uint8_t> req = receive(&client);
  ASSERT_FALSE(req.empty());
  send_from(server_, answer(req, client), client);
  // Once the reply has been counted, local_ts holds the local moment that goes with the server's
  // time, and the packet below can be timed from it.
  ASSERT_TRUE(wait_on_queue([&] { return ch_.mabe.ccga_success_count == 1; }));
  on_queue(q_, [&] {
    uint8_t plain[20] = "stream message";
    rtc_packet_t pkt{};
    pkt.type = RTC_PACKET_TYPE_STREAM_MESSAGE;
    pkt.uid = 5;
    pkt.seq = 1;
    // 1700000000000 + 2500 ms is 1700000002.5 s; the header keeps whole seconds, hence 1700000002.
    pkt.sent_ts = ch_.join.local_ts + 2500;  // sent 2.5 s after the reply
    pkt.payload.values = plain;
    pkt.payload.count = sizeof(plain);
    ASSERT_EQ(crypt_obj_encrypt_pkt(ch_.join.crypt_obj, &pkt), 0);
    ASSERT_GE(pkt.rtc_payload.count, (uint32_t)CRYPT_OBJ_HEADER_LEN);
    const uint8_t *h = pkt.rtc_payload.values;
    // The first four header bytes, high byte first. The casts keep the shift by 24 out of signed
    // arithmetic.
    const uint32_t secs = (uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | h[3];
    EXPECT_EQ(secs, 1700000002u);
    // The encrypted payload may be a buffer of its own, apart from plain, and then the test has to
    // free it.
    if (pkt.rtc_payload.allocated) kosu_free(pkt.rtc_payload.values);
    crypt_obj_destroy(ch_.join.crypt_obj);
    ch_.join.crypt_obj = nullptr;
  });
}

// A reply without edge servers leaves the channel waiting; the next request goes out again.
TEST_F(LoopbackTest, ReplyWithoutAddressesKeepsWaitingAndRequestsAgain) {
  opt_.no_addresses = 1;
  // The responder got its options when it was created, so a changed opt_ has to be handed over
  // again.
  testnet_ap_set_options(ap_, &opt_);
  start_dispatch();
  kosu_sk_addr_t client;
  std::vector<uint8_t> req = receive(&client);
  send_from(server_, answer(req, client), client);
  // An empty reply still counts as a success. That makes the counter the sign to wait for, since
  // the number of servers stays at 0.
  ASSERT_TRUE(wait_on_queue([&] { return ch_.mabe.ccga_success_count == 1; }));
  on_queue(q_, [&] {
    EXPECT_EQ(0u, ch_.mabe.dek_servers.count);
    EXPECT_EQ(cst_w_mabe_ccga_res, ch_.join.state);
    // The channel still waits, so asking again is accepted and sends a second datagram.
    EXPECT_EQ(0, mabe_client_get_dek_addr(ch_.join.mabe_client));
  });
  kosu_sk_addr_t again;
  // A missing or short datagram gives -1, which fails the comparison without reading past the end.
  EXPECT_EQ(42, [&] {
    std::vector<uint8_t> r = receive(&again);
    return r.size() >= 6 ? r[4] | (r[5] << 8) : -1;
  }());
  // The same source port shows that the second request went out through the same socket.
  EXPECT_EQ(client.in.sin_port, again.in.sin_port);
}

TEST_F(LoopbackTest, ErrorReplyRaisesMappedErrorEvent) {
  opt_.reply_code = 10010;  // 10 after the modulo: token expired
  testnet_ap_set_options(ap_, &opt_);
  start_dispatch();
  kosu_sk_addr_t client;
  std::vector<uint8_t> req = receive(&client);
  send_from(server_, answer(req, client), client);
  // The result of the wait is not looked at: after a timeout the code is still 0 and the next line
  // fails.
  g_error_ev.WaitUntil([] { return g_error_code.load() != 0; }, 5000);
  EXPECT_EQ(ERR_TOKEN_EXPIRED, g_error_code.load());
  on_queue(q_, [&] {
    // The error reply was handled but is no success, and it brings no candidates.
    EXPECT_EQ(0u, ch_.mabe.ccga_success_count);
    EXPECT_EQ(0u, ch_.mabe.dek_servers.count);
  });
}

// Reads pairs of hex digits and skips all else, so spaces and bars may divide the fields. The
// digits of one byte must stand together.
std::vector<uint8_t> from_hex(const char *hex) {
  std::vector<uint8_t> out;
  for (const char *p = hex; *p;) {
    if (!isxdigit(static_cast<unsigned char>(p[0]))) {
      p++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return out;
}

// An address answer re-made with some fields changed.
template <typename Fn>
std::vector<uint8_t> changed_answer(const std::vector<uint8_t> &reply, Fn change) {
  PGetAPAddrsRes8 m;
  // An answer that cannot be unpacked gives an empty vector; callers check for that before
  // sending.
  if (!decode(&PGetAPAddrsRes8_struct_type, &m, reply)) return {};
  change(m);
  std::vector<uint8_t> out(2048);
  kosu_psb_t *psb = kosu_alloc_user_psb(out.data(), out.size());
  // Packs header and body anew, so the length in the header fits the changed texts. A result of 0
  // or less ends as an empty vector.
  const ssize_t n = netc_marshal_typed_data(psb, WEV_SERVER_TYPE_AP, URI_PGetAPAddrsRes8,
                                            &PGetAPAddrsRes8_struct_type, &m);
  kosu_free_psb_list(psb);
  kosu_fini_typed_obj(&PGetAPAddrsRes8_struct_type, &m);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void set_text(wev_string_t *s, const char *text) { kosu_dynamic_string_strcpy(s, text); }

// The request's bytes: operation id 0, the given uid, the account and the area name.
TEST_F(LoopbackTest, AddressRequestBytes) {
  // Waiting requests are kept outside the service, so those of an earlier test are dropped first.
  ap_client_forget_requests();
  on_queue(q_, [&] {
    open_ap_comm();
    if (HasFatalFailure()) return;
    const kosu_ts_t now = 5000;
    ap_require_in_call_address_request(&service_, "room-7", "acct", 7, "tok", AP_ADDRESS_TYPE_P2P,
                                       &now);
  });
  kosu_sk_addr_t client;
  // The first two bytes give the length of the whole datagram: 0x59 = 89, from 6 for the header,
  // 34 for the sid, 16 for the three numbers, 5 and 8 for key and channel, and 20 for the details.
  // Each text has a two-byte length before it, low byte first. The details are a count of 2, then
  // key 6 with "acct" and key 11 with "CN".
  const std::vector<uint8_t> want = from_hex(
      "59 00 00 00 45 00"
      "| 20 00 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66"
      "        30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66"          // sid
      "| 02 00 00 00 | 00 00 00 00 00 00 00 00 | 07 00 00 00"            // flag, opid 0, uid
      "| 03 00 74 6f 6b | 06 00 72 6f 6f 6d 2d 37"                       // key, channel
      "| 02 00 06 00 00 00 04 00 61 63 63 74 0b 00 00 00 02 00 43 4e");  // account, area
  EXPECT_EQ(want, receive(&client));
}

// Answers count only for a request still waiting with the same flag, sent to the access point
// the answer comes from, and, where the handler asks, for the same channel; the answer's uid and
// operation id are not read. Each request is answered once.
TEST_F(LoopbackTest, AddressAnswerMatching) {
  ap_client_forget_requests();
  // Two requests wait at once, made at 1000 and 2000 ms, so that an answer can also be tried
  // against the wrong one.
  on_queue(q_, [&] {
    kosu_ts_t now = 1000;
    ap_require_in_call_address_request(&service_, "room-7", nullptr, 7, "tok", AP_ADDRESS_TYPE_P2P,
                                       &now);
    now = 2000;
    ap_require_in_call_address_request(&service_, "rtm-user", nullptr, 0, "tok",
                                       AP_ADDRESS_TYPE_RTM, &now);
  });
  const kosu_sk_addr_t *ap = &server_addr_, *other = &forger_addr_;
  constexpr uint32_t P2P = AP_ADDRESS_TYPE_P2P, RTM = AP_ADDRESS_TYPE_RTM;
  // The order of the rows matters. The refused ones come first and must leave both requests
  // waiting; then each request is taken once, and its repeat is refused.
  struct Case {
    const char *name;
    const kosu_sk_addr_t *ap;
    uint32_t flag;
    const char *cname;  // nullptr: any
    kosu_ts_t now;
    bool taken;
  } cases[] = {
      {"other access point", other, P2P, "room-7", 3000, false},
      {"messaging from another access point", other, RTM, nullptr, 3000, false},
      {"other flag", ap, 64, nullptr, 3000, false},
      {"other channel", ap, P2P, "room-8", 3000, false},
      {"after the wait", ap, P2P, "room-7", 1000 + AP_CLIENT_ANSWER_WAIT_MS + 1, false},
      {"the p2p request", ap, P2P, "room-7", 3000, true},
      {"the p2p request again", ap, P2P, "room-7", 3000, false},
      {"the messaging request, any channel text", ap, RTM, nullptr, 3000, true},
      {"the messaging request again", ap, RTM, nullptr, 3000, false},
  };
  on_queue(q_, [&] {
    // A refusal for lateness does not remove the request: the row after it, with the earlier time
    // 3000, is still taken.
    for (const Case &c : cases)
      EXPECT_EQ(c.taken, ap_client_take_answer(c.ap, c.flag, c.cname, c.now)) << c.name;
  });
}

// Over the socket: a messaging answer counts whatever its cname and uid say, once, and only
// from the access point asked.
TEST_F(LoopbackTest, AddressAnswerOverTheSocket) {
  struct Case {
    const char *name;
    const char *cname;  // nullptr: as the test network echoes it
    bool set_uid;
  } cases[] = {
      {"echoed", nullptr, false},
      {"empty cname", "", false},
      {"other cname and uid", "RTM", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ap_client_forget_requests();
    rtm_manager_t *rtm = rtm_manager_create_detached("rtm-user", nullptr);
    ASSERT_NE(nullptr, rtm);
    // Set to 5 so that the return to 0 after an accepted answer can be seen.
    rtm->try2connect_ap_cnt = 5;
    service_.rtm_manager_handle = rtm;
    on_queue(q_, [&] {
      open_ap_comm();
      if (HasFatalFailure()) return;
      ap_client_register_handlers();
      // The real tick, since the handler measures the age of the request when the answer comes in
      // over the socket.
      const kosu_ts_t now = kosu_tick_now();
      ap_require_in_call_address_request(&service_, "rtm-user", nullptr, 0, "rtm-token",
                                         AP_ADDRESS_TYPE_RTM, &now);
    });
    kosu_sk_addr_t client;
    std::vector<uint8_t> req = receive(&client);
    PGetAPAddrsReq8 m;
    ASSERT_TRUE(decode(&PGetAPAddrsReq8_struct_type, &m, req));
    EXPECT_EQ(0u, m.opid);
    EXPECT_EQ("rtm-token", std::string(static_cast<const char *>(m.key.values), m.key.count));
    EXPECT_NE(0u, m.uid);  // the low bits of the clock when no uid is given
    kosu_fini_typed_obj(&PGetAPAddrsReq8_struct_type, &m);

    const std::vector<uint8_t> echoed = answer(req, client);
    ASSERT_FALSE(echoed.empty());
    // The operation id is changed in every round, and the answer must still count, because
    // requests are not matched by it.
    const std::vector<uint8_t> reply = changed_answer(echoed, [&](PGetAPAddrsRes8 &r) {
      if (c.cname) set_text(&r.cname, c.cname);
      if (c.set_uid) r.uid = 0;
      r.opid = 0x1122334455667788ull;
    });
    // What must not count names another server (port 4806: 9136), so taking it would show.
    const std::vector<uint8_t> elsewhere = changed_answer(reply, [](PGetAPAddrsRes8 &r) {
      static_cast<ap_addr_info_v2 *>(r.addresses.values)[0].port = 4806;
    });
    ASSERT_FALSE(reply.empty());
    ASSERT_FALSE(elsewhere.empty());
    size_t seen = 0;
    rtc_test::LogCapture log(RTC_LOG_WARNING);
    // Loopback keeps the order of these sends: the last is handled after the others.
    send_from(forger_, elsewhere, client);  // from the wrong source
    send_from(server_, reply, client);
    send_from(server_, elsewhere, client);  // a second answer to the one request
    send_from(server_, reply, client);      // a marker: the one before it was handled
    // The forged one stops at the transport, the second answer at the matching.
    size_t not_from_server = 0;
    // Of the four datagrams, the forged one gives "not from the server", the second is taken, and
    // the last two each give "unknown opid". The counts are kept outside the lambda because it
    // runs again after new lines and adds to them.
    ASSERT_TRUE(wait_on_queue([&] {
      for (const std::string &l : log.Take()) {
        if (l.find("unknown opid") != std::string::npos) seen++;
        if (l.find("not from the server") != std::string::npos) not_from_server++;
      }
      return seen == 2 && not_from_server == 1;
    }));
    EXPECT_EQ(0u, rtm->try2connect_ap_cnt);
    on_queue(q_, [&] {
      // The answer's one server, on the TCP messaging port 9130 + (4805 mod 10).
      ASSERT_EQ(1u, rtm->rtm_servers.count);
      const auto *srv = list_first_entry(&rtm->rtm_servers.head, rtm_server_t, node);
      // 9130 + 5 for port 4805. 9136 here would mean that one of the answers naming 4806 was
      // taken.
      EXPECT_EQ(9135, netc_get_addr_port(&srv->sk_addr));
      // Cleared before the manager is destroyed, so that a late datagram does not find a freed one
      // through the service.
      service_.rtm_manager_handle = nullptr;
      rtm_manager_destroy_detached(rtm);
    });
  }
}

// Peer-to-peer answers as a server may send them: the channel is found by name and uid, or by
// a uid that is its connection id, whatever the cname; the request must have asked for it.
TEST_F(LoopbackTest, PeerToPeerAnswerFindsItsChannel) {
  ch_.join.uid = 0;
  ch_.conn_id = 3;
  // An answer finds its channel through this list. The entry is part of the fixture, so it is
  // taken out again before the test ends.
  rtc_list_add_tail(&service_.channels, &ch_.node);
  struct Case {
    const char *name;
    const char *cname;  // nullptr: as the test network echoes it
    bool uid_wrong;
    bool from_forger;
    bool added;
  } cases[] = {
      {"echoed", nullptr, false, false, true},
      {"empty cname, uid the connection id", "", false, false, true},
      {"other cname, uid the connection id", "P2P", false, false, true},
      {"uid of nobody", "", true, false, false},
      {"from another access point", nullptr, false, true, false},
  };
  on_queue(q_, [&] {
    open_ap_comm();
    ap_client_register_handlers();
  });
  rtc_test::LogCapture log(RTC_LOG_INFO);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ap_client_forget_requests();
    // Lines of the case before would satisfy the wait below at once, so the log starts empty for
    // each case.
    log.Clear();
    on_queue(q_, [&] {
      const kosu_ts_t now = kosu_tick_now();
      ap_require_in_call_address_request(&service_, "room-7", "", ch_.conn_id, "tok",
                                         AP_ADDRESS_TYPE_P2P, &now);
    });
    kosu_sk_addr_t client;
    std::vector<uint8_t> req = receive(&client);
    const std::vector<uint8_t> reply = changed_answer(answer(req, client), [&](PGetAPAddrsRes8 &r) {
      if (c.cname) set_text(&r.cname, c.cname);
      // With an empty name, 99 matches neither the channel's uid 0 nor its connection id 3, so
      // nothing is added.
      if (c.uid_wrong) r.uid = 99;
    });
    ASSERT_FALSE(reply.empty());
    send_from(c.from_forger ? forger_ : server_, reply, client);
    // Each possible outcome logs one of these lines, so a refused answer also ends the wait by
    // what it logs and not by the time limit.
    ASSERT_TRUE(wait_on_queue([&] {
      return log.Has("add stun server") || log.Has("can't find ch") || log.Has("unknown opid") ||
             log.Has("not from the server");
    }));
    EXPECT_EQ(c.added, log.Has("add stun server 127.")) << log.All();
  }
  on_queue(q_, [&] { rtc_list_del(&service_.channels, &ch_.node); });
}

// 10005 and 30005 give the same as 5, and 20019 the same as 19: the ten-thousands do not count.
// Codes without an entry of their own, such as 0, 4 or 20, give 105.
TEST(ApResCode, MappingTable) {
  struct {
    uint32_t code;
    int err;
  } cases[] = {{5, 101},     {6, 105},     {7, 102},     {8, 105},    {9, 110},          {10, 109},
               {11, 101},    {12, 110},    {13, 109},    {14, 105},   {15, 115},         {16, 105},
               {17, 105},    {18, 105},    {19, 103},    {4, 105},    {20, 105},         {0, 105},
               {10005, 101}, {30005, 101}, {20019, 103}, {9999, 105}, {0xFFFFFFFFu, 105}};
  for (const auto &c : cases) EXPECT_EQ(c.err, ap_res_code_2_zeltu_code(c.code)) << c.code;
}

// With the first flag set the port is 9120 plus the last digit: 4805 gives 9125, and 10 gives 9120
// even though the second flag is set too. With both flags off the base is 9130, the case the
// socket test above meets.
TEST(ApRtmPort, PortRuleByLinkKind) {
  EXPECT_EQ(9125, ap_rtm_server_port(4805, true, false));
  EXPECT_EQ(9135, ap_rtm_server_port(4805, false, false));
  EXPECT_EQ(9141, ap_rtm_server_port(4805, false, true));
  EXPECT_EQ(9120, ap_rtm_server_port(10, true, true));
}

}  // namespace
