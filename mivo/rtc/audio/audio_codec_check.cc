// Checks of the application's audio codec options and of each frame it sends. Pure
// functions of their arguments: they may run on any thread.
#include "audio_codec.h"
#include "opus_interface.h"

bool audio_codec_option_check(audio_codec_option_t *opt) {
  if (!opt) return true;
  if (opt->pcm_duration == 0) opt->pcm_duration = 20;
  // Unsigned, so a negative duration fails with the large ones.
  const unsigned duration = (unsigned)opt->pcm_duration;
  if (duration > 100 || duration == 10 || duration % 10 != 0) return false;
  if (opt->pcm_channel_num == 0) opt->pcm_channel_num = 1;
  if (opt->pcm_channel_num != 1 && opt->pcm_channel_num != 2) return false;
  switch ((unsigned)opt->audio_codec_type) {
    case AUDIO_CODEC_DISABLED:
      return true;
    case AUDIO_CODEC_TYPE_OPUS: {
      if (opt->pcm_sample_rate != 16000 && opt->pcm_sample_rate != 48000) return false;
      // Opus frames are 20, 40, 60, 80, 100 or 120 ms; the encoder takes at most 2880 samples
      // per channel, so 48 kHz stops at 60 ms. Refused here rather than on the first frame.
      if (duration % 20 != 0) return false;
      return (int)duration * (opt->pcm_sample_rate / 1000) <= 2880;
    }
    case AUDIO_CODEC_TYPE_G722:
      return opt->pcm_sample_rate == 16000;
    case AUDIO_CODEC_TYPE_G711A:
    case AUDIO_CODEC_TYPE_G711U:
      return opt->pcm_sample_rate == 8000;
    default:
      return false;
  }
}

bool audio_codec_downlink_3a_options_validated(bool enable_downlink_3a,
                                               const audio_codec_option_t *opt) {
  if (!enable_downlink_3a) return true;
  if (!opt) return false;
  return opt->audio_codec_type == AUDIO_CODEC_TYPE_G722 ||
         opt->audio_codec_type == AUDIO_CODEC_TYPE_G711A ||
         opt->audio_codec_type == AUDIO_CODEC_TYPE_G711U;
}

bool audio_data_length_check(int frame_len, audio_data_type_e data_type,
                             const audio_codec_option_t *opt) {
  if (!opt || opt->pcm_channel_num <= 0) return false;
  const long c = opt->pcm_channel_num, d = opt->pcm_duration, r = opt->pcm_sample_rate;
  long n = ((long)frame_len / c) / 2;  // samples per channel, were it 16-bit PCM
  if (d != 0) n = (n / d) * 20;        // samples per 20 ms
  if (opt->audio_codec_type != AUDIO_CODEC_DISABLED) {
    if (100 * n == r || 200 * n == r) return true;
    if (opt->audio_codec_type != AUDIO_CODEC_TYPE_OPUS) return true;
    // The Opus frame durations 2.5 .. 120 ms at 20 ms per period.
    return 400 * n == r || 50 * n == 6 * r || 50 * n == 5 * r || 50 * n == 4 * r ||
           50 * n == 3 * r || 50 * n == r || 25 * n == r;
  }
  switch (data_type) {
    case AUDIO_DATA_TYPE_PCMA:
    case AUDIO_DATA_TYPE_PCMU:
    case AUDIO_DATA_TYPE_G722:
      return n == 80;  // 160 code bytes per channel per 20 ms
    default:
      return true;
  }
}

bool audio_pcm_length_check(int frame_len, const audio_codec_option_t *opt) {
  if (!opt || frame_len <= 0) return false;
  const long c = opt->pcm_channel_num > 0 ? opt->pcm_channel_num : 1, r = opt->pcm_sample_rate;
  // A part of a sample, or of a sample on one channel, would be lost or shift the channels.
  if (frame_len % (2 * c) != 0) return false;
  const long s = frame_len / (2 * c);  // samples per channel
  switch ((unsigned)opt->audio_codec_type) {
    case AUDIO_CODEC_TYPE_OPUS: {
      // The frame sizes Opus codes, in 2.5 ms steps: 2.5, 5, 10, 20, 40, 60, 80, 100, 120 ms.
      if (r <= 0 || s > ZELTU_OPUS_MAX_ENCODE_SAMPLES || (400 * s) % r != 0) return false;
      constexpr long kSteps[] = {1, 2, 4, 8, 16, 24, 32, 40, 48};
      for (long k : kSteps)
        if (400 * s / r == k) return true;
      return false;
    }
    case AUDIO_CODEC_TYPE_G722:
      return s * c % 2 == 0;  // one code byte per two samples
    case AUDIO_CODEC_TYPE_G711A:
    case AUDIO_CODEC_TYPE_G711U:
      return true;
    default:
      return false;
  }
}
