// An SDK application for the end-to-end runs of reliable per-user data and reliable data
// streams: joins a channel with reliable data on, waits for the session with its peer, then
// sends numbered messages or checks the ones it receives. One line per event on stdout; every
// wait bounded.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "tests/e2e/peer_util.h"
#include "zeltu_rtc_api.h"

namespace {

// Runs one side of a numbered-message exchange between two SDK users and reports on stdout what it
// sent, received and found damaged. The SDK callbacks print events and record them in the atomics
// here, while main polls these every 5 ms and does the sending. g_peer is a plain integer because
// main sets it before the SDK starts and leaves it alone afterwards. A run goes from session to
// optional direct path, stream creation and sending, then stays in the channel, still receiving,
// until the deadline or a signal.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_joined{false};
std::atomic<bool> g_opened{false};
std::atomic<int> g_lan{-1};         // direct path state from the statistics; -1 before any
std::atomic<uint32_t> g_expect{0};  // next message number
std::atomic<uint32_t> g_bad{0};
uint32_t g_peer = 0;

void on_signal(int) { g_stop.store(true); }

int64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Message n: its number, its length, then bytes that depend on both.
std::string Message(uint32_t n, uint32_t len) {
  std::string m(len < 8 ? 8 : len, '\0');
  memcpy(&m[0], &n, 4);
  memcpy(&m[4], &len, 4);
  // The pattern lets the receiver rebuild the message from its first 8 bytes alone. For n = 2,
  // byte 8 is (262 + 56) & 0xFF = 62 and byte 9 is (262 + 63) & 0xFF = 69.
  for (size_t i = 8; i < m.size(); i++) m[i] = char((n * 131 + i * 7) & 0xFF);
  return m;
}

void on_join(connection_id_t, uint32_t uid, int) {
  printf("joined %u\n", uid);
  fflush(stdout);
  g_joined.store(true);
}
void on_rdt_state(connection_id_t, uint32_t uid, rdt_state_e state) {
  printf("rdt state %u %d\n", uid, int(state));
  fflush(stdout);
  // The flag latches: a later state change is printed but does not clear it.
  if (uid == g_peer && state == RDT_STATE_OPENED) g_opened.store(true);
}
void on_rdt_msg(connection_id_t, uint32_t uid, rdt_stream_type_e type, const void *msg,
                size_t len) {
  // Eight bytes are needed to read the number and length below. A message refused here leaves
  // g_expect alone.
  if (uid != g_peer || len < 8) {
    g_bad++;
    printf("rdt bad from %u len %zu\n", uid, len);
    fflush(stdout);
    return;
  }
  uint32_t n, l;
  memcpy(&n, msg, 4);
  memcpy(&l, static_cast<const char *>(msg) + 4, 4);
  const uint32_t want = g_expect.load();
  // The length comparison must come first: it stops Message from allocating whatever size a
  // damaged header claims, up to 4 GB.
  const bool intact = l == len && Message(n, l) == std::string(static_cast<const char *>(msg), len);
  if (n != want || !intact) {
    g_bad++;
    printf("rdt wrong type %d n %u want %u len %zu intact %d\n", int(type), n, want, len,
           intact ? 1 : 0);
  }
  // Counting resumes from the number just seen, so one gap is one error: after 0, 1, 3 the bad
  // count is 1 and 4 is expected next.
  g_expect.store(n + 1);
  printf("rdt msg %u\n", n);
  fflush(stdout);
}
// Stream messages are checked as reliable data is, and printed with the same line.
void on_stream_msg(connection_id_t conn, uint32_t uid, int, const char *data, size_t len,
                   uint64_t) {
  on_rdt_msg(conn, uid, RDT_STREAM_DATA, data, len);
}
void on_rtc_stats(connection_id_t, rtc_stats_t stats) {
  const int lan = stats.lan_accelerate_state ? 1 : 0;
  // exchange returns the previous state, so a line appears only on a change. The first statistics
  // always print one, since -1 equals neither 0 nor 1.
  if (g_lan.exchange(lan) != lan) {
    printf("lan %d\n", lan);
    fflush(stdout);
  }
}
void on_error(connection_id_t, int code, const char *msg) {
  printf("sdk error %d %s\n", code, msg ? msg : "");
  fflush(stdout);
}

}  // namespace

// Returns 0 on success, 2 for missing ids, 3 when SDK setup or the join call fails, 4 without a
// session and 5 when creating the stream or sending fails.
int main(int argc, char **argv) {
  uint32_t uid = 0, count = 0, size = 1000;
  rdt_stream_type_e type = RDT_STREAM_DATA;
  const char *channel = "rdt";
  int seconds = 60;
  bool lan = false, wait_lan = false, stream = false, reliable = true;
  const char *params = nullptr;
  int gap_ms = 0;
  // Options are read in pairs and unknown names are skipped, which lets the crypto options pass
  // through to peer::CryptoOption, where the same argv is read again.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char *v = argv[i + 1];
    if (k == "--uid")
      uid = uint32_t(strtoul(v, nullptr, 10));
    else if (k == "--peer")
      g_peer = uint32_t(strtoul(v, nullptr, 10));
    else if (k == "--send")
      count = uint32_t(strtoul(v, nullptr, 10));
    else if (k == "--size")
      size = uint32_t(strtoul(v, nullptr, 10));
    else if (k == "--type") {
      // Both stream kinds leave type at RDT_STREAM_DATA; their messages are sent by stream id
      // instead.
      type = strcmp(v, "cmd") == 0 ? RDT_STREAM_CMD : RDT_STREAM_DATA;
      // A reliable ordered data stream, or an unreliable unordered one.
      stream = strcmp(v, "stream") == 0 || strcmp(v, "ustream") == 0;
      reliable = strcmp(v, "ustream") != 0;
    } else if (k == "--params")
      params = v;
    else if (k == "--channel")
      channel = v;
    else if (k == "--seconds")
      seconds = atoi(v);
    else if (k == "--lan")
      lan = atoi(v) != 0;
    else if (k == "--wait-lan")
      wait_lan = atoi(v) != 0;
    else if (k == "--gap-ms")
      gap_ms = atoi(v);
  }
  if (!uid || !g_peer) {
    fprintf(stderr,
            "usage: rdt_peer --uid U --peer P [--send N --size B --type cmd|data|stream|ustream] "
            "[--params JSON] [--crypto-mode 1..8 [--crypto-key K]]\n");
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  zeltu_rtc_event_handler_t h;
  memset(&h, 0, sizeof(h));
  h.on_join_channel_success = on_join;
  h.on_rdt_state = on_rdt_state;
  h.on_rdt_msg = on_rdt_msg;
  h.on_error = on_error;
  h.on_rtc_stats = on_rtc_stats;
  h.on_stream_message = on_stream_msg;
  rtc_service_option_t opt;
  memset(&opt, 0, sizeof(opt));
  opt.log_cfg.log_path = ".";
  opt.log_cfg.log_level = RTC_LOG_INFO;
  if (zeltu_rtc_init("rdt-e2e-app", &h, &opt) < 0) return 3;
  connection_id_t conn = 0;
  if (zeltu_rtc_create_connection(&conn) < 0) return 3;
  rtc_channel_options_t ch;
  memset(&ch, 0, sizeof(ch));
  ch.enable_rdt = true;
  ch.enable_lan_accelerate = lan;
  peer::CryptoOption(argc, argv, &ch);
  if (params) printf("params rc=%d\n", zeltu_rtc_set_params(conn, params));
  if (zeltu_rtc_join_channel(conn, channel, uid, nullptr, &ch) < 0) return 3;
  // One deadline bounds all the waits together: if the session takes 10 of 60 seconds, 50 remain
  // for the direct path, sending and receiving.
  const int64_t deadline = mono_ms() + int64_t(seconds) * 1000;
  int rc = 0;
  while (!g_stop && !g_opened && mono_ms() < deadline) usleep(5000);
  if (!g_opened) {
    printf("no session\n");
    rc = 4;
  }
  if (rc == 0) {
    // The API's answers for a user without a session and for the peer's open session.
    rdt_status_info_t info;
    memset(&info, 0, sizeof(info));
    const int st = zeltu_rtc_get_rdt_status_info(conn, g_peer, &info);
    printf("status %d peer %u state %d\n", st, info.peer_uid, int(info.state));
    printf("unknown user %d\n", zeltu_rtc_send_rdt_msg(conn, g_peer + 1000, type, "x", 1));
    fflush(stdout);
  }
  while (rc == 0 && wait_lan && !g_stop && g_lan.load() != 1 && mono_ms() < deadline) usleep(5000);
  int stream_id = 0;
  if (rc == 0 && stream && count) {
    const int r = zeltu_rtc_create_data_stream(conn, &stream_id, reliable, reliable);
    printf("stream %d id %d\n", r, stream_id);
    if (r < 0) rc = 5;
  }
  uint32_t sent = 0;
  while (rc == 0 && !g_stop && sent < count && mono_ms() < deadline) {
    // Command messages are capped at 256 bytes, so the default size of 1000 becomes 256 for them.
    // The number is sent, which grows only once a message is accepted, so a retry repeats the same
    // message and leaves no gap.
    const std::string m = Message(sent, type == RDT_STREAM_CMD && size > 256 ? 256 : size);
    const int r = stream ? zeltu_rtc_send_stream_message(conn, stream_id, m.data(), m.size())
                         : zeltu_rtc_send_rdt_msg(conn, g_peer, type, m.data(), m.size());
    if (r == 0) {
      sent++;
      if (gap_ms) usleep(useconds_t(gap_ms) * 1000);
    } else if (r == -ERR_RDT_DATA_BLOCKED || r == -ERR_RDT_CMD_EXCEED_LIMIT ||
               r == -ERR_RDT_DATA_EXCEED_LIMIT || r == -ERR_DATA_STREAM_BITRATE_LIMIT ||
               r == -ERR_DATA_STREAM_SEND_TOO_OFTEN) {
      usleep(5000);  // the rate limits of the relayed path: wait and send it again
    } else {
      printf("send %u failed %d\n", sent, r);
      rc = 5;
    }
  }
  if (count) {
    printf("sent %u\n", sent);
    fflush(stdout);
  }
  while (!g_stop && mono_ms() < deadline) usleep(5000);
  // The first figure is the next expected number. It equals the count of messages received when
  // bad is 0.
  printf("received %u bad %u\n", g_expect.load(), g_bad.load());
  fflush(stdout);
  // Teardown reverses the setup: leave the channel, destroy its connection, then shut the SDK
  // down. It also runs after a failed session or send.
  zeltu_rtc_leave_channel(conn);
  zeltu_rtc_destroy_connection(conn);
  zeltu_rtc_fini();
  return rc;
}
