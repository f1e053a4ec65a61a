/*
 * A camera: sends H.264 read from an Annex-B file, one access unit per frame, and 16 kHz PCM
 * audio (a tone standing in for the microphone, Opus on the wire), on an encrypted channel
 * whose data streams are encrypted too; sends a status message on a reliable data stream each
 * second; answers key-frame requests; follows the target bit rate the SDK announces; leaves
 * cleanly on SIGINT or SIGTERM or after its time. It prints what it hears from the others.
 *
 *   camera --channel NAME --uid N --h264 FILE --key KEY [--app-id ID] [--fps 15] [--seconds 0]
 *          [--loop 1] [--max-kbps N]
 *
 * --seconds 0 runs until a signal; --loop 0 stops sending video at the end of the file;
 * --max-kbps caps the SDK's bandwidth estimate (zeltu_rtc_set_bwe_param).
 * It uses only zeltu_rtc_api.h. Build against the installed SDK (see the README):
 *   cc -o camera camera.c $(pkg-config --cflags --libs zeltu_rtc) -lm
 */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zeltu_rtc_api.h>

#define RATE 16000
#define FRAME_MS 20
#define FRAME_SAMPLES (RATE * FRAME_MS / 1000) /* mono */
#define MAX_FRAMES 4096

/* ---- H.264 Annex B: the file split into access units ---- */

typedef struct {
  size_t off, len;
  int key; /* holds an IDR slice */
} h264_frame_t;

/* The offset of the next start code (00 00 01, or 00 00 00 01) at or after i, its length in
 * *sc; n when there is none. */
static size_t next_start_code(const uint8_t *b, size_t n, size_t i, size_t *sc) {
  for (; i + 3 <= n; i++) {
    if (b[i] != 0 || b[i + 1] != 0) continue;
    if (b[i + 2] == 1) {
      *sc = 3;
      return i;
    }
    if (i + 4 <= n && b[i + 2] == 0 && b[i + 3] == 1) {
      *sc = 4;
      return i;
    }
  }
  *sc = 0;
  return n;
}

/* A new access unit starts with an access unit delimiter, SEI, SPS, PPS (or types 14..18)
 * after a slice, or with a slice whose first_mb_in_slice is 0 (its first bit set) after a
 * slice. Returns the number of frames found, at most cap. */
static size_t split_access_units(const uint8_t *b, size_t n, h264_frame_t *out, size_t cap) {
  size_t count = 0, sc = 0, at = next_start_code(b, n, 0, &sc);
  size_t frame_start = at;
  int have_slice = 0, key = 0;
  while (at < n && count < cap) {
    const size_t nal = at + sc;
    size_t next_sc = 0;
    const size_t next = next_start_code(b, n, nal + 1, &next_sc);
    if (nal < next) {
      const int type = b[nal] & 0x1f;
      const int slice = type == 1 || type == 5;
      const int starts_unit = type == 6 || type == 7 || type == 8 || type == 9 ||
                              (type >= 14 && type <= 18) ||
                              (slice && nal + 1 < next && (b[nal + 1] & 0x80));
      if (have_slice && starts_unit) {
        out[count++] = (h264_frame_t){frame_start, at - frame_start, key};
        frame_start = at;
        have_slice = key = 0;
      }
      if (slice) have_slice = 1;
      if (type == 5) key = 1;
    }
    at = next;
    sc = next_sc;
  }
  if (have_slice && count < cap) out[count++] = (h264_frame_t){frame_start, n - frame_start, key};
  return count;
}

/* ---- what the callbacks tell the main loop (they run on the SDK's callback thread) ---- */

static volatile sig_atomic_t stop;
static atomic_int joined, key_asked;
static atomic_uint target_bps;
static atomic_uint rx_video, rx_audio, rx_messages;

static void on_signal(int sig) {
  (void)sig;
  stop = 1;
}

static void on_join(connection_id_t conn, uint32_t uid, int elapsed_ms) {
  (void)conn;
  printf("joined uid=%u in %d ms\n", uid, elapsed_ms);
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

/* A camera asks its encoder for an IDR here; this one restarts its file at a key frame. */
static void on_key_frame_request(connection_id_t conn, uint32_t uid, video_stream_type_e stream) {
  (void)conn;
  printf("key frame asked by %u (stream %d)\n", uid, (int)stream);
  atomic_store(&key_asked, 1);
}

/* A camera sets its encoder's bit rate here; this one drops frames to stay under it. */
static void on_target_bitrate(connection_id_t conn, uint32_t bps) {
  (void)conn;
  static uint32_t shown; /* the callback thread's own */
  atomic_store(&target_bps, bps);
  if (bps > shown + shown / 10 || bps < shown - shown / 10) {
    printf("target bit rate %u bps\n", bps);
    shown = bps;
  }
}

static void on_video(connection_id_t conn, uint32_t uid, uint16_t sent_ts, const void *data,
                     size_t len, const video_frame_info_t *info) {
  (void)conn;
  (void)sent_ts;
  (void)data;
  if (atomic_fetch_add(&rx_video, 1) == 0)
    printf("video from %u: %zu bytes, %s frame\n", uid, len,
           info->frame_type == VIDEO_FRAME_KEY ? "key" : "delta");
}

static void on_audio(connection_id_t conn, uint32_t uid, uint16_t sent_ts, const void *data,
                     size_t len, const audio_frame_info_t *info) {
  (void)conn;
  (void)sent_ts;
  (void)data;
  if (info->data_type == AUDIO_DATA_TYPE_PCM && atomic_fetch_add(&rx_audio, 1) == 0)
    printf("audio from %u: %zu bytes of PCM\n", uid, len);
}

static void on_message(connection_id_t conn, uint32_t uid, int stream_id, const char *data,
                       size_t length, uint64_t sent_ts) {
  (void)conn;
  (void)stream_id;
  (void)sent_ts;
  atomic_fetch_add(&rx_messages, 1);
  printf("message from %u: %.*s\n", uid, (int)length, data);
}

static void on_error(connection_id_t conn, int code, const char *msg) {
  printf("error %d (%s) on %u: %s\n", code, zeltu_rtc_err_2_str(code), conn, msg ? msg : "");
}

/* ---- the main loop ---- */

static uint64_t now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000u + (uint64_t)t.tv_nsec / 1000u;
}

static void sleep_until(uint64_t at_us) {
  const uint64_t now = now_us();
  if (at_us <= now) return;
  const uint64_t d = at_us - now;
  struct timespec t = {(time_t)(d / 1000000u), (long)(d % 1000000u) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR && !stop) {
  }
}

static uint8_t *read_file(const char *path, size_t *len) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  uint8_t *buf = NULL;
  size_t cap = 0, n = 0;
  for (;;) {
    if (n == cap) {
      cap = cap ? cap * 2 : 65536;
      uint8_t *grown = realloc(buf, cap);
      if (!grown) break;
      buf = grown;
    }
    const size_t got = fread(buf + n, 1, cap - n, f);
    if (got == 0) break;
    n += got;
  }
  fclose(f);
  *len = n;
  return buf;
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
  const char *h264_path = arg(argc, argv, "--h264", NULL);
  const char *key = arg(argc, argv, "--key", NULL);
  const uint32_t uid = (uint32_t)strtoul(arg(argc, argv, "--uid", "0"), NULL, 10);
  const int fps = atoi(arg(argc, argv, "--fps", "15"));
  const int seconds = atoi(arg(argc, argv, "--seconds", "0"));
  const int loop = atoi(arg(argc, argv, "--loop", "1"));
  const unsigned max_kbps = (unsigned)strtoul(arg(argc, argv, "--max-kbps", "0"), NULL, 10);
  if (!channel || !h264_path || !key || !uid || fps < 1 || fps > 60 || strlen(key) > 128) {
    fprintf(stderr,
            "usage: camera --channel NAME --uid N --h264 FILE --key KEY [--app-id ID] "
            "[--fps 1..60] [--seconds S] [--loop 0|1] [--max-kbps N]\n");
    return 2;
  }
  size_t file_len = 0;
  uint8_t *file = read_file(h264_path, &file_len);
  static h264_frame_t frames[MAX_FRAMES];
  const size_t nframes = file ? split_access_units(file, file_len, frames, MAX_FRAMES) : 0;
  if (nframes == 0 || !frames[0].key) {
    fprintf(stderr, "camera: %s holds no H.264 access unit starting with a key frame\n", h264_path);
    free(file);
    return 1;
  }
  printf("%s: %zu frames%s\n", h264_path, nframes,
         nframes == MAX_FRAMES ? " (the rest of the file is left out)" : "");
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  zeltu_rtc_event_handler_t handler = {0};
  handler.on_error = on_error;
  handler.on_join_channel_success = on_join;
  handler.on_user_joined = on_user_joined;
  handler.on_user_offline = on_user_offline;
  handler.on_key_frame_gen_req = on_key_frame_request;
  handler.on_target_bitrate_changed = on_target_bitrate;
  handler.on_video_data = on_video;
  handler.on_audio_data = on_audio;
  handler.on_stream_message = on_message;
  rtc_service_option_t service = {0};
  service.log_cfg.log_path = "."; /* zeltu_rtc_sdk.log in the working directory */
  connection_id_t conn;
  int rc = zeltu_rtc_init(app_id, &handler, &service);
  if (rc == 0) rc = zeltu_rtc_create_connection(&conn);
  /* Media encryption leaves data-stream payloads in the clear unless this is set, on every
   * peer of the channel. Before the join, so that the channel takes it from the start. */
  if (rc == 0) rc = zeltu_rtc_set_params(conn, "{\"rtc.enable_data_stream_encryption\": true}");
  if (rc == 0 && max_kbps) rc = zeltu_rtc_set_bwe_param(conn, 0, max_kbps * 1000u, 0);
  if (rc != 0) {
    fprintf(stderr, "camera: start: %s\n", zeltu_rtc_err_2_str(rc));
    zeltu_rtc_fini();
    free(file);
    return 1;
  }

  rtc_channel_options_t options = {0};
  options.auto_subscribe_audio = true;
  options.auto_subscribe_video = true;
  options.enable_audio_decode = true;
  options.audio_codec_opt.audio_codec_type = AUDIO_CODEC_TYPE_OPUS;
  options.audio_codec_opt.pcm_sample_rate = RATE;
  options.audio_codec_opt.pcm_channel_num = 1;
  options.audio_codec_opt.pcm_duration = FRAME_MS;
  options.crypto_opt.enable = true;
  options.crypto_opt.mode = AES_128_GCM;
  snprintf(options.crypto_opt.key, sizeof(options.crypto_opt.key), "%s", key);
  rc = zeltu_rtc_join_channel(conn, channel, uid, NULL, &options);
  if (rc != 0) {
    fprintf(stderr, "camera: join: %s\n", zeltu_rtc_err_2_str(rc));
    zeltu_rtc_fini();
    free(file);
    return 1;
  }

  const uint64_t start = now_us();
  const uint64_t end = seconds > 0 ? start + (uint64_t)seconds * 1000000u : UINT64_MAX;
  const uint64_t video_period = 1000000u / (uint64_t)fps, audio_period = FRAME_MS * 1000u;
  uint64_t next_video = start, next_audio = start, next_status = start;
  size_t pos = 0;      /* the next frame of the file */
  int skip_to_key = 0; /* over budget: send nothing until the next key frame */
  double budget = 0;   /* bytes the target bit rate allows now */
  int had_target = 0;
  uint64_t budget_at = start;
  unsigned sent = 0, sent_keys = 0, dropped = 0, audio_sent = 0, status_sent = 0;
  int stream = -1;
  int16_t pcm[FRAME_SAMPLES];
  unsigned long sample = 0;

  while (!stop && now_us() < end) {
    const uint64_t at = next_video < next_audio ? next_video : next_audio;
    sleep_until(at);
    if (stop) break;
    const uint64_t now = now_us();
    if (!atomic_load(&joined)) { /* nothing is sent before the join succeeded */
      next_video = next_audio = next_status = now + 10000;
      budget_at = now;
      continue;
    }
    /* Behind by more than a second (the process was stopped): start again from now rather
     * than send the backlog at once. */
    if (now > next_audio + 1000000u) next_audio = now;
    if (now > next_video + 1000000u) next_video = now;
    if (now >= next_audio) {
      for (int i = 0; i < FRAME_SAMPLES; i++, sample++)
        pcm[i] = (int16_t)(6000 * sin(2 * M_PI * 440 * (double)sample / RATE));
      audio_frame_info_t ainfo = {AUDIO_DATA_TYPE_PCM};
      if (zeltu_rtc_send_audio_data(conn, pcm, sizeof(pcm), &ainfo) == 0) audio_sent++;
      next_audio += audio_period;
    }
    if (now >= next_status) {
      if (stream < 0 && zeltu_rtc_create_data_stream(conn, &stream, true, true) != 0) stream = -1;
      if (stream >= 0) {
        char text[96];
        const int n = snprintf(text, sizeof(text), "camera %u: %u frames sent, %u dropped", uid,
                               sent, dropped);
        if (zeltu_rtc_send_stream_message(conn, stream, text, (size_t)n) == 0) status_sent++;
      }
      next_status += 1000000u;
    }
    if (now < next_video) continue;
    next_video += video_period;
    if (pos == nframes) {
      if (!loop) continue;
      pos = 0;
    }
    if (atomic_exchange(&key_asked, 0)) { /* the file's first frame is a key frame */
      pos = 0;
      skip_to_key = 0;
    }
    /* What the target allows since the last frame, at most one second's worth banked. */
    const unsigned bps = atomic_load(&target_bps);
    const double full = bps / 8.0;
    if (bps && !had_target) budget = full;
    had_target = bps != 0;
    if (bps) {
      budget += full * (double)(now - budget_at) / 1e6;
      if (budget > full) budget = full;
    }
    budget_at = now;
    const h264_frame_t *f = &frames[pos++];
    if (skip_to_key && !f->key) {
      dropped++;
      continue;
    }
    /* A delta frame dropped would break the frames after it: wait for the next key frame. A
     * frame larger than a second's worth goes once the budget is full. */
    if (bps && budget < (double)f->len && budget < full && sent > 0) {
      if (!skip_to_key) printf("over the target (%u bps): frames dropped until a key frame\n", bps);
      skip_to_key = 1;
      dropped++;
      continue;
    }
    skip_to_key = 0;
    video_frame_info_t vinfo = {VIDEO_DATA_TYPE_H264, VIDEO_STREAM_HIGH,
                                f->key ? VIDEO_FRAME_KEY : VIDEO_FRAME_DELTA, (uint16_t)fps,
                                VIDEO_ORIENTATION_0};
    rc = zeltu_rtc_send_video_data(conn, file + f->off, f->len, &vinfo);
    if (rc == 0) {
      sent++;
      sent_keys += f->key;
      budget -= (double)f->len;
    } else if (rc != -3) {
      printf("video frame not sent: %s\n", zeltu_rtc_err_2_str(rc));
    }
  }

  printf(
      "sent %u video frames (%u key, %u dropped), %u audio frames, %u status messages; "
      "received %u video frames, %u audio frames, %u messages\n",
      sent, sent_keys, dropped, audio_sent, status_sent, atomic_load(&rx_video),
      atomic_load(&rx_audio), atomic_load(&rx_messages));
  /* Leave first, so that the others see the camera go at once, then stop the SDK. */
  zeltu_rtc_leave_channel(conn);
  zeltu_rtc_destroy_connection(conn);
  zeltu_rtc_fini();
  free(file);
  printf("left\n");
  return 0;
}
