/*
 * Turns finished file lookups into text for people, a JSON document for scripts and an exit
 * status. For the text, each file's block takes its result line from verification_outcome() and
 * one verified_entry_line() per match; the JSON is built as a tree and serialised at the end. Both
 * look up a result's match positions in the record list passed with it, and no state is kept
 * between calls.
 */
#include "journal/verify_report.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "platform/platform.hpp"

namespace kelmora {

std::string verified_entry_line(const JournalRecord& record) {
  std::string line;
  bool first = true;
  for (Field f : {Field::TimestampLocal, Field::Program, Field::CaptureMode, Field::Status, Field::Source}) {
    if (!first) line += " | ";
    first = false;
    line += record[f];
  }
  // The team journal answers where, too.
  if (!record.agent().empty()) line += " | Gerät " + std::string(record.agent());
  return line;
}

std::string verification_outcome(const FileVerification& result) {
  // Tested before found(), so that an unreadable file is not reported as one without an entry.
  if (!result.error.empty()) return "Nicht lesbar: " + result.error;
  if (!result.found()) return "Nicht gefunden: kein Eintrag im Journal";
  const std::size_t n = result.matches.size();
  return "Gefunden: " + std::to_string(n) + (n == 1 ? " Eintrag" : " Einträge");
}

std::string verification_text(const std::vector<FileVerification>& results, const RecordList& records,
                              std::string_view newline,
                              std::span<const std::vector<std::string>> extra_lines) {
  std::string out;
  // Puts the line end before a line, not after it, so the text ends without one.
  const auto line = [&](std::string_view text) {
    if (!out.empty()) out += newline;
    out += text;
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    const FileVerification& r = results[i];
    // Ends the previous block's last line; line() below adds a second line end, and the two
    // together leave the gap.
    if (i > 0) out += newline;  // the empty line between blocks
    line("Datei: " + platform::path_text(r.file));
    if (r.error.empty()) line("SHA-256: " + r.digest);
    line(verification_outcome(r));
    for (std::uint32_t position : r.matches) line("  " + verified_entry_line(records.at(position)));
    if (i < extra_lines.size())
      for (const std::string& extra : extra_lines[i]) line(extra);
  }
  return out;
}

std::string verification_json(const std::vector<FileVerification>& results, const RecordList& records,
                              std::string_view newline, std::span<const json::Value> extra_members) {
  json::Value document = json::Value::array();
  for (std::size_t i = 0; i < results.size(); ++i) {
    const FileVerification& r = results[i];
    json::Value item = json::Value::object();
    item["file"] = platform::path_text(r.file);
    item["digest"] = r.error.empty() ? json::Value(r.digest) : json::Value(nullptr);
    if (!r.error.empty()) item["error"] = r.error;
    json::Value entries = json::Value::array();
    for (std::uint32_t position : r.matches) {
      json::Value entry = json::Value::object();
      records.at(position).for_each([&](std::string_view name, std::string_view value) {
        entry[std::string(name)] = std::string(value);
      });
      if (!records.at(position).agent().empty()) entry["Agent"] = std::string(records.at(position).agent());
      entries.push_back(std::move(entry));
    }
    item["entries"] = std::move(entries);
    // Runs last, so an extra member named like one set above replaces it. A value that is not an
    // object is skipped, and files beyond the span's end get no extras.
    if (i < extra_members.size() && extra_members[i].is_object())
      for (const auto& [key, value] : extra_members[i].items()) item[key] = value;
    document.push_back(std::move(item));
  }
  json::WriteOptions options;
  options.newline = newline;
  return json::write(document, options);
}

int verification_exit_status(const std::vector<FileVerification>& results) {
  // An empty list gives 0, since all_of holds when there is nothing to test.
  return std::all_of(results.begin(), results.end(), [](const FileVerification& r) { return r.found(); }) ? 0
                                                                                                          : 1;
}

}  // namespace kelmora
