// kelmora-journal: synchronises the journal, then prints the statistics, the journal path, writes the
// TXT overview or looks files up by their SHA-256 ("verify", which also synchronises first so that it
// answers from the raw logs as they are now) or lists the wrapper's failed attempts with their causes
// ("failures") or measures the month's signatures against the plan's quota ("quota", exit status 1 at
// or above --fail-at) or examines the signatures of every file of release folders ("check-release", exit
// status 1 when a file is not signed, damaged or without time stamp); "audit" checks the ledger instead;
// "team init|push|sync|status|audit" works with the team journal in PostgreSQL (--database or
// KELMORA_DATABASE, else a usage error; "team sync" also needs --journal-root). A journal root whose
// kelmora.csv is the team journal (journal_file.hpp) is read, not synchronised: the commands work on the
// team's entries, and the local raw logs cannot overwrite them ("team push" refuses such a root). Findings of
// the synchronisation (rewritten raw logs, an unusable ledger) go to standard error, one line each, and leave
// the exit status at 0. Exit status 0 on success, 1 when the work fails, the audit finds a break or a
// verified file has no entry, 2 on a command-line error.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "azure/quota.hpp"
#include "journal/journal_file.hpp"
#include "journal/locations.hpp"
#include "journal/sync.hpp"
#include "kelmora/version.hpp"
#include "platform/platform.hpp"
#include "signature/authenticode.hpp"
#include "team/database.hpp"
#include "tools/cli_args.hpp"
#include "tools/journal_commands.hpp"
#include "tools/option_tables.hpp"
#include "tools/terminal_text.hpp"

namespace {

using namespace kelmora;

// Human-readable text, with its control characters escaped (tools/terminal_text.hpp).
void write_out(std::FILE* stream, const std::string& text) {
  const std::string safe = tools::terminal_safe(text, platform::newline());
  std::fwrite(safe.data(), 1, safe.size(), stream);
  std::fflush(stream);
}

// JSON, as it is: its strings escape the C0 characters themselves, and their values stay unchanged.
void write_json(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// "\n" of the parser's texts in the platform's line end.
std::string with_newlines(const std::string& text) {
  const std::string_view nl = platform::newline();
  if (nl == "\n") return text;
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out.append(nl);
    else
      out.push_back(c);
  }
  return out;
}

cli::ArgumentParser make_parser() {
  std::vector<std::string> names;
  for (const auto& command : tools::journal_commands()) names.push_back(command.name);
  return cli::journal_tool_parser(names);
}

// Keeps the records until the process ends, when the system takes back their memory at once: freeing
// hundreds of thousands of them one by one would only delay the end. Reachable to the last, so leak
// checkers do not count them.
void leave_to_the_system(RecordList&& records) {
  static RecordList* const kept = new RecordList();
  kept->swap(records);
}

// "80", "99.5": a finite percentage of 0 or more; nullopt otherwise.
std::optional<double> percent_limit(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value < 0) {
    return std::nullopt;
  }
  return value;
}

int run(const std::vector<std::string>& args) {
  const std::string_view nl = platform::newline();
  const cli::ParseResult parsed = make_parser().parse(args);
  if (parsed.outcome == cli::ParseResult::Outcome::Help) {
    write_out(stdout, with_newlines(parsed.output));
    return 0;
  }
  if (parsed.outcome == cli::ParseResult::Outcome::Error) {
    write_out(stderr, with_newlines(parsed.output));
    return 2;
  }
  if (parsed.has_flag("version")) {
    write_out(stdout, std::string(VERSION) + std::string(nl));
    return 0;
  }

  const std::string command_name = parsed.positional("command").value_or(std::string(tools::DEFAULT_COMMAND));
  const tools::JournalCommand* command = nullptr;
  for (const auto& c : tools::journal_commands())
    if (c.name == command_name) command = &c;
  // File arguments belong to the commands that take them, and those need at least one.
  const auto usage_error = [](const std::string& message) {
    write_out(stderr, with_newlines(make_parser().usage() + "kelmora-journal: error: " + message + "\n"));
    return 2;
  };
  std::vector<std::string> rest = parsed.list;
  // "team push": the second word picks the command that runs.
  if (!command->subcommands.empty()) {
    std::string words;
    for (const auto& s : command->subcommands) words += (words.empty() ? "" : ", ") + s.name;
    const tools::JournalCommand* chosen = nullptr;
    for (const auto& s : command->subcommands)
      if (!rest.empty() && s.name == rest.front()) chosen = &s;
    if (chosen == nullptr) {
      return usage_error(rest.empty() ? command->name + ": Unterbefehl fehlt (" + words + ")"
                                      : command->name + ": unbekannter Unterbefehl \"" + rest.front() +
                                            "\" (" + words + ")");
    }
    rest.erase(rest.begin());
    command = chosen;
  }
  if (!command->takes_files && !rest.empty()) {
    std::string list;
    for (const auto& f : rest) list += (list.empty() ? "" : " ") + f;
    return usage_error("unrecognized arguments: " + list);
  }
  if (command->takes_files && rest.empty()) return usage_error("the following arguments are required: file");
  std::vector<fs::path> files;
  for (const auto& f : rest) files.push_back(platform::path_from_text(f));
  std::string database;
  if (command->needs_database) {
    const auto text = team::resolve_connection_text(parsed.value("database"));
    if (!text) return usage_error("keine Team-Datenbank angegeben: --database oder KELMORA_DATABASE setzen");
    database = *text;
  }
  if (command->needs_journal_root && !parsed.value("journal-root"))
    return usage_error(command_name + " " + command->name +
                       ": --journal-root fehlt (der Ordner für das Team-Journal)");

  // The gate's inputs are checked before anything is written, like every other usage error.
  std::optional<azure::QuotaPlan> plan;
  std::optional<double> fail_at;
  if (command->name == "quota") {
    try {
      const auto plan_text = parsed.value("plan");
      plan =
          plan_text ? azure::parse_plan(*plan_text) : azure::load_quota_plan(azure::default_settings_file());
    } catch (const azure::QuotaPlanError& e) {
      return usage_error(std::string("--plan: ") + e.what());
    }
    if (const auto text = parsed.value("fail-at")) {
      fail_at = percent_limit(*text);
      if (!fail_at) return usage_error("--fail-at: \"" + *text + "\" ist kein Prozentwert von 0 an");
      // Without a quota there is no percentage, and a gate that cannot decide must not let a build pass.
      if (!plan) {
        return usage_error(
            "--fail-at: kein Tarif gewählt; --plan angeben oder den Tarif im Azure-Dialog wählen");
      }
    }
  }

  // The roots for the signatures' chains must be readable before anything is written.
  std::optional<fs::path> ca_file;
  if (const auto ca_text = parsed.value("ca")) {
    ca_file = platform::path_from_text(*ca_text);
    if (const auto problem = signature::ca_file_problem(*ca_file)) return usage_error("--ca: " + *problem);
  }

  try {
    const auto root_text = parsed.value("journal-root");
    const fs::path journal_root = root_text ? platform::path_from_text(*root_text) : default_workspace();
    const auto source_text = parsed.value("source-root");
    const fs::path source_root =
        source_text ? platform::path_from_text(*source_text) : default_source_root(journal_root);
    const auto output_text = parsed.value("output");
    const std::optional<fs::path> output =
        output_text ? std::optional<fs::path>(platform::path_from_text(*output_text)) : std::nullopt;

    const timeutil::Seconds now = timeutil::current_time();
    SyncOutcome synced;
    const bool team_journal =
        command->synchronises && journal_form(journal_root / JOURNAL_FILE_NAME) == JournalForm::Team;
    if (team_journal && command->needs_database) {
      throw Error("Der Ordner '" + platform::path_text(journal_root) +
                  "' hält das Team-Journal; \"team push\" sendet nur das Journal eines Geräts");
    }
    if (team_journal) {
      synced = SyncOutcome(read_journal_file(journal_root / JOURNAL_FILE_NAME));
    } else if (command->synchronises) {
      synced = sync_journal_checked(journal_root, source_root, true, now);
      // Rewritten logs and an unusable ledger are warnings: the synchronisation itself succeeded.
      for (const LedgerFinding& finding : synced.findings)
        write_out(stderr, finding.message_de + std::string(nl));
    }
    const tools::CommandContext context{
        journal_root, source_root, output,  files,    parsed.has_flag("json"),    synced.records, now, nl,
        plan,         fail_at,     ca_file, database, parsed.has_flag("insecure")};
    const tools::CommandResult result = command->run(context);
    for (const std::string& warning : result.warnings) write_out(stderr, warning + std::string(nl));
    // "stats" always prints JSON, "verify" and "check-release" with --json, the team commands when they
    // say so.
    const bool json = result.is_json || command->name == "stats" ||
                      ((command->name == "verify" || command->name == "check-release") && context.json);
    (json ? write_json : write_out)(stdout, result.text + std::string(nl));
    leave_to_the_system(std::move(synced.records));
    return result.status;
  } catch (const std::exception& e) {
    write_out(stderr, std::string(e.what()) + std::string(nl));
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  kelmora::platform::return_large_blocks_to_the_system();
  kelmora::platform::binary_standard_streams();
  return run(kelmora::platform::program_arguments(argc, argv));
}
