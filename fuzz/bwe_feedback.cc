/* Hostile back-channel feedback against the congestion-control stack: records of
 * [uid][uri][len][bytes] fed in turn, with frames sent between them, through the feedback
 * intake, the rate process of both controller versions and the combination. */
#include <stdint.h>
#include <stddef.h>

#include "send_side_congestion_controller.h"

namespace {

struct Ch {
  int version;
  int64_t now;
};

const cc_channel_ops_t kOps = {
    nullptr,
    [](void *) { return true; },
    [](void *c) { return ((Ch *)c)->version; },
    [](void *) { return 800; },
    nullptr,
    [](void *, bool *en, int *r) {
      *en = true;
      *r = -1;
    },
    nullptr,
    [](void *c) { return ((Ch *)c)->now; },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) {
  if (n < 1) return 0;
  Ch ch{(d[0] & 1) ? 2 : 1, 100000};
  SendSideCongestionControllerConfig cfg{};
  cfg.context = &ch;
  cfg.ops = &kOps;
  cfg.is_set = true;
  cfg.max_bps = 2000000;
  cfg.max_bps_is_set = true;
  SendSideCongestionController *cc = SendSideCongestionController_Create(&cfg);
  size_t i = 1;
  uint32_t frame = 0;
  while (i + 3 <= n) {
    uint32_t uid = d[i] & 3;
    int uri = d[i + 1] % 6;
    size_t len = d[i + 2];
    i += 3;
    if (len > n - i) len = n - i;
    SendSideCongestionController_OnSentFrame(cc, SentFrame{ch.now, frame++});
    ZeltuFeedback m{};
    m.time = ch.now;
    m.cid = 1;
    m.uid = uid;
    m.uri = uri;
    m.payload_values = d + i;
    m.payload_len = (uint32_t)len;
    SendSideCongestionController_OnZeltuFeedback(cc, &m);
    if (uid == 3) SendSideCongestionController_RemoveUser(cc, uid);
    i += len;
    ch.now += 37;
  }
  SendSideCongestionController_Destroy(cc);
  return 0;
}
