#pragma once
// The commands of the journal tool. Each runs after the synchronisation (unless it says otherwise) and
// returns what the tool prints and its exit status. A new command is one more entry in
// journal_commands().
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "azure/quota.hpp"
#include "core/timestamp.hpp"
#include "journal/record.hpp"

namespace kelmora::tools {

struct CommandContext {
  std::filesystem::path journal_root;           // as given (or the default workspace)
  std::filesystem::path source_root;            // as given (or the default source root of the journal root)
  std::optional<std::filesystem::path> output;  // --output
  const std::vector<std::filesystem::path>& files;  // the file arguments ("verify"; "check-release": folders)
  bool json = false;                                // --json ("verify" and "failures" read it)
  const RecordList& records;
  timeutil::Seconds now;     // the moment the synchronisation took as now
  std::string_view newline;  // the platform's line end, for output of several lines
  // "quota": the plan (--plan, else the saved one; nullopt for none) and --fail-at, checked by the tool.
  std::optional<azure::QuotaPlan> plan = std::nullopt;
  std::optional<double> fail_at = std::nullopt;
  // "verify" and "check-release": --ca, the trusted roots the signatures' chains are checked against.
  std::optional<std::filesystem::path> ca_file = std::nullopt;
  // "team": the database (--database, else KELMORA_DATABASE; checked by the tool) and --insecure.
  std::string database = {};
  bool insecure = false;
};

// What a command prints on standard output (without the final line end) and the tool's exit status.
struct CommandResult {
  std::string text;
  int status = 0;
  bool is_json = false;                    // printed as it is (no escaping of control characters)
  std::vector<std::string> warnings = {};  // printed on standard error, one a line; the status stands
  CommandResult(std::string t, int s = 0,  // NOLINT(google-explicit-constructor): most commands only print
                bool json = false)
      : text(std::move(t)), status(s), is_json(json) {}
};

struct JournalCommand {
  std::string name;
  // Throws on failure.
  std::function<CommandResult(const CommandContext&)> run;
  // False for a command that only checks and must not change what it checks (audit): the tool then
  // does not synchronise, and the context holds no records.
  bool synchronises = true;
  // Whether the command takes file arguments; the others refuse them as a usage error.
  bool takes_files = false;
  // A command word that needs a second one ("team push"): the second word is taken from the file
  // arguments and names one of these, which then runs in its place.
  std::vector<JournalCommand> subcommands = {};
  // Whether the command works on the team database (the tool then requires one).
  bool needs_database = false;
  // Whether --journal-root must be given (the tool then refuses to fall back to the default workspace).
  bool needs_journal_root = false;
};

// In the order the usage shows them.
const std::vector<JournalCommand>& journal_commands();
// The second words of "team": init, push, sync, status, audit (team_commands.cpp).
std::vector<JournalCommand> team_commands();
inline constexpr std::string_view DEFAULT_COMMAND = "stats";

// A composed path as the tool prints it: the platform's normal path form.
std::string printable_path(const std::filesystem::path& path);

}  // namespace kelmora::tools
