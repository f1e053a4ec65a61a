// The codec table and the mappings between data types, packet types and codec kinds.
#include "audio_codec.h"
#include "rtc_log.h"

// Lookups here turn a wire packet type into a data type, a codec kind or a table row, and back
// again. The table serves the data type and row lookups, while the codec kind mappings are plain
// switches that must be kept in step with it by hand. Nothing is modified after start-up, so the
// functions share no mutable state and can be called in any order. A failed lookup yields 254, the
// unknown data type, the disabled codec or a null row, depending on the function.
#define ROW(pt, dt, rate, interval, ch) \
  { pt, AUDIO_DATA_TYPE_##dt, rate, interval, ch }
// Searched front to back: where two rows match, the first wins.
const audio_codec_inst_t audio_codec_map[AUDIO_CODEC_MAP_ROWS] = {
    ROW(13, UNKNOW, 8000, 160, 1),
    ROW(0, PCMU, 8000, 160, 1),
    ROW(8, PCMA, 8000, 160, 1),
    ROW(9, G722, 16000, 320, 1),
    ROW(66, AACLC_8K_2CH, 8000, 960, 2),
    ROW(67, AACLC_8K, 8000, 960, 1),
    ROW(68, AACLC_16K_2CH, 16000, 960, 2),
    ROW(69, AACLC_16K, 16000, 960, 1),
    ROW(70, AACLC1_2CH, 48000, 960, 2),
    ROW(71, AACLC1, 44100, 960, 1),
    ROW(72, HEAAC2, 48000, 1920, 1),
    ROW(73, HEAAC2_2CH, 48000, 1920, 2),
    ROW(74, AACLC_2CH, 48000, 960, 2),
    ROW(75, AACLC, 48000, 960, 1),
    ROW(77, HWAAC, 32000, 960, 1),
    ROW(78, HEAAC_2CH, 48000, 1920, 2),
    ROW(79, HEAAC, 32000, 1920, 1),
    ROW(80, UNKNOW, 16000, 640, 1),
    ROW(82, UNKNOW, 16000, 320, 1),
    ROW(83, UNKNOW, 16000, 320, 1),
    ROW(85, UNKNOW, 32000, 640, 1),
    ROW(90, UNKNOW, 32000, 1280, 1),
    ROW(98, UNKNOW, 16000, 320, 1),
    ROW(99, UNKNOW, 32000, 640, 1),
    ROW(100, UNKNOW, 48000, 1440, 1),
    ROW(120, OPUS, 16000, 320, 1),
    ROW(121, OPUSSWB, 32000, 640, 1),
    ROW(122, OPUSFB, 48000, 960, 1),
    ROW(122, OPUSFB_2CH, 48000, 960, 2),
    ROW(253, GENERIC, 16000, 320, 1),
    ROW(110, PCMU, 8000, 160, 2),
    ROW(118, PCMA, 8000, 160, 2),
    ROW(119, G722, 16000, 320, 2),
};
#undef ROW

// These values pass audio_codec_option_check as they stand, because a disabled codec is accepted
// there before its sample rate is looked at.
void audio_codec_option_get_default(audio_codec_option_t *opt) {
  if (!opt) return;
  opt->audio_codec_type = AUDIO_CODEC_DISABLED;
  opt->pcm_sample_rate = 16000;
  opt->pcm_channel_num = 1;
  opt->pcm_duration = 20;
}

// Mono and two-channel G.711 and G.722 rows share a data type, and the mono row comes first, so
// AUDIO_DATA_TYPE_G722 gives 9 and not 119.
uint8_t audio_codec_to_inner(audio_data_type_e type) {
  // Several rows carry UNKNOW as their data type; without this exit the search would stop at the
  // first of them and return 13.
  if (type == AUDIO_DATA_TYPE_UNKNOW) return AUDIO_CODEC_INNER_UNKNOWN;
  for (const auto &row : audio_codec_map)
    if (row.data_type == type) return row.packet_type;
  return AUDIO_CODEC_INNER_UNKNOWN;
}

// Packet type 122 has two rows and the mono one is found first, so the result is OPUSFB even for a
// stereo stream.
audio_data_type_e audio_codec_to_outer(uint8_t inner) {
  if (inner == AUDIO_CODEC_INNER_UNKNOWN) return AUDIO_DATA_TYPE_UNKNOW;
  for (const auto &row : audio_codec_map)
    if (row.packet_type == inner) return row.data_type;
  return AUDIO_DATA_TYPE_UNKNOW;
}

// The returned row belongs to the static table and must not be freed. For 122 it reports one
// channel, so the channel count of a stereo stream has to come from elsewhere.
const audio_codec_inst *audio_codec_inst_get(uint8_t inner) {
  for (const auto &row : audio_codec_map)
    if (row.packet_type == inner) return &row;
  RTC_LOG_SHORT(RTC_LOG_ERROR, "Invalid codec=%d\n", (int)inner);
  return nullptr;
}

// The range relies on the AAC types being contiguous; a non-AAC type numbered between 66 and 79
// would be taken for AAC.
bool audio_codec_is_aac(uint8_t inner) { return inner >= 66 && inner <= 79; }

bool audio_codec_is_downlink_3a(uint8_t inner) {
  return inner == AUDIO_TYPE_PCMU_2CH || inner == AUDIO_TYPE_PCMA_2CH ||
         inner == AUDIO_TYPE_G722_2CH;
}

uint16_t audio_codec_get_sample_per_frame(const audio_codec_inst *inst, int duration) {
  if (!inst) return 0;
  uint16_t v = (uint16_t)inst->encode_interval;
  // AAC frames have a fixed sample count, so the duration does not scale them.
  if (audio_codec_is_aac(inst->packet_type)) return v;
  // The G.722 RTP clock runs at 8000 Hz.
  if (inst->packet_type == AUDIO_TYPE_G722) v = (uint16_t)(v >> 1);
  // Zero stands for the default 20 ms. For 60 ms of PCMU, 160 / 20 gives 8 samples per
  // millisecond, and 60 * 8 gives 480.
  if (duration != 0 && duration != 20) v = (uint16_t)(duration * (v / 20));
  return v;
}

uint8_t audio_codec_to_downlink_3a_inner(audio_codec_type_e type) {
  switch (type) {
    case AUDIO_CODEC_TYPE_G722:
      return AUDIO_TYPE_G722_2CH;
    case AUDIO_CODEC_TYPE_G711A:
      return AUDIO_TYPE_PCMA_2CH;
    case AUDIO_CODEC_TYPE_G711U:
      return AUDIO_TYPE_PCMU_2CH;
    default:
      RTC_LOG_SHORT(RTC_LOG_ERROR, "[Dlink] audio codec=%u invalid\n", (unsigned)type);
      return AUDIO_CODEC_INNER_UNKNOWN;
  }
}

// Opus is chosen by sample rate alone and G.722 and G.711 by channel count alone; the literal 254
// equals AUDIO_CODEC_INNER_UNKNOWN.
uint8_t audio_get_codec_type_for_encoder(audio_codec_type_e type, int sample_rate, int channels) {
  switch (type) {
    case AUDIO_CODEC_TYPE_OPUS:
      if (sample_rate == 16000) return AUDIO_TYPE_OPUS;
      if (sample_rate == 32000) return AUDIO_TYPE_OPUSSWB;
      if (sample_rate == 48000) return AUDIO_TYPE_OPUSFB;
      return AUDIO_CODEC_INNER_UNKNOWN;
    case AUDIO_CODEC_TYPE_G722:
      return channels == 1 ? AUDIO_TYPE_G722 : channels == 2 ? AUDIO_TYPE_G722_2CH : 254;
    case AUDIO_CODEC_TYPE_G711A:
      return channels == 1 ? AUDIO_TYPE_PCMA : channels == 2 ? AUDIO_TYPE_PCMA_2CH : 254;
    case AUDIO_CODEC_TYPE_G711U:
      return channels == 1 ? AUDIO_TYPE_PCMU : channels == 2 ? AUDIO_TYPE_PCMU_2CH : 254;
    default:
      return AUDIO_CODEC_INNER_UNKNOWN;
  }
}

// Mono and two-channel types collapse to one codec kind. The disabled result is what makes
// acm_decoder_create refuse a packet type it has no decoder for.
audio_codec_type_e audio_get_codec_type_for_decoder(uint8_t inner) {
  switch (inner) {
    case AUDIO_TYPE_PCMU:
    case AUDIO_TYPE_PCMU_2CH:
      return AUDIO_CODEC_TYPE_G711U;
    case AUDIO_TYPE_PCMA:
    case AUDIO_TYPE_PCMA_2CH:
      return AUDIO_CODEC_TYPE_G711A;
    case AUDIO_TYPE_G722:
    case AUDIO_TYPE_G722_2CH:
      return AUDIO_CODEC_TYPE_G722;
    case AUDIO_TYPE_OPUS:
    case AUDIO_TYPE_OPUSSWB:
    case AUDIO_TYPE_OPUSFB:
      return AUDIO_CODEC_TYPE_OPUS;
    default:
      return AUDIO_CODEC_DISABLED;
  }
}
