// Tests of device id, version, file wrappers, build labels and signals.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kosu/os/linux/lib/sysinfo.h"
#include "kosu_file.h"
#include "kosu_mm.h"
#include "kosu_os.h"
#include "kernel/kosu_init_internal.h"
#include "zeltu_git_info.h"

namespace {

class OsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kosu_os_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Writes exactly the bytes of the text, with no NUL or newline added, and returns the full path.
  std::string write_file(const char *name, const std::string &text) {
    std::string p = dir + "/" + name;
    FILE *f = fopen(p.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return p;
  }
  std::string dir;
};

// The cast matters because isxdigit() is undefined for negative char values.
bool all_hex(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!isxdigit((unsigned char)s[i])) return false;
  return true;
}

TEST(DeviceInfo, UuidBufferSizes) {
  char buf[64];
  // Filled with a non-NUL character so that the terminator strlen() finds must come from the call.
  memset(buf, 'x', sizeof(buf));
  errno = 0;
  EXPECT_EQ(kosu_get_uuid(buf, 32), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kosu_get_uuid(nullptr, 64), -1);
  // 33 is the smallest size accepted: 32 hex digits and the NUL. One byte more also lets the
  // trailing newline through, as the 34-byte call shows.
  ASSERT_EQ(kosu_get_uuid(buf, 33), 0);
  EXPECT_EQ(strlen(buf), 32u);
  EXPECT_TRUE(all_hex(buf, 32)) << buf;
  ASSERT_EQ(kosu_get_uuid(buf, 34), 0);
  EXPECT_EQ(strlen(buf), 33u);
  EXPECT_EQ(buf[32], '\n');
}

TEST(DeviceInfo, OsVersionBufferSizes) {
  char buf[256];
  errno = 0;
  EXPECT_EQ(kosu_os_version(buf, 63), -1);
  EXPECT_EQ(errno, EINVAL);
  // 64 is the smallest size accepted, and text that doesn't fit is cut to 63 characters.
  ASSERT_EQ(kosu_os_version(buf, 64), 0);
  EXPECT_LE(strlen(buf), 63u);
  EXPECT_EQ(strncmp(buf, "Linux", 5), 0) << buf;
}

TEST_F(OsFiles, UuidAndVersionFromGivenFiles) {
  std::string u = write_file("uuid", "0123abcd-4567-89ef-0123-456789abcdef\n");
  char buf[300];
  // Dropping the four dashes leaves 32 digits and a newline; a 33-byte buffer has room for the
  // digits only.
  ASSERT_EQ(k_uuid_from_file(u.c_str(), buf, 33), 0);
  EXPECT_STREQ(buf, "0123abcd456789ef0123456789abcdef");
  ASSERT_EQ(k_uuid_from_file(u.c_str(), buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "0123abcd456789ef0123456789abcdef\n");
  // Only the first 256 bytes of the file are read.
  std::string big = write_file("big", std::string(400, 'a'));
  ASSERT_EQ(k_uuid_from_file(big.c_str(), buf, sizeof(buf)), 0);
  // The buffer could hold 299 characters, so the limit of 256 comes from the read and not from the
  // buffer.
  EXPECT_EQ(strlen(buf), 256u);

  std::string v = write_file("version", std::string(100, 'v'));
  ASSERT_EQ(k_version_from_file(v.c_str(), buf, 64), 0);
  EXPECT_EQ(strlen(buf), 63u);

  std::string missing = dir + "/none";
  // Old content makes it visible that a failed read leaves an empty string behind.
  strcpy(buf, "old");
  errno = 0;
  EXPECT_EQ(k_uuid_from_file(missing.c_str(), buf, 40), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(buf, "");
  strcpy(buf, "old");
  EXPECT_EQ(k_version_from_file(missing.c_str(), buf, 64), -1);
  EXPECT_STREQ(buf, "");
}

// The hook is a plain function without a context argument, so it reports through this global; -1
// can't be a real descriptor.
int g_hooked_fd = -1;
void close_hook(int fd) { g_hooked_fd = fd; }

TEST_F(OsFiles, FileWrappers) {
  std::string sub = dir + "/sub";
  EXPECT_EQ(kosu_os_mkdir(sub.c_str(), 0700), 0);
  std::string p = sub + "/f";
  int fd = kosu_file_open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kosu_file_write(fd, "hello", 5), 5);
  EXPECT_EQ(kosu_file_size(fd), 5);
  struct stat st;
  ASSERT_EQ(kosu_os_fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  kosu_file_set_close_hook(close_hook);
  EXPECT_EQ(kosu_file_close(fd), 0);
  // Cleared at once so that the later close of rd doesn't call the hook.
  kosu_file_set_close_hook(nullptr);
  EXPECT_EQ(g_hooked_fd, fd);
  // Must be checked before the next open, which could hand out the same descriptor number again.
  EXPECT_EQ(kosu_file_size(fd), -1);

  int rd = kosu_os_open(p.c_str(), O_RDONLY);
  ASSERT_GE(rd, 0);
  EXPECT_EQ(kosu_file_close(rd), 0);
  std::string q = sub + "/g";
  EXPECT_EQ(kosu_os_rename(p.c_str(), q.c_str()), 0);
  EXPECT_EQ(kosu_os_stat(q.c_str(), &st), 0);
  EXPECT_EQ(kosu_os_stat(p.c_str(), &st), -1);
  // The file has to go first, since rmdir() only removes an empty directory.
  EXPECT_EQ(kosu_os_unlink(q.c_str()), 0);
  EXPECT_EQ(kosu_os_rmdir(sub.c_str()), 0);
}

TEST(BuildInfo, LabelsAndDataPath) {
  EXPECT_STREQ(kosu_get_git_branch(), ZELTU_GIT_BRANCH);
  EXPECT_STREQ(kosu_get_git_commit(), ZELTU_GIT_COMMIT);
  char *p = kosu_get_data_path();
  EXPECT_STREQ(p, ".");
  // The path belongs to the caller, who releases it with kosu_free().
  kosu_free(p);
  int o;
  // Only the address of o is compared, so its missing value doesn't matter.
  EXPECT_EQ(kosu_platform_obj_get(&o), &o);
  kosu_platform_obj_put(&o);
}

TEST(Signals, WritesToAClosedPipeFailWithEpipe) {
  // Without SIGPIPE ignored, the write below would end the whole test process instead of returning
  // an error.
  k_signal_init();
  struct sigaction sa;
  // A null new action only queries the current one.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // With the sole read end closed, the write has no reader left and must fail.
  close(p[0]);
  errno = 0;
  EXPECT_EQ(write(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(p[1]);
}

}  // namespace
