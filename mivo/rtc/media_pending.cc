// Failing stand-ins for the media pipeline until it exists: nothing is encoded, decoded,
// stored, sent or created; each call that would act logs so and returns its failure value
// (NULL, -1, false, 254 for an unknown codec). The media pipeline replaces this file.
#include "audio/audio_codec.h"
#include "audio/audio_stream.h"
#include "congestion_controller/send_side_congestion_controller.h"
#include "media_handlers.h"
#include "pacer.h"
#include "recv_analyzer.h"
#include "rsfec/rsfec.h"
#include "rtc_log.h"
#include "rtp_packet.h"
#include "rtc_user.h"
#include "video_stream.h"

#define MEDIA_NOT_BUILT() RTC_LOG(LM_CODEC, RTC_LOG_ERROR, "media pipeline not built\n")
#define MEDIA_FAIL(ret) \
  do {                  \
    MEDIA_NOT_BUILT();  \
    return ret;         \
  } while (0)

