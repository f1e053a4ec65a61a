// Asynchronous file writes, reads and seeks checked against the bytes written; errors, ordering,
// close from inside a callback; the module and shared-object registries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kosu_file.h"
#include "kosu_module.h"
#include "kosu_os.h"
#include "test_mpq_util.h"
#include "test_task_util.h"

namespace {

using mpqtest::eventually;
using mpqtest::Queue;
using tasktest::on_q;

/* Every callback, on the test's queue only. */
struct Log {
  // An entry is a kind letter, the first argument word, "free" for a release-only call, then the
  // result: a 5000-byte write tagged 1 gives "w1 5000".
  std::vector<std::string> lines;
  std::string read_back;
  kosu_mpq_t q = -1;
  // Sticky: note() sets it and nothing clears it, so one stray callback still shows at the end of
  // the test.
  bool off_queue = false;
};
// The callbacks are plain functions that get only argument words, so they find the running test's
// log here; SetUp repoints it for each test.
Log *g_log;

// Appends without a lock. That holds only while callbacks stay on the one queue, and it is why
// tests copy the lines through on_q.
void note(const std::string &s) {
  if (kosu_mpq_this() != g_log->q) g_log->off_queue = true;
  g_log->lines.push_back(s);
}

void on_write(int free_only, kosu_fd_t, ssize_t result, uintptr_t, uintptr_t *argv) {
  note("w" + std::to_string(argv[0]) + (free_only ? " free " : " ") + std::to_string(result));
}
void on_read(int free_only, kosu_fd_t, ssize_t result, void *data, uintptr_t, uintptr_t *argv) {
  note("r" + std::to_string(argv[0]) + (free_only ? " free " : " ") + std::to_string(result));
  // End of file gives 0 and errors are negative, so neither adds bytes; a negative result taken as
  // a length would become a huge size_t.
  if (!free_only && result > 0) g_log->read_back.append(static_cast<char *>(data), result);
}
void on_seek(int free_only, kosu_fd_t, off_t result, uintptr_t, uintptr_t *argv) {
  note("s" + std::to_string(argv[0]) + (free_only ? " free " : " ") + std::to_string(result));
}

class AsyncFile : public tasktest::PoolSuite {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kosu_afile.XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl has to be a writable array and is copied to dir_
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_.q = q_.id();
    g_log = &log_;
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }
  // Polls until n lines exist, then settles the queue and copies again, so a surplus callback also
  // ends up in the result. A time-out is not reported here: the short vector makes the caller's
  // comparison fail.
  std::vector<std::string> lines_when(size_t n) {
    std::vector<std::string> out;
    eventually([&] {
      on_q(q_, [&] { out = log_.lines; });
      return out.size() >= n;
    });
    mpqtest::settle(q_);
    on_q(q_, [&] { out = log_.lines; });
    return out;
  }
  std::string dir_;
  Queue q_;
  Log log_;
};

TEST_F(AsyncFile, WritesThenReadsBackTheSameBytesInOrder) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::vector<char> a(5000), b(70000);
  for (auto &c : a) c = static_cast<char>(rng());
  for (auto &c : b) c = static_cast<char>(rng());
  std::string path = dir_ + "/data";
  int fd = kosu_file_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // All seven requests are issued in one task without waiting for earlier results, so the order of
  // the log shows the order the requests were served in. Both buffers live until lines_when has
  // returned.
  on_q(q_, [&] {
    ASSERT_EQ(kosu_file_awrite(fd, a.data(), a.size(), on_write, 1, uintptr_t{1}), 0);
    ASSERT_EQ(kosu_file_awrite(fd, b.data(), b.size(), on_write, 1, uintptr_t{2}), 0);
    // An empty write still has to complete through its callback, as "w3 0".
    ASSERT_EQ(kosu_file_awrite(fd, b.data(), 0, on_write, 1, uintptr_t{3}), 0);
    // The writes leave the offset at 5000 + 70000 = 75000; without this seek the reads would start
    // at the end.
    ASSERT_EQ(kosu_file_alseek(fd, 0, SEEK_SET, on_seek, 1, uintptr_t{4}), 0);
    ASSERT_EQ(kosu_file_aread(fd, 4000, on_read, 1, uintptr_t{5}), 0);
    // 75000 - 4000 leaves 71000, and that is the result expected, not the 200000 asked for.
    ASSERT_EQ(kosu_file_aread(fd, 200000, on_read, 1, uintptr_t{6}), 0);  // more than is left
    ASSERT_EQ(kosu_file_aread(fd, 10, on_read, 1, uintptr_t{7}), 0);      // at the end
  });
  auto lines = lines_when(7);
  std::vector<std::string> want = {"w1 5000", "w2 70000", "w3 0", "s4 0",
                                   "r5 4000", "r6 71000", "r7 0"};
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(log_.off_queue);
  std::string all(a.begin(), a.end());
  all.append(b.begin(), b.end());
  // Compared inside EXPECT_TRUE, so a mismatch does not print 75000 random bytes.
  EXPECT_TRUE(log_.read_back == all);
  // An independent look at the file.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 75000);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  on_q(q_, [&] { EXPECT_EQ(kosu_file_close(fd), 0); });
}

TEST_F(AsyncFile, ErrorsReportNegativeErrno) {
  int fd = kosu_file_open((dir_ + "/ro").c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  int wfd = kosu_file_open((dir_ + "/wo").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(wfd, 0);
  on_q(q_, [&] {
    // The request itself is accepted with 0 although fd is read-only; the error comes later, as
    // the callback's result.
    ASSERT_EQ(kosu_file_awrite(fd, "x", 1, on_write, 1, uintptr_t{1}), 0);
    ASSERT_EQ(kosu_file_aread(wfd, 8, on_read, 1, uintptr_t{2}), 0);
    ASSERT_EQ(kosu_file_alseek(fd, -5, SEEK_SET, on_seek, 1, uintptr_t{3}), 0);
    errno = 0;
    // A missing callback is refused by the call itself, so it adds no line and the wait below is
    // for three.
    EXPECT_EQ(kosu_file_aread(fd, 8, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
  });
  auto lines = lines_when(3);
  // Two descriptors, two orders: compare as a set.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {"r2 " + std::to_string(-EBADF), "s3 " + std::to_string(-EINVAL),
                                   "w1 " + std::to_string(-EBADF)};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(kosu_file_aread(fd, 8, on_read, 1, uintptr_t{9}), -1);  // not a queue thread
  EXPECT_EQ(errno, EINVAL);
  on_q(q_, [&] {
    kosu_file_close(fd);
    kosu_file_close(wfd);
  });
}

int g_close_fd;
// Logs first, then closes while the second write is still outstanding. The tests on free_only and
// on word 1 keep the second write's callback from closing the descriptor again.
void close_in_cb(int free_only, kosu_fd_t fd, ssize_t result, uintptr_t argc, uintptr_t *argv) {
  on_write(free_only, fd, result, argc, argv);
  if (!free_only && argv[0] == 1) {
    EXPECT_EQ(kosu_file_close(g_close_fd), 0);
  }
}

TEST_F(AsyncFile, CloseFromInsideACallbackDropsTheRest) {
  g_close_fd = kosu_file_open((dir_ + "/c").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(g_close_fd, 0);
  on_q(q_, [&] {
    ASSERT_EQ(kosu_file_awrite(g_close_fd, "abc", 3, close_in_cb, 1, uintptr_t{1}), 0);
    ASSERT_EQ(kosu_file_awrite(g_close_fd, "def", 3, close_in_cb, 1, uintptr_t{2}), 0);
  });
  // The dropped write calls back too, with free_only set, so two lines are due although one write
  // was carried out.
  auto lines = lines_when(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "w1 3");
  // Compares just the seven characters "w2 free"; the result that follows them is left open.
  EXPECT_EQ(lines[1].substr(0, 7), "w2 free");
  // The descriptor number can be reused at once.
  int again = kosu_file_open((dir_ + "/d").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(again, 0);
  on_q(q_, [&] { ASSERT_EQ(kosu_file_awrite(again, "z", 1, on_write, 1, uintptr_t{3}), 0); });
  // The log still holds the two earlier lines, so the new write is the third.
  lines = lines_when(3);
  EXPECT_EQ(lines.back(), "w3 1");
  on_q(q_, [&] { kosu_file_close(again); });
}

// The synchronous read and seek: bytes from where the offset stands, the new offset, and -1
// with errno for a descriptor that is not open.
TEST_F(AsyncFile, SyncReadAndSeek) {
  int fd = kosu_file_open((dir_ + "/s").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kosu_file_write(fd, "0123456789", 10), 10);
  EXPECT_EQ(kosu_file_lseek(fd, 3, SEEK_SET), 3);
  char buf[8] = {};
  EXPECT_EQ(kosu_file_read(fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  // 3 + 4 bytes read gives 7; a zero move from SEEK_CUR just reports the offset.
  EXPECT_EQ(kosu_file_lseek(fd, 0, SEEK_CUR), 7);
  // 10 - 2 = 8, which leaves two bytes for the eight-byte read that follows.
  EXPECT_EQ(kosu_file_lseek(fd, -2, SEEK_END), 8);
  EXPECT_EQ(kosu_file_read(fd, buf, sizeof(buf)), 2);
  EXPECT_EQ(kosu_file_read(fd, buf, sizeof(buf)), 0);  // at the end
  ASSERT_EQ(kosu_file_close(fd), 0);
  // Cleared so that an errno left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(kosu_file_read(fd, buf, 1), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(kosu_file_lseek(fd, 0, SEEK_SET), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(KosuFileOpen, CreateRefusesSymlink) {
  char tmpl[] = "/tmp/kosu_open.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string target = dir + "/target", link = dir + "/link";
  // The link dangles: its target does not exist, so an open that followed it would create the
  // target. The access() check below proves that this did not happen.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(kosu_file_open(link.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  (void)system(("rm -rf " + dir).c_str());
}

// Adds up its words; its address also serves as a code address of this binary in the SharedObjects
// test.
int sum_entry(uintptr_t argc, uintptr_t *argv) {
  int s = 0;
  for (uintptr_t i = 0; i < argc; i++) s += static_cast<int>(argv[i]);
  return s;
}

TEST(Module, RegistryRules) {
  EXPECT_EQ(kosu_module_register("", sum_entry), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kosu_module_register("sum", nullptr), -1);
  ASSERT_EQ(kosu_module_register("sum", sum_entry), 0);
  EXPECT_EQ(kosu_module_register("sum", sum_entry), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(kosu_module_get("nope"), nullptr);
  EXPECT_EQ(kosu_module_get(nullptr), nullptr);
  // The lookup takes a reference, which the holder thread gives back below.
  kosu_module_t m = kosu_module_get("sum");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(kosu_module_call(m, 3, uintptr_t{1}, uintptr_t{2}, uintptr_t{39}), 42);
  uintptr_t many[65] = {};
  EXPECT_EQ(kosu_module_call_argv(m, 65, many), -1);
  EXPECT_EQ(errno, E2BIG);
  // Unregister waits for the reference still held.
  std::thread holder([m] {
    // The delay lets unregister start while the reference is most likely still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kosu_module_put(m);
  });
  EXPECT_EQ(kosu_module_unregister("sum"), 0);
  holder.join();
  EXPECT_EQ(kosu_module_get("sum"), nullptr);
  EXPECT_EQ(kosu_module_unregister("sum"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(kosu_module_unregister(""), -1);
  EXPECT_EQ(errno, EINVAL);
}

int g_data_word;
TEST(SharedObjects, RangesFromMaps) {
  // The order of the checks matters: the flag is 1 before anything is registered, stays 1 after a
  // good registration, and drops to 0 after the failed one at the end.
  EXPECT_EQ(check_so_modules_loaded(), 1);
  EXPECT_EQ(find_so_module_by_addr(reinterpret_cast<uintptr_t>(&sum_entry)), nullptr);
  ASSERT_EQ(kosu_so_register("tests", reinterpret_cast<const void *>(&sum_entry)), 0);
  const so_module *m = find_so_module_by_addr(reinterpret_cast<uintptr_t>(&sum_entry));
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->module_name, "tests");
  EXPECT_LE(m->start, reinterpret_cast<uintptr_t>(&sum_entry));
  EXPECT_GT(m->end, reinterpret_cast<uintptr_t>(&sum_entry));
  // Whether this word lies in the registered range depends on how the binary is mapped, so the
  // lookup is compared with the range test itself: start included, end excluded.
  EXPECT_EQ(find_so_module_by_addr(reinterpret_cast<uintptr_t>(&g_data_word)) == m,
            m->start <= reinterpret_cast<uintptr_t>(&g_data_word) &&
                reinterpret_cast<uintptr_t>(&g_data_word) < m->end);
  EXPECT_EQ(find_so_module_by_addr(1), nullptr);
  EXPECT_EQ(check_so_modules_loaded(), 1);
  EXPECT_EQ(kosu_so_register("nowhere", reinterpret_cast<const void *>(8)), -1);
  EXPECT_EQ(check_so_modules_loaded(), 0);
}

}  // namespace
