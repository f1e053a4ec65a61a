// The channel's send-side congestion control: creating it at join preparation, what it reads
// of the channel, and applying its target bitrate and FEC ratio.
#include "congestion_controller/send_side_congestion_controller.h"
#include "kosu_time.h"
#include "pacer.h"
#include "rsfec/rsfec.h"
#include "rtc_channel.h"
#include "rtc_event.h"
#include "rtc_log.h"
#include "rtc_user.h"

namespace {

// Connects a channel to its send-side congestion controller. Preparation builds a controller with
// the channel as its context; the controller then reads the channel through a table of callbacks
// and hands its target back through the same table. That callback stores the FEC ratio, works out
// the media share of the target, passes that share to the service and sets the pacer's rate.
// Cleanup destroys the controller, and preparing again replaces it.
rtc_channel_t *as_ch(void *c) { return static_cast<rtc_channel_t *>(c); }

// Entries match the struct's fields by position, so their order must follow cc_channel_ops_t.
const cc_channel_ops_t kChannelCcOps = {
    [](void *c) -> const char * { return as_ch(c)->name_id; },
    [](void *c) { return as_ch(c)->bandwidth_est_opt.enable_bandwidth_est_uplink; },
    [](void *c) { return as_ch(c)->priv_cfg.zeltu_cc_ver; },
    // The local streams keep no send rate yet: the estimator takes that as no stream.
    [](void *) { return -1; },
    [](void *c, uint32_t uid) { return channel_find_online_rtc_user(as_ch(c), uid) != nullptr; },
    [](void *c, bool *enable, int *ratio) {
      *enable = as_ch(c)->fec_config.enable;
      *ratio = as_ch(c)->fec_config.ratio;
    },
    [](void *c, uint32_t bps, uint8_t fec_ratio) {
      rtc_channel_t *ch = as_ch(c);
      if (ch->video_fec_ratio[0].target_ratio != fec_ratio)
        ch->video_fec_ratio[0].target_ratio = fec_ratio;
      channel_update_target_bw(ch, bps, fec_ratio);
      // The pacer gets the whole target, FEC share included, and is skipped while the channel has
      // none.
      if (ch->video_paced_sender) video_paced_sender_update_bw(ch->video_paced_sender, bps);
    },
    [](void *) { return static_cast<int64_t>(kosu_tick_now()); },
};

}  // namespace

extern "C" {

void channel_cc_prepare(rtc_channel_t *ch) {
  if (!ch) return;
  // A second preparation must not leak the earlier controller, and the null below keeps a failed
  // create from leaving a stale pointer behind.
  SendSideCongestionController_Destroy(ch->send_side_cc_);
  ch->send_side_cc_ = nullptr;
  SendSideCongestionControllerConfig cfg{};
  cfg.type = CONGESTION_CONTROLLER_TYPE_ZELTU_CC;
  cfg.context = ch;
  cfg.is_set = true;
  cfg.start_bps = static_cast<int>(ch->bwe_start_bps);
  cfg.start_bps_is_set = true;
  cfg.min_bps = static_cast<int>(ch->bwe_min_bps);
  cfg.min_bps_is_set = true;
  cfg.max_bps = static_cast<int>(ch->bwe_max_bps);
  cfg.max_bps_is_set = true;
  cfg.ops = &kChannelCcOps;
  ch->send_side_cc_ = SendSideCongestionController_Create(&cfg);
  if (!ch->send_side_cc_)
    RTC_LOG_SHORT(RTC_LOG_WARNING, "SendSideCongestionController_Create failed\n");
}

void channel_cc_cleanup(rtc_channel_t *ch) {
  if (!ch || !ch->send_side_cc_) return;
  SendSideCongestionController_Destroy(ch->send_side_cc_);
  ch->send_side_cc_ = nullptr;
}

void channel_update_target_bw(rtc_channel_t *ch, uint32_t target_bps, uint32_t fec_ratio) {
  if (!ch) return;
  ch->video_target_bps = target_bps;
  ch->video_target_media_bps = GetMediaTargetBps(target_bps, static_cast<uint8_t>(fec_ratio));
  // The service hears the media share, not the total, so the part set aside for FEC stays out of
  // its figure.
  service_on_target_bw_changed(ch->service, ch, ch->video_target_media_bps);
  RTC_LOG_SHORT(RTC_LOG_NOTICE,
                "bwe-update: fec_ratio %u, target_kbps(+fec/-fec) %u/%u, send_kbps(+fec/-fec) "
                "%u/%u\n",
                fec_ratio, target_bps / 1000, ch->video_target_media_bps / 1000, 0u, 0u);
}

}  // extern "C"
