// hello_stream_message: joins one channel and sends a numbered stream message
// at a fixed rate until SIGINT or a fatal error event.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app_config.h"
#include "app_events.h"
#include "app_log.h"
#include "zeltu_rtc_api.h"

namespace {

// Runs a command-line sender whose setup, sending and shutdown all happen in main, in a fixed
// order: options, event binding, signal handler, SDK init, connection, join, data stream. The
// shared state is g_app, which holds the options, the connection id and the flags reached through
// the app_events calls. The signal handler only requests an exit; the loops poll for that request
// and then fall through to the teardown at the end of main.
app_state_t g_app = {APP_CONFIG_INIT, 0, false, false};

constexpr useconds_t kPollUs = 100 * 1000;

void app_signal_handler(int sig) {
  if (sig == SIGINT) {
    app_events_request_exit(&g_app);
    return;
  }
  // Only SIGINT is installed.
  app_log(stdout, APP_TAG_WRN, "no handler, sig=%d\n", sig);
}

void send_loop(const app_config_t &cfg, int stream_id) {
  // calloc zeroes the payload, so only the counter at its start changes between messages: with a
  // send_size of 100, bytes 4 to 99 stay zero.
  char *buf = static_cast<char *>(calloc(cfg.send_size, 1));
  if (!buf) {
    app_log(stdout, APP_TAG_ERR, "no memory for a %u-byte message\n", cfg.send_size);
    return;
  }
  const useconds_t interval_us = app_config_send_interval_us(&cfg);
  int32_t count = 0;
  // Sending goes on while the SDK reconnects: only the exit flag ends it.
  while (!app_events_should_exit(&g_app)) {
    // Receive-only mode stays in this loop just to keep the process alive until the exit flag is
    // set.
    if (cfg.recv_only) {
      usleep(kPollUs);
      continue;
    }
    // The counter goes out in host byte order: 258 is sent as 02 01 00 00 on a little-endian
    // machine.
    memcpy(buf, &count, sizeof(count));
    int rval = zeltu_rtc_send_stream_message(g_app.conn_id, stream_id, buf, cfg.send_size);
    // Advances even when the send failed, so a lost number is not reused: if message 5 fails, the
    // next one carries 6 and the receiver sees a gap.
    count++;
    if (rval != 0)
      printf("zeltu_rtc_send_stream_message count[%d] error[%d] %s\n", count, rval,
             zeltu_rtc_err_2_str(rval));
    // The pause comes on top of the time the send takes, so the real rate is slightly below the
    // configured one.
    usleep(interval_us);
  }
  free(buf);
}

}  // namespace

int main(int argc, char **argv) {
  // A pipe sees every line as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char *prog = argc > 0 && argv[0] ? argv[0] : "hello_stream_message";
  app_config_t &cfg = g_app.cfg;

  app_log(stdout, APP_TAG_INF, "Welcome to MIVO SDK v%s\n", zeltu_rtc_get_version());
  const int parsed = app_config_parse(&cfg, argc, argv, stdout);
  if (parsed == -2) return 2;
  if (parsed == 1) return 0;  // --help asked for the usage text, and got it
  if (parsed != 0) return -1;
  if (app_config_check(&cfg, prog, stdout) != 0) return -1;
  app_config_print(&cfg, stdout);

  // Bound before the SDK starts, since app_events_handler() is given no state of its own.
  app_events_bind(&g_app, stdout);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = app_signal_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);

  rtc_service_option_t service_opt;
  memset(&service_opt, 0, sizeof(service_opt));
  service_opt.log_cfg.log_path = cfg.log_path;
  service_opt.log_cfg.log_level = static_cast<rtc_log_level_e>(app_config_sdk_log_level(&cfg));
  service_opt.log_cfg.log_disable = app_config_log_disabled(&cfg);
  int rval = zeltu_rtc_init(cfg.app_id, app_events_handler(), &service_opt);
  if (rval < 0) {
    app_log(stdout, APP_TAG_ERR, "Failed to initialize Zeltu sdk, reason: %s\n",
            zeltu_rtc_err_2_str(rval));
    return -1;
  }

  rval = zeltu_rtc_create_connection(&g_app.conn_id);
  if (rval < 0) {
    app_log(stdout, APP_TAG_ERR, "Failed to create connection, reason: %s\n",
            zeltu_rtc_err_2_str(rval));
    return -1;
  }

  rtc_channel_options_t channel_opt;
  memset(&channel_opt, 0, sizeof(channel_opt));
  rval = zeltu_rtc_join_channel(g_app.conn_id, cfg.channel, cfg.uid,
                                cfg.token[0] ? cfg.token : nullptr, &channel_opt);
  if (rval < 0) {
    app_log(stdout, APP_TAG_ERR, "Failed to join channel \"%s\", reason: %s\n", cfg.channel,
            zeltu_rtc_err_2_str(rval));
    return -1;
  }

  // Stays 0 in receive-only mode, where send_loop never reads it.
  int stream_id = 0;
  if (!cfg.recv_only) {
    rval = zeltu_rtc_create_data_stream(g_app.conn_id, &stream_id, cfg.reliable, cfg.ordered);
    app_log(stdout, APP_TAG_INF, "zeltu_rtc_create_stream, streamId[%d], rval[%d]\n", stream_id,
            rval);
    if (rval != 0) {
      app_log(stdout, APP_TAG_ERR, "Failed to create data stream, reason: %s\n",
              zeltu_rtc_err_2_str(rval));
      return -1;
    }
  }

  while (!app_events_should_exit(&g_app) && !app_events_joined(&g_app)) usleep(kPollUs);

  // An exit requested before the join completes skips sending but still goes through the teardown
  // below.
  if (!app_events_should_exit(&g_app)) send_loop(cfg, stream_id);

  zeltu_rtc_leave_channel(g_app.conn_id);
  zeltu_rtc_destroy_connection(g_app.conn_id);
  zeltu_rtc_fini();
  return 0;
}
