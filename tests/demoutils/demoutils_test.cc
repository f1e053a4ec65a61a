// Demo toolbox: base64 and MD5 against their RFC vectors and an independent library, dump files,
// the send pacer on a fake clock, whole-file reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/md5.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base64.h"
#include "file_writer.h"
#include "md5.h"
#include "pacer.h"
#include "utility.h"

namespace {

// Runs the demo helpers against fixed tables, seeded pseudo-random bytes and direct reads of their
// struct fields. The codec tests compare results with a known text or with mbedtls, so a mistake
// shared by encoder and decoder cannot hide behind a round trip. File tests take a private
// directory from one fixture and look at what the writer left on disk. Two pacer tests pass the
// time in as a number, and one uses the real clock.
struct B64Case {
  const char *plain;
  const char *coded;
};
// RFC 4648 section 10.
constexpr B64Case kB64[] = {{"", ""},
                            {"f", "Zg=="},
                            {"fo", "Zm8="},
                            {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="},
                            {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}};

TEST(Base64, Rfc4648VectorsBothWays) {
  for (const auto &c : kB64) {
    SCOPED_TRACE(c.plain);
    // Starts at 99 because the empty vector must give length 0: a count that was not written would
    // show.
    uint32_t n = 99;
    char *enc = util_base64_encode(reinterpret_cast<const uint8_t *>(c.plain),
                                   static_cast<uint32_t>(strlen(c.plain)), &n);
    ASSERT_NE(enc, nullptr);
    EXPECT_STREQ(enc, c.coded);
    EXPECT_EQ(n, strlen(c.coded));
    free(enc);
    int32_t m = -1;
    uint8_t *dec = util_base64_decode(c.coded, static_cast<uint32_t>(strlen(c.coded)), &m);
    ASSERT_NE(dec, nullptr);
    ASSERT_EQ(m, static_cast<int32_t>(strlen(c.plain)));
    EXPECT_EQ(memcmp(dec, c.plain, m), 0);
    free(dec);
  }
}

TEST(Base64, RandomBytesMatchLibraryAndRoundTrip) {
  std::mt19937 rng(7);
  // Steps of 7 reach every remainder of 3: lengths 0, 7 and 14 leave 0, 1 and 2 bytes over, so no
  // padding, two "=" and one "=" all occur.
  for (int len = 0; len < 300; len += 7) {
    std::vector<uint8_t> data(len);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    uint32_t n = 0;
    char *enc = util_base64_encode(data.data(), len, &n);
    ASSERT_NE(enc, nullptr);
    std::vector<unsigned char> ref(len / 3 * 4 + 8);
    size_t rn = 0;
    ASSERT_EQ(mbedtls_base64_encode(ref.data(), ref.size(), &rn, data.data(), len), 0);
    ASSERT_EQ(std::string(enc, n), std::string(reinterpret_cast<char *>(ref.data()), rn));
    int32_t m = 0;
    uint8_t *dec = util_base64_decode(enc, n, &m);
    ASSERT_NE(dec, nullptr);
    ASSERT_EQ(m, len);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), dec));
    free(enc);
    free(dec);
  }
}

TEST(Base64, BadTextIsRefused) {
  int32_t m = 77;
  // Five characters are no whole number of groups of four. This refusal sets the length to 0,
  // unlike the one for a bad character below.
  EXPECT_EQ(util_base64_decode("Zm9vY", 5, &m), nullptr);
  EXPECT_EQ(m, 0);
  // Outside the alphabet (before any "="): NULL, out_len untouched.
  for (const char *bad : {"Zm9*", "Zm\x80v", "Zm[v", "Z v="}) {
    SCOPED_TRACE(bad);
    // Set again each time, so that a decoder clearing the length would be noticed. Among the
    // inputs, 0x80 is negative where char is signed, and "[" comes soon after "Z" in ASCII.
    m = 77;
    EXPECT_EQ(util_base64_decode(bad, 4, &m), nullptr);
    EXPECT_EQ(m, 77);
  }
  // What follows the first "=" is not read.
  uint8_t *dec = util_base64_decode("Zg==", 4, &m);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(dec[0], 'f');
  free(dec);
  // The two characters before "=" carry 12 bits, enough for one byte; the "*" refused above passes
  // because it stands behind the padding.
  dec = util_base64_decode("Zg=*", 4, &m);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(m, 1);
  free(dec);
}

std::string md5_hex(const uint8_t *p, size_t n) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, p, static_cast<uint32_t>(n));
  uint8_t d[16];
  MD5Final(&ctx, d);
  char hex[33];
  // Each call writes two digits and a NUL that the next call overwrites; the last one, at 30, ends
  // the text at hex[32].
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

TEST(Md5, Rfc1321TestSuite) {
  struct {
    const char *in;
    const char *digest;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(md5_hex(reinterpret_cast<const uint8_t *>(c.in), strlen(c.in)), c.digest);
  }
}

TEST(Md5, SplitUpdatesMatchLibrary) {
  std::mt19937 rng(11);
  std::vector<uint8_t> data(1000);
  for (auto &b : data) b = static_cast<uint8_t>(rng());
  // Lengths around the 56- and 64-byte padding edges, fed in uneven pieces.
  for (size_t len : {0u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    SCOPED_TRACE(len);
    MD5_CTX ctx;
    MD5Init(&ctx);
    for (size_t off = 0; off < len;) {
      // Pieces are 1 to 70 bytes, so some can span more than one 64-byte block, and never 0, so
      // the loop ends. For length 0 no update happens at all.
      size_t step = std::min<size_t>(len - off, 1 + rng() % 70);
      MD5Update(&ctx, data.data() + off, static_cast<uint32_t>(step));
      off += step;
    }
    uint8_t got[16], want[16];
    MD5Final(&ctx, got);
    ASSERT_EQ(mbedtls_md5_ret(data.data(), len, want), 0);
    EXPECT_EQ(memcmp(got, want, 16), 0);
  }
}

TEST(Md5, EncodeDecodeAreLittleEndian) {
  const uint32_t words[2] = {0x04030201u, 0xddccbbaau};
  uint8_t bytes[8];
  MD5Encode(bytes, words, 8);
  const uint8_t want[8] = {1, 2, 3, 4, 0xaa, 0xbb, 0xcc, 0xdd};
  EXPECT_EQ(memcmp(bytes, want, 8), 0);
  uint32_t back[2];
  MD5Decode(back, bytes, 8);
  EXPECT_EQ(back[0], words[0]);
  EXPECT_EQ(back[1], words[1]);
}

// Gives each test its own directory, so fixed names such as "audio.opus" cannot meet files of
// another run.
class DumpDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/demoutils.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }
  std::string read_all(const std::string &p) {
    char *s = util_get_string_from_file(p.c_str());
    std::string r = s ? s : "<none>";
    free(s);
    return r;
  }
  std::string dir_;
};

// The same data type gives different names per writer type: 2 is ".bin" for type 1 and ".h264" for
// type 2. 0x101 acts like 1 and 0x302 like 2, so the higher bits do not change those results.
TEST(FileWriter, ExtensionTable) {
  struct {
    int type;
    uint32_t data_type;
    const char *ext;
  } const cases[] = {
      {1, 1, ".opus"}, {1, 3, ".g711"},  {1, 4, ".g711"}, {1, 5, ".g722"},     {1, 8, ".aac"},
      {1, 9, ".aac"},  {1, 100, ".pcm"}, {1, 2, ".bin"},  {1, 0x101, ".opus"}, {2, 2, ".h264"},
      {2, 3, ".h265"}, {2, 20, ".mjpg"}, {2, 1, ".bin"},  {2, 0x302, ".h264"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.data_type);
    EXPECT_STREQ(file_writer_extension(c.type, c.data_type), c.ext);
  }
}

TEST_F(DumpDir, VideoWriterNamesFileByFirstFrameAndAppends) {
  std::string base = dir_ + "/video";
  file_writer_t *w = create_file_writer(FILE_WRITER_TYPE_VIDEO, base.c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(write_file(w, 2, "abc", 3), 3);
  EXPECT_EQ(write_file(w, 3, "defg", 4), 4);  // later types do not rename
  // read_all opens the file anew and would miss bytes still held in the writer's stdio buffer.
  fflush(w->file);
  EXPECT_EQ(read_all(base + ".h264"), "abcdefg");
  struct stat st;
  ASSERT_EQ(stat((base + ".h264").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access((base + ".h265").c_str(), F_OK), 0);
  fclose(w->file);
  free(w);
}

TEST_F(DumpDir, RefusesSymlinkBadTypeLongPathAndNull) {
  std::string target = dir_ + "/precious";
  ASSERT_EQ(system(("echo keep > " + target).c_str()), 0);
  std::string base = dir_ + "/audio";
  // The link sits at the very name an audio writer picks for type 1, so following it would change
  // the target.
  ASSERT_EQ(symlink(target.c_str(), (base + ".opus").c_str()), 0);
  file_writer_t *w = create_file_writer(FILE_WRITER_TYPE_AUDIO, base.c_str());
  ASSERT_NE(w, nullptr);
  // Creating the writer succeeds; the refusal comes with the first write, when the extension and
  // so the full name are known.
  EXPECT_EQ(write_file(w, 1, "x", 1), -1);
  EXPECT_EQ(read_all(target), "keep\n");
  free(w);

  w = create_file_writer(3, (dir_ + "/odd").c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(write_file(w, 1, "x", 1), -1);
  free(w);

  EXPECT_EQ(write_file(nullptr, 1, "x", 1), -1);
  std::string long_path(128, 'a');
  EXPECT_EQ(create_file_writer(1, long_path.c_str()), nullptr);
  // One character less, 127, is accepted and stored uncut.
  long_path.pop_back();
  w = create_file_writer(1, long_path.c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w->path, long_path.c_str());
  free(w);
}

TEST_F(DumpDir, StringFromFile) {
  std::string p = dir_ + "/f";
  FILE *f = fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite("a\0b", 1, 3, f);
  fclose(f);
  char *s = util_get_string_from_file(p.c_str());
  ASSERT_NE(s, nullptr);
  // Four bytes are compared for a three-byte file: the fourth is the NUL added after the content.
  // memcmp goes past the inner NUL, where a string compare would stop.
  EXPECT_EQ(memcmp(s, "a\0b\0", 4), 0);
  free(s);
  EXPECT_EQ(util_get_string_from_file((dir_ + "/missing").c_str()), nullptr);
}

TEST(Pacer, AudioGridOnFakeClock) {
  pacer_t *p = pacer_create(20000, 0);
  ASSERT_NE(p, nullptr);
  const int64_t t0 = 1000000;
  // The first question is answered yes and starts the grid: the next frame is due at t0 + 20000.
  EXPECT_TRUE(pacer_audio_due_at(p, t0));
  EXPECT_FALSE(pacer_audio_due_at(p, t0 + 5000));
  // 45 ms on: the frames due at 20 and 40 ms go back to back, then none.
  EXPECT_TRUE(pacer_audio_due_at(p, t0 + 45000));
  EXPECT_TRUE(pacer_audio_due_at(p, t0 + 45000));
  EXPECT_FALSE(pacer_audio_due_at(p, t0 + 45000));
  // Each yes moves the due time one interval on from the last due time, not from the late call:
  // 20, 40, then 60 ms, where counting from the call would give 65.
  EXPECT_EQ(p->next_audio_us, t0 + 60000);
  EXPECT_EQ(pacer_wait_us_at(p, t0 + 45000), 15000);
  pacer_destroy(p);
  pacer_destroy(nullptr);
}

TEST(Pacer, WaitTargetsByIntervals) {
  struct {
    uint32_t a, v;
    int64_t next_a, next_v, want;
  } const cases[] = {
      {0, 40000, 0, 40000, 40000},          // only video: the audio time is ignored
      {20000, 0, 30000, 0, 30000},          // only audio
      {20000, 40000, 30000, 10000, 10000},  // both: the earlier
      {20000, 40000, 30000, 50000, 30000}, {20000, 40000, -5, 50000, 0},  // overdue: no sleep
  };
  for (const auto &c : cases) {
    pacer_t *p = pacer_create(c.a, c.v);
    // The due times are set by hand to leave out the first-call rule. In the first case the audio
    // time 0 would win and give no wait if its interval of 0 did not rule it out.
    p->next_audio_us = c.next_a;
    p->next_video_us = c.next_v;
    EXPECT_EQ(pacer_wait_us_at(p, 0), c.want);
    pacer_destroy(p);
  }
}

TEST(Pacer, VideoAloneOnRealClockIsDueFirst) {
  pacer_t *p = pacer_create(0, 1000);
  EXPECT_TRUE(is_time_to_send_video(p));
  wait_before_next_send(p);  // at most 1 ms
  EXPECT_GE(util_get_time_us(), p->next_video_us);
  EXPECT_TRUE(is_time_to_send_video(p));
  pacer_destroy(p);
}

TEST(Time, ClocksAgreeAndNonPositiveSleepsReturn) {
  // Microseconds are read first; the other way round, a tick between the calls could make them the
  // larger.
  int64_t us = util_get_time_us();
  int64_t ms = util_get_time_ms();
  EXPECT_GT(us, 0);
  EXPECT_LE(us / 1000, ms);
  util_sleep_ms(0);
  util_sleep_ms(-5);
  util_sleep_us(-1);
}

}  // namespace
