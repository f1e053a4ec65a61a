/* Feeds hostile announcement payloads to a channel's account manager: the first
 * byte picks the sender, the rest is the payload. Whatever arrives, the map must
 * stay two-way consistent and never hold uid 0. */
#include <stdlib.h>
#include <string.h>

#include "kosu_mm.h"
#include "kosu_time.h"
#include "rtc_channel.h"
#include "timer_proxy_manager.h"
#include "user_account_mgr.h"

namespace {

int sent;
int fake_send(void *, const PStreamMessage *) { return ++sent, 0; }
void fake_got(void *, const char *uname, uint32_t uid, bool) {
  if (!uname || uid == 0) abort();
}
bool fake_online(void *, uint32_t uid) { return uid % 3 == 0; }
constexpr user_account_mgr_ops_t kOps = {fake_send, fake_got, fake_online};

void check_two_way(user_account_mgr_t *mgr, uint32_t uid) {
  const char *name = user_account_mgr_get_uname(mgr, uid);
  if (name && user_account_mgr_get_uid(mgr, name) != uid) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65535) return 0;
  static rtc_channel_t ch;
  static user_account_mgr_t *mgr;
  if (!mgr) {
    ch.join.uid = 100;
    ch.join.cid = 555;
    ch.join.uname = kosu_strdup("me");
    ch.join.state = cst_joined;
    ch.join.timer_mgr = timer_proxy_mgr_create(&ch, -1, false);
    mgr = user_account_mgr_create_with_ops(&ch, &kOps, nullptr);
    if (!mgr || user_account_mgr_add_user(mgr, "me", 100) < 0) abort();
  }
  const uint32_t from = data[0] % 8;  // 0 and the local uid 100 are never among them
  kosu_dynamic_bytes_t b;
  b.count = (uint16_t)(size - 1);
  b.allocated = 0;
  b.values = (char *)(data + 1);
  user_account_mgr_on_sync(mgr, from, &b);
  if (user_account_mgr_get_uid(mgr, "me") != 100) abort();
  for (uint32_t uid = 0; uid < 8; uid++) check_two_way(mgr, uid);
  if (user_account_mgr_get_uname(mgr, 0)) abort();
  return 0;
}
