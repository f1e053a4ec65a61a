// Streams of every kind over two connections on an in-memory pipe with a fake clock, driven by
// a minimal session: reliable delivery in order and exactly once under loss, reordering and
// duplication with window updates; a stalled window; unreliable and datagram retransmission;
// and the reliable receiver's bounds on what a peer can make it hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bex_default_stream_serializer.h"
#include "bex_stream_factory_interface.h"
#include "bex_stream_kinds.h"
#include "tests/bex/bex_pipe.h"
#include "tests/rtc/test_log_capture.h"

namespace {

// Just enough of a session: routes frames, acknowledgements and losses to streams, creates
// incoming streams from the announced type, gives write turns and sends window updates.
struct MiniSession {
  connection_t **conn = nullptr;
  kosu_ts_t *clock = nullptr;
  stream_factory_interface_t *factory = default_stream_factory_create(this);
  stream_base_visitor_t delegate = {};
  std::map<uint16_t, stream_base_t *> outgoing, incoming;
  std::map<uint16_t, std::vector<Bytes>> received;
  incoming_stream_visitor_t in_visitor = {};
  bool accept = true;
  bool hold_updates = false;
  std::vector<std::pair<uint16_t, uint64_t>> held_updates;
  size_t window_updates = 0;

  static MiniSession *of(void *c) { return static_cast<MiniSession *>(c); }

  MiniSession() {
    delegate.session = this;
    delegate.write_data = [](void *s, stream_frame_t *f) {
      return connection_send_stream_data(*of(s)->conn, f) ? kWriteResultOk : kWriteResultNoBuffer;
    };
    delegate.send_window_update = [](void *s, uint16_t id, uint64_t offset) {
      MiniSession *m = of(s);
      m->window_updates++;
      if (m->hold_updates)
        m->held_updates.push_back({id, offset});
      else
        m->send_update(id, offset);
    };
    delegate.max_frame_size = [](void *) -> size_t {
      return BEX_CONNECTION_MAX_PACKET_SIZE - BEX_FRAME_OVERHEAD - BEX_MAX_STREAM_HEADER_SIZE;
    };
    delegate.link_rtt = [](void *s) -> int64_t { return connection_link_rtt(*of(s)->conn); };
    delegate.now = [](void *s) -> kosu_ts_t { return *of(s)->clock; };
    in_visitor.on_stream_frame_received = [](void *ctx, wev_bytes_t *msg) {
      auto *p = static_cast<std::pair<MiniSession *, uint16_t> *>(ctx);
      if (!p->first->accept) return false;
      p->first->received[p->second].push_back(bytes_of(*msg));
      return true;
    };
  }
  ~MiniSession() {
    for (auto &s : outgoing) stream_base_destroy(s.second);
    for (auto &s : incoming) stream_base_destroy(s.second);
    for (auto *c : contexts) delete c;
    default_stream_factory_destroy(factory);
  }
  std::vector<std::pair<MiniSession *, uint16_t> *> contexts;

  void send_update(uint16_t id, uint64_t offset) {
    connection_send_control_frame(*conn, control_frame_create(kWindowUpdateFrame, 0, id, offset));
  }
  stream_base_t *open(uint16_t id, uint16_t type) {
    stream_base_t *s =
        factory->create_stream(factory, id, &delegate, type, nullptr, kOutgoing, this);
    if (s) outgoing[id] = s;
    return s;
  }
  write_result_e send(uint16_t id, const Bytes &b) {
    wev_bytes_t raw;
    kosu_dynamic_array_init_with(&raw, const_cast<uint8_t *>(b.data()), (uint16_t)b.size());
    raw.allocated = 0;
    stream_base_t *s = outgoing[id];
    return s->stream_interface->send_stream_data(s, &raw, 0, kNormalPriority);
  }
  void write_turns() {
    for (int n = 0; n < 100; n++) {
      bool wrote = false;
      for (auto &s : outgoing) {
        priority_e p;
        if (stream_base_willing_to_write(s.second, &p) && stream_base_write_heading_frame(s.second))
          wrote = true;
      }
      if (!wrote) break;
    }
  }
  void tick() {
    for (auto &s : outgoing) stream_base_on_timer(s.second, clock);
    write_turns();
  }

  static connection_visitor_t visitor() {
    connection_visitor_t v = {};
    v.on_frame_acked = [](void *ctx, stream_frame_t *f, int64_t rtt, const kosu_ts_t *now) {
      auto it = of(ctx)->outgoing.find(f->header_.stream_id);
      return it != of(ctx)->outgoing.end() &&
             stream_base_on_stream_frame_acked(it->second, f, rtt, now);
    };
    v.on_frame_lost = [](void *ctx, stream_frame_t *f) {
      auto it = of(ctx)->outgoing.find(f->header_.stream_id);
      if (it != of(ctx)->outgoing.end()) stream_base_on_stream_frame_lost(it->second, f);
    };
    v.on_stream_frame_received = [](void *ctx, stream_frame_t *f) {
      MiniSession *m = of(ctx);
      uint16_t id = f->header_.stream_id;
      auto it = m->incoming.find(id);
      if (it == m->incoming.end()) {
        uint64_t type = 0;
        stream_options_t *set = stream_opt_create(4);
        bool ok = f->opt_.count &&
                  stream_opt_serialize_from(set, (const uint8_t *)f->opt_.values, f->opt_.count) &&
                  stream_opt_get_option(set, kStreamType, &type);
        stream_opt_destroy(set);
        if (!ok) return;  // not opened yet
        stream_base_t *s = m->factory->create_stream(m->factory, id, &m->delegate, (uint16_t)type,
                                                     nullptr, kIncoming, m);
        if (!s) return;
        auto *c = new std::pair<MiniSession *, uint16_t>(m, id);
        m->contexts.push_back(c);
        s->stream_interface->register_incoming_stream_visitor(s, &m->in_visitor, kLevelTrigger, c);
        it = m->incoming.emplace(id, s).first;
      }
      stream_base_on_stream_frame_received(it->second, f);
    };
    v.on_control_frame_received = [](void *ctx, control_frame_t *f) {
      auto it = of(ctx)->outgoing.find(f->stream_id_);
      if (f->control_frame_type_ == kWindowUpdateFrame && it != of(ctx)->outgoing.end())
        stream_base_on_window_update(it->second, control_frame_byte_offset(f));
    };
    v.on_can_write = [](void *ctx, uint32_t *) { of(ctx)->write_turns(); };
    return v;
  }
};

Bytes message(uint32_t seq, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = (uint8_t)(seq * 31 + i * 7);
  return b;
}

struct StreamPipe : ::testing::Test {
  Pipe pipe;
  MiniSession cs, ss;
  connection_visitor_t cv = MiniSession::visitor(), sv = MiniSession::visitor();
  void SetUp() override {
    cs.conn = &pipe.client.conn;
    ss.conn = &pipe.server.conn;
    cs.clock = ss.clock = &pipe.clock;
    pipe.open(cv, &cs, sv, &ss);
  }
  void run(int ms, const std::function<void()> &each = nullptr) {
    pipe.run(ms, [&] {
      if (each) each();
      if (pipe.clock % 20 == 0) {
        cs.tick();
        ss.tick();
      }
    });
  }
  void lossy(int loss, int dup, int jitter) {
    for (PipeLink *l : {&pipe.client.out, &pipe.server.out}) {
      l->loss_pct = loss;
      l->dup_pct = dup;
      l->jitter = jitter;
    }
  }
};

TEST_F(StreamPipe, ReliableMebibyteInOrderExactlyOnceUnderLoss) {
  lossy(5, 2, 15);
  ASSERT_NE(cs.open(3, kDefaultReliableStream), nullptr);
  // Sizes cross the slice limit, so some messages travel as several frames.
  std::vector<Bytes> sent;
  size_t total = 0, refused = 0;
  uint32_t n = 0;
  Bytes pending;
  run(60000, [&] {
    for (int k = 0; k < 8 && total < (1u << 20); k++) {
      if (pending.empty()) pending = message(n, 200 + (n * 577) % 3000);
      write_result_e r = cs.send(3, pending);
      if (r == kWriteResultNoBuffer) {
        refused++;  // the buffer is full: offered again later, with no gap left behind
        break;
      }
      ASSERT_TRUE(r == kWriteResultOk || r == kWriteResultPending) << r;
      total += pending.size();
      sent.push_back(pending);
      pending.clear();
      n++;
    }
  });
  Bytes want, got;
  for (auto &b : sent) want.insert(want.end(), b.begin(), b.end());
  for (auto &b : ss.received[3]) got.insert(got.end(), b.begin(), b.end());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_GT(refused, 0u);
  EXPECT_GT(ss.window_updates, 10u);
  reliable_stream_t *in = reinterpret_cast<reliable_stream_t *>(ss.incoming[3]);
  EXPECT_GT(in->super.flow_controller_->receive_window_size_,
            (uint32_t)BEX_RELIABLE_WINDOW);  // auto-tuned
  EXPECT_EQ(in->window_violations_, 0u);
}

TEST_F(StreamPipe, StalledWindowHoldsTheSenderUntilTheUpdateArrives) {
  ASSERT_NE(cs.open(3, kDefaultReliableStream), nullptr);
  ss.hold_updates = true;
  for (uint32_t i = 0; i < 40; i++) ASSERT_NE(cs.send(3, message(i, 1000)), kWriteResultNoBuffer);
  run(2000);
  EXPECT_EQ(ss.received[3].size(), 16u);  // 16 x 1000 bytes fit the 16384-byte window
  flow_controller_t *fc = cs.outgoing[3]->flow_controller_;
  EXPECT_EQ(fc->bytes_sent_, 16000u);
  ASSERT_FALSE(ss.held_updates.empty());
  ss.hold_updates = false;
  ss.send_update(ss.held_updates.back().first, ss.held_updates.back().second);
  run(3000);
  EXPECT_EQ(ss.received[3].size(), 40u);
  for (uint32_t i = 0; i < 40; i++) EXPECT_EQ(ss.received[3][i], message(i, 1000)) << i;
}

TEST_F(StreamPipe, UnreliableResendsDatagramDoesNot) {
  ASSERT_NE(cs.open(1, kDefaultUnreliableStream), nullptr);
  ASSERT_NE(cs.open(2, kDefaultDatagramStream), nullptr);
  // The opening frames arrive first, so losses below fall on data frames.
  ASSERT_NE(cs.send(1, message(1000, 100)), kWriteResultNoBuffer);
  ASSERT_NE(cs.send(2, message(1000, 100)), kWriteResultNoBuffer);
  run(1500);
  lossy(20, 0, 0);
  for (uint32_t i = 0; i < 100; i++) {
    ASSERT_NE(cs.send(1, message(i, 100)), kWriteResultNoBuffer);
    ASSERT_NE(cs.send(2, message(i, 100)), kWriteResultNoBuffer);
    run(5);
  }
  run(5000);
  auto unique = [](const std::vector<Bytes> &v) {
    std::map<Bytes, int> m;
    for (auto &b : v) m[b]++;
    for (auto &e : m)
      if (e.second > 1) return false;
    return true;
  };
  EXPECT_TRUE(unique(ss.received[1]));
  EXPECT_TRUE(unique(ss.received[2]));
  EXPECT_GE(ss.received[1].size(), 100u);  // retried: at 20% loss five tries lose ~0.03%
  EXPECT_LT(ss.received[2].size(), 95u);   // never retried
  EXPECT_GT(ss.received[2].size(), 60u);
}

TEST_F(StreamPipe, FactoryKinds) {
  struct Case {
    uint16_t type;
    direction_e dir;
    bool made;
  } cases[] = {
      {kDefaultUnreliableStream, kOutgoing, true},
      {kDefaultDatagramStream, kOutgoing, true},
      {kDefaultReliableStream, kOutgoing, true},
      {kDefaultBlockStream, kOutgoing, true},
      {kDefaultFecReliableStream, kOutgoing, false},  // no interleaving writer
      {kDefaultFecReliableStream, kIncoming, true},
      {5, kIncoming, false},
      {9, kOutgoing, false},
  };
  for (auto &c : cases) {
    stream_base_t *s =
        cs.factory->create_stream(cs.factory, 7, &cs.delegate, c.type, nullptr, c.dir, &cs);
    EXPECT_EQ(s != nullptr, c.made) << c.type << " " << c.dir;
    if (s) {
      EXPECT_EQ(s->stream_interface->type_id(s), c.type);
      EXPECT_EQ(s->stream_writer_ != nullptr, c.dir == kOutgoing);
      stream_base_destroy(s);
    }
  }
  EXPECT_EQ(stream_factory_create(kStreamFactoryMedia, &cs), nullptr);
}

// Frames handed straight to an incoming stream, as a session would after parsing them.
struct Feeder {
  MiniSession m;
  kosu_ts_t clock = 1000;
  stream_base_t *s;
  stream_serializer_interface_t *ser;
  std::pair<MiniSession *, uint16_t> ctx{&m, 9};
  std::vector<stream_frame_t *> frames;
  explicit Feeder(uint16_t type) {
    m.clock = &clock;
    m.delegate.link_rtt = nullptr;
    m.hold_updates = true;  // no connection here
    s = m.factory->create_stream(m.factory, 9, &m.delegate, type, nullptr, kIncoming, &m);
    s->stream_interface->register_incoming_stream_visitor(s, &m.in_visitor, kLevelTrigger, &ctx);
    ser = default_stream_serializer_create(type == kDefaultReliableStream);
  }
  ~Feeder() {
    for (auto *f : frames) stream_frame_destroy(f);
    stream_serializer_interface_destroy(ser);
    stream_base_destroy(s);
  }
  void make(size_t count, size_t size) {
    for (size_t i = 0; i < count; i++) {
      Bytes b = message((uint32_t)i, size);
      wev_bytes_t raw, out = {};
      kosu_dynamic_array_init_with(&raw, b.data(), (uint16_t)b.size());
      raw.allocated = 0;
      ser->serialize_to(ser, &raw, &out);
      stream_frame_t *f = stream_frame_create(9);
      stream_frame_take_payload(f, &out);
      frames.push_back(f);
    }
  }
  // A frame with the sequence number and offset a peer chose, handed over and freed.
  void forge(uint16_t seq, uint64_t offset, const Bytes &b) {
    auto *d = reinterpret_cast<default_stream_serializer_t *>(ser);
    d->send_seq_ = seq;
    d->send_offset_ = offset;
    wev_bytes_t raw, out = {};
    kosu_dynamic_array_init_with(&raw, const_cast<uint8_t *>(b.data()), (uint16_t)b.size());
    raw.allocated = 0;
    ser->serialize_to(ser, &raw, &out);
    stream_frame_t *f = stream_frame_create(9);
    stream_frame_take_payload(f, &out);
    stream_base_on_stream_frame_received(s, f);
    stream_frame_destroy(f);
  }
  std::vector<uint32_t> feed(std::initializer_list<int> order) {
    for (int i : order) stream_base_on_stream_frame_received(s, frames[(size_t)i]);
    std::vector<uint32_t> got;
    for (auto &b : m.received[9])
      for (size_t i = 0; i < frames.size(); i++)
        if (b == message((uint32_t)i, b.size())) got.push_back((uint32_t)i);
    return got;
  }
};

TEST(StreamReceive, ReliableOrdersAndDropsDuplicatesUnreliableKeepsArrivalOrder) {
  Feeder r(kDefaultReliableStream);
  r.make(3, 10);
  EXPECT_EQ(r.feed({2}), std::vector<uint32_t>{});
  EXPECT_EQ(r.feed({0}), std::vector<uint32_t>{0});
  EXPECT_EQ(r.feed({2, 1, 1, 0}), (std::vector<uint32_t>{0, 1, 2}));
  Feeder u(kDefaultUnreliableStream);
  u.make(3, 10);
  EXPECT_EQ(u.feed({0, 2, 1, 0, 2}), (std::vector<uint32_t>{0, 2, 1}));
}

TEST(StreamReceive, ReliableHoldsNothingPastItsWindow) {
  Feeder r(kDefaultReliableStream);
  r.make(20, 1000);  // offsets up to 20000; the window is 16384
  r.feed({19, 18, 17});
  auto *rs = reinterpret_cast<reliable_stream_t *>(r.s);
  EXPECT_EQ(rs->window_violations_, 3u);
  EXPECT_EQ(rs->received_buffer_start_seq_, 0u);
  std::initializer_list<int> first = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(r.feed(first).size(), 16u);
  r.m.received[9].clear();
  // Consuming half the window moved it on; what was refused is accepted when sent again.
  EXPECT_EQ(r.feed({16, 17, 18, 19}).size(), 4u);
}

// Every frame alone fits the window, but they all claim offset 0: what waits for the missing
// first frame stays within the window, the rest is refused and counted.
TEST(StreamReceive, ReliableHoldsAtMostItsWindowWhateverTheOffsetsClaim) {
  Feeder r(kDefaultReliableStream);
  auto *rs = reinterpret_cast<reliable_stream_t *>(r.s);
  const Bytes junk(1300, 0xA5);
  for (uint32_t seq = 1; seq <= 8192; seq++) r.forge((uint16_t)seq, 0, junk);
  const size_t fit = BEX_RELIABLE_WINDOW / junk.size();  // 12
  EXPECT_LE(rs->held_bytes_, (uint64_t)BEX_RELIABLE_WINDOW);
  EXPECT_EQ(rs->window_violations_, 8192u - fit);
  // The missing first frame releases only what was held.
  r.forge(0, 0, junk);
  EXPECT_EQ(r.m.received[9].size(), fit + 1);
  EXPECT_EQ(rs->held_bytes_, 0u);
}

// Tiny messages behind a gap are kept in their slots: what the stream holds is charged at
// slot size, not a pool block and a queue entry each, and a full sequence-space burst fits.
TEST(StreamReceive, ReliableTinyMessagesBehindAGapCostTheirSlots) {
  Feeder r(kDefaultReliableStream);
  constexpr size_t kBurst = 16000;
  r.make(kBurst + 1, 1);
  auto *rs = reinterpret_cast<reliable_stream_t *>(r.s);
  for (size_t i = 1; i <= kBurst; i++) stream_base_on_stream_frame_received(r.s, r.frames[i]);
  EXPECT_TRUE(r.m.received[9].empty());
  EXPECT_EQ(rs->held_bytes_, kBurst);
  EXPECT_GE(rs->held_cost_, (kBurst + 1) * 16);
  EXPECT_LE(rs->held_cost_, (kBurst + 1) * 24);
  for (size_t i = 1; i <= kBurst; i++) EXPECT_NE(r.frames[i]->payload_.count, 0u);  // copied
  stream_base_on_stream_frame_received(r.s, r.frames[0]);
  ASSERT_EQ(r.m.received[9].size(), kBurst + 1);
  for (size_t i = 0; i <= kBurst; i++) ASSERT_EQ(r.m.received[9][i], message((uint32_t)i, 1)) << i;
  EXPECT_EQ(rs->held_cost_, 0u);
  EXPECT_EQ(rs->window_violations_, 0u);
}

// An honest sender reordered: a full window arrives backwards and is delivered byte-exactly.
TEST(StreamReceive, ReliableReassemblesAFullWindowOutOfOrder) {
  Feeder r(kDefaultReliableStream);
  r.make(16, BEX_RELIABLE_WINDOW / 16);
  std::vector<uint32_t> got = r.feed({15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1});
  EXPECT_TRUE(got.empty());
  auto *rs = reinterpret_cast<reliable_stream_t *>(r.s);
  EXPECT_EQ(rs->held_bytes_, 15u * (BEX_RELIABLE_WINDOW / 16));
  r.m.received[9].clear();
  r.feed({0});
  Bytes want, all;
  for (uint32_t i = 0; i < 16; i++) {
    Bytes b = message(i, BEX_RELIABLE_WINDOW / 16);
    want.insert(want.end(), b.begin(), b.end());
  }
  for (auto &b : r.m.received[9]) all.insert(all.end(), b.begin(), b.end());
  EXPECT_TRUE(all == want);
  EXPECT_EQ(rs->window_violations_, 0u);
  EXPECT_EQ(rs->held_bytes_, 0u);
}

// Held messages keep the frame's own buffer (a parsed frame owns it) rather than a copy, or a
// copy when the frame only borrows its bytes: either way every order, with duplicates, is
// delivered byte-exactly once the gap is filled.
struct HoldCase {
  const char *name;
  std::vector<int> order;
  bool borrowed;
};
void PrintTo(const HoldCase &c, std::ostream *os) { *os << c.name; }

class ReliableHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(ReliableHold, ReassemblesIntact) {
  const HoldCase &c = GetParam();
  constexpr size_t kCount = 6, kSize = 1300;
  Feeder r(kDefaultReliableStream);
  r.make(kCount, kSize);
  auto *rs = reinterpret_cast<reliable_stream_t *>(r.s);
  size_t taken = 0;
  for (int i : c.order) {
    // A fresh frame each arrival, as a parsed packet gives: a duplicate is another frame.
    const stream_frame_t *tmpl = r.frames[(size_t)i];
    const uint8_t *p = static_cast<const uint8_t *>(tmpl->payload_.values);
    Bytes wire(p, p + tmpl->payload_.count);
    stream_frame_t *f = stream_frame_create(9);
    if (c.borrowed) {
      kosu_dynamic_array_init_with(&f->payload_, wire.data(), (uint16_t)wire.size());
      f->payload_.allocated = 0;
    } else {
      ASSERT_TRUE(stream_frame_set_payload(f, wire.data(), wire.size()));
    }
    stream_base_on_stream_frame_received(r.s, f);
    if (!f->payload_.count) taken++;
    std::fill(wire.begin(), wire.end(), 0xEE);  // what the stream kept must not be these bytes
    stream_frame_destroy(f);
  }
  Bytes want, all;
  for (uint32_t i = 0; i < kCount; i++) {
    Bytes b = message(i, kSize);
    want.insert(want.end(), b.begin(), b.end());
  }
  for (auto &b : r.m.received[9]) all.insert(all.end(), b.begin(), b.end());
  EXPECT_EQ(r.m.received[9].size(), kCount);
  EXPECT_TRUE(all == want);
  EXPECT_EQ(rs->held_bytes_, 0u);
  EXPECT_EQ(taken, c.borrowed ? 0u : kCount);  // each message's first arrival is kept, not copied
}

INSTANTIATE_TEST_SUITE_P(
    StreamReceive, ReliableHold,
    ::testing::Values(HoldCase{"InOrder", {0, 1, 2, 3, 4, 5}, false},
                      HoldCase{"Reversed", {5, 4, 3, 2, 1, 0}, false},
                      HoldCase{"Interleaved", {1, 0, 3, 2, 5, 4}, false},
                      HoldCase{"GapFilledLast", {0, 2, 3, 4, 5, 1}, false},
                      HoldCase{"Duplicates", {3, 3, 1, 0, 1, 0, 2, 5, 4, 5}, false},
                      HoldCase{"ReversedBorrowed", {5, 4, 3, 2, 1, 0}, true},
                      HoldCase{"DuplicatesBorrowed", {3, 3, 1, 0, 1, 2, 5, 4}, true}),
    [](const ::testing::TestParamInfo<HoldCase> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// An outgoing reliable stream whose frames are taken at once by a session that only records
// their sequence numbers.
struct Recorder {
  kosu_ts_t clock = 1000;
  stream_base_visitor_t d = {};
  stream_factory_interface_t *factory = default_stream_factory_create(this);
  stream_serializer_interface_t *ser = default_stream_serializer_create(true);
  std::vector<uint32_t> seqs;
  stream_base_t *s;
  Recorder() {
    d.session = this;
    d.write_data = [](void *c, stream_frame_t *f) {
      Recorder *r = static_cast<Recorder *>(c);
      uint32_t seq = 0;
      if (f->payload_.count && r->ser->parse_seq(r->ser, &f->payload_, &seq))
        r->seqs.push_back(seq);
      stream_frame_destroy(f);
      return kWriteResultOk;
    };
    d.max_frame_size = [](void *) -> size_t { return 1324; };
    d.now = [](void *c) { return static_cast<Recorder *>(c)->clock; };
    s = factory->create_stream(factory, 2, &d, kDefaultReliableStream, nullptr, kOutgoing, this);
  }
  ~Recorder() {
    stream_base_destroy(s);
    stream_serializer_interface_destroy(ser);
    default_stream_factory_destroy(factory);
  }
  write_result_e send(size_t n) {
    Bytes b(n, 7);
    wev_bytes_t raw;
    kosu_dynamic_array_init_with(&raw, b.data(), (uint16_t)b.size());
    raw.allocated = 0;
    return s->stream_interface->send_stream_data(s, &raw, 0, kNormalPriority);
  }
};

TEST(StreamSend, RefusedMessageLeavesNoGapAndANormalCloseKeepsQueuedFrames) {
  Recorder r;
  for (int i = 0; i < 131; i++) ASSERT_NE(r.send(1000), kWriteResultNoBuffer) << i;
  // 72 bytes of room: the slicer takes 70 message bytes, the cache refuses them with their
  // sequence number and offset on top; the number must be given back.
  EXPECT_EQ(r.send(70), kWriteResultNoBuffer);
  EXPECT_NE(r.send(10), kWriteResultNoBuffer);
  EXPECT_EQ(r.seqs.size(), 16u);  // the window lets 16 out
  // A normal local close refuses new messages but keeps sending what is queued.
  stream_base_start_destroying(r.s, kSourceSelf, kNoError, nullptr);
  EXPECT_EQ(r.send(10), kWriteResultBrokenPipe);
  stream_base_on_window_update(r.s, 1u << 24);
  ASSERT_EQ(r.seqs.size(), 132u);
  for (uint32_t i = 0; i < 132; i++) EXPECT_EQ(r.seqs[i], i);
}

}  // namespace

namespace {

// One lost datagram, then a long burst of one-byte messages well inside the window and the
// sender's buffer: the connection acknowledges everything behind the gap, so the receiver must
// hold all of it until the lost frames come again, then deliver it whole and in order.
TEST_F(StreamPipe, ReliableBurstBehindOneLossDeliveredWholeInOrder) {
  ASSERT_NE(cs.open(3, kDefaultReliableStream), nullptr);
  ASSERT_EQ(cs.send(3, Bytes{0xAB}), kWriteResultOk);
  run(500);  // the stream is open on both sides
  ASSERT_EQ(ss.received[3].size(), 1u);
  pipe.client.out.drop_next = 1;
  constexpr uint32_t kBurst = 16000;
  for (uint32_t i = 0; i < kBurst; i++) {
    write_result_e r = cs.send(3, Bytes{(uint8_t)i});
    ASSERT_TRUE(r == kWriteResultOk || r == kWriteResultPending) << i << " " << r;
  }
  run(20000);
  ASSERT_EQ(ss.received[3].size(), kBurst + 1);
  for (uint32_t i = 0; i < kBurst; i++) ASSERT_EQ(ss.received[3][i + 1], Bytes{(uint8_t)i}) << i;
  reliable_stream_t *in = reinterpret_cast<reliable_stream_t *>(ss.incoming[3]);
  EXPECT_EQ(in->window_violations_, 0u);
  EXPECT_EQ(in->held_bytes_, 0u);
}

// A message the cache cannot take whole with every slice's header is refused before any of it
// is queued: nothing of it reaches the peer and the next message follows on without a gap.
TEST(StreamSend, RefusedMultiSliceMessageQueuesNothing) {
  Recorder r;
  for (int i = 0; i < 129; i++) ASSERT_NE(r.send(1000), kWriteResultNoBuffer) << i;
  // 2072 bytes of room: 2070 message bytes fit, their two slices' headers do not.
  stream_base_on_window_update(r.s, 1u << 24);
  const size_t before = r.seqs.size();
  EXPECT_EQ(r.send(2070), kWriteResultNoBuffer);
  EXPECT_EQ(r.seqs.size(), before);  // no slice of it went out
  EXPECT_NE(r.send(1000), kWriteResultNoBuffer);
  ASSERT_EQ(r.seqs.size(), 130u);
  for (uint32_t i = 0; i < 130; i++) EXPECT_EQ(r.seqs[i], i);
}

}  // namespace

namespace {

// A serializer of the test's own that says which block each message belongs to: the message
// starts with the block number (u32, little-endian), the total and effective frame counts, the
// sub-frame number and the encode method (one byte each), after the default 2-byte sequence.
bool test_block_info(const stream_serializer_interface_t *, const wev_bytes_t *ser,
                     block_info_t *info) {
  if (!ser || ser->count < 2 + 8) return false;
  const uint8_t *p = static_cast<const uint8_t *>(ser->values) + 2;
  info->block_no =
      (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
  info->total_frame_count = p[4];
  info->effective_frame_count = p[5];
  info->sub_frame_seq = p[6];
  info->encode_method = (block_encode_method_e)(int8_t)p[7];
  return true;
}

Bytes block_message(uint32_t block, uint8_t total, uint8_t effective, uint8_t sub,
                    block_encode_method_e method) {
  return {(uint8_t)block,
          (uint8_t)(block >> 8),
          (uint8_t)(block >> 16),
          (uint8_t)(block >> 24),
          total,
          effective,
          sub,
          (uint8_t)method,
          0x55};
}

// An outgoing block stream whose frames the session takes at once and keeps, so the test can
// acknowledge or lose each.
struct BlockRig {
  kosu_ts_t clock = 5000;
  stream_base_visitor_t d = {};
  std::vector<Bytes> wire;  // every frame written, resends included
  stream_base_t *s = nullptr;
  explicit BlockRig(bool with_info) {
    d.session = this;
    d.write_data = [](void *c, stream_frame_t *f) {
      static_cast<BlockRig *>(c)->wire.push_back(bytes_of(f->payload_));
      stream_frame_destroy(f);
      return kWriteResultOk;
    };
    d.max_frame_size = [](void *) -> size_t { return 1324; };
    d.now = [](void *c) { return static_cast<BlockRig *>(c)->clock; };
    stream_serializer_interface_t *ser = default_stream_serializer_create(false);
    if (with_info) ser->parse_block_info = test_block_info;
    block_config_t cfg = {this, BEX_UNRELIABLE_RETRY_TIMES};
    s = block_stream_create(6, &d, ser, kDefaultBlockStream, nullptr, kOutgoing, &cfg);
  }
  ~BlockRig() { stream_base_destroy(s); }
  void send(const Bytes &b) {
    wev_bytes_t raw;
    kosu_dynamic_array_init_with(&raw, const_cast<uint8_t *>(b.data()), (uint16_t)b.size());
    raw.allocated = 0;
    ASSERT_NE(s->stream_interface->send_stream_data(s, &raw, 0, kNormalPriority),
              kWriteResultNoBuffer);
    priority_e p;
    while (stream_base_willing_to_write(s, &p) && stream_base_write_heading_frame(s)) {
    }
  }
  stream_frame_t *frame_of(size_t i) {
    stream_frame_t *f = stream_frame_create(6);
    stream_frame_set_payload(f, wire[i].data(), wire[i].size());
    return f;
  }
  void ack(size_t i) {
    stream_frame_t *f = frame_of(i);
    stream_base_on_stream_frame_acked(s, f, 20, &clock);
    stream_frame_destroy(f);
  }
  void lose(size_t i) {
    stream_frame_t *f = frame_of(i);
    stream_base_on_stream_frame_lost(s, f);
    stream_frame_destroy(f);
  }
  void tick(kosu_ts_t ms) {
    clock += ms;
    stream_base_on_timer(s, &clock);
  }
};

TEST(BlockStream, BlocksCompleteOnTheirEffectiveFramesAndLostFramesFollowTheirBlock) {
  BlockRig r(true);
  ASSERT_NE(r.s, nullptr);
  auto *k = reinterpret_cast<block_stream_t *>(r.s);
  // Block 7: three frames, two of them enough.
  for (uint8_t i = 0; i < 3; i++) r.send(block_message(7, 3, 2, i, kRsCode));
  ASSERT_EQ(r.wire.size(), 3u);
  EXPECT_EQ(block_stream_block_count(r.s), 1u);
  r.ack(0);
  EXPECT_EQ(block_stream_block_count(r.s), 1u);
  r.ack(2);
  EXPECT_EQ(block_stream_block_count(r.s), 0u);  // complete
  EXPECT_EQ(k->largest_acked_block_, 7u);
  // Block 8 without redundancy: a lost frame is sent again at once.
  r.send(block_message(8, 2, 2, 0, kNoFec));
  r.send(block_message(8, 2, 2, 1, kNoFec));
  ASSERT_EQ(r.wire.size(), 5u);
  r.lose(3);
  ASSERT_EQ(r.wire.size(), 6u);
  EXPECT_EQ(r.wire[5], r.wire[3]);
  // A frame of a block the stream does not track is not sent again.
  r.ack(4);
  r.ack(5);
  EXPECT_EQ(block_stream_block_count(r.s), 0u);
  r.lose(4);
  EXPECT_EQ(r.wire.size(), 6u);
  // Block 9, redundant, with a block span: the lost frame waits the span, then goes again.
  k->block_span_ms_ = 60;
  for (uint8_t i = 0; i < 3; i++) r.send(block_message(9, 3, 2, i, kRsCode));
  ASSERT_EQ(r.wire.size(), 9u);
  r.lose(7);
  EXPECT_EQ(block_stream_loss_candidate_count(r.s), 1u);
  EXPECT_EQ(r.wire.size(), 9u);
  r.tick(30);
  EXPECT_EQ(r.wire.size(), 9u);
  r.tick(30);
  EXPECT_EQ(block_stream_loss_candidate_count(r.s), 0u);
  ASSERT_EQ(r.wire.size(), 10u);
  EXPECT_EQ(r.wire[9], r.wire[7]);
  // A block left without acknowledgements is forgotten after its idle time since its last send.
  r.tick(BEX_BLOCK_IDLE_MS - 60);
  EXPECT_EQ(block_stream_block_count(r.s), 1u);
  r.tick(1);
  EXPECT_EQ(block_stream_block_count(r.s), 0u);
  EXPECT_TRUE(k->rexfer_fec_packet_);
  block_stream_enable_rexfer_fec_packet(r.s, false);
  EXPECT_FALSE(k->rexfer_fec_packet_);
}

TEST(BlockStream, DefaultSerializerTracksNothingAndNeverResends) {
  rtc_test::LogCapture log(RTC_LOG_ERROR);
  BlockRig r(false);
  ASSERT_NE(r.s, nullptr);
  r.send(block_message(1, 2, 2, 0, kNoFec));
  ASSERT_EQ(r.wire.size(), 1u);
  EXPECT_TRUE(log.Has("Serializer is NULL"));
  r.lose(0);
  EXPECT_EQ(r.wire.size(), 1u);
  EXPECT_EQ(block_stream_block_count(r.s), 0u);
}

}  // namespace
