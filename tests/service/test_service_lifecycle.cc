// The service end to end: zeltu_rtc_init / zeltu_rtc_fini, the start-up and teardown order,
// the service timer, delayed destruction, network reactions and the calls that must not
// wait for themselves.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <errno.h>

#include <atomic>
#include <string>

#include "kosu_dns.h"
#include "kosu_netchg.h"
#include "kosu_os.h"
#include "pelmo_selector.h"
#include "pelmo_service.h"
#include "rtc_channel.h"
#include "rtc_service_on.h"
#include "rtc_priv_cfg.h"
#include "rtc_service.h"
#include "rtc_service_sock.h"
#include "tests/service/test_service_util.h"
#include "timer_proxy_manager.h"
#include "zeltu_rtc_api.h"

using svc_test::Changes;
using svc_test::Gate;
using svc_test::Lines;
using svc_test::WaitFor;

namespace {

// Log lines go to Lines::Hook, so the tests can count and search them; debug level is set so that
// the detailed start-up and teardown lines are captured too.
rtc_service_option_t Options() {
  rtc_service_option_t o{};
  o.area_code = 0;
  snprintf(o.product_id, sizeof(o.product_id), "test-device");
  o.log_cfg.log_level = RTC_LOG_DEBUG;
  o.log_cfg.log_tag = "svc";
  o.log_cfg.log_printf = &Lines::Hook;
  return o;
}

void OnJoinNothing(connection_id_t, uint32_t, int) {}

// The value-initialised table leaves the other handlers null; a test that needs an error handler
// or a packet hook sets it on its own copy before calling Start.
zeltu_rtc_event_handler_t Table() {
  zeltu_rtc_event_handler_t h{};
  h.on_join_channel_success = OnJoinNothing;
  return h;
}

// Runs fn(arg) on the service thread and waits for it.
template <typename Fn>
void OnService(Fn fn) {
  // The queue call carries its arguments as uintptr_t, so the callable travels as a pointer to
  // this struct. Both box and fn live on this stack frame, which is sound because the call does
  // not return until the service thread has finished.
  struct Box {
    Fn *fn;
  } box{&fn};
  // A lambda without captures converts to the plain function pointer the queue expects; fn
  // therefore has to come in through argv.
  auto tramp = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t argc, uintptr_t *argv) {
    if (argc == 1) (*reinterpret_cast<Box *>(argv[0])->fn)();
  };
  // A failed ASSERT leaves only this helper, not the test that called it. Tests therefore preset
  // their result variables to a value they do not expect, so a lambda that never ran shows up as a
  // failure.
  ASSERT_EQ(kosu_mpq_call(rtc_service_queue(), -1, "test_on_service", tramp, 1,
                          reinterpret_cast<uintptr_t>(&box)),
            0);
}

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override { Lines::Clear(); }
  // The result of fini is ignored because many tests have already ended the service, and then it
  // returns -2. What counts is that no service is left over for the next test.
  void TearDown() override {
    zeltu_rtc_fini();  // whatever a test left running
    EXPECT_EQ(service_current(), nullptr);
  }
  // A null opt is allowed and starts the service with its defaults. As in OnService, a failed
  // ASSERT here returns to the test and does not end it.
  void Start(const zeltu_rtc_event_handler_t &h, rtc_service_option_t *opt) {
    ASSERT_EQ(zeltu_rtc_init("app-id-for-tests", &h, opt), 0);
    ASSERT_NE(service_current(), nullptr);
  }
};

TEST_F(ServiceTest, InitAndFiniFiftyTimes) {
  for (int i = 0; i < 50; i++) {
    // Cleared in every round, so the expected count of 1 below applies to this round alone.
    Lines::Clear();
    rtc_service_option_t opt = Options();
    zeltu_rtc_event_handler_t h = Table();
    ASSERT_EQ(zeltu_rtc_init("app", &h, &opt), 0) << i;
    // init blocks until the whole start-up has run
    ASSERT_EQ(Lines::Count("rtc service init done"), 1) << i;
    rtc_service_t *s = service_current();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(KOSU_ID_VALID(s->cb_q));
    EXPECT_TRUE(KOSU_ID_VALID(s->timer));
    EXPECT_NE(s->timer_mgr, nullptr);
    EXPECT_TRUE(KOSU_ID_VALID(rtc_service_queue()));
    ASSERT_EQ(zeltu_rtc_fini(), 0) << i;
    EXPECT_EQ(service_current(), nullptr);
    EXPECT_EQ(rtc_service_queue(), -1);
    EXPECT_EQ(Lines::Count("rtc service destruct done..."), 1) << i;
    // With the service already gone, a further fini reports -2 and not success.
    EXPECT_EQ(zeltu_rtc_fini(), -2);
  }
}

TEST_F(ServiceTest, StartUpAndTeardownRunInTheirOrder) {
  rtc_service_option_t opt = Options();
  Start(Table(), &opt);
  const char *init_order[] = {
      "Service uuid[",
      "PACKAGE_INFO: ",
      "Version ",
      "KOSU Git b: ",
      "Hardware model: test-device",
      "FecInit",
      "default r",  // "Got ipType ... default rt" or "get default route failed"
      "Failed to create timer mgr",
      "rtc service init done"};
  int at = 0;
  for (const char *text : init_order) {
    // This entry must be absent. It is searched for from the start of the log, and the position is
    // left as it was for the next text.
    if (strcmp(text, "Failed to create timer mgr") == 0) {
      EXPECT_EQ(Lines::Find(text), -1);  // created: no failure line
      continue;
    }
    int next = Lines::Find(text, at);
    ASSERT_GE(next, 0) << text;
    at = next + 1;
  }
  // Drops the start-up lines, so the teardown search can begin at index 0 again.
  Lines::Clear();
  ASSERT_EQ(zeltu_rtc_fini(), 0);
  const char *fini_order[] = {"rtc service destruct ing...",  "pre destroy callback q",
                              "aft destroy callback q",       "service_dns_proxy_fini...",
                              "rtc service destruct done...", "log service finish"};
  at = 0;
  for (const char *text : fini_order) {
    int next = Lines::Find(text, at);
    ASSERT_GE(next, 0) << text;
    at = next + 1;
  }
}

// The running service's uuid is valid over its 33 characters (its end included); another
// text, a longer one, none, or any text once the service ended is not.
TEST_F(ServiceTest, UuidIsValidOnlyForTheRunningService) {
  rtc_service_option_t opt = Options();
  Start(Table(), &opt);
  // Copied into a string because the text is needed again after fini, when the service can no
  // longer be read.
  std::string uuid = service_current()->service_uuid;
  ASSERT_EQ(uuid.size(), 32u);
  std::string other = uuid;
  // Changes the last character whatever it was: '0' becomes '1', anything else becomes '0'. The
  // two texts then differ only at index 31, so a comparison that stops early would be caught.
  other[31] = other[31] == '0' ? '1' : '0';
  // One text of 33 characters and one of 31, both sharing the valid prefix. They are refused only
  // if the terminator takes part in the comparison.
  const std::string longer = uuid + "0", shorter = uuid.substr(0, 31);
  struct {
    const char *text;
    bool valid;
  } cases[] = {{uuid.c_str(), true},
               {other.c_str(), false},
               {longer.c_str(), false},
               {shorter.c_str(), false},
               {nullptr, false}};
  for (const auto &c : cases) {
    // Starts as the opposite of the expected answer, so the check cannot pass unless the lambda
    // has really run.
    bool got = !c.valid;
    OnService([&] { got = service_is_uuid_valid(c.text); });
    EXPECT_EQ(got, c.valid) << (c.text ? c.text : "(null)");
  }
  ASSERT_EQ(zeltu_rtc_fini(), 0);
  // Called directly, since after fini there is no service queue for OnService to use.
  EXPECT_FALSE(service_is_uuid_valid(uuid.c_str()));
}

TEST_F(ServiceTest, SecondInitDoesNothing) {
  rtc_service_option_t opt = Options();
  Start(Table(), &opt);
  rtc_service_t *s = service_current();
  kosu_mpq_t q = rtc_service_queue();
  zeltu_rtc_event_handler_t h = Table();
  // A repeated init reports success even with another application id, but the service pointer and
  // the queue must stay the same.
  EXPECT_EQ(zeltu_rtc_init("other", &h, &opt), 0);
  EXPECT_EQ(service_current(), s);
  EXPECT_EQ(rtc_service_queue(), q);
  EXPECT_EQ(Lines::Count("zeltu_rtc_init before, no need to init again"), 1);
}

TEST_F(ServiceTest, OptionsAreCopiedAndChecked) {
  rtc_service_option_t opt = Options();
  memset(opt.product_id, 'p', sizeof(opt.product_id));  // 64 bytes, no NUL
  opt.area_code = 0x4;
  opt.use_string_uid = true;
  opt.domain_limit = true;
  std::string path = "./svc-log-path";
  opt.log_cfg.log_path = path.c_str();
  Start(Table(), &opt);
  path = "changed";  // the service owns its copies
  memset(&opt, 0, sizeof(opt));
  rtc_service_t *s = service_current();
  EXPECT_EQ(Lines::Count("Input device_id is more than 63 , the length is 64, will truncate it"),
            1);
  // The input fills the 64-byte field without a terminator, so 63 characters are kept and the last
  // byte is left for the NUL.
  EXPECT_EQ(std::string(s->device_id), std::string(63, 'p'));
  EXPECT_EQ(s->area, 0x4u);
  EXPECT_TRUE(s->use_string_uid);
  EXPECT_TRUE(s->domain_limit);
  EXPECT_STREQ(s->log_cfg.log_path, "./svc-log-path");
  EXPECT_STREQ(s->log_cfg.log_tag, "svc");
  EXPECT_STREQ(s->app_id, "app-id-for-tests");
  EXPECT_EQ(strlen(s->service_uuid), 32u);
}

TEST_F(ServiceTest, DefaultsWithoutOptions) {
  // The working directory belongs to the whole process, so it is remembered here and restored at
  // the end for the tests that follow.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/svc-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ASSERT_EQ(chdir(tmpl), 0);  // the default log file goes to "."
  Start(Table(), nullptr);
  rtc_service_t *s = service_current();
  EXPECT_EQ(s->area, 0xFFFFFFFFu);
  EXPECT_STREQ(s->log_cfg.log_path, ".");
  EXPECT_EQ(s->log_cfg.log_tag, nullptr);
  // Without a product id the device id falls back to the operating system version, so the expected
  // text is asked from the same function.
  char os[64] = "";
  ASSERT_GE(kosu_os_version(os, sizeof(os)), 0);
  EXPECT_STREQ(s->device_id, os);
  EXPECT_EQ(s->hook_data_buff.values, nullptr);  // no hook, no buffer
  EXPECT_EQ(s->cfg->ext_pkt_hdr_len, 0);
  // The service is ended before the directory is left and removed, because its log is written
  // there until teardown is over.
  EXPECT_EQ(zeltu_rtc_fini(), 0);
  ASSERT_EQ(chdir(cwd), 0);
  std::string rm = std::string("rm -rf ") + tmpl;
  EXPECT_EQ(system(rm.c_str()), 0);
}

// Its presence in the handler table is what matters: with it the extra header length is 64 and a
// buffer exists, while the test without options expects 0 and no buffer.
int HookNothing(connection_id_t, rtc_packet_type_e, const void *, uint16_t, void *, uint16_t) {
  return 0;
}

TEST_F(ServiceTest, PacketHookGetsItsBuffer) {
  rtc_service_option_t opt = Options();
  zeltu_rtc_event_handler_t h = Table();
  h.on_packet_input_hook = HookNothing;
  Start(h, &opt);
  rtc_service_t *s = service_current();
  EXPECT_EQ(s->cfg->ext_pkt_hdr_len, 64);
  EXPECT_NE(s->hook_data_buff.values, nullptr);
  EXPECT_EQ(s->hook_data_buff.allocated, 1264u);
  EXPECT_EQ(s->hook_data_buff.count, 0u);
}

// An init that fails must leave neither a service nor a queue behind. If it kept its claim, the
// later init would take the "no need to init again" path and return 0 without starting anything,
// which is why the last check counts the "init done" line.
TEST_F(ServiceTest, FailedInitGivesBackItsClaim) {
  rtc_service_option_t opt = Options();
  EXPECT_EQ(zeltu_rtc_init("app", nullptr, &opt), -1);  // no handler table
  EXPECT_EQ(service_current(), nullptr);
  EXPECT_EQ(rtc_service_queue(), -1);
  zeltu_rtc_event_handler_t h = Table();
  EXPECT_EQ(zeltu_rtc_init(nullptr, &h, &opt), -2);  // no application id
  EXPECT_EQ(rtc_service_queue(), -1);
  EXPECT_EQ(zeltu_rtc_fini(), -2);
  // The next init really starts the service.
  Start(h, &opt);
  EXPECT_EQ(Lines::Count("rtc service init done"), 1);
}

// ---- calls from inside the SDK's own threads ----

std::atomic<int> g_fini_result{1};
// The results are atomic because a handler writes them on the callback thread while the test reads
// them on its own. They start at 1, which is neither of the expected values 0 and -1.
std::atomic<int> g_call_result{1};
std::atomic<bool> g_ran_on_service{false};
// Points to a Gate on the test's stack, so it must be set before the event is raised, and the test
// must wait on it before returning.
Gate *g_handler_done = nullptr;

// Records whether the call was carried out on the service queue and not directly on the calling
// thread.
void MarkRan(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {
  g_ran_on_service = kosu_mpq_this() == rtc_service_queue();
}

std::atomic<bool> g_on_cb_thread{false};

// Runs on the callback thread. Fini is tried first and must be refused; the waiting call after it
// then shows that the service thread still answers. The gate is opened last, because the test
// reads the results as soon as it opens.
void OnErrorFini(connection_id_t, int, const char *) {
  g_on_cb_thread = service_on_callback_thread() && kosu_mpq_this() == service_current()->cb_q;
  g_fini_result = zeltu_rtc_fini();
  g_call_result = service_call_wait("mark_ran", MarkRan, 0);
  g_handler_done->Open();
}

TEST_F(ServiceTest, FiniFromAHandlerFailsAndWaitingCallsStillWork) {
  rtc_service_option_t opt = Options();
  zeltu_rtc_event_handler_t h = Table();
  h.on_error = OnErrorFini;
  Start(h, &opt);
  Gate done;
  g_handler_done = &done;
  g_fini_result = 1;
  g_call_result = 1;
  g_ran_on_service = false;
  // Raised on the service thread, so the handler's thread check proves that the event moved over
  // to the callback queue.
  OnService([] { service_on_error(service_current(), nullptr, 1, "x"); });
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(g_on_cb_thread.load());  // events run on "RTCCB", never on the caller's thread
  EXPECT_EQ(g_fini_result.load(), -1);
  EXPECT_EQ(g_call_result.load(), 0);
  EXPECT_TRUE(g_ran_on_service.load());
  EXPECT_NE(service_current(), nullptr);  // still running
  EXPECT_EQ(zeltu_rtc_fini(), 0);
}

std::atomic<int> g_errors_seen{0};
std::atomic<int> g_full_call_result{1};
std::atomic<int> g_full_call_errno{0};
Gate *g_fill_done = nullptr;
Gate *g_first_error = nullptr;

// The first event holds the callback thread until the test has filled the queue, then tries a
// waiting call. Later events are only counted.
void OnErrorWhileFull(connection_id_t, int, const char *) {
  // fetch_add returns the value before the addition, so exactly one event sees 0 and takes the
  // blocking path.
  const int seen = g_errors_seen.fetch_add(1);
  Changes::Bump();
  if (seen != 0) return;
  g_first_error->Open();
  g_fill_done->Wait();
  // The callback queue is full: a service thread raising now would wait for this thread.
  g_full_call_result = service_call_wait("mark_ran", MarkRan, 0);
  // errno belongs to the calling thread, so it has to be saved here, right after the call; the
  // test thread could not read it.
  g_full_call_errno = errno;
}

TEST_F(ServiceTest, WaitingCallFromAHandlerIsRefusedWhileTheCallbackQueueIsFull) {
  rtc_service_option_t opt = Options();
  opt.log_cfg.log_level = RTC_LOG_CRIT;  // 10000 events: keep the capture small
  zeltu_rtc_event_handler_t h = Table();
  h.on_error = OnErrorWhileFull;
  Start(h, &opt);
  Gate first, filled;
  g_first_error = &first;
  g_fill_done = &filled;
  g_errors_seen = 0;
  g_full_call_result = 1;
  g_ran_on_service = false;
  rtc_service_t *s = service_current();
  service_on_error(s, nullptr, 1, "first");
  ASSERT_TRUE(first.Wait());
  // Adds 9999 events to the first one. The count of 10000 checked next thus includes the event
  // whose handler is still waiting at the gate.
  for (int i = 1; i < 10000; i++) service_on_error(s, nullptr, 1, "fill");
  ASSERT_EQ(kosu_mpq_queued_count(s->cb_q), 10000);
  filled.Open();
  // The first handler counts itself before it waits, and the others follow it on the same thread.
  // The total can reach 10000 only after the first has stored its result and errno.
  ASSERT_TRUE(WaitFor([] { return g_errors_seen.load() == 10000; }));
  EXPECT_EQ(g_full_call_result.load(), -1);
  EXPECT_EQ(g_full_call_errno.load(), EDEADLK);
  // The refused call must not have been queued for later either: MarkRan has not run.
  EXPECT_FALSE(g_ran_on_service.load());
  EXPECT_EQ(zeltu_rtc_fini(), 0);
}

TEST_F(ServiceTest, FiniOnTheServiceThreadFailsAndChangesNothing) {
  rtc_service_option_t opt = Options();
  Start(Table(), &opt);
  kosu_mpq_t q = rtc_service_queue();
  int r = 1;
  // The service thread cannot wait for its own end, so fini has to return -1 and leave the queue
  // and the service as they were.
  OnService([&] { r = zeltu_rtc_fini(); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(rtc_service_queue(), q);
  EXPECT_NE(service_current(), nullptr);
  // The SDK is still initialised: a second init is a no-op.
  zeltu_rtc_event_handler_t h = Table();
  EXPECT_EQ(zeltu_rtc_init("x", &h, &opt), 0);
  EXPECT_EQ(rtc_service_queue(), q);
}

// ---- timer, delayed destruction, pending channels, network ----

std::atomic<int> g_proxy_fired{0};
// The counter goes up before Bump, so a waiter that checks again on the bump finds the new value.
// Destroy keeps the same order.
void ProxyTimer(kosu_timer_t, const kosu_ts_t *, uintptr_t, uintptr_t *) {
  g_proxy_fired++;
  Changes::Bump();
}

std::atomic<int> g_destroyed{0};
// The handle is the address of the counter itself, which lets the function ignore any other handle
// it might be given.
void Destroy(void *h) {
  if (h == &g_destroyed) g_destroyed++;
  Changes::Bump();
}

TEST_F(ServiceTest, ServiceTimerDrivesProxyTimersAndDelayedDestruction) {
  rtc_service_option_t opt = Options();
  Start(Table(), &opt);
  g_proxy_fired = 0;
  g_destroyed = 0;
  int add1 = 1, add2 = 1;
  OnService([&] {
    timer_proxy_mgr_register(service_current()->timer_mgr, 500, ProxyTimer, true, 0);
    delay_dtor_obj_t obj{&g_destroyed, Destroy};
    add1 = service_delay_dtor_add(&obj);
    add2 = service_delay_dtor_add(&obj);  // same handle: listed once
  });
  EXPECT_EQ(add1, 0);
  EXPECT_EQ(add2, 0);
  // Two firings are awaited, which proves that the proxy timer repeats. The destruction count must
  // still be 1 afterwards, although the handle was added twice.
  ASSERT_TRUE(WaitFor([] { return g_proxy_fired.load() >= 2 && g_destroyed.load() >= 1; }));
  EXPECT_EQ(g_destroyed.load(), 1);
}

TEST_F(ServiceTest, DelayedDestructionRunsAtTeardown) {
  delay_dtor_obj_t obj{&g_destroyed, Destroy};
  EXPECT_EQ(service_delay_dtor_add(&obj), -1);  // no service
  rtc_service_option_t opt = Options();
  Start(Table(), &opt);
  g_destroyed = 0;
  // Added and torn down in the same turn of the service thread: no tick in between.
  OnService([&] {
    service_delay_dtor_add(&obj);
    // With the service timer gone no tick can run the destruction, so the count seen after fini
    // can only come from teardown.
    kosu_mpq_kill_timer(service_current()->timer);
    service_current()->timer = -1;
  });
  EXPECT_EQ(g_destroyed.load(), 0);
  ASSERT_EQ(zeltu_rtc_fini(), 0);
  EXPECT_EQ(g_destroyed.load(), 1);
}

TEST_F(ServiceTest, SilentReportServerIsLeftAfter17500Ms) {
  rtc_service_option_t opt = Options();
  Start(Table(), &opt);
  pelmo_server_t server{}, other{};
  // Named apart from anything the service itself may select.
  ASSERT_EQ(kosu_ip_sk_addr_from_string(&other.addr, "192.0.2.1", 4711), 16);
  pelmo_selector_t selector{};
  rtc_list_init(&selector.avails);
  rtc_list_add_tail(&selector.avails, &server.node);
  rtc_list_add_tail(&selector.avails, &other.node);
  // The first entry is in use, so the second one is the next candidate when the service moves on.
  selector.used = &server;
  pelmo_service_t pelmo{};
  pelmo_selector_t *real_selector = nullptr;  // the service's own, put back at the end
  pelmo_service_t *real_pelmo = nullptr;
  pelmo.sent_reports.count = 1;  // a report awaits its acknowledgement
  // Puts the resend time out of reach, so these ticks exercise only the silence check.
  pelmo.next_resend_should_at = UINT64_MAX;
  struct Step {
    kosu_ts_t now;
    kosu_ts_t want_last_response;
  };
  const kosu_ts_t t0 = 1000000;
  // The tick at 1000000 stores itself as the start of the silence. At 1017499 only 17499 ms have
  // passed and nothing changes; at 1017500 the limit is reached, the server is switched and the
  // stamp returns to 0. The tick at 1017600 then starts a new count.
  const Step steps[] = {
      {t0, t0},          // the silence starts counting
      {t0 + 17499, t0},  // not yet
      {t0 + 17500, 0},   // moved to the next server, counting restarts
      {t0 + 17600, t0 + 17600},
  };
  OnService([&] {
    rtc_service_t *s = service_current();
    kosu_mpq_kill_timer(s->timer);  // only the ticks below
    s->timer = -1;
    real_selector = s->pelmo_selector;
    real_pelmo = s->pelmo;
    // Its start-up look-up may still be answered: withdrawn, so nothing selects meanwhile.
    pelmo_selector_clear(real_selector);
    // The service now points at objects on this test's stack. The real ones must be put back
    // before the test returns, or teardown would work on memory that no longer exists.
    s->pelmo_selector = &selector;
    s->pelmo = &pelmo;
  });
  Lines::Clear();
  for (const Step &st : steps) {
    kosu_ts_t last = 1;
    OnService([&] {
      uintptr_t arg = reinterpret_cast<uintptr_t>(service_current());
      // The tick is called by hand with a chosen time, so 17.5 seconds of silence take no real
      // waiting. The service travels as the single argument.
      __service_on_timer(-1, &st.now, 1, &arg);
      last = pelmo.last_response_ts;
    });
    EXPECT_EQ(last, st.want_last_response) << st.now - t0;
  }
  EXPECT_EQ(Lines::Count("on select pelmo"), 1);  // the one switch asked for
  const int at = Lines::Find("on select pelmo");
  ASSERT_GE(at, 0);
  // The port tells the two servers apart, since the one in use at first has a zeroed address.
  EXPECT_NE(Lines::Get()[at].find(":4711"), std::string::npos) << Lines::Get()[at];
  EXPECT_EQ(selector.used, &other);
  // Nothing awaits acknowledgement: the silence is forgotten; a due resend is rescheduled.
  kosu_ts_t last = 1, next = 0;
  // With no report outstanding, the stamp left at 1017600 must fall back to 0. A resend time of 0
  // is long past at 1020000, so it moves to 1025000, which is 5000 ms ahead.
  OnService([&] {
    pelmo.sent_reports.count = 0;
    pelmo.next_resend_should_at = 0;
    kosu_ts_t now = t0 + 20000;
    uintptr_t arg = reinterpret_cast<uintptr_t>(service_current());
    __service_on_timer(-1, &now, 1, &arg);
    last = pelmo.last_response_ts;
    next = pelmo.next_resend_should_at;
    // Restored in the same turn of the service thread, so no other work there can run between this
    // last tick and the exchange.
    service_current()->pelmo_selector = real_selector;
    service_current()->pelmo = real_pelmo;
  });
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(next, t0 + 25000);
}

TEST_F(ServiceTest, PendingChannelIsListedOnce) {
  rtc_service_option_t opt = Options();
  Start(Table(), &opt);
  rtc_channel_t ch{};
  ch.conn_id = 3;
  snprintf(ch.name_id, sizeof(ch.name_id), "ch:3");
  ch.join.timer = -1;
  // Zeroed nodes would hold null links; INIT_LIST_HEAD points a node at itself, the state of one
  // that is in no list.
  INIT_LIST_HEAD(&ch.node);
  INIT_LIST_HEAD(&ch.node2);
  uint32_t count = 0;
  OnService([&] {
    service_add_pending_channel(&ch);
    service_add_pending_channel(&ch);
    count = service_current()->channels_need_to_join.count;
  });
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(ch.join.state, cst_call);
  EXPECT_EQ(Lines::Count("[ch:3] Add ch to pending list"), 1);
  OnService([&] {
    // The channel lives on this stack, so it is unlinked through node2 before the test returns;
    // TearDown would otherwise end a service that still lists it.
    rtc_list_del(&service_current()->channels_need_to_join, &ch.node2);
    INIT_LIST_HEAD(&ch.node2);
  });
}

TEST_F(ServiceTest, NetworkDownAndUpReachTheService) {
  rtc_service_option_t opt = Options();
  Start(Table(), &opt);
  EXPECT_TRUE(service_is_network_available());
  OnService([] { __service_handle_net_down(service_current()); });
  EXPECT_FALSE(service_is_network_available());
  EXPECT_EQ(Lines::Count("NetworkDown [current"), 1);
  EXPECT_EQ(kosu_def_rt_valid(&service_current()->def_rt), 0);

  // A minimal IPv4 default route over the loopback interface, enough to count as valid without
  // depending on the machine's real network.
  kosu_def_rt_t rt;
  kosu_init_def_rt(&rt);
  rt.IPv4.netif.if_index = 1;
  snprintf(rt.IPv4.netif.if_name, sizeof(rt.IPv4.netif.if_name), "lo");
  rt.IPv4.def_rt_cnt = 1;
  ASSERT_GT(kosu_ip_sk_addr_from_string(&rt.IPv4.gw, "127.0.0.1", 0), 0);
  OnService([&] { __service_handle_net_up(service_current(), &rt); });
  EXPECT_TRUE(service_is_network_available());
  EXPECT_EQ(Lines::Count("NetworkUp "), 1);
  EXPECT_EQ(Lines::Count("service recreate socket at "), 1);
  EXPECT_NE(kosu_def_rt_valid(&service_current()->def_rt), 0);

  // Goes through the event dispatcher this time, not straight to the handler, and must have the
  // same effect as well as log the event's name.
  OnService([&] {
    rtc_service_handle_net_events(KOSU_NET_EV_NET_DOWN, service_current(), nullptr, nullptr);
  });
  EXPECT_FALSE(service_is_network_available());
  EXPECT_EQ(Lines::Count("KOSU_NET_EV_NET_DOWN"), 1);
  // The value 9 matches no known event. The service is null here, so this branch has to log
  // without touching it.
  OnService([&] { rtc_service_handle_net_events((kosu_net_ev_t)9, nullptr, nullptr, nullptr); });
  EXPECT_EQ(Lines::Count("Unknown KernelNetEvent 9"), 1);
}

TEST_F(ServiceTest, ResolverChoiceIsLogged) {
  rtc_service_option_t opt = Options();
  Start(Table(), &opt);
  // The choice shows in the global function pointer netc_resolve_host_async, which is compared
  // with the expected resolver after both calls.
  OnService([] { service_set_dns_resolve_func(kSockTcp); });
  EXPECT_EQ(Lines::Count("[dns] Service Set dns resolver type tcp"), 1);
  EXPECT_EQ(netc_resolve_host_async, &kosu_tcp_resolve_host_async);
  OnService([] { service_set_dns_resolve_func(kSockUdp); });
  EXPECT_EQ(netc_resolve_host_async, &kosu_udp_resolve_host_async);
}

}  // namespace
