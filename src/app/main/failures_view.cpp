/*
 * Turns the list of failed signing attempts into the texts and selections a view needs, without
 * touching a widget. The search texts are built once per list and belong to it by index; filtering
 * returns positions in that same list, so both must come from the same unchanged FailureList. One
 * table of log columns feeds both the search texts and the copied text, which keeps their fields
 * in step. Every record needs a non-null cause, as it is dereferenced unchecked.
 */
#include "app/main/failures_view.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "app/main/main_texts.hpp"
#include "core/unicode.hpp"
#include "journal/failure_report.hpp"
#include "journal/text_match.hpp"

namespace kelmora::app {

namespace {

// The log's columns and the values of an attempt, in the file's order.
std::array<std::pair<std::string_view, const std::string*>, 16> log_cells(const FailureRecord& f) {
  // The cells point into the record and are valid only while it lives. The array size must match
  // the entries: one entry fewer under the same 16 would leave a null pointer that the loops
  // dereference.
  return {{{"TimestampLocal", &f.timestamp_local},
           {"TimestampUTC", &f.timestamp_utc},
           {"Program", &f.program},
           {"ArtifactName", &f.artifact_name},
           {"ArtifactPath", &f.artifact_path},
           {"Phase", &f.phase},
           {"ExitCode", &f.exit_code},
           {"ErrorCode", &f.error_code},
           {"Message", &f.message},
           {"Endpoint", &f.endpoint},
           {"CodeSigningAccountName", &f.account},
           {"CertificateProfileName", &f.profile},
           {"CorrelationId", &f.correlation_id},
           {"Machine", &f.machine},
           {"OperationId", &f.operation_id},
           {"FileSha256", &f.file_sha256}}};
}

std::string haystack(const FailureRecord& f) {
  std::string joined;
  for (const auto& [name, value] : log_cells(f)) {
    // The blank after each value keeps the end of one field and the start of the next from forming
    // a word that neither contains.
    joined += *value;
    joined += ' ';
  }
  // The German phase text and the cause's title and key are searchable too, so a word read in the
  // table finds its row.
  joined += phase_text_de(f.phase);
  joined += ' ';
  joined += f.cause->title_de;
  joined += ' ';
  joined += f.cause->key;
  // Folded the same way as the query in filter_failures(); changing only one of the two breaks the
  // search.
  return journal_text::fold(joined);
}

// A value on one line of the copy text.
std::string one_line(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

std::vector<std::string> failure_month_choices(const FailureList& failures) {
  // Duplicates merge and the order is descending, so months written like "2024-05" list the newest
  // first. Records without a month add no choice.
  std::set<std::string, std::greater<>> months;
  for (const FailureRecord& f : failures)
    if (!f.month.empty()) months.insert(f.month);
  std::vector<std::string> out{std::string(ALL_CHOICE)};
  out.insert(out.end(), months.begin(), months.end());
  return out;
}

std::vector<std::string> failure_program_choices(const FailureList& failures) {
  std::set<std::string, std::less<>> distinct;
  for (const FailureRecord& f : failures)
    if (!f.program.empty()) distinct.insert(f.program);
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& p : distinct) keyed.emplace_back(text::casefold(p), p);
  // Sorts without regard to case. "App" and "app" share a key but both stay, and the stable sort
  // keeps the set's byte order between them, so "App" comes first.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out{std::string(ALL_CHOICE)};
  for (auto& [key, name] : keyed) out.push_back(std::move(name));
  return out;
}

std::vector<std::string> failure_haystacks(const FailureList& failures) {
  std::vector<std::string> out;
  out.reserve(failures.size());
  for (const FailureRecord& f : failures) out.push_back(haystack(f));
  return out;
}

std::vector<std::size_t> filter_failures(const FailureList& failures,
                                         const std::vector<std::string>& haystacks,
                                         const FilterState& filter) {
  // Prepared once for the whole loop. A search of nothing but blanks becomes empty and filters
  // nothing out.
  const std::string query = journal_text::fold(journal_text::trim(filter.search));
  std::vector<std::size_t> out;
  // haystacks needs an entry for every failure. The cheap comparisons come before the text search,
  // and the indexes come out in list order.
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const FailureRecord& f = failures[i];
    if (filter.month != ALL_CHOICE && f.month != filter.month) continue;
    if (filter.program != ALL_CHOICE && f.program != filter.program) continue;
    if (!query.empty() && haystacks[i].find(query) == std::string::npos) continue;
    out.push_back(i);
  }
  return out;
}

bool same_attempt(const FailureRecord& a, const FailureRecord& b) {
  // Compares values, not addresses, so an attempt can be recognised in a list that was read anew.
  // Where both operation ids are empty, the other fields decide.
  return a.operation_id == b.operation_id && a.artifact_path == b.artifact_path && a.phase == b.phase &&
         a.timestamp_utc == b.timestamp_utc && a.artifact_name == b.artifact_name &&
         a.timestamp_local == b.timestamp_local;
}

std::array<std::string, 6> failure_row(const FailureRecord& f) {
  return {display_timestamp(f.timestamp_local.empty() ? f.timestamp_utc : f.timestamp_local),
          f.program,
          f.artifact_name,
          phase_text_de(f.phase),
          f.error_code,
          std::string(f.cause->title_de)};
}

std::string failure_explanation_text(const FailureRecord& f) {
  std::string out = "Ursache: " + std::string(f.cause->title_de) + " (" + std::string(f.cause->key) + ")\n";
  out += f.cause->explanation_de;
  out += "\nWas tun: ";
  out += f.cause->remedy_de;
  out += "\n";
  const std::pair<std::string_view, std::string> details[] = {
      {"Meldung", f.message},
      {"Datei", f.artifact_path.empty() ? f.artifact_name : f.artifact_path},
      {"Phase", phase_text_de(f.phase)},
      {"Exitcode", f.exit_code},
      {"Fehlercode", f.error_code},
      {"Rechner", f.machine},
      {"Correlation-ID", f.correlation_id},
      {"OperationId", f.operation_id},
      {"Endpoint", f.endpoint},
      {"Konto", f.account},
      {"Zertifikatsprofil", f.profile},
      {"SHA-256 vorher", f.file_sha256},
  };
  for (const auto& [name, value] : details) {
    // Empty values lose their whole line. The text above already ends in a line break, so the
    // first detail shown follows a blank line.
    if (value.empty()) continue;
    out += "\n";
    out += name;
    out += ": ";
    out += value;
  }
  return out;
}

std::string failures_copy_text(const std::vector<const FailureRecord*>& rows) {
  // An empty selection must return here, because front() below needs a row.
  if (rows.empty()) return {};
  std::string out;
  for (const auto& [name, value] : log_cells(*rows.front())) {
    out += name;
    out += '\t';
  }
  // The 16 log columns and these two make 18, so each line has 17 tabs; the rows below must append
  // in the same order.
  out += "Cause\tExplanation";
  for (const FailureRecord* f : rows) {
    out += '\n';
    for (const auto& [name, value] : log_cells(*f)) {
      // A tab or line break inside a message would otherwise shift the columns or split the row
      // when pasted into a spreadsheet.
      out += one_line(*value);
      out += '\t';
    }
    out += f->cause->key;
    out += '\t';
    out += one_line(cause_explanation(*f->cause, "de"));
  }
  return out;
}

std::string failures_status(std::size_t shown, std::size_t total) {
  // Tells an empty log from a filter without matches: with 5 failures all filtered out, the text
  // is "0 von 5 Fehlschlägen angezeigt".
  if (total == 0) return std::string(NO_FAILURES_DE);
  return std::to_string(shown) + " von " + std::to_string(total) + " Fehlschlägen angezeigt";
}

std::string failures_copied_status(std::size_t count) {
  // Only 1 takes the singular; 0 reads "0 Fehlschläge kopiert".
  return std::to_string(count) + (count == 1 ? " Fehlschlag kopiert" : " Fehlschläge kopiert");
}

}  // namespace kelmora::app
