#pragma once
// Quoting an argument vector into the one command line that CreateProcessW takes. Kept free of
// <windows.h> so that the rules are tested on every system.
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::platform::windows {

// Quotes one argument so that the C runtime's parser (and CommandLineToArgvW) gives it back unchanged:
// arguments without blanks, tabs, line breaks or quotes stay as they are; others are put in double
// quotes, quotes are escaped with a backslash, and backslashes are doubled where they precede a quote
// or the closing quote.
inline std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back('"');
  return out;
}

// The command line for an argument vector: every argument quoted, separated by single blanks.
inline std::string command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out.push_back(' ');
    out += quote_argument(argv[i]);
  }
  return out;
}

}  // namespace kelmora::platform::windows
