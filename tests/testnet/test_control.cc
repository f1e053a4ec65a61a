// The test network's control commands: parsing (every byte untrusted, every command bounded),
// settings applied to the options, the same settings on the command line, and the control
// socket driving the edge server's members over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kosu_psb.h"
#include "netc.h"
#include "testnet_options.h"
#include "testnet_server.h"
#include "tests/testnet/testnet_test_util.h"
#include "tests/wev/wev_test_util.h"
#include "wev_dek_session.h"

// Found by the comparisons of std::vector, which look in the type's own (global) namespace.
static bool operator==(const dek_emu_rule_t &a, const dek_emu_rule_t &b) {
  // Compares every value the expected lists below spell out, in their order: {DEK_EMU_DROP_SEQ,
  // 1001, 0, 49153, 7} is uid 1001, n 0, stream 49153 and seq 7.
  return a.kind == b.kind && a.uid == b.uid && a.n == b.n && a.stream_id == b.stream_id &&
         a.seq == b.seq;
}

using wevtest::Bytes;
using wevtest::hex;

namespace {

struct ParseCase {
  // A std::string, because one row carries a NUL byte that has to count towards the length given
  // to the parser.
  std::string cmd;
  int kind;  // 0: refused
  std::vector<uint32_t> args;
};

// Accepted rows come first, then the refused ones, several of them one step past a limit: delay
// takes 60000 but not 60001, and 4294967296 no longer fits 32 bits. Repeated spaces and a trailing
// line end are accepted, while a tab, a NUL, a byte of 0xff and capitals are not. The last row is
// 7 + (TESTNET_CONTROL_MAX - 7) + 1 bytes, one more than allowed.
const ParseCase kParseCases[] = {
    {"code 9\n", TESTNET_CMD_CODE, {9}},
    {"drop 4294967295", TESTNET_CMD_DROP, {0xFFFFFFFFu}},
    {"delay 60000\r\n", TESTNET_CMD_DELAY, {60000}},
    {"answer on", TESTNET_CMD_ANSWER, {1}},
    {"addresses off", TESTNET_CMD_ADDRESSES, {0}},
    {"login-code 14", TESTNET_CMD_LOGIN_CODE, {14}},
    {"drop-every 1002 10", TESTNET_CMD_DROP_EVERY, {1002, 10}},
    {"dup-every  1002   2 ", TESTNET_CMD_DUP_EVERY, {1002, 2}},
    {"reorder-every 1002 0", TESTNET_CMD_REORDER_EVERY, {1002, 0}},
    {"drop-seq 1001 49153 7", TESTNET_CMD_DROP_SEQ, {1001, 49153, 7}},
    {"impair off", TESTNET_CMD_IMPAIR_OFF, {}},
    {"reset 1001", TESTNET_CMD_RESET, {1001}},
    {"notify 1001 17", TESTNET_CMD_NOTIFY, {1001, 17}},
    {"freeze 1001", TESTNET_CMD_FREEZE, {1001, 0}},
    {"freeze 1001 5000", TESTNET_CMD_FREEZE, {1001, 5000}},
    {"unfreeze 1001", TESTNET_CMD_UNFREEZE, {1001}},
    {"stats", TESTNET_CMD_STATS, {}},
    {"withhold 1002 8000", TESTNET_CMD_WITHHOLD, {1002, 8000}},
    {"withhold 1002 0", TESTNET_CMD_WITHHOLD, {1002, 0}},
    {"report-jusp 1001 3", TESTNET_CMD_REPORT_JUSP, {1001, 3}},
    {"report-jusp-dest 1001", TESTNET_CMD_REPORT_JUSP_DEST, {1001}},
    {"members 1001 3001 199", TESTNET_CMD_MEMBERS, {1001, 3001, 199}},
    {"say 3199 5", TESTNET_CMD_SAY, {3199, 5}},
    {"members 1001 3001 513", 0, {}},
    {"members 1001 3001", 0, {}},
    {"say 3199 1001", 0, {}},
    {"stats 1", 0, {}},
    {"", 0, {}},
    {"\n", 0, {}},
    {"code", 0, {}},
    {"code x", 0, {}},
    {"code -1", 0, {}},
    {"code 4294967296", 0, {}},
    {"code 1 2", 0, {}},
    {"delay 60001", 0, {}},
    {"answer maybe", 0, {}},
    {"impair on", 0, {}},
    {"drop-seq 1001 65536 7", 0, {}},
    {"freeze 1001 600001", 0, {}},
    {"freeze", 0, {}},
    {"withhold 1002", 0, {}},
    {"report-jusp 1001", 0, {}},
    {"report-jusp-dest", 0, {}},
    {"withhold 1002 600001", 0, {}},
    {"notify 1001", 0, {}},
    {"reset 1001 1002 1003 1004 1005", 0, {}},
    {"CODE 9", 0, {}},
    {"reboot now", 0, {}},
    {std::string("code 9\0", 7), 0, {}},
    {"code\t9", 0, {}},
    {"code 9\xff", 0, {}},
    {"reset " + std::string(200, '1'), 0, {}},
    {"freeze " + std::string(TESTNET_CONTROL_MAX - 7, ' ') + "1", 0, {}},
};

TEST(TestnetControlParse, Table) {
  for (const ParseCase &c : kParseCases) {
    testnet_command_t cmd;
    // Filled with a non-zero pattern so that the zeros expected in unused arguments must have been
    // written by the parser.
    memset(&cmd, 0x5a, sizeof(cmd));
    char reply[64] = "";
    int rc = testnet_control_parse(c.cmd.data(), c.cmd.size(), &cmd, reply, sizeof(reply));
    if (!c.kind) {
      EXPECT_EQ(rc, -1) << c.cmd;
      EXPECT_EQ(std::string(reply).rfind("error: ", 0), 0u) << c.cmd;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.cmd << ": " << reply;
    EXPECT_STREQ(reply, "ok");
    EXPECT_EQ(cmd.kind, c.kind) << c.cmd;
    for (size_t i = 0; i < 3; i++)
      EXPECT_EQ(cmd.arg[i], i < c.args.size() ? c.args[i] : 0u) << c.cmd << " arg " << i;
    // Relies on the order of the command constants: settings are numbered below TESTNET_CMD_RESET
    // and actions from it upwards, so a new command has to be placed on the matching side.
    EXPECT_EQ(testnet_command_is_action(&cmd), c.kind >= TESTNET_CMD_RESET) << c.cmd;
  }
}

// The longest command taken is TESTNET_CONTROL_MAX bytes.
TEST(TestnetControlParse, LengthBound) {
  std::string cmd = "reset 1";
  // Zeros go in front of the final 1, so the value stays 1 while the command grows to the limit.
  // The extra zero inserted further down changes only the length, so length alone can cause that
  // refusal.
  cmd.insert(6, TESTNET_CONTROL_MAX - cmd.size(), '0');
  ASSERT_EQ(cmd.size(), (size_t)TESTNET_CONTROL_MAX);
  testnet_command_t c;
  char reply[64];
  EXPECT_EQ(testnet_control_parse(cmd.data(), cmd.size(), &c, reply, sizeof(reply)), 0);
  EXPECT_EQ(c.arg[0], 1u);
  cmd.insert(6, "0");
  EXPECT_EQ(testnet_control_parse(cmd.data(), cmd.size(), &c, reply, sizeof(reply)), -1);
}

std::vector<dek_emu_rule_t> rules_of(const testnet_options_t &o) {
  return std::vector<dek_emu_rule_t>(o.rules, o.rules + o.rule_count);
}

TEST(TestnetControlApply, RulesAreReplacedRemovedAndBounded) {
  testnet_options_t opt;
  testnet_options_default(&opt);
  char reply[64];
  auto apply = [&](const char *cmd) {
    return testnet_control_apply(&opt, cmd, strlen(cmd), reply, sizeof(reply));
  };
  ASSERT_EQ(apply("drop-every 1002 10"), 0);
  ASSERT_EQ(apply("dup-every 1002 3"), 0);
  // The new rate takes over the old rule's place in the list, so in the comparison below it still
  // stands ahead of the dup-every rule.
  ASSERT_EQ(apply("drop-every 1002 4"), 0);  // replaces the first
  ASSERT_EQ(apply("drop-seq 1001 49153 7"), 0);
  ASSERT_EQ(apply("drop-seq 1001 49153 7"), 0);  // already there
  ASSERT_EQ(apply("drop-seq 1001 49153 8"), 0);
  ASSERT_EQ(apply("login-code 9"), 0);
  ASSERT_EQ(apply("reset 1002"), 0);  // an action: checked, options untouched
  EXPECT_EQ(opt.login_code, 9u);
  EXPECT_EQ(rules_of(opt), (std::vector<dek_emu_rule_t>{{DEK_EMU_DROP_EVERY, 1002, 4, 0, 0},
                                                        {DEK_EMU_DUP_EVERY, 1002, 3, 0, 0},
                                                        {DEK_EMU_DROP_SEQ, 1001, 0, 49153, 7},
                                                        {DEK_EMU_DROP_SEQ, 1001, 0, 49153, 8}}));
  // A rate of 0 removes the rule for that uid, and the remaining rules keep their order. Asking to
  // remove a rule that does not exist still succeeds.
  ASSERT_EQ(apply("drop-every 1002 0"), 0);
  ASSERT_EQ(apply("reorder-every 1003 0"), 0);  // nothing to remove
  EXPECT_EQ(rules_of(opt), (std::vector<dek_emu_rule_t>{{DEK_EMU_DUP_EVERY, 1002, 3, 0, 0},
                                                        {DEK_EMU_DROP_SEQ, 1001, 0, 49153, 7},
                                                        {DEK_EMU_DROP_SEQ, 1001, 0, 49153, 8}}));
  // Each pass needs a new seq: a rule already present is not added again, so a repeated one would
  // leave the count unchanged and the loop would not end.
  for (uint32_t s = 0; opt.rule_count < DEK_EMU_MAX_RULES; s++) {
    std::string cmd = "drop-seq 1 1 " + std::to_string(s);
    ASSERT_EQ(apply(cmd.c_str()), 0);
  }
  EXPECT_EQ(apply("drop-every 7 7"), -1);
  EXPECT_STREQ(reply, "error: too many rules");
  EXPECT_EQ(opt.rule_count, (uint32_t)DEK_EMU_MAX_RULES);
  ASSERT_EQ(apply("impair off"), 0);
  EXPECT_EQ(opt.rule_count, 0u);
}

// The command line joins a command's arguments with ':' where the control socket uses spaces, so
// "--drop-every 1002:10" must give the same rule as "drop-every 1002 10".
TEST(TestnetOptionsParse, SettingsInTheControlSyntax) {
  struct Case {
    std::vector<const char *> args;
    bool ok;
  } cases[] = {
      {{"--login-code", "2", "--drop-every", "1002:10", "--drop-seq", "1001:49153:7"}, true},
      {{"--drop-every", "1002"}, false},
      {{"--drop-every", "1002:10:3"}, false},
      {{"--drop-every"}, false},
      {{"--drop-seq", "1001:70000:7"}, false},
      {{"--reorder-every", "1002:x"}, false},
      {{"--login-code", "reset"}, false},
  };
  for (const Case &c : cases) {
    std::vector<char *> argv{(char *)"testnet"};
    for (const char *a : c.args) argv.push_back((char *)a);
    testnet_options_t opt;
    char err[128] = "";
    EXPECT_EQ(testnet_options_parse((int)argv.size(), argv.data(), &opt, err, sizeof(err)) == 0,
              c.ok)
        << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << ": " << err;
    // These expectations describe the single accepted row; a second accepted row would need values
    // of its own.
    if (c.ok) {
      EXPECT_EQ(opt.login_code, 2u);
      EXPECT_EQ(rules_of(opt),
                (std::vector<dek_emu_rule_t>{{DEK_EMU_DROP_EVERY, 1002, 10, 0, 0},
                                             {DEK_EMU_DROP_SEQ, 1001, 0, 49153, 7}}));
    }
  }
}

using testnet_test::login;

// A server on its own thread on 127.0.91.1 (its own address: the edge port is fixed).
class ControlSocket : public ::testing::Test {
 protected:
  static constexpr const char *kAddr = "127.0.91.1";
  void SetUp() override {
    testnet_options_t opt;
    testnet_options_default(&opt);
    snprintf(opt.bind, sizeof(opt.bind), "%s", kAddr);
    // Port 0 leaves the choice to the kernel, so Control() has to ask the server for the real
    // control port.
    opt.ap_port = opt.report_port = 0;
    opt.control = 1;
    opt.control_port = 0;
    opt.edge_port = 4001;
    opt.time_limit_ms = 60000;
    char err[128];
    srv_ = testnet_server_create(&opt, err, sizeof(err));
    ASSERT_NE(srv_, nullptr) << err;
    th_ = std::thread([this] { testnet_server_run(srv_); });
  }
  void TearDown() override {
    // Stop, join, destroy, in this order: the thread is inside testnet_server_run on this object
    // and must have left it before it is destroyed. If creation failed, there is no thread to
    // join.
    if (srv_) testnet_server_stop(srv_);
    if (th_.joinable()) th_.join();
    testnet_server_destroy(srv_);
    for (int fd : fds_) close(fd);
  }
  int Client() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kAddr, &a.sin_addr);
    EXPECT_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
    fds_.push_back(fd);
    return fd;
  }
  void Send(int fd, uint16_t port, const Bytes &b) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kAddr, &a.sin_addr);
    a.sin_port = htons(port);
    ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, (struct sockaddr *)&a, sizeof(a)),
              (ssize_t)b.size());
  }
  // One datagram within limit_ms; empty when none came.
  Bytes Recv(int fd, int limit_ms = 10000) {
    struct pollfd p = {fd, POLLIN, 0};
    // With limit_ms at 0 this sees only what has already arrived, which is how the test below
    // checks that nothing came.
    if (poll(&p, 1, limit_ms) != 1) return {};
    uint8_t buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return Bytes(buf, buf + (n > 0 ? n : 0));
  }
  // Opens its socket on first use and waits for the reply before it returns, so commands go
  // strictly one at a time and a reply cannot be mistaken for that of another command.
  std::string Control(const std::string &cmd) {
    int fd = ctl_ >= 0 ? ctl_ : (ctl_ = Client());
    Send(fd, testnet_server_port(srv_, TESTNET_SOCK_CONTROL), Bytes(cmd.begin(), cmd.end()));
    Bytes r = Recv(fd);
    return std::string(r.begin(), r.end());
  }
  // Reads bytes 4 and 5, low byte first. A short or missing datagram gives 0, which matches none
  // of the uris expected below, so a lost answer fails the comparison.
  uint16_t Uri(const Bytes &b) { return b.size() >= 6 ? (uint16_t)(b[4] | b[5] << 8) : 0; }

  testnet_server_t *srv_ = nullptr;
  std::thread th_;
  std::vector<int> fds_;
  int ctl_ = -1;
};

TEST_F(ControlSocket, DrivesTheEdgeServersMembers) {
  int a = Client(), b = Client();
  Send(a, 4001, login(7, 1001));
  ASSERT_EQ(Uri(Recv(a)), 75);
  Send(b, 4001, login(7, 1002));
  ASSERT_EQ(Uri(Recv(b)), 75);

  // uri 135 from 1001 reaches 1002 unchanged.
  const Bytes msg =
      hex("1c 00 01 00 87 00 | 07 00 00 00 | e9 03 00 00 | 01 00 | 05 00 00 00 | 64 00 00 00"
          "| 02 00 68 69");
  Send(a, 4001, msg);
  EXPECT_EQ(Recv(b), msg);

  EXPECT_EQ(Control("reset 1002"), "ok");
  // The reset only sends this notice; 1002 still gets relayed messages further down without
  // logging in again.
  EXPECT_EQ(Uri(Recv(b)), 0xFFFF);
  EXPECT_EQ(Control("notify 1001 17"), "ok");
  EXPECT_EQ(Recv(a), hex("0c 00 01 00 6a 00 | 11 00 00 00 | 00 00"));
  EXPECT_EQ(Control("reset 4242"), "error: no such member");

  // The control socket may be served before the edge port: a pong to a's ping tells that
  // everything sent to the edge port before it was handled.
  const Bytes ping =
      hex("24 00 01 00 92 00 | 07 00 00 00 | e9 03 00 00 | 00 00 | 00 00 00 00 | 00 00 | 00 00"
          "| 00 00 00 00 00 00 00 00 | 00 00 00 00");
  auto settle = [&] {
    Send(a, 4001, ping);
    EXPECT_EQ(Uri(Recv(a)), 147);
  };
  // A rate of 1 drops every relay to 1002. The settle() below is needed before the rule is lifted,
  // or the message might be handled only after the lift and get through.
  EXPECT_EQ(Control("drop-every 1002 1"), "ok");
  Send(a, 4001, msg);
  settle();
  EXPECT_EQ(Control("drop-every 1002 0"), "ok");
  Send(a, 4001, msg);
  EXPECT_EQ(Recv(b), msg);
  EXPECT_TRUE(Recv(b, 0).empty()) << "the first copy was dropped";
  // Relayed are the first message, sent before the reset, and the copy sent after the rule was
  // lifted; impaired is the one dropped in between.
  EXPECT_EQ(Control("stats"), "relayed 2 impaired 1");

  EXPECT_EQ(Control("freeze 1002"), "ok");
  // Tries both ways a frozen member could hear something, an answer to its own login and a relay
  // from 1001. Both have been handled once settle() returns, so the silence checked after the
  // unfreeze is not just a delay.
  Send(b, 4001, login(7, 1002));
  Send(a, 4001, msg);
  settle();
  EXPECT_EQ(Control("unfreeze 1002"), "ok");
  EXPECT_TRUE(Recv(b, 0).empty()) << "a frozen member got an answer or a relay";
  Send(b, 4001, login(7, 1002));
  EXPECT_EQ(Uri(Recv(b)), 75);

  EXPECT_EQ(Control("login-code 9"), "ok");
  Send(a, 4001, login(7, 1001));
  Bytes r = Recv(a);
  // The size is checked first because the next line slices bytes 6 to 9, where the answer carries
  // the login code, low byte first.
  ASSERT_GE(r.size(), 10u);
  EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 10), hex("09 00 00 00"));
  EXPECT_EQ(Control("bogus"), "error: unknown command");
}

}  // namespace
