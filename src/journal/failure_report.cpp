/*
 * Renders a list of failure records either as German text blocks or as a JSON array, keeping the
 * order of the list. Both forms dereference each record's cause without a check, so records must
 * have passed through read_failure_log() or had a cause set by hand. Both take the local time
 * stamp and fall back to UTC when it is empty.
 */
#include "journal/failure_report.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/timestamp.hpp"

namespace kelmora {

std::string failure_headline(const FailureRecord& f) {
  std::string line;
  // Adds the separator only between non-empty parts, so a missing program or error code leaves no
  // doubled or leading dot.
  const auto part = [&](std::string_view text) {
    if (text.empty()) return;
    if (!line.empty()) line += " · ";
    line += text;
  };
  part(timeutil::display_text(f.timestamp_local.empty() ? f.timestamp_utc : f.timestamp_local));
  part(f.program);
  part(f.artifact_name);
  part(phase_text_de(f.phase));
  if (!f.exit_code.empty()) part("Exitcode " + f.exit_code);
  part(f.error_code);
  return line;
}

std::string failures_text(const FailureList& failures, std::string_view newline) {
  if (failures.empty()) return std::string(NO_FAILURES_DE);
  std::string out;
  const auto line = [&](std::string_view text) {
    if (!out.empty()) out += newline;
    out += text;
  };
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const FailureRecord& f = failures[i];
    // With text already in `out`, line() adds a newline of its own, so this one makes two in a
    // row: one blank line.
    if (i > 0) out += newline;  // the empty line between blocks
    line(failure_headline(f));
    line("  Ursache: " + std::string(f.cause->title_de) + " (" + std::string(f.cause->key) + ")");
    line("  Erklärung: " + cause_explanation(*f.cause, "de"));
    if (!f.message.empty()) line("  Meldung: " + f.message);
    // Collected first so that a correlation ID without a machine starts the line without a
    // separator.
    std::string where;
    if (!f.machine.empty()) where = "Rechner: " + f.machine;
    if (!f.correlation_id.empty())
      where += (where.empty() ? "" : " · ") + std::string("Correlation-ID: ") + f.correlation_id;
    if (!where.empty()) line("  " + where);
  }
  return out;
}

std::string failures_json(const FailureList& failures, std::string_view newline) {
  json::Value document = json::Value::array();
  for (const FailureRecord& f : failures) {
    json::Value item = json::Value::object();
    item["time"] = f.timestamp_local.empty() ? f.timestamp_utc : f.timestamp_local;
    item["program"] = f.program;
    item["file"] = f.artifact_path.empty() ? f.artifact_name : f.artifact_path;
    item["phase"] = f.phase;
    const std::string_view exit = f.exit_code;
    const std::string_view digits = !exit.empty() && exit.front() == '-' ? exit.substr(1) : exit;
    // Eighteen digits always fit a long long, so std::stoll cannot throw: "-5" gives -5, while "",
    // "-" and "0x80" give null.
    if (!digits.empty() && digits.size() <= 18 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      item["exit_code"] = std::stoll(f.exit_code);
    else
      item["exit_code"] = nullptr;
    item["error_code"] = f.error_code;
    item["cause"] = std::string(f.cause->key);
    item["message"] = f.message;
    item["explanation_de"] = cause_explanation(*f.cause, "de");
    item["explanation_en"] = cause_explanation(*f.cause, "en");
    item["machine"] = f.machine;
    item["correlation_id"] = f.correlation_id;
    document.push_back(std::move(item));
  }
  json::WriteOptions options;
  options.newline = newline;
  return json::write(document, options);
}

}  // namespace kelmora
