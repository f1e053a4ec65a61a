/*
 * Messaging between two users: real-time messages by user id (no channel needed), each with
 * its delivery result, and reliable per-user data in a channel joined with enable_rdt: short
 * commands (RDT_STREAM_CMD) and larger data blocks (RDT_STREAM_DATA) that arrive whole and in
 * order. Each side sends COUNT of each to the other, checks what it gets and leaves once it
 * has heard all of the other's and its own were delivered, or after a time limit.
 *
 *   messaging --channel NAME --uid N --peer N [--app-id ID] [--count 5] [--seconds 60]
 *
 * Exit status 0 when everything sent was delivered and everything expected arrived intact.
 * It uses only zeltu_rtc_api.h. Build against the installed SDK (see the README):
 *   cc -o messaging messaging.c $(pkg-config --cflags --libs zeltu_rtc)
 */
#define _DEFAULT_SOURCE
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zeltu_rtc_api.h>

#define DATA_LEN 20000 /* one data block; RDT_STREAM_DATA takes up to 131072 bytes */

static volatile sig_atomic_t stop;
static atomic_int joined, logged_in, peer_opened;
static atomic_int rtm_received, rtm_delivered, rtm_failed;
static atomic_int cmds_received, data_received, bad_received;
static uint32_t peer_uid;

static void on_signal(int sig) {
  (void)sig;
  stop = 1;
}

/* Block n of a sender: its bytes follow from the sender's uid and n, so the receiver checks
 * them without a copy. */
static uint8_t block_byte(uint32_t from, int n, size_t i) {
  return (uint8_t)((i * 131u + (size_t)n * 7u + from) % 251u);
}

/* ---- real-time messages ---- */

static void on_rtm_event(const char *user, rtm_event_type_e event, rtm_err_code_e code) {
  printf("rtm %s: event %d, code %d\n", user ? user : "", (int)event, (int)code);
  if (event == RTM_EVENT_TYPE_LOGIN) atomic_store(&logged_in, code == ERR_RTM_OK ? 1 : -1);
}

static void on_rtm_data(const char *from, const void *data, size_t length) {
  atomic_fetch_add(&rtm_received, 1);
  printf("rtm message from %s: %.*s\n", from ? from : "", (int)length, (const char *)data);
}

static void on_rtm_result(const char *to, uint32_t msg_id, rtm_msg_state_e state) {
  if (state == RTM_MSG_STATE_RECEIVED) {
    atomic_fetch_add(&rtm_delivered, 1);
  } else {
    atomic_fetch_add(&rtm_failed, 1);
    printf("rtm message %u to %s: not delivered (state %d)\n", msg_id, to ? to : "", (int)state);
  }
}

/* ---- the channel and its reliable per-user data ---- */

static void on_join(connection_id_t conn, uint32_t uid, int elapsed_ms) {
  (void)conn;
  printf("joined uid=%u in %d ms\n", uid, elapsed_ms);
  atomic_store(&joined, 1);
}

/* OPENED: ready to send; BLOCKED: the send queue is full, wait for OPENED again. */
static void on_rdt_state(connection_id_t conn, uint32_t uid, rdt_state_e state) {
  (void)conn;
  printf("rdt session with %u: state %d\n", uid, (int)state);
  if (uid == peer_uid) atomic_store(&peer_opened, state == RDT_STATE_OPENED);
}

static void on_rdt_msg(connection_id_t conn, uint32_t uid, rdt_stream_type_e type, const void *msg,
                       size_t len) {
  (void)conn;
  const uint8_t *b = msg;
  if (type == RDT_STREAM_CMD) {
    atomic_fetch_add(&cmds_received, 1);
    printf("rdt command from %u: %.*s\n", uid, (int)len, (const char *)msg);
    return;
  }
  /* A data block: "n" in its first byte, then the pattern. */
  int ok = len == DATA_LEN;
  for (size_t i = 1; ok && i < len; i++) ok = b[i] == block_byte(uid, b[0], i);
  if (ok) {
    atomic_fetch_add(&data_received, 1);
  } else {
    atomic_fetch_add(&bad_received, 1);
    printf("rdt data from %u: %zu bytes, not as sent\n", uid, len);
  }
}

static void on_error(connection_id_t conn, int code, const char *msg) {
  printf("error %d (%s) on %u: %s\n", code, zeltu_rtc_err_2_str(code), conn, msg ? msg : "");
}

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static const char *arg(int argc, char **argv, const char *name, const char *dflt) {
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  return dflt;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  const char *channel = arg(argc, argv, "--channel", NULL);
  /* Peers of one channel share the application id; encryption keys derive from it too. */
  const char *app_id = arg(argc, argv, "--app-id", "example-app");
  const uint32_t uid = (uint32_t)strtoul(arg(argc, argv, "--uid", "0"), NULL, 10);
  peer_uid = (uint32_t)strtoul(arg(argc, argv, "--peer", "0"), NULL, 10);
  const int count = atoi(arg(argc, argv, "--count", "5"));
  const double limit = atof(arg(argc, argv, "--seconds", "60"));
  if (!channel || !uid || !peer_uid || uid == peer_uid || count < 1 || count > 100) {
    fprintf(stderr,
            "usage: messaging --channel NAME --uid N --peer N [--app-id ID] [--count 1..100] "
            "[--seconds S]\n");
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  char self_id[16], peer_id[16];
  snprintf(self_id, sizeof(self_id), "%u", uid);
  snprintf(peer_id, sizeof(peer_id), "%u", peer_uid);

  zeltu_rtc_event_handler_t handler = {0};
  handler.on_error = on_error;
  handler.on_join_channel_success = on_join;
  handler.on_rdt_state = on_rdt_state;
  handler.on_rdt_msg = on_rdt_msg;
  rtc_service_option_t service = {0};
  service.log_cfg.log_path = ".";
  connection_id_t conn;
  int rc = zeltu_rtc_init(app_id, &handler, &service);
  if (rc == 0) rc = zeltu_rtc_create_connection(&conn);
  rtc_channel_options_t options = {0}; /* no audio or video: messages only */
  options.enable_rdt = true;
  if (rc == 0) rc = zeltu_rtc_join_channel(conn, channel, uid, NULL, &options);
  const zeltu_rtm_handler_t rtm = {on_rtm_event, on_rtm_data, on_rtm_result};
  if (rc == 0) rc = zeltu_rtc_login_rtm(self_id, NULL, &rtm);
  if (rc != 0) {
    fprintf(stderr, "messaging: start: %s\n", zeltu_rtc_err_2_str(rc));
    zeltu_rtc_fini();
    return 1;
  }

  static uint8_t block[DATA_LEN];
  const double end = now_s() + limit;
  int rtm_sent = 0, cmds_sent = 0, data_sent = 0;
  for (;;) {
    const int heard = atomic_load(&rtm_received) >= count && atomic_load(&cmds_received) >= count &&
                      atomic_load(&data_received) >= count;
    const int delivered =
        atomic_load(&rtm_delivered) >= count && cmds_sent == count && data_sent == count;
    /* Stay a little after both are done: the other side may still wait for its results. */
    if ((heard && delivered) || stop || now_s() >= end) break;
    usleep(50 * 1000);
    /* A message to a user who has not logged in yet is not delivered: send again. */
    if (atomic_load(&logged_in) == 1 && rtm_sent - atomic_load(&rtm_failed) < count) {
      char text[64];
      const int n = snprintf(text, sizeof(text), "hello %d from %u", rtm_sent, uid);
      rc = zeltu_rtc_send_rtm_data(peer_id, text, (size_t)n, (uint32_t)rtm_sent);
      if (rc == 0) rtm_sent++;
    }
    if (!atomic_load(&joined) || !atomic_load(&peer_opened)) continue;
    if (cmds_sent < count) {
      char cmd[64];
      const int n = snprintf(cmd, sizeof(cmd), "command %d from %u", cmds_sent, uid);
      rc = zeltu_rtc_send_rdt_msg(conn, peer_uid, RDT_STREAM_CMD, cmd, (size_t)n);
      if (rc == 0) cmds_sent++;
    }
    if (data_sent < count) {
      block[0] = (uint8_t)data_sent;
      for (size_t i = 1; i < DATA_LEN; i++) block[i] = block_byte(uid, data_sent, i);
      rc = zeltu_rtc_send_rdt_msg(conn, peer_uid, RDT_STREAM_DATA, block, sizeof(block));
      if (rc == 0) data_sent++;
      /* -602: the queue is full; on_rdt_state says OPENED when it may go on. */
      else if (rc == -602)
        atomic_store(&peer_opened, 0);
    }
  }
  /* The last results and messages may still be on their way to the other side. */
  for (int i = 0; i < 20 && !stop; i++) usleep(50 * 1000);

  const int ok = atomic_load(&rtm_received) >= count && atomic_load(&rtm_delivered) >= count &&
                 atomic_load(&cmds_received) >= count && atomic_load(&data_received) >= count &&
                 atomic_load(&bad_received) == 0 && cmds_sent == count && data_sent == count;
  printf(
      "%s: rtm %d sent, %d delivered, %d received; rdt %d commands and %d data blocks sent, "
      "%d and %d received, %d not as sent\n",
      ok ? "done" : "gave up", rtm_sent, atomic_load(&rtm_delivered), atomic_load(&rtm_received),
      cmds_sent, data_sent, atomic_load(&cmds_received), atomic_load(&data_received),
      atomic_load(&bad_received));
  zeltu_rtc_logout_rtm();
  zeltu_rtc_leave_channel(conn);
  zeltu_rtc_destroy_connection(conn);
  zeltu_rtc_fini();
  return ok ? 0 : 1;
}
