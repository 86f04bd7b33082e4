// The second words of "kelmora-journal team": the team journal in PostgreSQL (src/team). Only "push"
// synchronises first; the others read or set up the database and leave the local files alone, except
// "sync", which writes the team journal into the folder that --journal-root names.
#include "core/error.hpp"

#include <nlohmann/json.hpp>
#include "core/json_writer.hpp"
#include "identity/installation_identity.hpp"
#include "journal/failure_log.hpp"
#include "platform/platform.hpp"
#include "team/schema.hpp"
#include "team/team_journal.hpp"
#include "tools/journal_commands.hpp"

namespace kelmora::tools {

namespace {

// Each of the five commands gets its connection details here, so --database and --insecure act
// alike for all of them.
team::ConnectionSetting setting_of(const CommandContext& c) { return {c.database, c.insecure}; }

// Puts `newline` between the lines and none after the last.
std::string joined(const std::vector<std::string>& lines, std::string_view newline) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text.append(newline);
    text.append(line);
  }
  return text;
}

// Tells three outcomes apart by the schema version before and after. Equal versions mean nothing
// had to be done, 0 before means a new database, and anything else is an upgrade: 2 before and 3
// after reads "von Schema-Version 2 auf 3 gebracht".
CommandResult init(const CommandContext& c) {
  team::Connection connection(setting_of(c));
  const team::InitOutcome outcome = team::init_schema(connection);
  const std::string version = std::to_string(outcome.after);
  if (outcome.before == outcome.after)
    return "Team-Datenbank ist schon eingerichtet (Schema-Version " + version + ")";
  if (outcome.before == 0) return "Team-Datenbank eingerichtet (Schema-Version " + version + ")";
  return "Team-Datenbank von Schema-Version " + std::to_string(outcome.before) + " auf " + version +
         " gebracht";
}

// Sends the records of the context together with the ledger's folder and the failed attempts, then
// reports what was new to the database. Problems that do not stop the sending are gathered as
// warnings.
CommandResult push(const CommandContext& c) {
  // A failure log that cannot be read must not hold back the entries: they go without the failures.
  std::vector<std::string> warnings;
  // Stays empty when the log cannot be read, which keeps that case apart from a log without
  // failures.
  std::optional<FailureList> failures;
  try {
    // Only Error is caught here; any other exception ends the command before something is sent.
    failures = read_failure_log(c.source_root, c.now);
  } catch (const Error& e) {
    warnings.push_back(
        std::string("Warnung: Fehlversuche nicht gesendet, das Fehlerprotokoll ist nicht lesbar: ") +
        e.what());
  }
  // Initialised by position, so the values must stay in the order of PushInput's members.
  // `failures` is moved from and must not be read afterwards.
  const team::PushInput input{identity::ensure_installation_id(), platform::machine_name(), c.records,
                              c.journal_root, std::move(failures)};
  const team::PushOutcome o = team::push_journal(setting_of(c), input);
  // PostgreSQL text values cannot hold a NUL character, so such lines are left out and reported by
  // number.
  if (o.skipped_with_nul)
    warnings.push_back("Warnung: " + std::to_string(o.skipped_with_nul) +
                       " Ledger-Zeilen oder Fehlversuche mit einem NUL-Zeichen nicht gesendet");
  if (c.json) {
    json::Value v = json::Value::object();
    v["new_entries"] = o.new_entries;
    v["known_entries"] = o.known_entries;
    v["new_duplicates"] = o.new_duplicates;
    v["new_ledger_lines"] = o.new_ledger_lines;
    v["new_failures"] = o.new_failures;
    // The third argument is true in this file wherever the text is JSON, and left out for plain
    // text.
    CommandResult result(json::write(v, {.newline = c.newline}), 0, true);
    // Warnings travel beside the text and not in it, so the JSON document stays parseable.
    result.warnings = std::move(warnings);
    return result;
  }
  std::string text = "Team-Journal: " + std::to_string(o.new_entries) + " Einträge neu, " +
                     std::to_string(o.known_entries) + " hatte die Datenbank schon";
  if (o.new_duplicates)
    text += " (davon " + std::to_string(o.new_duplicates) + " zuerst von einem anderen Gerät gesendet)";
  text += "; " + std::to_string(o.new_ledger_lines) + " Ledger-Zeilen und " + std::to_string(o.new_failures) +
          " Fehlversuche neu";
  CommandResult result(std::move(text));
  result.warnings = std::move(warnings);
  return result;
}

// Hands over the connection setting, unlike init, status and audit, which open a connection
// themselves. A journal that was already up to date is a normal result and shows only as "changed"
// or in the wording.
CommandResult sync(const CommandContext& c) {
  const team::TeamSyncOutcome o = team::sync_team_journal(setting_of(c), c.journal_root);
  const std::string path = printable_path(o.journal);
  if (c.json) {
    json::Value v = json::Value::object();
    v["journal"] = path;
    v["entries"] = o.entries;
    v["agents"] = o.agents;
    v["changed"] = o.changed;
    return CommandResult(json::write(v, {.newline = c.newline}), 0, true);
  }
  return "Team-Journal: " + std::to_string(o.entries) + " Einträge von " + std::to_string(o.agents) +
         " Geräten " + (o.changed ? "geschrieben nach " : "unverändert in ") + path;
}

// Both forms are rendered from the same TeamStatus, so they describe one state of the database
// even if another device sends in the meantime.
CommandResult status(const CommandContext& c) {
  team::Connection connection(setting_of(c));
  const team::TeamStatus s = team::team_status(connection);
  if (c.json) return CommandResult(team::status_json(s, c.newline), 0, true);
  return team::status_text(s, c.newline);
}

// The lines are returned whether or not a chain is broken; the exit status alone carries the
// verdict for scripts. There is no JSON form, so c.json has no effect.
CommandResult audit(const CommandContext& c) {
  team::Connection connection(setting_of(c));
  const team::TeamAudit a = team::audit_team(connection);
  return CommandResult(joined(a.lines, c.newline), a.broken ? 1 : 0);
}

}  // namespace

// Filled by position, so a member inserted into JournalCommand shifts the values of each row. The
// first flag is true for push alone, the one command here that synchronises first; sync alone sets
// one more flag at the end.
std::vector<JournalCommand> team_commands() {
  return {
      {"init", init, false, false, {}, true},       {"push", push, true, false, {}, true},
      {"sync", sync, false, false, {}, true, true}, {"status", status, false, false, {}, true},
      {"audit", audit, false, false, {}, true},
  };
}

}  // namespace kelmora::tools
