// The demo's fixed texts as a person reads them, shared by the in-process and the
// child-process tests.
#pragma once

#include <ctype.h>

#include <string>
#include <vector>

namespace e2e {

// Builds the help and configuration texts a test expects from the demo, and recognises timestamped
// lines whose time cannot be known ahead. The two builders return lines without line ends, to be
// compared singly or turned into one block by Joined. Spacing, dashes and the blank that ends the
// last usage line are part of the text, so they must stay exactly as the demo prints them.
inline std::vector<std::string> UsageLines(const std::string &prog) {
  return {
      "",
      "Usage: " + prog + " [OPTION]",
      " -h, --help                : show help info",
      " -i, --app-id              : application id (required)",
      " -t, --token               : token for authentication (optional, beside the app id)",
      " -c, --channel-id          : channel name (required)",
      " -u, --user-id             : user id; default is 0 (the server picks one)",
      " -L, --log-level           : SDK log level 1..8, default 8; -1 disables the log",
      " -R, --recv-only           : do not send stream message data",
      " --ordered                 : create ordered data stream",
      " --reliable                : create reliable data stream (needs --ordered)",
      " --log_path                : the log path, default: io.zeltu.rtc_sdk",
      " --send_size               : the send stream message size, bytes; default 4 (at least 4, "
      "the SDK sends up to 1024)",
      " --pps                     : Packets Per Second, 1..255; default 10",
      "",
      "Example:",
      "    " + prog +
          " --app-id xxx [--token xxx] --channel-id xxx [--recv-only] [--ordered] [--reliable] ",
  };
}

// The last line gets its line end too: {"a", "b"} gives "a\nb\n", and an empty list gives an empty
// string.
inline std::string Joined(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines) s += l + "\n";
  return s;
}

// The numeric fields have no initial values, so they must be set before ConfigLines reads them.
struct ConfigShown {
  std::string appid, channel, token, log_path;
  unsigned uid;
  int log_level;
  int recv_only, ordered, reliable;
  unsigned send_size, pps;
};

// Switches appear as numbers, 1 rather than true, and an empty token leaves its line ending in the
// blank after the colon.
inline std::vector<std::string> ConfigLines(const ConfigShown &c) {
  return {
      "---------------app config show start---------------------",
      "<common config info>:",
      "  appid                   : " + c.appid,
      "  channel                 : " + c.channel,
      "  token                   : " + c.token,
      "  uid                     : " + std::to_string(c.uid),
      "  log-level               : " + std::to_string(c.log_level),
      "  log_path                : " + c.log_path,
      "<advanced config info>    -",
      "  received_only      : " + std::to_string(c.recv_only),
      "  ordered                 : " + std::to_string(c.ordered),
      "  reliable                : " + std::to_string(c.reliable),
      "  send_size               : " + std::to_string(c.send_size),
      "  pps                     : " + std::to_string(c.pps),
      "---------------app config show end-----------------------",
  };
}

// Whether text matches shape, where each 'd' of the shape stands for one digit.
inline bool MatchesShape(const std::string &text, const std::string &shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    // The cast keeps isdigit defined for bytes above 127, which are negative where char is signed.
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return false;
  }
  return true;
}

// "[YYYY-MM-DD HH:MM:SS.mmm][TAG] text" with the given tag and text.
inline bool IsPrefixedLine(const std::string &line, const std::string &tag,
                           const std::string &text) {
  // The shape is 25 characters long and checks digits, not ranges, so month 99 passes. The length
  // test runs first because substr throws when it starts past the end. The tag must be given with
  // its brackets.
  static const std::string when = "[dddd-dd-dd dd:dd:dd.ddd]";
  return line.size() >= when.size() && MatchesShape(line.substr(0, when.size()), when) &&
         line.substr(when.size()) == tag + " " + text;
}

}  // namespace e2e
