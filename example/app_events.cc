// SDK events of the demo: one printed line each, and the flags the main loop polls.
#include "app_events.h"

#include <string.h>

#include "app_log.h"

namespace {

// Turns SDK callbacks into printed lines and two flags that the main loop polls. app_events_bind
// must run before any callback can fire, because the callbacks use the bound state and stream
// without a null test. Joining and rejoining set the joined flag, and losing the connection clears
// it; several errors raise the exit flag, which nothing here lowers again. The flags cross threads
// through release stores and acquire loads, so they need no lock.
app_state_t *g_state;
FILE *g_out;

// The counter the demo's sender puts in front of every message.
constexpr size_t kCounterSize = sizeof(int32_t);

// The release store pairs with the acquire load in app_events_joined.
void set_joined(bool v) { __atomic_store_n(&g_state->joined, v, __ATOMIC_RELEASE); }

void set_exit() { app_events_request_exit(g_state); }

// The flag is raised before the name look-up, so the main loop may see the join before its line is
// printed. The look-up uses the conn_id kept in the bound state, while the line shows the conn
// passed in.
void __on_join_channel_success(connection_id_t conn, uint32_t uid, int elapsed_ms) {
  set_joined(true);
  connection_info_t info;
  memset(&info, 0, sizeof(info));
  const char *name = info.channel_name;
  // A failed look-up would print an empty name: show the channel asked for instead.
  if (zeltu_rtc_get_connection_info(g_state->conn_id, &info) != 0 || !info.channel_name[0])
    name = g_state->cfg.channel;
  app_log(g_out, APP_TAG_INF, "[conn-%u] Join the channel %s successfully, uid %u elapsed %d ms\n",
          conn, name, uid, elapsed_ms);
}

// Clears the joined flag without asking for exit, so the main loop can carry on until a rejoin
// sets the flag again.
void __on_reconnecting(connection_id_t conn) {
  set_joined(false);
  app_log(g_out, APP_TAG_WRN, "[conn-%u] connection timeout, reconnecting\n", conn);
}

void __on_connection_lost(connection_id_t conn) {
  set_joined(false);
  app_log(g_out, APP_TAG_WRN, "[conn-%u] Lost connection from the channel\n", conn);
}

void __on_rejoin_channel_success(connection_id_t conn, uint32_t uid, int elapsed_ms) {
  set_joined(true);
  app_log(g_out, APP_TAG_INF, "[conn-%u] Rejoin the channel successfully, uid %u elapsed %d ms\n",
          conn, uid, elapsed_ms);
}

void __on_user_joined(connection_id_t conn, uint32_t uid, int elapsed_ms) {
  app_log(g_out, APP_TAG_INF,
          "[conn-%u] Remote user \"%u\" has joined the channel, elapsed %d ms\n", conn, uid,
          elapsed_ms);
}

void __on_user_offline(connection_id_t conn, uint32_t uid, int reason) {
  app_log(g_out, APP_TAG_INF, "[conn-%u] Remote user \"%u\" has left the channel, reason %d\n",
          conn, uid, reason);
}

void __on_stream_message(connection_id_t, uint32_t uid, int stream_id, const char *data,
                         size_t length, uint64_t) {
  // Peers other than this demo may send fewer bytes than the counter takes.
  if (!data || length < kCounterSize) {
    // Null data is reported as length 0, whatever length came with it.
    app_log(g_out, APP_TAG_WRN,
            "message from uid %u stream %d too short for its counter, length: %zu\n", uid,
            stream_id, data ? length : (size_t)0);
    return;
  }
  int32_t counter;
  // Copied rather than read through a cast pointer, since data may not be aligned for an int32_t.
  // The bytes are taken in this machine's order. A message of exactly 4 bytes is just long enough.
  memcpy(&counter, data, sizeof(counter));
  app_log(g_out, APP_TAG_INF, "message :%d, length: %zu\n", counter, length);
}

// Passing null to %s is undefined, so a missing message prints as an empty string.
const char *text(const char *msg) { return msg ? msg : ""; }

// Bad app ids, channel names and tokens end the demo, as waiting would not mend them. Lack of
// bandwidth and a stream message time-out are only printed, and the run goes on.
void __on_error(connection_id_t conn, int code, const char *msg) {
  switch (code) {
    case ERR_INVALID_APP_ID:
      app_log(g_out, APP_TAG_ERR, "Invalid App ID. Please double check. Error msg \"%s\"\n",
              text(msg));
      set_exit();
      break;
    case ERR_INVALID_CHANNEL_NAME:
      app_log(g_out, APP_TAG_ERR,
              "Invalid channel name for conn_id %u. Please double check. Error msg \"%s\"\n", conn,
              text(msg));
      set_exit();
      break;
    case ERR_TOKEN_EXPIRED:
    case ERR_INVALID_TOKEN:
      app_log(g_out, APP_TAG_ERR, "Invalid token. Please double check. Error msg \"%s\"\n",
              text(msg));
      set_exit();
      break;
    case ERR_DYNAMIC_TOKEN_BUT_USE_STATIC_KEY:
      app_log(g_out, APP_TAG_ERR,
              "Dynamic token is enabled but is not provided. Error msg \"%s\"\n", text(msg));
      set_exit();
      break;
    case ERR_VIDEO_SEND_OVER_BANDWIDTH_LIMIT:
      app_log(g_out, APP_TAG_ERR, "Not enough uplink bandwdith. Error msg \"%s\"\n", text(msg));
      break;
    case ERR_DATA_STREAM_TIME_OUT:
      app_log(g_out, APP_TAG_ERR, "stream message time out. Error msg \"%s\"\n", text(msg));
      break;
    // A code not listed above also ends the run, so an error that should be survivable needs its
    // own case.
    default:
      app_log(g_out, APP_TAG_WRN, "Error %d is captured. Error msg \"%s\"\n", code, text(msg));
      set_exit();
      break;
  }
}

zeltu_rtc_event_handler_t make_handler() {
  zeltu_rtc_event_handler_t h;
  // Events not assigned below stay null.
  memset(&h, 0, sizeof(h));
  h.on_error = __on_error;
  h.on_join_channel_success = __on_join_channel_success;
  h.on_reconnecting = __on_reconnecting;
  h.on_connection_lost = __on_connection_lost;
  h.on_rejoin_channel_success = __on_rejoin_channel_success;
  h.on_user_joined = __on_user_joined;
  h.on_user_offline = __on_user_offline;
  h.on_stream_message = __on_stream_message;
  return h;
}

// Static storage keeps the pointer from app_events_handler valid after the call that receives it.
const zeltu_rtc_event_handler_t g_handler = make_handler();

}  // namespace

extern "C" {

void app_events_bind(app_state_t *state, FILE *out) {
  g_state = state;
  g_out = out;
}

const zeltu_rtc_event_handler_t *app_events_handler(void) { return &g_handler; }

// The acquire load makes writes done before the exit request visible to the thread that sees the
// flag.
bool app_events_should_exit(const app_state_t *state) {
  return __atomic_load_n(&state->exit_flag, __ATOMIC_ACQUIRE);
}

bool app_events_joined(const app_state_t *state) {
  return __atomic_load_n(&state->joined, __ATOMIC_ACQUIRE);
}

// Takes the state as an argument, so it works before app_events_bind. It does a single atomic
// store, with no lock or stdio, and must stay that way for the signal handler.
void app_events_request_exit(app_state_t *state) {
  __atomic_store_n(&state->exit_flag, true, __ATOMIC_RELEASE);
}

}  // extern "C"
