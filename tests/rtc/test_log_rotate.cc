// The log file: rotation under several writers, kept copies, file mode, links refused.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtc_log.h"
#include "tests/rtc/test_log_regex.h"
#include "rtc_log_service.h"
#include "tests/rtc/test_log_capture.h"

// This binary's fstat calls, counted: the writer's look at the file's size is one.
std::atomic<int> g_fstats{0};
extern "C" int fstat(int fd, struct stat *st) {
  g_fstats++;
  // Not the fstat system call: aarch64 has none, and 32-bit builds use the 64-bit stat.
  return fstatat(fd, "", st, AT_EMPTY_PATH);
}

// This binary's renames, with a step a test may run right after one (a link planted there).
std::function<void(const char *from, const char *to)> g_after_rename;
extern "C" int rename(const char *from, const char *to) {
  const int r = renameat(AT_FDCWD, from, AT_FDCWD, to);
  if (r == 0 && g_after_rename) g_after_rename(from, to);
  return r;
}

namespace {

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rtc_log_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The directory is created by the writer itself.
    path_ = dir_ + "/logs";
    log_config_t cfg{};
    cfg.log_level = RTC_LOG_DEBUG;
    cfg.log_path = path_.c_str();
    cfg.log_tag = "";
    ASSERT_EQ(service_init_log(&cfg), 0);
  }
  void TearDown() override {
    service_fini_log();
    service_config_log(RTC_LOG_FILE_SIZE_MAX, RTC_LOG_ROLL_COUNT_DEFAULT);
    { rtc_test::LogCapture quiet; }  // leaves the writer disabled and file-less
    for (const auto &f : Files()) unlink((path_ + "/" + f).c_str());
    rmdir(path_.c_str());
    rmdir(dir_.c_str());
  }

  std::set<std::string> Files() const {
    std::set<std::string> out;
    DIR *d = opendir(path_.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
    return out;
  }
  std::string Copy(unsigned n) const {
    char name[64];
    if (n == 0)
      snprintf(name, sizeof(name), "zeltu_rtc_sdk.log");
    else
      snprintf(name, sizeof(name), "zeltu_rtc_sdk.%03u.log", n);
    return name;
  }
  std::string Read(const std::string &name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The lines of every kept file, oldest file first.
  std::vector<std::string> AllLines(unsigned copies) const {
    std::vector<std::string> out;
    for (int n = (int)copies; n >= 0; n--) {
      std::string text = Read(Copy((unsigned)n));
      size_t pos = 0;
      while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
          out.push_back(text.substr(pos));  // a torn tail shows as a line without newline
          break;
        }
        out.push_back(text.substr(pos, nl - pos + 1));
        pos = nl + 1;
      }
    }
    return out;
  }

  std::string dir_, path_;
};

void writer(int id, int count) {
  for (int i = 0; i < count; i++)
    RTC_LOGE(LM_API, "writer=%d seq=%05d %s\n", id, i, "payload-payload-payload-payload");
}

TEST_F(LogDir, RotationWithManyWritersLosesAndTearsNothing) {
  constexpr int kThreads = 8, kLines = 250, kSize = 4096;
  ASSERT_EQ(service_config_log(kSize, 100), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(writer, t, kLines);
  for (auto &th : threads) th.join();
  service_fini_log();

  auto files = Files();
  ASSERT_GT(files.size(), 10u);   // it did rotate, many times
  ASSERT_LT(files.size(), 100u);  // and nothing was deleted for the count
  const unsigned copies = (unsigned)files.size() - 1;
  for (unsigned n = 0; n <= copies; n++) {
    ASSERT_TRUE(files.count(Copy(n))) << Copy(n);
    struct stat st;
    ASSERT_EQ(stat((path_ + "/" + Copy(n)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << Copy(n);
    EXPECT_LE(st.st_size, kSize + RTC_LOG_LINE_MAX) << Copy(n);
  }

  const std::string line_re(
      R"(\[[0-9]{4}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]{3}\]\[err\]\[api\]\[writer:[0-9]+\] writer=([0-9]) seq=([0-9]{5}) payload-payload-payload-payload)"
      "\n");
  std::map<int, int> next;  // per writer, the next sequence number expected
  size_t matched = 0;
  for (const auto &l : AllLines(copies)) {
    if (l.find("writer=") == std::string::npos) continue;  // set-up lines
    std::vector<std::string> m;
    ASSERT_TRUE(rtc_test::re_match(l, line_re, &m)) << "torn line: " << l;
    ASSERT_EQ(m.size(), 2u);
    int id = std::stoi(m[0]), seq = std::stoi(m[1]);
    EXPECT_EQ(seq, next[id]) << "writer " << id;  // in order, none lost, none twice
    next[id] = seq + 1;
    matched++;
  }
  EXPECT_EQ(matched, (size_t)kThreads * kLines);
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kLines);
}

TEST_F(LogDir, RollCountKeepsNewestFiles) {
  ASSERT_EQ(service_config_log(1024, 3), 0);
  writer(1, 200);
  auto files = Files();
  EXPECT_EQ(files, (std::set<std::string>{Copy(0), Copy(1), Copy(2)}));
  // Newest in the base file, oldest in the highest copy.
  auto lines = AllLines(2);
  int last = -1;
  for (const auto &l : lines) {
    auto p = l.find("seq=");
    if (p == std::string::npos) continue;
    int seq = std::stoi(l.substr(p + 4, 5));
    EXPECT_EQ(seq, last < 0 ? seq : last + 1);
    last = seq;
  }
  EXPECT_EQ(last, 199);
  EXPECT_NE(Read(Copy(0)).find("seq=00199"), std::string::npos);
}

TEST_F(LogDir, RollCountOneRestartsTheFile) {
  ASSERT_EQ(service_config_log(1024, 1), 0);
  writer(2, 100);
  EXPECT_EQ(Files(), (std::set<std::string>{Copy(0)}));
  std::string text = Read(Copy(0));
  EXPECT_LE(text.size(), 1024u + RTC_LOG_LINE_MAX);
  EXPECT_NE(text.find("seq=00099"), std::string::npos);
  EXPECT_EQ(text.find("seq=00000"), std::string::npos);
}

// The writer knows the size of what it wrote: it looks at the file only now and then, to see
// another process's lines, which still make it rotate a few lines later.
TEST_F(LogDir, SizeIsLookedAtEveryFewLinesAndAnotherWritersLinesStillCount) {
  constexpr int kSize = 64 * 1024, kLines = 320;
  ASSERT_EQ(service_config_log(kSize, 3), 0);
  const int before = g_fstats;
  writer(4, kLines);
  EXPECT_LE(g_fstats - before, kLines / 16);
  EXPECT_EQ(Files(), (std::set<std::string>{Copy(0)}));
  // Another process appends past the size through a descriptor of its own.
  const int fd = open((path_ + "/" + Copy(0)).c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const std::string other(kSize, 'o');
  ASSERT_EQ(write(fd, other.data(), other.size()), (ssize_t)other.size());
  close(fd);
  writer(5, 40);
  EXPECT_EQ(Files(), (std::set<std::string>{Copy(0), Copy(1)}));
  EXPECT_NE(Read(Copy(0)).find("writer=5 seq=00039"), std::string::npos);
  EXPECT_NE(Read(Copy(1)).find(other), std::string::npos);
}

TEST_F(LogDir, LoweringTheCountDeletesSurplusCopies) {
  for (unsigned n = 1; n <= 9; n++) std::ofstream(path_ + "/" + Copy(n)) << "old\n";
  ASSERT_EQ(service_config_log(1 << 20, 4), 0);
  EXPECT_EQ(Files(), (std::set<std::string>{Copy(0), Copy(1), Copy(2), Copy(3)}));
}

TEST_F(LogDir, FileIsPrivate) {
  const std::string file = path_ + "/" + Copy(0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file left readable by an older build is closed to others when reopened.
  service_fini_log();
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  log_config_t cfg{};
  cfg.log_level = RTC_LOG_DEBUG;
  cfg.log_path = path_.c_str();
  ASSERT_EQ(service_init_log(&cfg), 0);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file outside the log directory, and what it holds and its mode, to compare after.
struct Victim {
  std::string path;
  std::string text = "victim's own bytes\n";
  explicit Victim(const std::string &dir) : path(dir + "/victim") {
    std::ofstream(path) << text;
    chmod(path.c_str(), 0644);
  }
  ~Victim() { unlink(path.c_str()); }
  void ExpectUntouched() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), text);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
};

// The two kinds of link an attacker may plant under a name, with the line that refuses each.
struct LinkKind {
  bool hard;
  const char *refusal;
};
constexpr LinkKind kLinkKinds[] = {{false, "is a symbolic link"},
                                   {true, "has another name (a hard link)"}};
int plant_link(const LinkKind &k, const std::string &victim, const std::string &name) {
  return k.hard ? link(victim.c_str(), name.c_str()) : symlink("../victim", name.c_str());
}

// A link under the log file's name is refused, with a line on standard error; the link's
// target keeps its bytes and its mode.
TEST_F(LogDir, LinkUnderTheLogFileNameIsRefused) {
  for (const LinkKind &kind : kLinkKinds) {
    SCOPED_TRACE(kind.refusal);
    Victim victim(dir_);
    service_fini_log();
    const std::string file = path_ + "/" + Copy(0);
    (void)unlink(file.c_str());
    ASSERT_EQ(plant_link(kind, victim.path, file), 0);
    log_config_t cfg{};
    cfg.log_level = RTC_LOG_DEBUG;
    cfg.log_path = path_.c_str();
    testing::internal::CaptureStderr();
    EXPECT_EQ(service_init_log(&cfg), -1);
    writer(6, 20);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("log file \"" + file + "\" " + kind.refusal), std::string::npos) << err;
    victim.ExpectUntouched();
  }
}

// Rotation follows no link: not among the kept copies (renamed over, or deleted as the
// oldest), not one planted under the base name between the rename and the new open.
TEST_F(LogDir, RotationFollowsNoLink) {
  enum Where { kCopy1, kOldestCopy, kBaseAfterRename };
  // Each kind of link at each place.
  for (int i = 0; i < 2 * 3; i++) {
    const LinkKind &kind = kLinkKinds[i / 3];
    const Where where = (Where)(i % 3);
    SCOPED_TRACE(std::string(kind.refusal) + ", where " + std::to_string(where));
    Victim victim(dir_);
    service_fini_log();
    for (const auto &f : Files()) unlink((path_ + "/" + f).c_str());
    const std::string base = path_ + "/" + Copy(0);
    if (where != kBaseAfterRename) {
      const std::string name = path_ + "/" + Copy(where == kCopy1 ? 1 : 2);
      ASSERT_EQ(plant_link(kind, victim.path, name), 0);
    } else {
      g_after_rename = [&](const char *from, const char *) {
        if (base == from) (void)plant_link(kind, victim.path, from);
      };
    }
    ASSERT_EQ(service_config_log(1024, 3), 0);
    log_config_t cfg{};
    cfg.log_level = RTC_LOG_DEBUG;
    cfg.log_path = path_.c_str();
    testing::internal::CaptureStderr();
    ASSERT_EQ(service_init_log(&cfg), 0);
    writer(7, 100);
    const std::string err = testing::internal::GetCapturedStderr();
    g_after_rename = nullptr;
    victim.ExpectUntouched();
    struct stat st;
    ASSERT_EQ(lstat(base.c_str(), &st), 0);
    if (where == kBaseAfterRename) {
      EXPECT_EQ(S_ISLNK(st.st_mode), !kind.hard);
      EXPECT_NE(err.find(kind.refusal), std::string::npos) << err;
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_NE(Read(Copy(0)).find("writer=7 seq=00099"), std::string::npos);
    }
  }
}

TEST_F(LogDir, NoWritesAfterFini) {
  writer(3, 1);
  service_fini_log();
  const std::string before = Read(Copy(0));
  RTC_LOGE(LM_API, "after fini\n");
  EXPECT_EQ(Read(Copy(0)), before);
}

// A path longer than the writer holds is refused whole: nothing is made under a cut name.
TEST_F(LogDir, OverlongPathIsRefusedNotCut) {
  std::string longer = path_ + "/";
  while (longer.size() <= RTC_LOG_PATH_MAX) longer += "d";
  const std::string cut = longer.substr(0, RTC_LOG_PATH_MAX);
  log_config_t cfg{};
  cfg.log_level = RTC_LOG_DEBUG;
  cfg.log_path = longer.c_str();
  EXPECT_EQ(service_init_log(&cfg), -1);
  struct stat st;
  EXPECT_NE(stat(cut.c_str(), &st), 0) << "a directory was made under the cut name";
  EXPECT_EQ(Files(), (std::set<std::string>{Copy(0)})) << "the old file is still the one in use";
}

// A directory that can't be made: the writer runs on without a file and says so once on
// standard error (no hook is set), however often the set-up runs again.
TEST_F(LogDir, UnusableDirectoryIsReportedOnceOnStandardError) {
  const std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  const std::string bad = file + "/logs";  // under a plain file: ENOTDIR, even for root
  log_config_t cfg{};
  cfg.log_level = RTC_LOG_DEBUG;
  cfg.log_path = bad.c_str();
  testing::internal::CaptureStderr();
  EXPECT_EQ(service_init_log(&cfg), -1);
  EXPECT_EQ(service_init_log(&cfg), -1);
  RTC_LOGE(LM_API, "still running\n");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string want = "log directory \"" + bad + "\" can't be used";
  const size_t at = err.find(want);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(want, at + 1), std::string::npos) << "said twice: " << err;
  unlink(file.c_str());
}

// The level is read as an integer: -1 turns the log off, other unknown values give the
// default level, never a level of their own.
std::string g_level_lines;
int level_hook(const char *line) {
  g_level_lines += line;
  return 0;
}

TEST(LogLevelField, OutOfRangeValuesAreMappedExplicitly) {
  for (int given : {-1, -7, 9, 1000}) {
    log_config_t cfg{};
    cfg.log_level = static_cast<rtc_log_level_e>(given);
    cfg.log_tag = "";
    cfg.log_printf = level_hook;
    g_level_lines.clear();
    ASSERT_EQ(service_init_log(&cfg), 0) << given;
    EXPECT_EQ(
        g_level_lines.find("log level " + std::to_string(given) + " unknown") != std::string::npos,
        given != -1)
        << g_level_lines;
    RTC_LOG(LM_API, RTC_LOG_NOTICE, "notice line\n");
    RTC_LOG(LM_API, RTC_LOG_INFO, "info line\n");
    EXPECT_EQ(g_level_lines.find("notice line") != std::string::npos, given != -1) << given;
    EXPECT_EQ(g_level_lines.find("info line"), std::string::npos) << given;
  }
  { rtc_test::LogCapture quiet; }
  service_set_log_enable(false);
}

}  // namespace
