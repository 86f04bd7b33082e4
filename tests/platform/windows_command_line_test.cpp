// The Windows command-line quoting is plain text work, so it is tested natively as well as under Windows.
#include "platform/windows_command_line.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using kelmora::platform::windows::command_line;
using kelmora::platform::windows::quote_argument;

// The C runtime's rules for splitting a command line (the arguments after the program name): white
// space separates arguments outside quotes; 2n backslashes before a quote give n backslashes and the
// quote toggles quoting; 2n+1 backslashes before a quote give n backslashes and a literal quote;
// backslashes elsewhere are literal.
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
      if (line[i] == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(line[i++]);
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsCommandLine, QuotesOnlyWhereNeeded) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"trailing\\", "trailing\\"},
      {"with space\\", "\"with space\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"\\\\server\\share", "\\\\server\\share"},
      {"ümlaut", "ümlaut"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_argument(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(split_command_line(quote_argument(c.arg)), std::vector<std::string>{c.arg}) << c.arg;
  }
  EXPECT_EQ(command_line({"prog", "a b", ""}), "prog \"a b\" \"\"");
}

TEST(WindowsCommandLine, ArbitraryArgumentsSurviveTheRoundTrip) {
  const std::string alphabet[] = {"a", " ", "\t", "\\", "\"", "ü", "x"};
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> argv;
    const int count = 1 + static_cast<int>(rng() % 4);
    for (int a = 0; a < count; ++a) {
      std::string arg;
      const int length = static_cast<int>(rng() % 9);
      for (int k = 0; k < length; ++k) arg += alphabet[rng() % std::size(alphabet)];
      argv.push_back(arg);
    }
    ASSERT_EQ(split_command_line(command_line(argv)), argv) << command_line(argv);
  }
}

}  // namespace
