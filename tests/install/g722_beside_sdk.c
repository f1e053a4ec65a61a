/*
 * spandsp's G.722 and the SDK in one program. Both define codecs of the same names inside; the
 * program must reach spandsp's (a tone survives its encoder and decoder) and the SDK must keep
 * its own (it joins a channel and sends G.722-encoded PCM through its encoder).
 */
#define _DEFAULT_SOURCE
#include <math.h>
#include <spandsp.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zeltu_rtc_api.h>

#define RATE 16000
#define SAMPLES 3200

/* Signal-to-error ratio in dB of the decoded tone against the input, at the best delay. */
static double g722_round_trip_snr(void) {
  static int16_t in[SAMPLES], out[SAMPLES];
  static uint8_t coded[SAMPLES];
  for (int i = 0; i < SAMPLES; i++) in[i] = (int16_t)(10000 * sin(2 * M_PI * 500 * i / RATE));
  g722_encode_state_t *enc = g722_encode_init(NULL, 64000, 0);
  g722_decode_state_t *dec = g722_decode_init(NULL, 64000, 0);
  if (!enc || !dec) return -1;
  int n = g722_encode(enc, coded, in, SAMPLES);
  int m = g722_decode(dec, out, coded, n);
  g722_encode_free(enc);
  g722_decode_free(dec);
  if (n != SAMPLES / 2 || m != SAMPLES) return -1;
  double best = -1;
  for (int lag = 0; lag < 64; lag++) {
    double sig = 0, err = 0;
    for (int i = 1000; i < SAMPLES - 64; i++) {
      sig += (double)in[i] * in[i];
      err += ((double)out[i + lag] - in[i]) * ((double)out[i + lag] - in[i]);
    }
    double snr = 10 * log10(sig / (err + 1));
    if (snr > best) best = snr;
  }
  return best;
}

static atomic_int joined;
static void on_join(connection_id_t conn, uint32_t uid, int ms) {
  (void)conn;
  (void)ms;
  printf("joined as %u\n", uid);
  atomic_store(&joined, 1);
}

int main(void) {
  const double snr = g722_round_trip_snr();
  printf("spandsp G.722 round trip: %.1f dB\n", snr);
  if (snr < 20) return 1;
  if (strcmp(zeltu_rtc_get_version(), ZELTU_RTC_VERSION_STRING) != 0) return 1;

  zeltu_rtc_event_handler_t handler = {0};
  handler.on_join_channel_success = on_join;
  rtc_service_option_t service = {0};
  service.log_cfg.log_path = ".";
  connection_id_t conn;
  if (zeltu_rtc_init("app", &handler, &service) != 0 || zeltu_rtc_create_connection(&conn) != 0)
    return 1;
  rtc_channel_options_t options = {0};
  options.audio_codec_opt.audio_codec_type = AUDIO_CODEC_TYPE_G722;
  options.audio_codec_opt.pcm_sample_rate = RATE;
  options.audio_codec_opt.pcm_channel_num = 1;
  options.audio_codec_opt.pcm_duration = 20;
  if (zeltu_rtc_join_channel(conn, "g722", 1004, NULL, &options) != 0) return 1;
  for (int i = 0; i < 150 && !atomic_load(&joined); i++) usleep(100000);
  int sent = 0;
  static int16_t pcm[RATE / 50];
  for (int f = 0; f < 10 && atomic_load(&joined); f++) {
    for (int i = 0; i < RATE / 50; i++)
      pcm[i] = (int16_t)(8000 * sin(2 * M_PI * 440 * (f * RATE / 50 + i) / RATE));
    audio_frame_info_t info = {AUDIO_DATA_TYPE_PCM};
    sent += zeltu_rtc_send_audio_data(conn, pcm, sizeof(pcm), &info) == 0;
  }
  printf("SDK G.722 frames sent: %d\n", sent);
  zeltu_rtc_leave_channel(conn);
  zeltu_rtc_fini();
  return atomic_load(&joined) && sent == 10 ? 0 : 1;
}
