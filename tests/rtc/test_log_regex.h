// Whole-string matching with POSIX extended expressions (std::regex trips GCC's
// uninitialised-use warning under the sanitizer builds).
#pragma once

#include <regex.h>

#include <string>
#include <vector>

namespace rtc_test {

// True when `pattern` matches all of `s`; groups[i] receives capture i + 1.
inline bool re_match(const std::string &s, const std::string &pattern,
                     std::vector<std::string> *groups = nullptr) {
  regex_t re;
  if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED) != 0) return false;
  regmatch_t m[10];
  const bool ok = regexec(&re, s.c_str(), 10, m, 0) == 0;
  if (ok && groups) {
    groups->clear();
    for (int i = 2; i < 10 && m[i].rm_so >= 0; i++)
      groups->push_back(s.substr((size_t)m[i].rm_so, (size_t)(m[i].rm_eo - m[i].rm_so)));
  }
  regfree(&re);
  return ok;
}

}  // namespace rtc_test
