// The journal tool's command line: NUL-separated arguments. Parsing never crashes; an error always
// comes with the usage line, and an accepted command word is one of the four commands.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli_args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing NUL still yields its empty last argument; substr
  // accepts a start equal to the size.
  while (start <= input.size()) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  // For empty input the loop has run once and stored one empty argument; clearing it lets the
  // parser see a call without arguments. A single NUL byte keeps its two empty ones.
  if (size == 0) args.clear();

  const std::vector<std::string> commands = {"sync", "stats", "site", "export-txt"};
  kelmora::cli::ArgumentParser parser("kelmora-journal", "Kelmora synchronisieren und auswerten");
  parser.add_positional("command", commands, true);
  parser.add_option("journal-root");
  parser.add_option("source-root");
  parser.add_option("output");
  parser.add_flag("version");

  const kelmora::cli::ParseResult result = parser.parse(args);
  using Outcome = kelmora::cli::ParseResult::Outcome;
  switch (result.outcome) {
    case Outcome::Error:
      if (result.output.rfind("usage: kelmora-journal", 0) != 0 || result.error.empty()) std::abort();
      break;
    case Outcome::Help:
      // The same text as the parser's description above; both have to change together.
      if (result.output.find("Kelmora synchronisieren und auswerten") == std::string::npos) std::abort();
      break;
    case Outcome::Ok:
      if (auto command = result.positional("command")) {
        bool known = false;
        for (const auto& c : commands) known = known || c == *command;
        if (!known) std::abort();
      }
      for (const auto& [key, value] : result.values) {
        // Flags are not looked at here, but "version" among the values would abort, since it is
        // declared as a flag and takes no value.
        if (key != "journal-root" && key != "source-root" && key != "output") std::abort();
      }
      break;
  }
  return 0;
}
