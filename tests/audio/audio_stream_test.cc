// The audio frame window: duplicates, eviction, outdated frames, the expected-sequence
// bookkeeping, and a property test that hostile sequence numbers never break its invariants.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "audio_stream.h"
#include "kosu_mm.h"

namespace {

struct Stream {
  user_audio_stream s{};
  explicit Stream(int capacity, bool remote = true) {
    s.remote = remote;
    audio_stream_init_window(&s, capacity);
  }
  ~Stream() { audio_stream_cleanup(&s); }
  audio_packet *insert(uint16_t seq, uint8_t tag = 1) {
    audio_packet p{};
    p.seq = seq;
    p.sent_ts = (uint16_t)(seq * 20);
    p.codec = 9;
    p.data.values = kosu_malloc(3);
    static_cast<uint8_t *>(p.data.values)[0] = tag;
    p.data.count = 3;
    p.data.allocated = 3;
    audio_packet *slot = audio_stream_insert_audio_packet2(&s, &p);
    EXPECT_EQ(nullptr, p.data.values);  // taken or freed, never left with the caller
    return slot;
  }
  // What the receive path does with an arriving frame.
  void receive(uint16_t seq) {
    audio_packet *slot = insert(seq);
    if (s.frm_seq == AUDIO_SEQ_NONE) audio_stream_frm_seq_move_forward(&s, seq);
    if (slot && slot->seq == (uint16_t)s.frm_seq) audio_stream_frm_seq_auto_forward(&s, slot);
  }
  rtc_audio_frames_t &q() { return s.audio_frames_q; }
};

int16_t diff16(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b); }

// Every held slot is counted, lies within [min, max] in wrap order, and both ends are held.
void check_invariants(Stream &st) {
  rtc_audio_frames_t &q = st.q();
  int held = 0;
  for (int i = 0; i < q.capacity; i++) {
    const audio_packet &p = q.audio_frames[i];
    if (!p.data.values) continue;
    held++;
    ASSERT_EQ(i, p.seq % q.capacity);
    ASSERT_GE(diff16(p.seq, q.min_seq), 0) << p.seq << " before " << q.min_seq;
    ASSERT_LE(diff16(p.seq, q.max_seq), 0) << p.seq << " after " << q.max_seq;
  }
  ASSERT_EQ(held, q.count);
  if (q.count) {
    ASSERT_NE(nullptr, audio_frames_q_get_min_seq_packet(&q));
    ASSERT_NE(nullptr, audio_frames_q_get_max_seq_packet(&q));
    ASSERT_GE(diff16(q.max_seq, q.min_seq), 0);
  }
}

TEST(AudioStreamWindow, DuplicatesEvictionOutdated) {
  Stream st(1000);
  audio_packet *a = st.insert(5, 1);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a, st.insert(5, 2)) << "a duplicate returns the held frame";
  EXPECT_EQ(1, static_cast<uint8_t *>(a->data.values)[0]);
  EXPECT_EQ(1, st.q().count);
  // Frame 1005 lands on frame 5's slot and evicts it.
  ASSERT_NE(nullptr, st.insert(1005));
  EXPECT_EQ(1u, st.s.stat.n_overlapped_frames);
  EXPECT_EQ(nullptr, audio_stream_find_packet(&st.s, 5));
  EXPECT_EQ(1, st.q().count);
  // Frame 5 arriving now is outdated.
  EXPECT_EQ(nullptr, st.insert(5));
  EXPECT_EQ(1005, audio_frames_q_get_min_seq(&st.q()));
  check_invariants(st);
  EXPECT_EQ(-1, audio_frames_q_get_min_seq(nullptr));
  audio_packet outside{};
  outside.seq = 2000;
  EXPECT_EQ(-1, audio_stream_remove_packet(&st.s, &outside));
}

TEST(AudioStreamWindow, ExpectedSequenceMovesPastRuns) {
  Stream st(1000);
  st.receive(10);
  EXPECT_EQ(11u, st.s.frm_seq);
  st.receive(12);
  EXPECT_EQ(11u, st.s.frm_seq);
  st.receive(11);
  EXPECT_EQ(13u, st.s.frm_seq);
  // Giving up on a gap: removing 20 (after the expected 13) moves past it and its run.
  st.receive(20);
  st.receive(21);
  audio_packet *p20 = audio_stream_find_packet(&st.s, 20);
  ASSERT_NE(nullptr, p20);
  st.q().tc_pairs[15].n = 3;
  EXPECT_EQ(0, audio_stream_remove_packet(&st.s, p20));
  EXPECT_EQ(22u, st.s.frm_seq);
  EXPECT_EQ(0, st.q().tc_pairs[15].n);  // request counters of the skipped numbers cleared
  check_invariants(st);
  // Next/prev walk the held frames.
  audio_packet *first = audio_frames_q_get_min_seq_packet(&st.q());
  ASSERT_EQ(10, first->seq);
  EXPECT_EQ(11, audio_frames_q_next_packet(&st.q(), first)->seq);
  EXPECT_EQ(12,
            audio_frames_q_prev_packet(&st.q(), audio_frames_q_get_max_seq_packet(&st.q()))->seq);
  // A reset empties the window and, with reset_seq, forgets the expectation.
  audio_stream_reset(&st.s, true);
  EXPECT_EQ(0, st.q().count);
  EXPECT_EQ(AUDIO_SEQ_NONE, st.s.frm_seq);
  check_invariants(st);
}

TEST(AudioStreamWindow, FarJumpsResetTheWindow) {
  struct Case {
    const char *name;
    std::vector<uint16_t> seqs;
    uint16_t count_after;
    uint32_t resets;
  } cases[] = {
      {"0-30001-60002", {0, 30001, 60002}, 1, 2},
      {"wrap", {65530, 65531, 65535, 0, 3}, 5, 0},
      {"replay-far-back", {40000, 40001, 20000}, 2, 0},   // refused as outdated
      {"far-ahead-by-wrap", {40000, 40001, 1000}, 1, 1},  // 26535 ahead: a new window
      {"half-space", {0, 32768, 1}, 2, 0},
  };
  for (auto &c : cases) {
    Stream st(1000);
    for (uint16_t s : c.seqs) {
      st.receive(s);
      check_invariants(st);
    }
    EXPECT_EQ(c.count_after, st.q().count) << c.name;
    EXPECT_EQ(c.resets, st.s.stat.n_window_resets) << c.name;
    // Draining from the minimum always finds the next frame.
    while (st.q().count)
      ASSERT_EQ(0, audio_stream_remove_packet(&st.s, audio_frames_q_get_min_seq_packet(&st.q())));
  }
}

// Emptying the window frees every held frame, wherever the frames sit: across the end of the
// slot array, across the 16-bit wrap, with holes, or filling the window.
TEST(AudioStreamWindow, EmptyingFreesEveryHeldFrame) {
  struct Case {
    const char *name;
    int capacity;
    std::vector<uint16_t> seqs;
  } cases[] = {
      {"slot-wrap", 10, {7, 8, 9, 10, 11}},
      {"seq-wrap", 1000, {65534, 65535, 0, 1}},
      {"holes", 16384, {100, 2000, 9000, 16000}},
      {"full", 7, {20, 21, 22, 23, 24, 25, 26}},
      {"one-slot", 1, {65535}},
  };
  for (auto &c : cases) {
    for (bool far_jump : {false, true}) {
      Stream st(c.capacity);
      for (uint16_t s : c.seqs) st.insert(s);
      ASSERT_EQ(c.seqs.size(), st.q().count) << c.name;
      // A frame far ahead restarts the window (leaving it); a reset leaves none.
      const uint16_t far = (uint16_t)(c.seqs.back() + 30000);
      if (far_jump)
        st.insert(far);
      else
        audio_stream_reset(&st.s, false);
      int held = 0;
      for (int i = 0; i < st.q().capacity; i++)
        held += st.q().audio_frames[i].data.values != nullptr;
      EXPECT_EQ(far_jump ? 1 : 0, held) << c.name << (far_jump ? " far jump" : " reset");
      EXPECT_EQ(held, st.q().count) << c.name;
      if (far_jump) {
        EXPECT_NE(nullptr, audio_stream_find_packet(&st.s, far)) << c.name;
      }
    }
  }
}

// Random peers: bursts of in-order frames, replays, jumps of any size, wraps; interleaved
// removals as the receive path and the timers make them.
TEST(AudioStreamWindow, HostileSequencesKeepInvariants) {
  for (uint32_t seed = 1; seed <= 40; seed++) {
    std::mt19937 rng(seed);
    const int caps[] = {1, 7, 150, 1000, 16384};
    Stream st(caps[seed % 5], seed % 3 != 0);
    uint16_t cur = (uint16_t)rng();
    for (int step = 0; step < 2000; step++) {
      const uint32_t r = rng() % 100;
      if (r < 50) {
        cur++;
      } else if (r < 60) {
        cur = (uint16_t)(cur - rng() % 50);  // replay
      } else if (r < 70) {
        cur = (uint16_t)(cur + rng() % 3000);
      } else if (r < 75) {
        cur = (uint16_t)rng();  // anywhere
      } else if (r < 80) {
        cur = (uint16_t)(cur + 30001);
      }
      if (r < 85) {
        st.receive(cur);
      } else if (r < 95) {
        audio_packet *m = audio_frames_q_get_min_seq_packet(&st.q());
        if (m) {
          ASSERT_EQ(0, audio_stream_remove_packet(&st.s, m));
        }
      } else {
        audio_packet *m = audio_frames_q_get_max_seq_packet(&st.q());
        if (m) {
          ASSERT_EQ(0, audio_stream_remove_packet(&st.s, m));
        }
      }
      check_invariants(st);
      if (HasFatalFailure()) {
        ADD_FAILURE() << "seed " << seed << " step " << step;
        return;
      }
    }
  }
}

// The next and previous held frame, by the oracle of walking the numbers one by one.
const audio_packet *walk_to(Stream &st, uint16_t from, bool forward) {
  rtc_audio_frames_t &q = st.q();
  const uint16_t end = forward ? q.max_seq : q.min_seq;
  for (uint16_t s = (uint16_t)(forward ? from + 1 : from - 1);
       forward ? diff16(s, end) <= 0 : diff16(s, end) >= 0; forward ? s++ : s--) {
    if (const audio_packet *p = audio_frames_q_find_packet(&q, s)) return p;
  }
  return nullptr;
}

// Within and beyond the capacity, across the words of slots and the 16-bit wrap, with frames
// taken out between the looks.
TEST(AudioStreamWindow, NextAndPrevFindTheNearestHeldFrame) {
  struct Case {
    const char *name;
    int capacity;
    std::vector<uint16_t> seqs;
  } cases[] = {
      {"word-edges", 130, {1, 63, 64, 65, 127, 128, 129, 130}},
      {"beyond-capacity", 10, {5, 1000, 1003, 9000, 9001, 16000}},
      {"seq-wrap", 1000, {65500, 65535, 0, 1, 300}},
      {"full-ring", 64, {}},
      {"largest", 16384, {16383, 10, 8000, 16382, 0}},
      {"one-slot", 1, {7}},
  };
  for (int i = 0; i < 64; i++) cases[3].seqs.push_back((uint16_t)(65500 + i));
  for (auto &c : cases) {
    Stream st(c.capacity);
    for (uint16_t s : c.seqs) st.insert(s);
    for (size_t round = 0; st.q().count > 0; round++) {
      std::set<uint16_t> held;
      for (uint16_t s : c.seqs)
        if (audio_stream_find_packet(&st.s, s)) held.insert(s);
      ASSERT_EQ(held.size(), st.q().count) << c.name;
      for (uint16_t s : held) {
        audio_packet *p = audio_stream_find_packet(&st.s, s);
        EXPECT_EQ(walk_to(st, s, true), audio_frames_q_next_packet(&st.q(), p))
            << c.name << " " << s;
        EXPECT_EQ(walk_to(st, s, false), audio_frames_q_prev_packet(&st.q(), p))
            << c.name << " " << s;
      }
      // Out of the middle, then an end: min and max are found by the same searches.
      auto it = held.begin();
      std::advance(it, held.size() / 2);
      audio_packet *victim = audio_stream_find_packet(&st.s, round % 2 ? *it : st.q().max_seq);
      ASSERT_EQ(0, audio_stream_remove_packet(&st.s, victim)) << c.name;
      check_invariants(st);
      ASSERT_FALSE(HasFatalFailure()) << c.name << " round " << round;
    }
  }
}

TEST(AudioStreamWindow, QueueSizeRangeChecked) {
  EXPECT_EQ(1000, audio_stream_queue_capacity(0, 1000));
  EXPECT_EQ(150, audio_stream_queue_capacity(65536, 150));
  EXPECT_EQ(150, audio_stream_queue_capacity(-3, 150));
  EXPECT_EQ(500, audio_stream_queue_capacity(500, 150));
  Stream local(0, false);
  EXPECT_EQ(150, local.q().capacity);
  EXPECT_EQ(0u, local.s.frm_seq);
  EXPECT_EQ(nullptr, local.s.current_net_rcv_quality);
  Stream remote(100000);
  EXPECT_EQ(1000, remote.q().capacity);
  EXPECT_NE(nullptr, remote.s.current_net_rcv_quality);
}

}  // namespace
