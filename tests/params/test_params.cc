// "rtc." JSON parameters: parsing, checking and every row's handler, with the exact log texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kosu_socket.h"
#include "rtc_params.h"
#include "rtc_priv_cfg.h"
#include "tests/rtc/test_log_capture.h"
#include "tests/params/test_params_host.h"

using rtc_test::fake_host;
using rtc_test::fake_host_set_current;
using rtc_test::LogCapture;

namespace {

// Feeds JSON texts to the parameter helpers and compares the stage they end in, the handlers'
// code, the logged line and the stored settings. Apply drives parse, check and handlers in that
// order. The fixture builds a fresh fake host, one channel record and the global record around a
// test, so results are read back through global() and channel(). Some tests call the parse and
// check functions directly, where they need null input, no running service or the preset question.
// The last one compares the registered keys with the table in the parameter document.
constexpr connection_id_t kConn = 5;       // has a channel
constexpr connection_id_t kNoChannel = 9;  // names none

// The values follow the order of the steps in Apply: a text reaches a stage only after it has
// passed the ones before it. No handler has run at kParseFails or kCheckFails, while at
// kHandlerFails other rows of the same text may already have been stored.
enum Stage { kParseFails, kCheckFails, kHandlerFails, kApplies };

// The code stays 0 unless a handler returned a negative value, so a parse or check failure is told
// apart by its stage and not by its code.
struct Outcome {
  Stage stage;
  int code;  // the handlers' result
};

// The way the API body applies a checked text: global rows once, channel rows per channel
// for connection 0; the last failing handler's code wins.
Outcome Apply(connection_id_t conn, const char *text) {
  param_helper_set_default_if_needed();
  rtc_param_helper_parsed_t *p = param_helper_parse(conn, text);
  if (!p) return {kParseFails, 0};
  // The check covers the whole parsed text before the first handler runs, which is what keeps a
  // text with one bad value from being half applied. The parsed object must be freed on this early
  // return as well as at the end.
  if (param_helper_parsed_check(p) != 0) {
    param_helper_parsed_free(p);
    return {kCheckFails, 0};
  }
  int result = 0;
  // The loop goes on after a failing handler, so the rows behind it are still applied.
  for (int i = 0; i < p->helper_cnt; i++) {
    rtc_param_helper_t *h = &p->helper_arr[i];
    // With a connection id other than 0 the handler runs once with that id, whether or not the row
    // is global. With 0, a channel row runs once per channel in the map; with an empty map it runs
    // zero times and the result stays 0, so the text counts as applied.
    if (conn != 0 || h->global) {
      int r = h->handler(conn, h);
      // Only negative codes are stored, so a later success does not hide an earlier failure: -8
      // then 0 gives -8, and -8 then -2 gives -2.
      if (r < 0) result = r;
    } else {
      for (auto &[id, cfg] : fake_host().channels) {
        int r = h->handler(id, h);
        if (r < 0) result = r;
      }
    }
  }
  param_helper_parsed_free(p);
  return {result < 0 ? kHandlerFails : kApplies, result};
}

// Table tests call SetUp and TearDown themselves between cases, so the pair must stay repeatable
// and leave nothing behind in the fake host, which is one object for the whole process.
class Params : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset empties the channel map, so it has to come before the record for kConn is made;
    // indexing the map creates that record. The log is cleared last, so lines written during this
    // setup cannot satisfy a test's expectation.
    fake_host().Reset();
    fake_host_set_current(true);
    rtc_channel_priv_cfg_init(&fake_host().channels[kConn]);
    rtc_global_priv_cfg_init();
    param_helper_mod_init(fake_host().handle());
    log_.Clear();
  }
  void TearDown() override {
    // Runs while the fake host is still current and its handle is still known, undoing SetUp in
    // reverse; the fake is emptied last.
    param_helper_mod_fini(fake_host().handle());
    rtc_global_priv_cfg_fini();
    fake_host_set_current(false);
    fake_host().Reset();
  }
  rtc_global_priv_cfg_t *global() { return rtc_global_priv_cfg_get(); }
  rtc_channel_priv_cfg_t *channel() { return &fake_host().channels[kConn]; }

  LogCapture log_;
};

// One text with the connection it arrives on and what must come of it. The log piece is chosen to
// avoid the parts that vary, such as the line number after a function name.
struct Case {
  const char *text;
  connection_id_t conn;
  Stage stage;
  int code;
  const char *log;  // a line that must appear (its end), or nullptr
};

// Covers accepted values, both sides of the limits, wrong JSON types and missing channels. For
// example net_mtu takes 576 and 1500 but refuses 575 and 1501 in the check, while network_delay
// refuses 2999 and 10001 only in its handler, with code -2.
TEST_F(Params, TableOfTextsPerRow) {
  // The type numbers in the expected logs can be read off the inputs: a number reports 8, a string
  // 16, an array 32 and an object 64, and boolean rows are registered as 3. Channel rows sent to
  // kNoChannel pass the check and fail in the handler with -8, because the channel is looked up
  // only there. The value 1e12 is logged as 2147483647, the largest 32-bit int, and is then
  // refused.
  const Case cases[] = {
      // Whole-text failures.
      {"{}", 0, kParseFails, 0, "] json object len error, jdoc_type=64,jdoc_len=0\n"},
      {"[1]", 0, kParseFails, 0, "] Inval arguments\n"},
      {"\"rtc.net_mtu\"", 0, kParseFails, 0, "] Json type is error, jtype=16\n"},
      {"{\"rtc.net_mtu\":", 0, kParseFails, 0, "] Json token failed, err:"},
      {"{\"rtc.nope\":1}", 0, kParseFails, 0, "] Not support cfg key rtc.nope\n"},
      {"{\"rtc.nope\":1}", 0, kParseFails, 0, "] Parse one rtc.nope failed\n"},
      // rtc.network_ip_type
      {"{\"rtc.network_ip_type\":1}", 0, kApplies, 0, nullptr},
      {"{\"rtc.network_ip_type\":2.9}", 0, kApplies, 0, nullptr},
      {"{\"rtc.network_ip_type\":3}", 0, kCheckFails, 0, "[param][check_network_ip_type:"},
      {"{\"rtc.network_ip_type\":0}", 0, kCheckFails, 0, "] invalid\n"},
      {"{\"rtc.network_ip_type\":\"1\"}", 0, kParseFails, 0,
       "] rtc.network_ip_type registed val_type is 8, but input is 16\n"},
      // rtc.dek_list
      {"{\"rtc.dek_list\":[\"1.2.3.4:8000\",\"5.6.7.8:9\"]}", 0, kApplies, 0, nullptr},
      {"{\"rtc.dek_list\":[]}", 0, kApplies, 0, nullptr},
      {"{\"rtc.dek_list\":[\"1.1.1.1:1\",\"1.1.1.1:2\",\"1.1.1.1:3\",\"1.1.1.1:4\",\"1.1.1.1:5\","
       "\"1.1.1.1:6\"]}",
       0, kCheckFails, 0, "] Array is langer than 5\n"},
      {"{\"rtc.dek_list\":[\"::1:80\"]}", 0, kCheckFails, 0,
       "] Invalid ip:port format. ps:we support config ipv4 only!\n"},
      {"{\"rtc.dek_list\":[\"1.2.3.4\"]}", 0, kCheckFails, 0,
       "] Invalid ip:port format. ps:we support config ipv4 only!\n"},
      {"{\"rtc.dek_list\":[\"\"]}", 0, kCheckFails, 0,
       "] Invalid ip:port format. ps:we support config ipv4 only!\n"},
      {"{\"rtc.dek_list\":[\":80\"]}", 0, kCheckFails, 0, "] Invalid ip:port format.\n"},
      {"{\"rtc.dek_list\":[\"1.2.3.4:\"]}", 0, kCheckFails, 0, "] Invalid ip:port format.\n"},
      {"{\"rtc.dek_list\":[\"1.2.3.4:8x\"]}", 0, kCheckFails, 0, "] Invalid ip:port format.\n"},
      {"{\"rtc.dek_list\":[12]}", 0, kCheckFails, 0, "] Check obj type not string\n"},
      {"{\"rtc.dek_list\":[\"abc:80\"]}", 0, kCheckFails, 0, "] Convert strip to sk_addr failed\n"},
      {"{\"rtc.dek_list\":{}}", 0, kParseFails, 0,
       "] rtc.dek_list registed val_type is 32, but input is 64\n"},
      // rtc.network_delay: checked by its handler
      {"{\"rtc.network_delay\":3000}", 0, kApplies, 0, nullptr},
      {"{\"rtc.network_delay\":10000}", 0, kApplies, 0, nullptr},
      {"{\"rtc.network_delay\":2999}", 0, kHandlerFails, -2, "] should in range [3000, 10000]\n"},
      {"{\"rtc.network_delay\":10001}", 0, kHandlerFails, -2, "] should in range [3000, 10000]\n"},
      // rtc.zeltu_cc_version
      {"{\"rtc.zeltu_cc_version\":2}", kConn, kApplies, 0, nullptr},
      {"{\"rtc.zeltu_cc_version\":2}", kNoChannel, kHandlerFails, -8, "] Check (ch) error\n"},
      {"{\"rtc.zeltu_cc_version\":2}", 0, kApplies, 0, nullptr},
      // booleans
      {"{\"rtc.pacer_enable\":false}", 0, kApplies, 0, nullptr},
      {"{\"rtc.pacer_enable\":1}", 0, kParseFails, 0,
       "] rtc.pacer_enable registed val_type is 3, but input is 8\n"},
      {"{\"rtc.pacer_drop\":false}", 0, kApplies, 0, nullptr},
      {"{\"rtc.accelerate_key_frame\":true}", kConn, kApplies, 0, nullptr},
      {"{\"rtc.enable_bex_encryption\":false}", 0, kApplies, 0,
       "[ntc][param][handle_enable_bex_encryption:"},
      {"{\"rtc.enable_bex_encryption\":false}", 0, kApplies, 0,
       "] set enable_bex_encryption 1 -> 0\n"},
      {"{\"rtc.enable_data_stream_encryption\":true}", kConn, kApplies, 0,
       "] set enable_data_stream_encryption 0 -> 1\n"},
      {"{\"rtc.enable_data_stream_encryption\":true}", kNoChannel, kHandlerFails, -8,
       "] Check (ch) error\n"},
      {"{\"rtc.interop_webchat\":true}", kConn, kApplies, 0, "] set interop_webchat 0 -> 1\n"},
      {"{\"rtc.interop_webchat\":true}", kNoChannel, kHandlerFails, -8, nullptr},
      {"{\"rtc.rtm_enable_compression\":false}", 0, kApplies, 0, nullptr},
      {"{\"rtc.rdt_crypto_enable\":false}", kConn, kApplies, 0, "] set rdt_crypto_enable 1 -> 0\n"},
      {"{\"rtc.rdt_crypto_enable\":false}", kNoChannel, kHandlerFails, -8, nullptr},
      {"{\"rtc.rdt_auto_connect\":false}", kConn, kApplies, 0, "[handle_rdt_auto_connect:"},
      {"{\"rtc.rdt_auto_connect\":false}", kNoChannel, kHandlerFails, -8, nullptr},
      // numbers
      {"{\"rtc.video_retrans_cnt\":5}", kConn, kApplies, 0, nullptr},
      {"{\"rtc.net_mtu\":1500}", 0, kApplies, 0, nullptr},
      {"{\"rtc.net_mtu\":576}", 0, kApplies, 0, nullptr},
      {"{\"rtc.net_mtu\":575}", 0, kCheckFails, 0, "] net_mtu config value is not in arrange\n"},
      {"{\"rtc.net_mtu\":1501}", 0, kCheckFails, 0, "] Check (rtc.net_mtu : 1501) failed\n"},
      {"{\"rtc.net_mtu\":\"1400\"}", 0, kParseFails, 0,
       "] rtc.net_mtu registed val_type is 8, but input is 16\n"},
      {"{\"rtc.ext_pkt_hdr_len\":64}", 0, kApplies, 0, nullptr},
      {"{\"rtc.ext_pkt_hdr_len\":0}", 0, kApplies, 0, nullptr},
      {"{\"rtc.ext_pkt_hdr_len\":256}", 0, kApplies, 0, nullptr},
      {"{\"rtc.ext_pkt_hdr_len\":257}", 0, kCheckFails, 0, "] invalid val=257\n"},
      {"{\"rtc.ext_pkt_hdr_len\":-1}", 0, kCheckFails, 0, "] invalid val=-1\n"},
      {"{\"rtc.rtm_link_type\":3}", 0, kApplies, 0, nullptr},
      {"{\"rtc.rdt_queue_bytes_max\":10240}", kConn, kApplies, 0, nullptr},
      {"{\"rtc.rdt_queue_bytes_max\":10239}", kConn, kCheckFails, 0, "] invalid val=10239\n"},
      {"{\"rtc.rdt_queue_bytes_max\":true}", kConn, kParseFails, 0, nullptr},
      {"{\"rtc.rdt_queue_bytes_max\":10240}", kNoChannel, kHandlerFails, -8,
       "] Check (ch) error\n"},
      {"{\"rtc.lan_accelerate_loss_threshold\":50}", kConn, kApplies, 0, "] 30 -> 50\n"},
      {"{\"rtc.lan_accelerate_loss_threshold\":101}", kConn, kCheckFails, 0, "] invalid val=101\n"},
      {"{\"rtc.lan_accelerate_loss_threshold\":-1}", kConn, kCheckFails, 0, "] invalid val=-1\n"},
      {"{\"rtc.lan_accelerate_loss_threshold\":50}", kNoChannel, kHandlerFails, -8, nullptr},
      {"{\"rtc.audio_snd_queue_size\":200}", 0, kApplies, 0, "] 150 -> 200\n"},
      {"{\"rtc.audio_snd_queue_size\":0}", 0, kCheckFails, 0, "] invalid val=0\n"},
      {"{\"rtc.audio_rcv_queue_size\":2000}", 0, kApplies, 0, "] 1000 -> 2000\n"},
      {"{\"rtc.audio_rcv_queue_size\":0}", 0, kCheckFails, 0, "] invalid val=0\n"},
      {"{\"rtc.audio_rcv_queue_size\":1e12}", 0, kCheckFails, 0, "] invalid val=2147483647\n"},
      // rtc.local_ap_list
      {"{\"rtc.local_ap_list\":{\"ipList\":[\"10.0.0.1\"]}}", 0, kApplies, 0, nullptr},
      {"{\"rtc.local_ap_list\":{\"ipList\":\"10.0.0.1\"}}", 0, kCheckFails, 0,
       "] ipList: not array\n"},
      {"{\"rtc.local_ap_list\":{\"domainList\":7}}", 0, kCheckFails, 0,
       "] domainList: not array\n"},
      {"{\"rtc.local_ap_list\":{\"mode\":\"x\"}}", 0, kApplies, 0,
       "[wrn][param][check_local_ap_list:"},
      {"{\"rtc.local_ap_list\":[1]}", 0, kParseFails, 0,
       "] rtc.local_ap_list registed val_type is 64, but input is 32\n"},
  };
  for (const auto &c : cases) {
    // Names the text and connection in a failure message, since the expectations below are shared
    // by the whole table.
    SCOPED_TRACE(std::string(c.text) + " conn " + std::to_string(c.conn));
    // The test framework has already run SetUp once, so the teardown comes first to balance it.
    // The last case is torn down by the framework. This gives a case default settings and an empty
    // log, which expectations such as "30 -> 50" depend on.
    TearDown();
    SetUp();
    Outcome o = Apply(c.conn, c.text);
    EXPECT_EQ(o.stage, c.stage);
    EXPECT_EQ(o.code, c.code);
    if (c.log) {
      EXPECT_TRUE(log_.Has(c.log)) << log_.All();
    }
  }
}

// Pins the limit on members of one text from both sides, 26 refused and 25 accepted, then the null
// arguments.
TEST_F(Params, TextLimits) {
  std::string text = "{";
  // Writes i = 0 to 25, which makes 26 members; the comma is left out before the first one.
  for (int i = 0; i < 26; i++)
    text += std::string(i ? "," : "") + "\"rtc.video_retrans_cnt\":" + std::to_string(i);
  EXPECT_EQ(Apply(kConn, (text + "}").c_str()).stage, kParseFails);
  EXPECT_TRUE(log_.Has("] json object len error, jdoc_type=64,jdoc_len=26\n"));

  // 25 members is the most; the same key repeats and applies in order.
  text = "{";
  for (int i = 0; i < 25; i++)
    text += std::string(i ? "," : "") + "\"rtc.video_retrans_cnt\":" + std::to_string(i);
  EXPECT_EQ(Apply(kConn, (text + "}").c_str()).stage, kApplies);
  // The values written were 0 to 24, so 24 shows that the repeated key was neither dropped nor
  // merged into its first value.
  EXPECT_EQ(global()->video_retrans_cnt, 24);

  // The three functions that take a parsed object must accept null too, and this is the result a
  // failed parse hands them: the check gives -1, the preset question false, and the free does
  // nothing harmful.
  EXPECT_EQ(param_helper_parse(0, nullptr), nullptr);
  EXPECT_TRUE(log_.Has("] Invalid arguments\n"));
  EXPECT_EQ(param_helper_parsed_check(nullptr), -1);
  EXPECT_FALSE(param_helper_parsed_can_preset(nullptr));
  param_helper_parsed_free(nullptr);
}

// In both texts the valid net_mtu comes first, so a handler run row by row during parsing or
// checking would have left 1200 behind. The expected 1400 and 150 are the defaults. A failure
// inside a handler is not covered by this promise.
TEST_F(Params, MixedTextAppliesNothing) {
  EXPECT_EQ(Apply(0, "{\"rtc.net_mtu\":1200,\"rtc.unknown\":true}").stage, kParseFails);
  EXPECT_EQ(Apply(0, "{\"rtc.net_mtu\":1200,\"rtc.audio_snd_queue_size\":0}").stage, kCheckFails);
  EXPECT_EQ(global()->zeltu_net_mtu, 1400);
  EXPECT_EQ(global()->audio_snd_queue_size, 150);
}

// Reads the records as the fixture's init left them, with no text applied. Other tests lean on
// these numbers, such as 1400 for the MTU and 150 for the audio send queue, so a changed default
// has to be followed there.
TEST_F(Params, Defaults) {
  const rtc_global_priv_cfg_t *g = global();
  EXPECT_TRUE(g->is_seted);
  EXPECT_EQ(g->network_type, NETWORK_TYPE_UNKNOWN);
  EXPECT_EQ(g->network_ip_type, IP_TYPE_NONE);
  EXPECT_EQ(g->zeltu_net_mtu, 1400);
  EXPECT_EQ(g->network_delay, 0);
  EXPECT_FALSE(g->data_crypto);
  EXPECT_EQ(g->ext_pkt_hdr_len, 0);
  EXPECT_TRUE(g->tls_enable);
  EXPECT_TRUE(g->enable_bex_encryption);
  EXPECT_EQ(g->rtm_link_type, 4);
  EXPECT_TRUE(g->rtm_enable_compression);
  EXPECT_FALSE(g->local_ap.is_set);
  EXPECT_EQ(g->dek_list.count, 0);
  EXPECT_TRUE(g->pacer_enable);
  EXPECT_TRUE(g->pacer_drop);
  EXPECT_FALSE(g->accelerate_key_frame);
  EXPECT_EQ(g->video_retrans_cnt, 100);
  EXPECT_EQ(g->audio_snd_queue_size, 150);
  EXPECT_EQ(g->audio_rcv_queue_size, 1000);

  rtc_channel_priv_cfg_t c;
  // Fills the record with 0xff first, so a field that the init forgets keeps a value that differs
  // from the expected default.
  memset(&c, 0xff, sizeof(c));
  rtc_channel_priv_cfg_init(&c);
  EXPECT_EQ(c.zeltu_cc_ver, 1);
  EXPECT_TRUE(c.rdt_crypto_enable);
  EXPECT_TRUE(c.rdt_auto_connect);
  EXPECT_EQ(c.rdt_queue_bytes_max, 1048576u);
  EXPECT_EQ(c.p2p_loss_threshold, 30u);
  EXPECT_FALSE(c.enable_data_stream_encryption);
  EXPECT_FALSE(c.interop_webchat);
  // A value other than the default is needed here, otherwise the expectation after fini would hold
  // even if fini left the field alone.
  c.zeltu_cc_ver = 7;
  rtc_channel_priv_cfg_fini(&c);
  EXPECT_EQ(c.zeltu_cc_ver, 1);
}

// Each value sent differs from its default, for example 64 against 0 or 12 against 30, so a
// handler that accepts a row without storing it is noticed.
TEST_F(Params, ValuesReachTheirRecords) {
  // Sent for connection 0, and read back from the global record.
  ASSERT_EQ(Apply(0,
                  "{\"rtc.net_mtu\":1200,\"rtc.ext_pkt_hdr_len\":64,\"rtc.pacer_enable\":false,"
                  "\"rtc.pacer_drop\":false,\"rtc.rtm_link_type\":1,\"rtc.network_delay\":5000,"
                  "\"rtc.rtm_enable_compression\":false,\"rtc.enable_bex_encryption\":false}")
                .stage,
            kApplies);
  EXPECT_EQ(global()->zeltu_net_mtu, 1200);
  EXPECT_EQ(global()->ext_pkt_hdr_len, 64);
  EXPECT_FALSE(global()->pacer_enable);
  EXPECT_FALSE(global()->pacer_drop);
  EXPECT_EQ(global()->rtm_link_type, 1);
  EXPECT_EQ(global()->network_delay, 5000);
  EXPECT_FALSE(global()->rtm_enable_compression);
  EXPECT_FALSE(global()->enable_bex_encryption);

  // The second text names kConn, and its values must land in that channel's own record.
  ASSERT_EQ(Apply(kConn,
                  "{\"rtc.zeltu_cc_version\":3,\"rtc.rdt_queue_bytes_max\":20000,"
                  "\"rtc.rdt_crypto_enable\":false,\"rtc.rdt_auto_connect\":false,"
                  "\"rtc.lan_accelerate_loss_threshold\":12,\"rtc.interop_webchat\":true,"
                  "\"rtc.enable_data_stream_encryption\":true}")
                .stage,
            kApplies);
  EXPECT_EQ(channel()->zeltu_cc_ver, 3);
  EXPECT_EQ(channel()->rdt_queue_bytes_max, 20000u);
  EXPECT_FALSE(channel()->rdt_crypto_enable);
  EXPECT_FALSE(channel()->rdt_auto_connect);
  EXPECT_EQ(channel()->p2p_loss_threshold, 12u);
  EXPECT_TRUE(channel()->interop_webchat);
  EXPECT_TRUE(channel()->enable_data_stream_encryption);
  // Looked up by the connection id the text came with.
  ASSERT_FALSE(fake_host().lookups.empty());
  // The preceding assertion that lookups is not empty matters, because this loop would pass
  // without checking anything on an empty list. Both Apply calls add to the list.
  for (connection_id_t id : fake_host().lookups) EXPECT_EQ(id, kConn);
}

// Connection 0 stands for whichever channels exist at that moment, so the same text is applied
// with none and then with two.
TEST_F(Params, ChannelRowsForAllConnections) {
  // No channel: nothing changes and the text succeeds.
  fake_host().channels.clear();
  EXPECT_EQ(Apply(0, "{\"rtc.accelerate_key_frame\":true,\"rtc.zeltu_cc_version\":4}").stage,
            kApplies);
  // accelerate_key_frame is kept in the global record although its row is a channel row. With no
  // channel its handler does not run, so even this global flag stays false.
  EXPECT_FALSE(global()->accelerate_key_frame);
  // With channels, each gets it.
  rtc_channel_priv_cfg_init(&fake_host().channels[11]);
  // The map was cleared above, so indexing it makes a new record, which must get its defaults
  // before a handler touches it.
  rtc_channel_priv_cfg_init(&fake_host().channels[12]);
  EXPECT_EQ(Apply(0, "{\"rtc.accelerate_key_frame\":true,\"rtc.zeltu_cc_version\":4}").stage,
            kApplies);
  // The handler has now run once for channel 11 and once for 12, and both runs set the one shared
  // flag.
  EXPECT_TRUE(global()->accelerate_key_frame);
  EXPECT_EQ(fake_host().channels[11].zeltu_cc_ver, 4);
  EXPECT_EQ(fake_host().channels[12].zeltu_cc_ver, 4);
}

// Checks the stored addresses, then that a new list replaces the old one and that an empty array
// clears it.
TEST_F(Params, DekList) {
  ASSERT_EQ(Apply(0, "{\"rtc.dek_list\":[\"1.2.3.4:8000\",\"5.6.7.8:65537\"]}").stage, kApplies);
  // Refers to the live record, so the count must be asserted before values is read as an array of
  // addresses.
  const kosu_dynamic_array_t &list = global()->dek_list;
  ASSERT_EQ(list.count, 2);
  // Used only until the next Apply, which replaces the list behind this pointer.
  const auto *addrs = static_cast<const kosu_sk_addr_t *>(list.values);
  EXPECT_EQ(addrs[0].in.sin_family, AF_INET);
  // The port is held in network byte order and has to be converted before comparing; inet_addr
  // already gives that order for the address.
  EXPECT_EQ(ntohs(addrs[0].in.sin_port), 8000);
  EXPECT_EQ(addrs[0].in.sin_addr.s_addr, inet_addr("1.2.3.4"));
  // The text gave 65537, and 65537 - 65536 = 1: a port too large for 16 bits wraps and is not
  // refused.
  EXPECT_EQ(ntohs(addrs[1].in.sin_port), 1);  // modulo 65536
  EXPECT_EQ(addrs[1].in.sin_addr.s_addr, inet_addr("5.6.7.8"));

  // A count of 1 after a list of 2 shows replacement; appending would have given 3.
  ASSERT_EQ(Apply(0, "{\"rtc.dek_list\":[\"9.9.9.9:1\"]}").stage, kApplies);
  ASSERT_EQ(global()->dek_list.count, 1);
  ASSERT_EQ(Apply(0, "{\"rtc.dek_list\":[]}").stage, kApplies);
  EXPECT_EQ(global()->dek_list.count, 0);
}

// Applies three lists in turn and watches the same record, since each text replaces what the
// previous one stored.
TEST_F(Params, LocalApList) {
  ASSERT_EQ(Apply(0, "{\"rtc.local_ap_list\":{\"ipList\":[\"10.1.1.1\",\"\",3],\"mode\":0}}").stage,
            kApplies);
  // A reference to the live record, so the later Apply calls show through it without fetching it
  // again.
  const local_ap_config_t &ap = global()->local_ap;
  EXPECT_TRUE(ap.is_set);
  // The text names no port, so this is the value filled in by default.
  EXPECT_EQ(ap.port, 8004);
  EXPECT_EQ(ap.mode, ConnectivityFirst);
  // Of the three entries the empty string and the number 3 are skipped without failing the text,
  // which leaves one address.
  ASSERT_EQ(ap.ip_list_size, 1);
  EXPECT_STREQ(ap.ip_list[0], "10.1.1.1");
  EXPECT_EQ(ap.domain_list_size, 0);
  ASSERT_EQ(fake_host().local_ap_calls, 1);
  EXPECT_EQ(fake_host().local_ap_host[0], fake_host().handle());

  // Replaced, at most five taken, the texts owned by the record.
  ASSERT_EQ(Apply(0,
                  "{\"rtc.local_ap_list\":{\"domainList\":[\"a.example\",\"b\",\"c\",\"d\",\"e\","
                  "\"f\"],\"mode\":3}}")
                .stage,
            kApplies);
  // The second text has no ipList, and the address from the first one is gone: lists are not
  // merged.
  EXPECT_EQ(ap.ip_list_size, 0);
  ASSERT_EQ(ap.domain_list_size, 5);
  // Apply has freed the parsed text by now, so these strings must be the record's own copies. Six
  // names were sent and "f" is the one dropped.
  EXPECT_STREQ(ap.domain_list[0], "a.example");
  EXPECT_STREQ(ap.domain_list[4], "e");
  EXPECT_EQ(ap.mode, LocalOnly);

  // Nothing usable: not set, mode defaults to local only.
  ASSERT_EQ(Apply(0, "{\"rtc.local_ap_list\":{}}").stage, kApplies);
  EXPECT_FALSE(ap.is_set);
  EXPECT_EQ(ap.mode, LocalOnly);
  // One call for each of the three texts, including the last, which left the setting unset: the
  // host has to hear of a cleared list as well.
  EXPECT_EQ(fake_host().local_ap_calls, 3);
}

// The fake reports IPv4 as its present type. Value 1 matches that and brings no call, while 2 asks
// for IPv6 and brings exactly one.
TEST_F(Params, NetworkIpTypeTellsTheServiceOnlyOnChange) {
  fake_host().ip_type = IP_TYPE_IPV4;
  ASSERT_EQ(Apply(0, "{\"rtc.network_ip_type\":1}").stage, kApplies);
  EXPECT_TRUE(fake_host().net_changed.empty());
  ASSERT_EQ(Apply(0, "{\"rtc.network_ip_type\":2}").stage, kApplies);
  EXPECT_EQ(global()->network_ip_type, IP_TYPE_IPV6);
  ASSERT_EQ(fake_host().net_changed.size(), 1u);
  EXPECT_EQ(fake_host().net_changed_host[0], fake_host().handle());
  // Compares addresses and not contents: the handler must pass on the routes pointer it got from
  // the host table.
  EXPECT_EQ(fake_host().net_changed[0], &fake_host().def_rt);
}

// Walks through a process's life by hand: a value set with no service running, the service's
// start, and its teardown. Apply is not used for the preset, so that the preset question can be
// asked between the check and the handler.
TEST_F(Params, PresetBeforeTheServiceSurvivesItsInit) {
  // As before any service: only the built-in row, no service.
  param_helper_mod_fini(fake_host().handle());
  // Undoes the fixture's SetUp in the order TearDown uses. TearDown will run the same calls again
  // at the end, so they have to bear being repeated.
  rtc_global_priv_cfg_fini();
  fake_host_set_current(false);

  // The same key parses in other tests; it is unknown here because its row is registered by
  // param_helper_mod_init.
  rtc_param_helper_parsed_t *p = param_helper_parse(0, "{\"rtc.net_mtu\":1400}");
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(log_.Has("] Not support cfg key rtc.net_mtu\n"));

  p = param_helper_parse(0, "{\"rtc.network_ip_type\":2}");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(param_helper_parsed_check(p), 0);
  ASSERT_TRUE(param_helper_parsed_can_preset(p));
  EXPECT_EQ(p->helper_arr[0].handler(0, &p->helper_arr[0]), 0);
  param_helper_parsed_free(p);
  EXPECT_EQ(global()->network_ip_type, IP_TYPE_IPV6);
  // There is no current host, so the handler has to store the value without telling anyone.
  EXPECT_TRUE(fake_host().net_changed.empty());

  // The service starts: the preset stays, the rest is defaults.
  fake_host_set_current(true);
  // Plants a value that is not a default, so the 1400 expected below proves that the init rewrites
  // this field while it keeps the preset one.
  global()->zeltu_net_mtu = 999;
  rtc_global_priv_cfg_init();
  param_helper_mod_init(fake_host().handle());
  EXPECT_EQ(global()->network_ip_type, IP_TYPE_IPV6);
  EXPECT_EQ(global()->zeltu_net_mtu, 1400);

  // Service rows are not presettable.
  p = param_helper_parse(0, "{\"rtc.network_ip_type\":1,\"rtc.net_mtu\":1400}");
  // The text parses, since both rows are known again. One row that cannot be preset is enough to
  // refuse the whole text.
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(param_helper_parsed_can_preset(p));
  param_helper_parsed_free(p);

  // Teardown returns to the defaults.
  rtc_global_priv_cfg_fini();
  EXPECT_EQ(global()->network_ip_type, IP_TYPE_NONE);
}

// The key table of docs/params.md: each row's key and whether it says "yes" before init.
struct DocRow {
  std::string key;
  bool before_init;
};

// Reads the table rows out of the Markdown file that the PARAMS_DOC macro names. If the file
// cannot be opened the result is empty, which makes the comparison with the registered keys fail.
std::vector<DocRow> DocRows() {
  std::ifstream in(PARAMS_DOC);
  std::vector<DocRow> rows;
  for (std::string line; std::getline(in, line);) {
    // Keeps only lines that begin with a key cell, which passes over prose, the heading row and
    // the separator row.
    if (line.rfind("| `rtc.", 0) != 0) continue;
    std::vector<std::string> cells;
    // Drops the leading bar so that the first cell is the key and not an empty string.
    std::stringstream ss(line.substr(1));
    for (std::string c; std::getline(ss, c, '|');) cells.push_back(c);
    // The sixth cell is read below. A shorter row is skipped, and its key then shows up as missing
    // in the comparison.
    if (cells.size() < 6) continue;
    const std::string &k = cells[0];
    // Takes what lies between the first and last backtick. In " `rtc.net_mtu` " these are at 1 and
    // 13, so the key is the 11 characters from position 2.
    rows.push_back({k.substr(k.find('`') + 1, k.rfind('`') - k.find('`') - 1),
                    cells[5].find("yes") != std::string::npos});
  }
  return rows;
}

// Asks for keys by index until null is returned, so the result reflects the rows registered at the
// time of the call.
std::vector<std::string> RegisteredKeys() {
  std::vector<std::string> keys;
  for (int i = 0; param_helper_key(i); i++) keys.push_back(param_helper_key(i));
  return keys;
}

// Vectors are compared, so the document must list the keys in registration order as well as
// completely. A new row needs its line at the matching place in the table.
TEST_F(Params, DocumentListsEveryKey) {
  const std::vector<DocRow> rows = DocRows();
  std::vector<std::string> doc, doc_preset;
  for (const DocRow &r : rows) {
    doc.push_back(r.key);
    if (r.before_init) doc_preset.push_back(r.key);
  }
  EXPECT_EQ(doc, RegisteredKeys());
  // Without a service only the presettable rows are known.
  param_helper_mod_fini(fake_host().handle());
  // The expected list is the document's "yes" rows, again in order.
  EXPECT_EQ(doc_preset, RegisteredKeys());
}

}  // namespace
