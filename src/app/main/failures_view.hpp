#pragma once
// The "Fehlschläge" window without any widget: its filter choices, the month / program / search filter
// of the main table applied to failed attempts, the table rows, the explanation of a selected row and
// the tab-separated copy text.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/main/journal_view.hpp"
#include "journal/failure_log.hpp"

namespace kelmora::app {

inline constexpr const char* FAILURES_WINDOW_TITLE = "Fehlschläge · Kelmora";

struct FailureColumn {
  std::string_view heading;
  int width;
};
inline constexpr std::array<FailureColumn, 6> FAILURE_COLUMNS = {{
    {"Datum und Uhrzeit", 150},
    {"Programm", 170},
    {"Datei", 210},
    {"Phase", 100},
    {"Fehlercode", 110},
    {"Ursache", 240},
}};

// "Alle", then the distinct non-empty months, newest first.
std::vector<std::string> failure_month_choices(const FailureList& failures);
// "Alle", then the distinct non-empty programs in case-folded order.
std::vector<std::string> failure_program_choices(const FailureList& failures);

// The search text of each attempt, in the list's order: every logged value, the German phase and the
// cause's title and key, joined by blanks and case-folded. Derived once per list, so that a keystroke
// in the search field only scans.
std::vector<std::string> failure_haystacks(const FailureList& failures);

// Positions in `failures` of the attempts that pass the filter, in their order (newest first): the
// chosen month and program ("Alle" switches a filter off), and the trimmed, case-folded search text
// found in the attempt's haystack. `haystacks` is failure_haystacks(failures).
std::vector<std::size_t> filter_failures(const FailureList& failures,
                                         const std::vector<std::string>& haystacks,
                                         const FilterState& filter);

// Whether two records stand for the same attempt, so that a selection survives a refresh: equal
// OperationId, ArtifactPath, Phase and TimestampUTC, and (for hand-written logs that lack some of
// these columns) equal file name and local time stamp.
bool same_attempt(const FailureRecord& a, const FailureRecord& b);

// The six cell texts of a row: shown time (display_timestamp() of the local, else the UTC time stamp),
// program, file name, German phase, error code, the cause's German title.
std::array<std::string, 6> failure_row(const FailureRecord& failure);

// The explanation of a selected attempt, German, lines joined by line feeds:
//   Ursache: <title> (<key>)
//   <explanation>
//   Was tun: <remedy>
//   (empty line)
//   then one "Name: value" line for each of Meldung, Datei (the path, else the name), Phase, Exitcode,
//   Fehlercode, Rechner, Correlation-ID, OperationId, Endpoint, Konto, Zertifikatsprofil, SHA-256
//   vorher that has a value.
std::string failure_explanation_text(const FailureRecord& failure);

// Tab-separated text: a header of the log's column names followed by "Cause" and "Explanation", then
// one line per attempt (its cells, the cause's key, the German explanation and what to do); tabs and
// line breaks inside values become blanks. Lines joined by line feeds, none after the last; empty for
// no attempts.
std::string failures_copy_text(const std::vector<const FailureRecord*>& rows);

// "{shown} von {total} Fehlschlägen angezeigt", or NO_FAILURES_DE when there are none at all.
std::string failures_status(std::size_t shown, std::size_t total);
// "{n} Fehlschlag/Fehlschläge kopiert"
std::string failures_copied_status(std::size_t count);

}  // namespace kelmora::app
