// The local test network's access-point side: hand-written requests in,
// hand-written replies expected, in-process and over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/wev/wev_test_util.h"
#include "testnet_ap.h"
#include "testnet_options.h"
#include "testnet_server.h"

using namespace wevtest;

namespace {

// Byte strings here are little-endian, with bars between groups. A packet opens with a two-byte
// length that counts the whole packet, itself included, then two bytes that are zero in these
// goldens, then a two-byte uri. Here 32 00 is 50 bytes and 2a 00 is uri 42. Texts and lists carry
// a two-byte count in front: 03 00 63 68 31 is "ch1". The last four bytes are the uid, zero to
// have one assigned, and the uid test patches them by position from the end.
const char kDispatchReq[] =
    "32 00 00 00 2a 00 | e8 03 00 00 00 00 00 00 | 04 00 74 6f 6b 00 | 03 00 63 68 31 | 00 00"
    "| 02 00 09 00 00 00 01 00 31 0b 00 00 00 04 00 47 4c 4f 42 | 00 00 00 00";
// cid of "ch1" 0x4d8614ed; first assigned uid 0x40000001; ticket "tn:<cid>:<uid>".
const char kDispatchRes[] =
    "6c 00 00 00 2b 00 | 00 00 00 00 | ed 14 86 4d | 01 00 00 40 | 02 00 00 00 01 00 00 00"
    "| 03 00 63 68 31"
    "| 01 00 24 00 04 00 7f 00 00 01 a1 0f 18 00"
    "  74 6e 3a 31 33 30 30 36 33 32 38 31 33 3a 31 30 37 33 37 34 31 38 32 35"
    "| 02 00 01 00 00 00 09 00 31 32 37 2e 30 2e 30 2e 31"  // WAN address, then the ISP
    "  02 00 00 00 10 00 74 65 73 74 6e 65 74 2d 6c 6f 6f 70 62 61 63 6b";
// Uri 69. The length 2e 00 is 46, so a changed field that alters the size needs a new length too,
// or the request is ignored.
const char kApAddrsReq[] =
    "2e 00 00 00 45 00 | 02 00 73 31 | 02 00 00 00 | 00 00 00 00 00 00 00 00 | 07 00 00 00"
    "| 03 00 61 70 70 | 01 00 63 | 01 00 0b 00 00 00 04 00 47 4c 4f 42";
// The reply repeats the request's 02 00 00 00, its eight zero bytes, its 07 00 00 00 and the name
// "c". The bytes 52 2c 0c e6 are the 32-bit FNV-1a hash of "c", just as 0x4d8614ed is that of
// "ch1". The address record's length counts itself: 11 00 is 17, being 2 for the length, 6 for the
// counted IP, 2 more, and 7 for the counted text "tn-ap".
const char kApAddrsRes[] =
    "3e 00 00 00 46 00 | 00 00 00 00 | 02 00 00 00 | 00 00 00 00 00 00 00 00 | 52 2c 0c e6"
    "| 07 00 00 00 | 02 00 00 00 01 00 00 00 | 01 00 63"
    "| 01 00 11 00 04 00 7f 00 00 01 96 0d 05 00 74 6e 2d 61 70 | 00 00";
const char kRegisterReq[] =
    "1c 00 00 00 48 00 | 02 00 73 31 | 02 01 00 00 00 00 00 00 | 03 00 61 70 70 | 03 00 62 6f 62";
// Uri 73, whose low byte 0x49 is what the loopback tests look for at offset 4. The two texts come
// back in the opposite order to the request: "bob" first, then "app".
const char kRegisterRes[] =
    "20 00 00 00 49 00 | 00 00 00 00 | 02 01 00 00 00 00 00 00 | 01 00 00 40 | 03 00 62 6f 62"
    "| 03 00 61 70 70";
const char kReportReq[] =
    "1d 00 00 00 3f 00 | 20 00 00 00 | 03 00 00 00 00 00 00 00 | 00 00 00 00 | 01 00 6b | 00 00"
    "| 00 00";
// Uri 64 answers uri 63, with 20 00 00 00 and the eight-byte 03 repeated from the request. The
// address record has an empty text, so its length is 2 + 6 + 2 + 2 = 12, the 0c 00 here.
const char kReportRes[] =
    "3c 00 00 00 40 00 | 00 00 00 00 | 20 00 00 00 | 03 00 00 00 00 00 00 00 | 00 00 00 00"
    "| 00 00 00 00 | 00 00 00 00 | 02 00 00 00 01 00 00 00 | 00 00"
    "| 01 00 0c 00 04 00 7f 00 00 01 c0 17 00 00 | 00 00";

// The time given to the server in place of a real clock, so that replies can be compared byte for
// byte. It shows up in the goldens as 02 00 00 00 01 00 00 00; the halves differ, so swapping them
// would be noticed.
constexpr uint64_t kWall = 0x0000000100000002ull;
const uint8_t kLoopback[4] = {127, 0, 0, 1};

// Passes one request straight to the handler, with no socket. A return of 0 means no answer and
// becomes an empty result; a negative one fails the test and also gives an empty result, so the
// range below stays valid. The source port matters because a requester is told apart by it when
// uids are assigned.
Bytes handle(testnet_ap_t *ap, testnet_port_e port, const Bytes &req, uint16_t src_port = 5000) {
  uint8_t out[2048];
  ssize_t n = testnet_ap_handle(ap, port, "127.0.0.1", src_port, req.data(), req.size(), out,
                                sizeof(out), kWall);
  EXPECT_GE(n, 0);
  return Bytes(out, out + (n > 0 ? n : 0));
}

struct ApCase {
  const char *name;
  testnet_port_e port;
  const char *req;
  const char *res; /* empty: no answer */
};

// The refused forms each break one thing. bad_length_field claims 15 bytes but has 7.
// trailing_byte has a correct length, 0x1d for 29 bytes, so it must be refused because a byte is
// left after the last field. edge_server_type has a correct length of 14 but 01 00 where the other
// requests have zeros.
const ApCase kApCases[] = {
    {"dispatch", TESTNET_PORT_AP, kDispatchReq, kDispatchRes},
    {"ap_addresses", TESTNET_PORT_AP, kApAddrsReq, kApAddrsRes},
    {"register_user_name", TESTNET_PORT_AP, kRegisterReq, kRegisterRes},
    {"report_lookup", TESTNET_PORT_REPORT, kReportReq, kReportRes},
    // Each port answers its own uris only.
    {"report_lookup_on_ap_port", TESTNET_PORT_AP, kReportReq, ""},
    {"dispatch_on_report_port", TESTNET_PORT_REPORT, kDispatchReq, ""},
    {"edge_server_type", TESTNET_PORT_AP, "0e 00 01 00 03 00 04 03 02 01 d2 04 00 00", ""},
    {"bad_length_field", TESTNET_PORT_AP, "0f 00 00 00 2a 00 00", ""},
    {"trailing_byte", TESTNET_PORT_AP,
     "1d 00 00 00 48 00 | 02 00 73 31 | 02 01 00 00 00 00 00 00 | 03 00 61 70 70 | 03 00 62 6f 62 "
     "00",
     ""},
};

class TestnetAp : public ::testing::TestWithParam<ApCase> {};

// Each case gets a new access point, because the expected uid 0x40000001 is the first one it hands
// out.
TEST_P(TestnetAp, AnswersWithHandWrittenReply) {
  testnet_options_t opt;
  testnet_options_default(&opt);
  testnet_ap_t *ap = testnet_ap_create(&opt, kLoopback, 4);
  ASSERT_NE(ap, nullptr);
  const ApCase &c = GetParam();
  EXPECT_EQ(handle(ap, c.port, hex(c.req)), hex(c.res));
  // Every shorter prefix is ignored, not answered or crashed on.
  Bytes req = hex(c.req);
  // Stops one short of the full size, since the whole request may well be answered.
  for (size_t n = 0; n < req.size(); n++) {
    uint8_t out[2048];
    EXPECT_EQ(
        testnet_ap_handle(ap, c.port, "127.0.0.1", 5000, req.data(), n, out, sizeof(out), kWall),
        0);
  }
  testnet_ap_destroy(ap);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Golden, TestnetAp, ::testing::ValuesIn(kApCases),
                         [](const ::testing::TestParamInfo<ApCase> &i) { return i.param.name; });

// One access point serves the whole test, so the order of requests decides the uids: port 5000
// takes 0x40000001 and port 5001 takes 0x40000002. In the reply the code is at offset 6, the cid
// at 10 and the uid at 14.
TEST(TestnetDispatch, UidRulesAndStableCid) {
  testnet_options_t opt;
  testnet_options_default(&opt);
  testnet_ap_t *ap = testnet_ap_create(&opt, kLoopback, 4);
  Bytes req = hex(kDispatchReq);
  Bytes first = handle(ap, TESTNET_PORT_AP, req, 5000);
  // A resend from the same source gets the same uid; another source a new one.
  EXPECT_EQ(handle(ap, TESTNET_PORT_AP, req, 5000), first);
  Bytes other = handle(ap, TESTNET_PORT_AP, req, 5001);
  ASSERT_EQ(other.size(), first.size());
  EXPECT_EQ(Bytes(other.begin() + 10, other.begin() + 14), hex("ed 14 86 4d"));  // same cid
  EXPECT_EQ(Bytes(other.begin() + 14, other.begin() + 18), hex("02 00 00 40"));

  // A request's own uid is kept.
  Bytes own = req;
  // Low byte of the trailing uid. Port 5000 already holds an assigned uid, so this also shows that
  // the uid in the request wins over the remembered one.
  own[own.size() - 4] = 0x39;  // uid 57
  Bytes r = handle(ap, TESTNET_PORT_AP, own, 5000);
  ASSERT_GE(r.size(), 18u);
  EXPECT_EQ(Bytes(r.begin() + 14, r.begin() + 18), hex("39 00 00 00"));
  // A fresh uid never repeats one a client chose in the channel.
  Bytes chosen = req;
  chosen[chosen.size() - 4] = 0x03;
  chosen[chosen.size() - 1] = 0x40;  // uid 0x40000003
  handle(ap, TESTNET_PORT_AP, chosen, 6000);
  // The counter would give 0x40000003 next, but a client has just taken it, so 0x40000004 is
  // expected.
  Bytes next = handle(ap, TESTNET_PORT_AP, req, 6001);
  ASSERT_GE(next.size(), 18u);
  EXPECT_EQ(Bytes(next.begin() + 14, next.begin() + 18), hex("04 00 00 40"));
  EXPECT_EQ(testnet_ap_cid(ap, "ch1", 3), 0x4d8614edu);
  EXPECT_NE(testnet_ap_cid(ap, "", 0), 0u);
  testnet_ap_destroy(ap);
}

TEST(TestnetDispatch, InjectedCodeCarriesNoAddresses) {
  testnet_options_t opt;
  testnet_options_default(&opt);
  opt.reply_code = 9;
  testnet_ap_t *ap = testnet_ap_create(&opt, kLoopback, 4);
  Bytes r = handle(ap, TESTNET_PORT_AP, hex(kDispatchReq));
  // The normal reply without its 36-byte address record: the list count falls to 00 00 and the
  // length from 0x6c (108) to 0x48 (72). The cid and uid are still filled in.
  EXPECT_EQ(r, hex("48 00 00 00 2b 00 | 09 00 00 00 | ed 14 86 4d | 01 00 00 40"
                   "| 02 00 00 00 01 00 00 00 | 03 00 63 68 31 | 00 00"
                   "| 02 00 01 00 00 00 09 00 31 32 37 2e 30 2e 30 2e 31"
                   "  02 00 00 00 10 00 74 65 73 74 6e 65 74 2d 6c 6f 6f 70 62 61 63 6b"));
  testnet_ap_destroy(ap);
}

struct OptCase {
  std::vector<const char *> args;
  bool ok;
};

TEST(TestnetOptions, ParsesAndRefusesNonLoopback) {
  const OptCase cases[] = {
      {{}, true},
      {{"--bind", "127.1.2.3", "--ap-port", "0", "--report-port", "0", "--time-limit", "5"}, true},
      {{"--bind", "::1"}, true},
      {{"--bind", "localhost"}, true},
      {{"--bind", "0.0.0.0"}, false},
      {{"--bind", "10.1.2.3"}, false},
      {{"--bind", "::"}, false},
      {{"--bind", "example.com"}, false},
      {{"--ap-port", "65536"}, false},
      {{"--ap-port"}, false},
      {{"--time-limit", "0"}, false},
      {{"--code", "-1"}, false},
      {{"--frobnicate"}, false},
      {{"--code", "9", "--drop", "2", "--delay-ms", "30", "--no-answer", "--no-addresses"}, true},
  };
  for (const OptCase &c : cases) {
    // The parser gets a full argv, so the program name goes in front of the case's arguments.
    std::vector<char *> argv{(char *)"testnet"};
    for (const char *a : c.args) argv.push_back((char *)a);
    testnet_options_t opt;
    // Starts empty because it is printed on a mismatch, which includes a parse that succeeded when
    // it should not have.
    char err[128] = "";
    EXPECT_EQ(testnet_options_parse((int)argv.size(), argv.data(), &opt, err, sizeof(err)) == 0,
              c.ok)
        << (c.args.empty() ? "(none)" : c.args[0]) << " " << (c.args.size() > 1 ? c.args[1] : "")
        << ": " << err;
  }
  testnet_options_t opt;
  char *argv[] = {(char *)"testnet", (char *)"--code",       (char *)"9", (char *)"--drop",
                  (char *)"2",       (char *)"--time-limit", (char *)"3"};
  char err[128];
  ASSERT_EQ(testnet_options_parse(7, argv, &opt, err, sizeof(err)), 0);
  EXPECT_EQ(opt.reply_code, 9u);
  EXPECT_EQ(opt.drop_first, 2u);
  // The option is in seconds and the field in milliseconds: 3 becomes 3000. The ports checked next
  // were not given, so they show the defaults.
  EXPECT_EQ(opt.time_limit_ms, 3000u);
  EXPECT_EQ(opt.ap_port, 8000);
  EXPECT_EQ(opt.report_port, 9700);

  testnet_options_default(&opt);
  // Writes the field directly, bypassing the parser, to show that creating the server refuses a
  // non-loopback address on its own.
  snprintf(opt.bind, sizeof(opt.bind), "192.168.1.1");
  EXPECT_EQ(testnet_server_create(&opt, err, sizeof(err)), nullptr);
}

uint64_t fixed_wall() { return kWall; }

// A server on its own thread on 127.0.0.1, ephemeral ports.
class Loopback : public ::testing::Test {
 protected:
  // Takes a copy of the options, so the caller's ports are untouched. Port 0 lets the system
  // choose free ones, which send_to then asks the server for. The clock is set before the thread
  // starts, so no reply can carry another time and the two threads do not race on it.
  void start(testnet_options_t opt) {
    opt.ap_port = opt.report_port = 0;
    char err[128];
    srv_ = testnet_server_create(&opt, err, sizeof(err));
    ASSERT_NE(srv_, nullptr) << err;
    testnet_server_set_clock(srv_, fixed_wall);
    th_ = std::thread([this] { testnet_server_run(srv_); });
  }
  // The order matters: the thread uses srv_ until its run returns, so it is stopped, then joined,
  // and only then is the server destroyed. A std::thread destroyed while still joinable would end
  // the process.
  void TearDown() override {
    if (srv_) testnet_server_stop(srv_);
    if (th_.joinable()) th_.join();
    testnet_server_destroy(srv_);
    for (int fd : fds_) close(fd);
  }
  // Binds to port 0 on loopback, so each client has its own source port and counts as a separate
  // requester. TearDown closes the socket.
  int client() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
    fds_.push_back(fd);
    return fd;
  }
  // `report` picks the server socket: 0 for the access point, 1 for reports, or a TESTNET_SOCK_
  // value.
  void send_to(int fd, int report, const Bytes &b) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(testnet_server_port(srv_, report));
    ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, (struct sockaddr *)&a, sizeof(a)),
              (ssize_t)b.size());
  }
  // Waits (bounded) for one datagram; empty when none came.
  Bytes recv_one(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    // The ten seconds are only an upper bound, as poll returns once a datagram arrives. A lost
    // answer thus fails a comparison instead of hanging the test.
    if (poll(&p, 1, 10000) != 1) return {};
    uint8_t buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return Bytes(buf, buf + (n > 0 ? n : 0));
  }
  testnet_server_t *srv_ = nullptr;
  std::thread th_;
  std::vector<int> fds_;
};

TEST_F(Loopback, EachRequestAnsweredToItsSource) {
  testnet_options_t opt;
  testnet_options_default(&opt);
  start(opt);
  int a = client(), b = client();
  send_to(a, 0, hex(kDispatchReq));
  EXPECT_EQ(recv_one(a), hex(kDispatchRes));
  send_to(a, 0, hex(kDispatchReq));  // resend: same uid
  EXPECT_EQ(recv_one(a), hex(kDispatchRes));
  send_to(b, 0, hex(kApAddrsReq));
  EXPECT_EQ(recv_one(b), hex(kApAddrsRes));
  send_to(b, 1, hex(kReportReq));
  EXPECT_EQ(recv_one(b), hex(kReportRes));
  // The report look-up is not served on the access-point port: the next
  // answer is the registration's.
  send_to(b, 0, hex(kReportReq));
  // Sent right behind the unserved request so that silence can be checked without waiting for a
  // timeout: had the look-up been answered, uri 64 would arrive before 73.
  send_to(b, 0, hex(kRegisterReq));
  Bytes r = recv_one(b);
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r[4], 73);
}

TEST_F(Loopback, DropsFirstRequestsAndDelaysAnswers) {
  testnet_options_t opt;
  testnet_options_default(&opt);
  opt.drop_first = 1;
  opt.delay_ms = 20;
  start(opt);
  int a = client();
  send_to(a, 0, hex(kApAddrsReq));   // dropped
  // Uri 73 arriving first shows that the address request, whose answer is uri 70, was the one
  // dropped.
  send_to(a, 0, hex(kRegisterReq));  // answered, later
  Bytes r = recv_one(a);
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r[4], 73);
}

TEST(TestnetControl, CommandsChangeInjection) {
  struct {
    const char *cmd;
    int rc;
  } cases[] = {{"code 9\n", 0},      {"drop 2", 0}, {"delay 30", 0},   {"answer off", 0},
               {"addresses off", 0}, {"code", -1},  {"code x", -1},    {"delay 99999", -1},
               {"answer maybe", -1}, {"", -1},      {"reboot now", -1}};
  testnet_options_t opt;
  testnet_options_default(&opt);
  // All the commands act on the same options, and the refused ones come after the accepted ones.
  // The checks below therefore also show that a refused command changes nothing: "code x" leaves 9
  // and "delay 99999" leaves 30.
  for (auto &c : cases) {
    char reply[64];
    EXPECT_EQ(testnet_control_apply(&opt, c.cmd, strlen(c.cmd), reply, sizeof(reply)), c.rc)
        << c.cmd;
    // Three characters are taken for a success so that anything after "ok" would show.
    EXPECT_EQ(std::string(reply).substr(0, c.rc ? 6 : 3), c.rc ? "error:" : "ok") << c.cmd;
  }
  EXPECT_EQ(opt.reply_code, 9u);
  EXPECT_EQ(opt.drop_first, 2u);
  EXPECT_EQ(opt.delay_ms, 30u);
  EXPECT_EQ(opt.no_answer, 1);
  EXPECT_EQ(opt.no_addresses, 1);
}

TEST_F(Loopback, ControlSocketInjectsCodeAndDrops) {
  testnet_options_t opt;
  testnet_options_default(&opt);
  opt.control = 1;
  opt.control_port = 0;
  start(opt);
  int a = client();
  // Waits for the reply before returning, so a command has taken effect before the next request
  // goes to a different socket; nothing else orders datagrams between the two.
  auto control = [&](const char *cmd) {
    Bytes b(cmd, cmd + strlen(cmd));
    send_to(a, TESTNET_SOCK_CONTROL, b);
    Bytes r = recv_one(a);
    return std::string(r.begin(), r.end());
  };
  EXPECT_EQ(control("code 9"), "ok");
  EXPECT_EQ(control("bogus"), "error: unknown command");
  send_to(a, TESTNET_SOCK_AP, hex(kDispatchReq));
  Bytes r = recv_one(a);
  ASSERT_GE(r.size(), 10u);
  EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 10), hex("09 00 00 00"));
  EXPECT_EQ(control("code 0"), "ok");
  EXPECT_EQ(control("drop 1"), "ok");
  send_to(a, TESTNET_SOCK_AP, hex(kApAddrsReq));   // dropped
  send_to(a, TESTNET_SOCK_AP, hex(kRegisterReq));  // answered
  r = recv_one(a);
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r[4], 73);
}

TEST(TestnetServer, StopsByItselfAtTheTimeLimit) {
  testnet_options_t opt;
  testnet_options_default(&opt);
  opt.ap_port = opt.report_port = 0;
  opt.time_limit_ms = 50;
  char err[128];
  testnet_server_t *s = testnet_server_create(&opt, err, sizeof(err));
  ASSERT_NE(s, nullptr) << err;
  // Runs on the test's own thread with nobody to call stop, so only the 50 ms limit can make it
  // return.
  EXPECT_EQ(testnet_server_run(s), 0);
  testnet_server_destroy(s);
}

}  // namespace
