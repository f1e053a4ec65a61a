// What the counter and voice-quality report tests share: a report sender that keeps what
// it sends in memory and a stand-in channel on it (uid 1001, cid 77, a fixed session id).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "pelmo_report.h"
#include "pelmo_service.h"
#include "rtc_channel.h"
#include "rtc_pelmo_report.h"

namespace pelmo_test {

// Every report body sent since the last clear, in order.
inline std::vector<std::vector<uint8_t>> g_sent;

inline ssize_t rec_send(void *, const struct pelmo_report *r) {
  g_sent.emplace_back(r->data, r->data + r->data_len);
  return 1;
}
inline uint32_t rec_zero(void *) { return 0; }
inline size_t rec_limit(void *) { return 1352; }

class RecordingChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent.clear();
    memset(&service_, 0, sizeof(service_));
    rtc_list_init(&service_.channels);
    pelmo_service_ops_t ops = {rec_send, rec_zero, rec_limit, nullptr};
    service_.pelmo = pelmo_service_create(&ops);
    ch_ = static_cast<rtc_channel_t *>(calloc(1, sizeof(rtc_channel_t)));
    ch_->service = &service_;
    ch_->join.name = name_;
    ch_->join.uid = 1001;
    ch_->join.cid = 77;
    ch_->dek.ms_dek_rtt = 40;
    strcpy(ch_->join.session_uuid, "fedcba9876543210fedcba9876543210");
    rtc_list_init(&ch_->users.rtc_users);
  }
  void TearDown() override {
    pelmo_service_destroy(service_.pelmo);
    free(ch_);
  }

  char name_[8] = "room";
  rtc_service_t service_;
  rtc_channel_t *ch_ = nullptr;
};

}  // namespace pelmo_test
