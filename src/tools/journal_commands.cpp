#include "tools/journal_commands.hpp"

#include <nlohmann/json.hpp>

#include "journal/digest_index.hpp"
#include "journal/failure_report.hpp"
#include "journal/ledger.hpp"
#include "journal/stats.hpp"
#include "journal/sync.hpp"
#include "journal/txt_export.hpp"
#include "journal/verify_report.hpp"
#include "platform/platform.hpp"
#include "signature/authenticode.hpp"
#include "site/site_build.hpp"
#include "tools/release_check.hpp"

namespace kelmora::tools {

std::string printable_path(const std::filesystem::path& path) {
  return platform::normal_path_text(platform::path_text(path));
}

namespace {

// The CA file's roots are read here once for every file of the command.
signature::ExamineOptions signature_options(const CommandContext& c) {
  signature::ExamineOptions options;
  options.ca_file = c.ca_file;
  if (c.ca_file) options.trust = signature::load_trust_store(*c.ca_file);
  options.now = c.now;
  return options;
}

}  // namespace

const std::vector<JournalCommand>& journal_commands() {
  static const std::vector<JournalCommand> commands = {
      {"sync",
       [](const CommandContext& c) -> CommandResult {
         return printable_path(c.journal_root / JOURNAL_FILE_NAME);
       }},
      {"stats",
       [](const CommandContext& c) -> CommandResult {
         return calculate_stats(c.records, c.now).to_json_text(c.newline);
       }},
      {"site",
       [](const CommandContext& c) -> CommandResult {
         return printable_path(site::build_site(c.journal_root, &c.records, c.source_root, c.now));
       }},
      {"export-txt",
       [](const CommandContext& c) -> CommandResult {
         const std::filesystem::path target = c.output ? *c.output : c.journal_root / "kelmora.txt";
         export_txt(c.records, target);
         return printable_path(target);
       }},
      // Checks the ledger and the logs against it; exit status 1 on any break.
      {"audit",
       [](const CommandContext& c) {
         const AuditReport report = audit_ledger(c.journal_root, c.source_root);
         std::string text;
         for (const std::string& line : report.lines) {
           if (!text.empty()) text.append(c.newline);
           text.append(line);
         }
         return CommandResult(std::move(text), report.broken ? 1 : 0);
       },
       false},
      {"verify",
       [](const CommandContext& c) {
         const DigestIndex index(c.records);
         std::vector<FileVerification> results;
         std::vector<std::vector<std::string>> lines;
         std::vector<json::Value> members;
         const signature::ExamineOptions options = signature_options(c);
         for (const auto& file : c.files) {
           results.push_back(verify_file(file, index));
           const signature::SignatureReport report = signature::examine_file(file, options);
           lines.push_back(signature::signature_lines_de(report));
           json::Value extra = json::Value::object();
           extra["signature"] = signature::signature_json(report);
           members.push_back(std::move(extra));
         }
         return CommandResult(c.json ? verification_json(results, c.records, c.newline, members)
                                     : verification_text(results, c.records, c.newline, lines),
                              verification_exit_status(results));
       },
       true, true},
      // Every signable file under the folders given, sorted by the state of its signature; exit status
      // 1 when any is not signed, damaged or without a time stamp, so that a pipeline can refuse to
      // publish.
      {"check-release",
       [](const CommandContext& c) {
         const DigestIndex index(c.records);
         ReleaseOptions options;
         options.examine = signature_options(c);
         const ReleaseReport report = check_release(c.files, index, options);
         return CommandResult(c.json ? release_json(report, c.newline) : release_text(report, c.newline),
                              report.passes() ? 0 : 1);
       },
       true, true},
      // The wrapper's failed attempts with their causes, newest first; the journal is synchronised all the
      // same, so that every command leaves the same files behind.
      {"failures",
       [](const CommandContext& c) -> CommandResult {
         const FailureList failures = read_failure_log(c.source_root, c.now);
         return c.json ? failures_json(failures, c.newline) : failures_text(failures, c.newline);
       }},
      // The signatures of the UTC billing month against the plan; with --fail-at a gate for pipelines.
      {"quota",
       [](const CommandContext& c) {
         const azure::QuotaMeter meter =
             azure::compute_quota_meter(utc_instants(c.records, c.now), c.plan, c.now);
         const bool reached = c.fail_at && meter.at_or_above(*c.fail_at);
         if (c.json) {
           return CommandResult(json::write(azure::quota_json(meter), {.newline = c.newline}),
                                reached ? 1 : 0);
         }
         std::string text;
         for (const std::string& line : azure::quota_lines_de(meter)) {
           if (!text.empty()) text.append(c.newline);
           text.append(line);
         }
         if (reached) {
           text.append(c.newline);
           text += "Grenze von " + azure::percent_text_de(*c.fail_at) + " erreicht: Exitstatus 1.";
         }
         return CommandResult(std::move(text), reached ? 1 : 0);
       }},
      // The team journal in PostgreSQL; the second word says what to do (team_commands.cpp).
      {"team", [](const CommandContext&) -> CommandResult { return std::string(); }, false, false,
       team_commands()},
  };
  return commands;
}

}  // namespace kelmora::tools
