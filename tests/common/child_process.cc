// Child processes and private network namespaces for the tests and benchmarks.
#include "tests/common/child_process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace e2e {

namespace {

// Storing -1 back makes a repeated call harmless and takes the stream out of the `>= 0` tests in
// Pump and Wait.
void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A final newline adds no empty entry, while blank lines inside are kept: "a\n\nb\n" gives "a",
// "", "b", and empty text gives no lines.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

}  // namespace

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    // The blocking reap after the kill keeps the child from staying behind as a zombie.
    kill(pid_, SIGKILL);
    Reap(true);
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pid_fd_);
}

bool Child::Start(const std::vector<std::string> &argv, const std::string &cwd,
                  const std::vector<std::string> &env) {
  if (argv.empty()) {
    error_ = "no program";
    return false;
  }
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other programs this process starts; an inherited write
  // end would hold back the end-of-file that Pump and Wait depend on.
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    error_ = "pipe failed";
    return false;
  }
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<char *> args;
  // Only pointers are stored, so the strings in argv and env must stay alive until execve has run.
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> envp;
  for (char **e = environ; *e; e++) envp.push_back(*e);
  for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) dup2(devnull, 0);
    // The copies made by dup2 don't carry close-on-exec, so 1 and 2 survive execve while the
    // original pipe ends close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Start has no channel for failures after fork: it still returns true, and the caller sees 126
    // (directory) or 127 (program) as the exit status from Wait.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or its reads would never reach end-of-file even after the
  // child ended.
  close(out[1]);
  close(err[1]);
  pid_ = pid;
  out_fd_ = out[0];
  err_fd_ = err[0];
  // A pidfd turns readable when the process ends, so a single poll can wait for output and exit
  // together.
  pid_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pid_fd_ < 0) {
    error_ = "pidfd_open failed";
    kill(pid_, SIGKILL);
    Reap(true);
    return false;
  }
  return true;
}

// Does one read, which could block, so Pump calls it only after poll has reported the descriptor.
// End-of-file or a real error closes the stream; an interrupted read counts as still open.
bool Child::ReadFd(int &fd, std::string &into) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf));
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  close_fd(fd);
  return false;
}

// Once the status is collected the kernel may reuse the pid, so exited_ prevents a second waitpid.
void Child::Reap(bool block) {
  if (pid_ <= 0 || exited_) return;
  int st = 0;
  pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (r == pid_) {
    exited_ = true;
    // A child ended by SIGKILL (9) is reported as 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
}

template <typename Stop>
bool Child::Pump(std::chrono::steady_clock::time_point deadline, Stop stop) {
  // The condition is tested before the clock, so something already satisfied succeeds even with a
  // zero limit.
  while (!stop()) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p[3];
    int n = 0;
    if (out_fd_ >= 0) p[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) p[n++] = {err_fd_, POLLIN, 0};
    // An ended process leaves its pidfd readable, so it is dropped after reaping; otherwise poll
    // would return at once on every round.
    if (!exited_ && pid_fd_ >= 0) p[n++] = {pid_fd_, POLLIN, 0};
    if (n == 0) return stop();
    int r = poll(p, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return false;
    for (int i = 0; i < n && r > 0; i++) {
      // Tests any event, not just POLLIN: a closed pipe may report only POLLHUP and still has to
      // be read to reach end-of-file.
      if (!p[i].revents) continue;
      if (p[i].fd == out_fd_)
        ReadFd(out_fd_, out_);
      else if (p[i].fd == err_fd_)
        ReadFd(err_fd_, err_);
      else
        Reap(false);
    }
  }
  return true;
}

bool Child::WaitForLine(const std::string &text, milliseconds limit, std::string *line) {
  return WaitForAny({text}, limit, line) == 0;
}

int Child::WaitForAny(const std::vector<std::string> &texts, milliseconds limit,
                      std::string *line) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int found = -1;
  auto seen = [&] {
    // Only whole lines count; each line is matched once across calls.
    size_t nl;
    // Lines that match nothing are consumed too. With output "a\nb\n", waiting for "b" passes over
    // "a", and a later wait for "a" won't find it. An unfinished last line stays for the next
    // round.
    while ((nl = out_.find('\n', scanned_)) != std::string::npos) {
      std::string l = out_.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      // When one line holds several of the texts, the lowest index wins.
      for (size_t i = 0; i < texts.size(); i++)
        if (l.find(texts[i]) != std::string::npos) {
          found = static_cast<int>(i);
          if (line) *line = l;
          return true;
        }
    }
    return out_fd_ < 0;  // the child closed its output: nothing more will come
  };
  Pump(deadline, seen);
  return found;
}

bool Child::Signal(int sig) { return pid_ > 0 && !exited_ && kill(pid_, sig) == 0; }

int Child::Wait(milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Waiting for both streams to close as well as for the exit makes Out() and Err() complete on
  // success.
  bool done = Pump(deadline, [&] { return exited_ && out_fd_ < 0 && err_fd_ < 0; });
  if (!done) {
    kill(pid_, SIGKILL);
    Reap(true);
    close_fd(out_fd_);
    close_fd(err_fd_);
    return -1;
  }
  return status_;
}

std::vector<std::string> Child::OutLines() const { return split_lines(out_); }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zeltu-e2e-XXXXXX").string();
  // mkdtemp fills in the X's in place. On failure path_ stays empty, which Run and the destructor
  // check for.
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

RunResult Run(const std::vector<std::string> &argv, milliseconds limit) {
  RunResult r;
  // Declared before child so that it is destroyed after it: the child is gone before its working
  // directory is removed.
  TempDir dir;
  Child child;
  if (dir.Path().empty() || !child.Start(argv, dir.Path())) {
    r.err = child.Error();
    return r;
  }
  r.code = child.Wait(limit);
  r.out = child.Out();
  r.err = child.Err();
  r.lines = split_lines(r.out);
  return r;
}

pid_t SpawnLogged(const std::vector<std::string> &argv, const std::string &dir,
                  const std::vector<int> &keep) {
  // The result is ignored because the directory may already exist; if it can't be used, chdir
  // fails in the child, which exits with 127.
  mkdir(dir.c_str(), 0755);
  std::vector<char *> v;
  for (const auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
  v.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid < 0 ? -1 : pid;
  if (chdir(dir.c_str()) != 0) _exit(127);
  int fd = open("out.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  // Clearing the descriptor flags removes close-on-exec, so these stay open across execv.
  for (int k : keep) fcntl(k, F_SETFD, 0);
  execv(v[0], v.data());
  _exit(127);
}

}  // namespace e2e

namespace e2e {

Netns::~Netns() {
  // Asks holder_ rather than Pid(), which is -1 until ready, so a holder that started but never
  // reported ready is ended too.
  if (holder_.Pid() > 0) {
    holder_.Signal(SIGKILL);
    holder_.Wait(milliseconds(5000));
  }
}

bool Netns::Create(milliseconds limit, bool default_route) {
  const std::string route = default_route ? "ip route add default dev lo && " : "";
  // unshare and the final exec replace the process without forking, so the pid in holder_ ends up
  // being the sleep itself, the one Prefix() names and the destructor kills. The ready line is
  // printed only if the ip commands succeeded. The sleep bounds the holder's life to 600 seconds.
  if (!holder_.Start({"/usr/bin/unshare", "-n", "--", "/bin/sh", "-c",
                      "ip link set lo up && " + route + "echo netns-ready && exec sleep 600"},
                     "/"))
    return false;
  ready_ = holder_.WaitForLine("netns-ready", limit);
  return ready_;
}

std::vector<std::string> Netns::Prefix() const {
  if (!ready_) return {};
  return {"/usr/bin/nsenter", "-t", std::to_string(holder_.Pid()), "-n", "--"};
}

std::vector<std::string> Netns::Inside(std::vector<std::string> argv) const {
  const std::vector<std::string> p = Prefix();
  argv.insert(argv.begin(), p.begin(), p.end());
  return argv;
}

std::string UdpRequest(pid_t ns_pid, uint16_t port, const std::string &text, milliseconds limit) {
  std::string answer;
  // A thread of its own: entering a network namespace changes only the calling thread.
  std::thread t([&] {
    if (ns_pid > 0) {
      int ns = open(("/proc/" + std::to_string(ns_pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      int rc = setns(ns, CLONE_NEWNET);
      // Membership doesn't depend on the descriptor once setns has returned.
      close(ns);
      if (rc != 0) return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sendto(fd, text.data(), text.size(), 0, (struct sockaddr *)&to, sizeof(to)) ==
        (ssize_t)text.size()) {
      struct pollfd p = {fd, POLLIN, 0};
      // A longer answer is cut to 256 bytes, as recv discards the rest of a datagram.
      char buf[256];
      if (poll(&p, 1, static_cast<int>(limit.count())) == 1) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) answer.assign(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
  });
  // The thread works on this function's locals by reference, so it must finish before answer is
  // read and returned.
  t.join();
  return answer;
}

namespace {

void write_text(const char *path, const char *text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = write(fd, text, strlen(text));
  (void)n;
  close(fd);
}

}  // namespace

bool EnterPrivateLoopback() {
  if (unshare(CLONE_NEWNET) != 0) {
    // The ids are read before entering the user namespace, where they show as the overflow id
    // until the maps are written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    char map[64];
    // Without privileges the kernel refuses a gid_map write until setgroups is denied, so this
    // comes first.
    write_text("/proc/self/setgroups", "deny");
    // For uid 1000 this writes "0 1000 1": id 0 inside stands for 1000 outside, for a range of one
    // id.
    snprintf(map, sizeof(map), "0 %u 1", unsigned(uid));
    write_text("/proc/self/uid_map", map);
    snprintf(map, sizeof(map), "0 %u 1", unsigned(gid));
    write_text("/proc/self/gid_map", map);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
  // The current flags are fetched first so that IFF_UP is added to them instead of replacing them.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

bool WaitSignalCaught(pid_t pid, int sig, milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return false;
    char line[256];
    unsigned long long caught = 0;
    char state = '?';
    while (fgets(line, sizeof(line), f)) {
      if (sscanf(line, "State: %c", &state) == 1) continue;
      // State comes before SigCgt in the status file, so both are known when the loop stops here.
      if (sscanf(line, "SigCgt: %llx", &caught) == 1) break;
    }
    fclose(f);
    // Signal n is bit n-1 of the mask: SIGTERM (15) tests 0x4000.
    if (caught & (1ull << (sig - 1))) return true;
    // A zombie still has its status file, so a successful fopen doesn't show that the process is
    // running.
    if (state == 'Z' || state == 'X') return false;  // ended
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec ts = {0, 2 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace e2e
