// What a healthy run writes to the SDK log (the README's list, "What a healthy run logs"):
// the texts of the lines written at critical level whatever the log level; and the SDK log
// lines of a run's directory at one level.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zeltu_git_info.h"

namespace e2e {

// Critical lines of a healthy run, by their text's start (after the "[time][crt][where] "
// prefix); every one of them has its level fixed at critical. With messaging, its lines too.
inline std::vector<std::string> HealthyCriticalLines(bool messaging) {
  std::vector<std::string> lines = {
      // Start-up: the module list, the log's start, the build and the machine.
      "log_mod: id=", "log service initialize", "PACKAGE_INFO: Zeltu-MIVOLite-",
      "Version 1.9.7 built @ ",
      "KOSU Git b: " ZELTU_GIT_BRANCH " c: " ZELTU_GIT_COMMIT ", SDK Git b: " ZELTU_GIT_BRANCH
      " c: " ZELTU_GIT_COMMIT,
      "Hardware model: ",
      // The test's namespace has no default route.
      "get default route failed, errno=", "init service appid=app ",
      "init service option: ", "init service done, rval=0",
      // The join.
      "set cc version 1", "[mabe] CCGA res from ", "add dek server ", "Choose dek server ",
      "enc=1, login dek succeed, ip ", "join_spend_time=",
      // Teardown.
      "rtc service destruct ing...", "pre destroy callback q", "aft destroy callback q",
      "service_dns_proxy_fini...", "rtc service destruct done...", "log service finish"};
  if (messaging) {
    // The login's start and state steps, the first message to each peer, the logout.
    for (const char *l : {"Rtm manager start called, reason=GetAddrOK", "set state ",
                          "add peer_id=", "Rtm manager stop called, code=0 reason=Logout"})
      lines.push_back(l);
  }
  return lines;
}

// The SDK log lines in dir (its log files, any depth) at one level tag ("crt", "wrn", ...),
// each as its text after the "[time][level][where] " or "[time][level][module][where] "
// prefix (the time holds no "] ": the first one ends the prefix).
inline std::vector<std::string> LogTextsAt(const std::string &dir, const char *level) {
  std::vector<std::string> found;
  const std::string tag = std::string("][") + level + "]";
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() != "zeltu_rtc_sdk.log") continue;
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) {
      if (l.find(tag) == std::string::npos) continue;
      const size_t at = l.find("] ");
      found.push_back(at == std::string::npos ? l : l.substr(at + 2));
    }
  }
  return found;
}

// Whether text starts with one of the starts.
inline bool StartsWithAny(const std::string &text, const std::vector<std::string> &starts) {
  for (const auto &s : starts)
    if (text.rfind(s, 0) == 0) return true;
  return false;
}

}  // namespace e2e
