// The command lines of both programs: the first byte picks the program, the rest are NUL-separated
// arguments. Parsing never crashes; an error always comes with the program's usage line; help names
// the program's description; accepted values and flags are only the program's own.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/option_tables.hpp"

namespace {

// Each NUL ends one argument and opens the next, so neighbouring or trailing NULs give empty
// arguments: "a\0" yields "a" and "".
std::vector<std::string> split_arguments(std::string_view input) {
  std::vector<std::string> args;
  if (input.empty()) return args;
  std::size_t start = 0;
  while (start <= input.size()) {
    // Without a further NUL, find returns npos. Clamped to the size, it moves start past the end
    // and stops the loop; unclamped, npos + 1 would wrap to 0 and the loop would start over.
    const std::size_t end = std::min(input.find('\0', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void check(const kelmora::cli::ParseResult& result, std::string_view program, std::string_view description,
           const std::set<std::string>& options, const std::set<std::string>& flags,
           const std::vector<std::string>& commands) {
  using Outcome = kelmora::cli::ParseResult::Outcome;
  switch (result.outcome) {
    case Outcome::Error:
      // rfind with position 0 matches at the very start only, so the usage line has to open the
      // output.
      if (result.output.rfind("usage: " + std::string(program), 0) != 0 || result.error.empty()) std::abort();
      break;
    case Outcome::Help:
      if (result.output.find(description) == std::string::npos) std::abort();
      break;
    case Outcome::Ok:
      for (const auto& [key, value] : result.values) {
        if (!options.count(key)) std::abort();
      }
      for (const auto& flag : result.flags) {
        if (!flags.count(flag)) std::abort();
      }
      // With an empty command list, as the desktop program passes, known stays false and any
      // command word aborts.
      if (auto command = result.positional("command")) {
        bool known = false;
        for (const auto& c : commands) known = known || c == *command;
        if (!known) std::abort();
      }
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Only the lowest bit counts: '1' (0x31) picks the desktop program, '0' (0x30) the journal tool.
  const bool desktop = (data[0] & 1) != 0;
  const auto args = split_arguments(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (desktop) {
    check(kelmora::cli::desktop_program_parser().parse(args), "kelmora",
          kelmora::cli::DESKTOP_PROGRAM_DESCRIPTION, {"journal-root", "source-root"},
          {"version", "install-wrapper", "sync", "build-site", "open-site"}, {});
  } else {
    const std::vector<std::string> commands = {"sync",   "stats",         "site",     "export-txt", "audit",
                                               "verify", "check-release", "failures", "quota",      "team"};
    // Parser and check share the command list, but the option and flag names are spelled out here.
    // One that is new in the parser's table must be added here too, or the first input that uses
    // it aborts.
    check(kelmora::cli::journal_tool_parser(commands).parse(args), "kelmora-journal",
          kelmora::cli::JOURNAL_TOOL_DESCRIPTION,
          {"journal-root", "source-root", "output", "plan", "fail-at", "ca", "database"},
          {"json", "insecure", "version"}, commands);
  }
  return 0;
}
