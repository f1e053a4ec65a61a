// Network controller: per-user bandwidth estimators, their feedback and the combination of
// their estimates into one channel estimate.
#include "network_controller.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "rtc_log.h"

namespace {

// Runs a list of bandwidth estimators, one per uid with uid 0 for the uplink, and reduces their
// results to one estimate. Feedback finds or adds its estimator, is handed to it and processed;
// then the combining step retires silent remotes, weighs the uplink against the best remote and
// fills in the update. New rate bounds go to the estimators first and then through the same
// combining step. All of this shares the list and the stored constraints, and an update whose
// is_set stays false tells the caller to keep the rate it has.
constexpr int64_t kMinCombinedBps = 50000;
// Compared with a strict greater-than: a remote silent for exactly 4000 ms is still active, at
// 4001 ms it is not.
constexpr int64_t kActivityTimeoutMs = 4000;
// In bit/s and inclusive: 500000 and 599999 count as near each other, 500000 and 600000 do not.
constexpr int64_t kFecBandwidthNear = 99999;

// The cast holds because both structs begin with the same NetworkControllerBase; that member has
// to stay first.
ZeltuCcNetworkController *as_zeltu(NetworkControllerInterface *self) {
  return (ZeltuCcNetworkController *)self;
}

const char *ch_name(const ZeltuCcNetworkController *self) {
  const char *n = self->ops && self->ops->name ? self->ops->name(self->ch) : nullptr;
  return n ? n : "";
}

// Uid 0 is the uplink's own estimator and has no presence to ask for, so it passes without a call
// to the channel.
bool user_online(const ZeltuCcNetworkController *self, uint32_t uid) {
  if (uid == 0 || !self->ops || !self->ops->user_online) return true;
  return self->ops->user_online(self->ch, uid);
}

// Every estimator counts the packet; its time and sequence number are not used here.
void on_sent_packet(NetworkControllerInterface *base, const SentPacket *) {
  ZeltuCcNetworkController *self = as_zeltu(base);
  ZeltuBwEst *est;
  list_for_each_entry(est, &self->zeltu_bwe_list_.head, node) est->sent_packets_++;
}

// Only records the frame in each estimator. The returned update is unset, so sending a frame does
// not itself move the rate.
NetworkControlUpdate on_sent_frame(NetworkControllerInterface *base, const SentFrame *f) {
  ZeltuCcNetworkController *self = as_zeltu(base);
  ZeltuBwEst *est;
  list_for_each_entry(est, &self->zeltu_bwe_list_.head, node)
      ZeltuBwEst_SetSentFrameInfo(est, (uint32_t)f->sequence_number, f->send_time);
  return NetworkControlUpdate{};
}

// INT64_MAX is how SetBweBitrates says "no maximum", so it is turned into the caller's "none"
// value just like an unset rate.
int64_t rate_or(const OptionalRate &r, int64_t none) {
  return r.is_set && r.value != INT64_MAX ? r.value : none;
}

NetworkControlUpdate on_target_rate_constraints(NetworkControllerInterface *base,
                                                const TargetRateConstraints *c) {
  ZeltuCcNetworkController *self = as_zeltu(base);
  int64_t min = rate_or(c->min_data_rate, 0), max = rate_or(c->max_data_rate, -1),
          start = rate_or(c->starting_rate, -1);
  // The floor is settled first because the next two lines lift the maximum and the start to it:
  // min 30000, max 40000 and start 45000 all become 50000. A maximum or start of 0 or less means
  // none and passes through unlifted.
  int64_t min_bps = std::max<int64_t>(min, kMinCombinedBps);
  int64_t max_bps = max <= 0 ? max : std::max(max, min_bps);
  int64_t start_bps = start <= 0 ? start : std::max(start, min_bps);
  ZeltuBwEst *est;
  list_for_each_entry(est, &self->zeltu_bwe_list_.head, node)
      ZeltuBwEst_SetBitrates(est, min_bps, max_bps, start_bps);
  // The application's new bounds also bound the combined estimate from now on.
  self->interface.constraints.max_data_rate = c->max_data_rate;
  // Unlike the maximum, which is replaced even by an unset one, an unset minimum or start leaves
  // the stored value alone. Estimators added later are created with these stored bounds.
  if (c->min_data_rate.is_set) self->interface.constraints.min_data_rate = c->min_data_rate;
  if (c->starting_rate.is_set) self->interface.constraints.starting_rate = c->starting_rate;
  NetworkControlUpdate update{};
  // Runs after the estimators have their new bounds, so that a change these cause is already part
  // of this update.
  ZeltuCcNetworkController__MaybeTriggerOnNetworkChanged(self, &update, c->at_time);
  return update;
}

NetworkControlUpdate on_zeltu_feedback(NetworkControllerInterface *base, ZeltuFeedback *msg) {
  NetworkControlUpdate update{};
  if (!msg) {
    RTC_CHECK_LOG("msg");
    return update;
  }
  ZeltuCcNetworkController *self = as_zeltu(base);
  ZeltuBwEst *est = ZeltuCcNetworkController__FindZeltuBwEst(self, msg->cid, msg->uid);
  // A receiver's first feedback often comes before its presence does, and its last after it
  // left: nothing wrong, and nothing to estimate.
  if (!est && !user_online(self, msg->uid)) {
    RTC_LOGI(LM_BWE, "[%s] feedback of offline uid=%u ignored\n", ch_name(self), msg->uid);
    return update;
  }
  if (!est) est = ZeltuCcNetworkController__AddZeltuBwEst(self, msg->cid, msg->uid);
  if (!est) {
    RTC_LOGE(LM_BWE, "AddZeltuBwEst failed\n");
    return update;
  }
  // The count includes the uplink's estimator and one added just above, so with an uplink
  // estimator the first remote already makes it 2. It is written into the caller's message and has
  // to be set before the estimator gets it.
  msg->remote_feedback_valid = self->zeltu_bwe_list_.count > 1;
  // A refused message is only logged; the estimator is still processed and the estimates combined
  // for this time.
  if (!ZeltuBwEst_SetFeedbackMsg(est, msg)) RTC_LOGD(LM_BWE, "SetBackChannelMsg failed\n");
  ZeltuBwEst_Process(est, msg->time);
  ZeltuCcNetworkController__MaybeTriggerOnNetworkChanged(self, &update, msg->time);
  return update;
}

// Finds the estimator first and unlinks it after the loop, because the plain list walk must not
// lose the entry it stands on. Nothing is recombined here: the user simply no longer takes part in
// the next combination.
void on_user_left(NetworkControllerInterface *base, uint32_t uid) {
  ZeltuCcNetworkController *self = as_zeltu(base);
  ZeltuBwEst *est = nullptr, *it;
  list_for_each_entry(it, &self->zeltu_bwe_list_.head, node) {
    if (it->uid == uid) {
      est = it;
      break;
    }
  }
  if (!est) {
    RTC_LOGW(LM_BWE, "find uid=%u failed\n", uid);
    return;
  }
  RTC_LOGN(LM_BWE, "del ZeltuBwEst for cid=%u uid=%u\n", est->cid, est->uid);
  rtc_list_del(&self->zeltu_bwe_list_, &est->node);
  ZeltuBwEst_Destroy(est);
}

// One candidate for the combined estimate, in bit/s and ms. The defaults describe a side without
// an estimator: a bandwidth of 0 marks it as having nothing to offer.
struct Side {
  int64_t bandwidth = 0;
  uint8_t loss = 0;
  int64_t rtt = 0;
  int64_t jitter = 0;
  float loss_ratio = 0;
  float smooth_loss_ratio = 0;
  uint8_t cc_version = 1;
  uint8_t fec = 0;
  uint32_t uid = 0;
};

}  // namespace

extern "C" {

// The OnRecvPacket and OnNetworkParametersReceived slots stay null from calloc, so callers have to
// test a slot before using it.
ZeltuCcNetworkController *ZeltuCcNetworkController_Create(const NetworkControllerConfig *config) {
  if (!config) {
    RTC_CHECK_LOG("config");
    abort();
  }
  if (!config->context) {
    RTC_CHECK_LOG("config && config->context");
    abort();
  }
  ZeltuCcNetworkController *self =
      (ZeltuCcNetworkController *)calloc(1, sizeof(ZeltuCcNetworkController));
  if (!self) return nullptr;
  self->interface.OnSentPacket = on_sent_packet;
  self->interface.OnSentFrame = on_sent_frame;
  self->interface.OnTargetRateConstraints = on_target_rate_constraints;
  self->interface.OnZeltuFeedback = on_zeltu_feedback;
  self->interface.OnUserLeft = on_user_left;
  self->interface.type = CONGESTION_CONTROLLER_TYPE_ZELTU_CC;
  // The constraints, channel, ops and list must all be in place before the uplink estimator is
  // added below, since adding it reads them.
  self->interface.constraints = config->constraints;
  self->ch = config->context;
  self->ops = config->ops;
  rtc_list_init(&self->zeltu_bwe_list_);
  // The uplink estimator exists from the start when the channel wants one, and failing to make it
  // fails the whole controller. Remote ones appear with their first feedback.
  if (self->ops && self->ops->uplink_enabled && self->ops->uplink_enabled(self->ch) &&
      !ZeltuCcNetworkController__AddZeltuBwEst(self, 0, 0)) {
    RTC_LOGE(LM_BWE, "Create ZeltuCcNetworkController %p failed!\n", (void *)self);
    ZeltuCcNetworkController_Destroy(self);
    return nullptr;
  }
  RTC_LOGI(LM_BWE, "Create ZeltuCcNetworkController %p success!\n", (void *)self);
  return self;
}

void ZeltuCcNetworkController_Destroy(ZeltuCcNetworkController *self) {
  if (!self) {
    RTC_CHECK_LOG("this");
    return;
  }
  ZeltuBwEst *est, *tmp;
  // The safe form of the walk remembers the next entry, as the body frees the current one.
  list_for_each_entry_safe(est, tmp, &self->zeltu_bwe_list_.head, node) {
    RTC_LOGI(LM_BWE, "Destroy ZeltuBwEst %p\n", (void *)est);
    rtc_list_del(&self->zeltu_bwe_list_, &est->node);
    ZeltuBwEst_Destroy(est);
  }
  free(self);
}

// Resets the estimators in place; the list and the stored constraints are kept.
void ZeltuCcNetworkController_Reset(ZeltuCcNetworkController *self) {
  if (!self) {
    RTC_CHECK_LOG("this");
    return;
  }
  ZeltuBwEst *est;
  list_for_each_entry(est, &self->zeltu_bwe_list_.head, node) ZeltuBwEst_Reset(est);
}

ZeltuBwEst *ZeltuCcNetworkController__AddZeltuBwEst(ZeltuCcNetworkController *self, uint32_t cid,
                                                    uint32_t uid) {
  // Only users of the channel get an estimator, and only so many.
  if (!user_online(self, uid)) {
    RTC_LOGI(LM_BWE, "[%s] feedback of offline uid=%u ignored\n", ch_name(self), uid);
    return nullptr;
  }
  uint32_t remotes = 0;
  ZeltuBwEst *it;
  // Only remotes count towards the limit, so a full list can hold 32 of them plus the uplink.
  list_for_each_entry(it, &self->zeltu_bwe_list_.head, node) remotes += it->uid != 0;
  if (uid != 0 && remotes >= ZELTU_CC_MAX_REMOTE_ESTIMATORS) {
    RTC_LOGW(LM_BWE, "[%s] too many estimators, uid=%u ignored\n", ch_name(self), uid);
    return nullptr;
  }
  ZeltuBwEstConfig cfg{};
  cfg.cid = cid;
  cfg.uid = uid;
  cfg.ch = self->ch;
  cfg.video_kbps = self->ops ? self->ops->video_send_kbps : nullptr;
  cfg.constraints = self->interface.constraints;
  // Any answer other than 2, as well as a missing callback, selects version 1.
  int ver = self->ops && self->ops->cc_version ? self->ops->cc_version(self->ch) : 1;
  cfg.cc_version = ver == 2 ? ZeltuCcVer_2 : ZeltuCcVer_1;
  ZeltuBwEst *est = ZeltuBwEst_Create(&cfg);
  if (!est) {
    RTC_LOGE(LM_BWE, "[%s] ZeltuBwEst_Create failed\n", ch_name(self));
    return nullptr;
  }
  rtc_list_add_tail(&self->zeltu_bwe_list_, &est->node);
  RTC_LOGN(LM_BWE, "[%s] add ZeltuBwEst for cid=%u uid=%u\n", ch_name(self), cid, uid);
  return est;
}

// Matches by uid alone. If a remote uid comes back under another cid, its estimator is kept but
// moved to the new cid and reset, so that estimates from the old one do not carry over. For uid 0
// the cid is ignored.
ZeltuBwEst *ZeltuCcNetworkController__FindZeltuBwEst(ZeltuCcNetworkController *self, uint32_t cid,
                                                     uint32_t uid) {
  ZeltuBwEst *est;
  list_for_each_entry(est, &self->zeltu_bwe_list_.head, node) {
    if (est->uid != uid) continue;
    if (uid != 0 && est->cid != cid) {
      est->cid = cid;
      ZeltuBwEst_Reset(est);
    }
    return est;
  }
  return nullptr;
}

void ZeltuCcNetworkController__MaybeTriggerOnNetworkChanged(ZeltuCcNetworkController *self,
                                                            NetworkControlUpdate *update,
                                                            int64_t at) {
  ZeltuBwEst *est;
  list_for_each_entry(est, &self->zeltu_bwe_list_.head, node) {
    if (est->uid == 0) continue;
    BackChannel *bc = est->bc;
    // A time of 0 means no such message has come yet and does not time out. The flags are cleared
    // in a pass of their own, before the loop below uses them to skip inactive remotes.
    if (bc->bcm_active && bc->last_good_bad_msg_time > 0 &&
        at - bc->last_good_bad_msg_time > kActivityTimeoutMs) {
      bc->bcm_active = false;
      RTC_LOGN(LM_BWE, "[%u] reset bcm_active\n", est->uid);
    }
    if (bc->bwe_active && bc->last_bwe_msg_time > 0 &&
        at - bc->last_bwe_msg_time > kActivityTimeoutMs) {
      bc->bwe_active = false;
      RTC_LOGN(LM_BWE, "[%u] reset bwe_active\n", est->uid);
    }
  }

  bool changed = false, have_remote_fec = false;
  Side remote, uplink;
  uint8_t remote_min_fec = 0;
  list_for_each_entry(est, &self->zeltu_bwe_list_.head, node) {
    bool is_uplink = est->uid == 0;
    if (!is_uplink && !est->bc->bcm_active && !est->bc->bwe_active) continue;
    int32_t bps = 0;
    uint8_t loss = 0, fec = 0;
    int64_t rtt = 0, jitter = 0;
    bool c = ZeltuBwEst_GetNetworkParameters(est, &bps, &loss, &rtt, &jitter, &fec);
    // The call above comes first and its result is merged afterwards; folding it into the || would
    // skip reading the remaining estimators once one had changed.
    changed = changed || c;
    RTC_LOGI(LM_BWE, "net: uid=%u changed=%d bandwidth=%d rtt=%d loss=%d jitter=%d fec=%u\n",
             est->uid, c, bps / 1000, (int)rtt,
             (int)(est->bc->average_packet_loss_rate_smooth * 100), (int)jitter, fec);
    Side s;
    s.bandwidth = bps;
    s.loss = loss;
    s.rtt = rtt;
    s.jitter = jitter;
    s.loss_ratio = loss / 255.0f;
    s.smooth_loss_ratio = (float)est->bc->average_packet_loss_rate_smooth;
    s.cc_version = est->bc->jump_to_CC_2 ? 2 : 1;
    s.fec = fec;
    s.uid = est->uid;
    if (is_uplink) {
      uplink = s;
      continue;
    }
    // The remotes are represented by the one with the most bandwidth, not the slowest; on a tie
    // the earlier in the list stays.
    if (s.bandwidth > remote.bandwidth) remote = s;
    // The lowest non-zero level among the active remotes, which need not belong to the remote
    // chosen above: levels 20, 0 and 10 give 10.
    if (fec != 0 && (!have_remote_fec || fec < remote_min_fec)) {
      remote_min_fec = fec;
      have_remote_fec = true;
    }
  }
  if (!changed) return;

  // The lower of the two sides wins if both have bandwidth: uplink 800000 against remote 1000000
  // takes the uplink. An uplink of 0 leaves the choice to the remote, and without a remote the
  // uplink is used even at 0.
  bool use_uplink =
      remote.bandwidth <= 0 || (uplink.bandwidth > 0 && uplink.bandwidth < remote.bandwidth);
  Side chosen = use_uplink ? uplink : remote;
  if (!use_uplink) chosen.fec = remote_min_fec;
  uint8_t fec_level;
  int64_t diff = uplink.bandwidth - remote.bandwidth;
  // With the sides this close, neither alone decides the FEC: the lower non-zero level is taken,
  // so 20 and 10 give 10, and 20 and 0 give 20. Further apart, the chosen side's level stands.
  if (diff >= -kFecBandwidthNear && diff <= kFecBandwidthNear) {
    uint8_t a = uplink.fec, b = remote_min_fec;
    fec_level = a == 0 ? b : b == 0 ? a : std::min(a, b);
  } else {
    fec_level = chosen.fec;
  }
  int64_t bandwidth = std::max(chosen.bandwidth, kMinCombinedBps);
  const OptionalRate &max = self->interface.constraints.max_data_rate;
  if (max.is_set && bandwidth > max.value) {
    // Clamped rather than dropped: a dropped estimate would leave a stale rate in force.
    RTC_LOGW(LM_BWE, "Ops: bwe estimate target is out of range bwe=%u\n", (unsigned)bandwidth);
    // The floor beats the maximum: with a maximum of 30000 the result is 50000.
    bandwidth = std::max(max.value, kMinCombinedBps);
  }
  update->is_set = true;
  update->target_rate.at_time = at;
  NetworkEstimate &e = update->target_rate.network_estimate;
  e.at_time = at;
  e.bandwidth = bandwidth;
  e.round_trip_time = chosen.rtt;
  e.fraction_loss = chosen.loss;
  e.loss_ratio = chosen.loss_ratio;
  e.smooth_loss_ratio = chosen.smooth_loss_ratio;
  e.jitter = chosen.jitter;
  e.fec_level = fec_level;
  e.cc_version = chosen.cc_version;
  e.bwe_period = 0;
  // The rate travels in network_estimate.bandwidth, which is what the control handler compares and
  // applies.
  update->target_rate.target_rate = 0;
  // Dividing by 8 and then 125 is dividing by 1000, so bps is logged in kbit/s: 800000 shows as
  // 800.
  RTC_LOGI(LM_BWE, "bwe-changed: uid_cnt=%d uid_use=%u bps=%d loss=%d rtt=%d jitter=%d fec=%u\n",
           (int)self->zeltu_bwe_list_.count, chosen.uid, (int)(bandwidth / 8 / 125),
           (int)(chosen.smooth_loss_ratio * 100), (int)chosen.rtt, (int)chosen.jitter, fec_level);
}

// A null config aborts, while an unsupported type only returns null, so callers must check the
// result.
NetworkControllerInterface *NetworkControllerInterface_Create(
    const NetworkControllerConfig *config) {
  if (!config) {
    RTC_CHECK_LOG("config");
    abort();
  }
  if (config->type != CONGESTION_CONTROLLER_TYPE_ZELTU_CC) {
    RTC_LOGE(LM_BWE, "not support type: %d\n", (int)config->type);
    return nullptr;
  }
  ZeltuCcNetworkController *c = ZeltuCcNetworkController_Create(config);
  if (!c) {
    RTC_LOGE(LM_BWE, "ZeltuCcNetworkController_Create failed\n");
    return nullptr;
  }
  RTC_LOGI(LM_BWE, "Create Network controller type=%d success!\n", (int)config->type);
  return (NetworkControllerInterface *)c;
}

void NetworkControllerInterface_Destroy(NetworkControllerInterface *self) {
  if (!self) {
    RTC_CHECK_LOG("this");
    return;
  }
  // The type sits in the shared base, so it can be read before the pointer is cast to the concrete
  // controller.
  if (self->interface.type == CONGESTION_CONTROLLER_TYPE_ZELTU_CC)
    ZeltuCcNetworkController_Destroy(as_zeltu(self));
  else
    RTC_LOGE(LM_BWE, "not support type: %d\n", (int)self->interface.type);
}

void NetworkControllerInterface_Reset(NetworkControllerInterface *self) {
  if (!self) {
    RTC_CHECK_LOG("this");
    return;
  }
  if (self->interface.type == CONGESTION_CONTROLLER_TYPE_ZELTU_CC)
    ZeltuCcNetworkController_Reset(as_zeltu(self));
  else
    RTC_LOGE(LM_BWE, "not support type: %d\n", (int)self->interface.type);
}

}  // extern "C"
