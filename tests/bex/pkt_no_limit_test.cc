// A protected connection never seals two packets with the same number: it closes before the
// 24-bit numbers run out, and a manager out of numbers writes nothing.
#include <gtest/gtest.h>

#include <string>

#include "tests/bex/bex_pipe.h"

namespace {

struct Closed {
  int count = 0;
  std::string detail;
};

TEST(PacketNumberLimit, ProtectedConnectionClosesBeforeNumbersRepeat) {
  Pipe pipe;
  Closed cc;
  connection_visitor_t v = {};
  v.on_connection_closed = [](void *ctx, source_e, error_code_e, const char *detail) {
    static_cast<Closed *>(ctx)->count++;
    static_cast<Closed *>(ctx)->detail = detail ? detail : "";
  };
  connection_visitor_t none = {};
  pipe.open(v, &cc, none, nullptr);
  sent_packet_manager_t *spm = pipe.client.conn->sent_packet_manager_;
  ASSERT_TRUE(spm->limit_numbers_);  // the pipe's connections are sealed
  spm->packets_numbered_ = SPM_PKT_NO_SPACE - SPM_PKT_NO_CLOSE_MARGIN - 1;
  pipe.run(50);
  EXPECT_EQ(cc.count, 0);
  stream_frame_t *f = stream_frame_create(2);
  stream_frame_set_payload(f, "x", 1);
  ASSERT_TRUE(connection_send_stream_data(pipe.client.conn, f));
  pipe.run(300);
  EXPECT_EQ(cc.count, 1);
  EXPECT_EQ(cc.detail, "packet numbers exhausted");
}

TEST(PacketNumberLimit, ManagerOutOfNumbersWritesNothing) {
  Pipe pipe;
  connection_visitor_t none = {};
  pipe.open(none, nullptr, none, nullptr);
  sent_packet_manager_t *spm = pipe.client.conn->sent_packet_manager_;
  spm->packets_numbered_ = SPM_PKT_NO_SPACE;
  const size_t before = pipe.client.out.sent;
  stream_frame_t *f = stream_frame_create(2);
  stream_frame_set_payload(f, "x", 1);
  if (!connection_send_stream_data(pipe.client.conn, f)) stream_frame_destroy(f);
  connection_flush(pipe.client.conn);
  EXPECT_EQ(pipe.client.out.sent, before);
  EXPECT_EQ(spm->packets_numbered_, SPM_PKT_NO_SPACE);
}

}  // namespace
