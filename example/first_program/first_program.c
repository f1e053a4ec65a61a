/*
 * A first program with the SDK: joins a channel, sends a data-stream message and 20 ms of PCM
 * audio (a 440 Hz tone, Opus on the wire) every 100 ms and prints what the other users send.
 * Once it has heard a message and audio its messages say "done"; it leaves when it and another
 * user are done, or after a time limit.
 *
 *   first_program CHANNEL UID [SECONDS]    exit status 0: a message and audio were received
 *
 * Build against the installed SDK (see the README):
 *   cc -o first_program first_program.c $(pkg-config --cflags --libs zeltu_rtc) -lm
 */
#define _DEFAULT_SOURCE
#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zeltu_rtc_api.h>

#define RATE 16000
#define FRAME_SAMPLES (RATE / 50) /* 20 ms, mono */

/* The callbacks run on the SDK's callback thread; the main thread reads these. */
static atomic_int joined, messages, audio_frames, peer_done;

static void on_join(connection_id_t conn, uint32_t uid, int elapsed_ms) {
  printf("conn %u: joined as %u in %d ms\n", conn, uid, elapsed_ms);
  atomic_store(&joined, 1);
}

static void on_user_joined(connection_id_t conn, uint32_t uid, int elapsed_ms) {
  (void)conn;
  (void)elapsed_ms;
  printf("user %u joined\n", uid);
}

static void on_user_offline(connection_id_t conn, uint32_t uid, int reason) {
  (void)conn;
  printf("user %u left (reason %d)\n", uid, reason);
}

static void on_stream_message(connection_id_t conn, uint32_t uid, int stream_id, const char *data,
                              size_t length, uint64_t sent_ts) {
  (void)conn;
  (void)stream_id;
  (void)sent_ts;
  if (atomic_fetch_add(&messages, 1) == 0)
    printf("message from %u: %.*s\n", uid, (int)length, data);
  if (length == 4 && memcmp(data, "done", 4) == 0) atomic_store(&peer_done, 1);
}

/* With enable_audio_decode the SDK hands over 16-bit PCM. */
static void on_audio_data(connection_id_t conn, uint32_t uid, uint16_t sent_ts, const void *data,
                          size_t len, const audio_frame_info_t *info) {
  (void)conn;
  (void)sent_ts;
  (void)data;
  if (info->data_type == AUDIO_DATA_TYPE_PCM && len > 0 && atomic_fetch_add(&audio_frames, 1) == 0)
    printf("audio from %u: %zu bytes of PCM\n", uid, len);
}

static void on_error(connection_id_t conn, int code, const char *msg) {
  printf("conn %u: error %d (%s): %s\n", conn, code, zeltu_rtc_err_2_str(code), msg ? msg : "");
}

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s CHANNEL UID [SECONDS]\n", argv[0]);
    return 2;
  }
  const char *channel = argv[1];
  const uint32_t uid = (uint32_t)strtoul(argv[2], NULL, 10);
  const double limit = argc > 3 ? atof(argv[3]) : 20;
  printf("SDK %s (header %s)\n", zeltu_rtc_get_version(), ZELTU_RTC_VERSION_STRING);

  zeltu_rtc_event_handler_t handler = {0};
  handler.on_error = on_error;
  handler.on_join_channel_success = on_join;
  handler.on_user_joined = on_user_joined;
  handler.on_user_offline = on_user_offline;
  handler.on_stream_message = on_stream_message;
  handler.on_audio_data = on_audio_data;
  rtc_service_option_t service = {0};
  service.log_cfg.log_path = "."; /* zeltu_rtc_sdk.log in the working directory */
  connection_id_t conn;
  int rc = zeltu_rtc_init("first-program", &handler, &service);
  if (rc == 0) rc = zeltu_rtc_create_connection(&conn);
  if (rc != 0) {
    fprintf(stderr, "start: %s\n", zeltu_rtc_err_2_str(rc));
    return 1;
  }

  /* PCM in, Opus on the wire, PCM out. */
  rtc_channel_options_t options = {0};
  options.auto_subscribe_audio = true;
  options.enable_audio_decode = true;
  options.audio_codec_opt.audio_codec_type = AUDIO_CODEC_TYPE_OPUS;
  options.audio_codec_opt.pcm_sample_rate = RATE;
  options.audio_codec_opt.pcm_channel_num = 1;
  options.audio_codec_opt.pcm_duration = 20;
  rc = zeltu_rtc_join_channel(conn, channel, uid, NULL, &options);
  if (rc != 0) {
    fprintf(stderr, "join: %s\n", zeltu_rtc_err_2_str(rc));
    zeltu_rtc_fini();
    return 1;
  }

  const double end = now_s() + limit;
  int stream = -1, said_done = 0;
  int16_t pcm[FRAME_SAMPLES];
  unsigned long sample = 0;
  for (;;) {
    const int done = atomic_load(&messages) > 0 && atomic_load(&audio_frames) > 0;
    if ((said_done && atomic_load(&peer_done)) || now_s() >= end) break;
    usleep(100 * 1000);
    if (!atomic_load(&joined)) continue;
    if (stream < 0 && zeltu_rtc_create_data_stream(conn, &stream, true, true) != 0) stream = -1;
    if (stream >= 0) {
      char text[64];
      int n = done ? snprintf(text, sizeof(text), "done")
                   : snprintf(text, sizeof(text), "hello from %u", uid);
      if (zeltu_rtc_send_stream_message(conn, stream, text, (size_t)n) == 0 && done) said_done = 1;
    }
    for (int i = 0; i < FRAME_SAMPLES; i++, sample++)
      pcm[i] = (int16_t)(8000 * sin(2 * M_PI * 440 * (double)sample / RATE));
    audio_frame_info_t info = {AUDIO_DATA_TYPE_PCM};
    zeltu_rtc_send_audio_data(conn, pcm, sizeof(pcm), &info);
  }

  const int ok = atomic_load(&messages) > 0 && atomic_load(&audio_frames) > 0;
  printf("%s: %d messages, %d audio frames\n", ok ? "done" : "gave up", atomic_load(&messages),
         atomic_load(&audio_frames));
  zeltu_rtc_leave_channel(conn);
  zeltu_rtc_destroy_connection(conn);
  zeltu_rtc_fini();
  return ok ? 0 : 1;
}
