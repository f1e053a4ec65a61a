// Child processes and private network namespaces for tests and benchmarks: a program run with
// its output captured and every wait bounded (what the end-to-end tests drive the demo and
// testnet with), a bounded run with an environment variable, a child logging to a file, and
// the ways into a private loopback-only network.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

using std::chrono::milliseconds;

class Child {
 public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  // Kills a child that is still running.
  ~Child();

  // Starts argv[0] (a path) in cwd, standard input from /dev/null, with `env` ("NAME=value"
  // texts) added to this process's environment. False with a reason in Error() when it can't
  // start.
  bool Start(const std::vector<std::string> &argv, const std::string &cwd,
             const std::vector<std::string> &env = {});
  // Reads output until a whole stdout line holds `text`, the child ends, or `limit` passes.
  bool WaitForLine(const std::string &text, milliseconds limit, std::string *line = nullptr);
  // As WaitForLine for the first line holding any of `texts`: its index, or -1.
  int WaitForAny(const std::vector<std::string> &texts, milliseconds limit,
                 std::string *line = nullptr);
  bool Signal(int sig);
  // The exit status (0..255, or 128 + signal), once the child has ended and closed its output;
  // -1 when `limit` passed first, after which the child is killed.
  int Wait(milliseconds limit);

  const std::string &Out() const { return out_; }
  const std::string &Err() const { return err_; }
  std::vector<std::string> OutLines() const;
  const std::string &Error() const { return error_; }
  pid_t Pid() const { return pid_; }

 private:
  // Reads what is there until stop() holds or the deadline; false at the deadline.
  template <typename Stop>
  bool Pump(std::chrono::steady_clock::time_point deadline, Stop stop);
  bool ReadFd(int &fd, std::string &into);
  void Reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pid_fd_ = -1;
  size_t scanned_ = 0;  // stdout up to here has been matched
  bool exited_ = false;
  int status_ = -1;
  std::string out_, err_, error_;
};

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &Path() const { return path_; }

 private:
  std::string path_;
};

struct RunResult {
  int code = -1;  // as Child::Wait
  std::string out, err;
  std::vector<std::string> lines;
};

// Runs argv to its end in a fresh directory, at most `limit`.
RunResult Run(const std::vector<std::string> &argv, milliseconds limit);

// Starts argv in dir (made if missing) with stdout and stderr to dir/out.log; the descriptors in
// `keep` are inherited. The pid, or -1. For long runs whose output nobody reads as it comes.
pid_t SpawnLogged(const std::vector<std::string> &argv, const std::string &dir,
                  const std::vector<int> &keep);

}  // namespace e2e

namespace e2e {

// A private network namespace with only its own loopback up, held open by a small process, so
// the SDK's fixed loopback ports are the test's own and nothing can leave the machine.
class Netns {
 public:
  ~Netns();
  // False when namespaces can't be made here; then Prefix() is empty and children run in this
  // process's namespace. With default_route the loopback is also the default route, as on a
  // device on a network.
  bool Create(milliseconds limit, bool default_route = false);
  // Put in front of a child's argv to run it inside the namespace.
  std::vector<std::string> Prefix() const;
  // argv with Prefix() in front.
  std::vector<std::string> Inside(std::vector<std::string> argv) const;
  // The process holding the namespace open, -1 without one.
  pid_t Pid() const { return ready_ ? holder_.Pid() : -1; }

 private:
  Child holder_;
  bool ready_ = false;
};

// Sends one text datagram to 127.0.0.1:port from inside the network namespace of process
// ns_pid (-1: this process's own) and waits at most `limit` for the one-datagram answer. The
// answer, or "" when none came.
std::string UdpRequest(pid_t ns_pid, uint16_t port, const std::string &text, milliseconds limit);

// Moves this process into a fresh network namespace with only lo up (in a user namespace of its
// own where only that allows it); false leaves it where it was.
bool EnterPrivateLoopback();

// Bounded wait until process pid catches signal sig (its handler is installed); false at the
// limit or when the process has ended.
bool WaitSignalCaught(pid_t pid, int sig, milliseconds limit);

}  // namespace e2e
