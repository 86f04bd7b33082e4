// Any bytes as a raw log: the CSV reader never crashes, the cells it reads are written back and read
// again unchanged, and every row of valid UTF-8 text becomes a complete record through both
// normalisers, with a 24-digit identity for automatic rows and a program name that is never empty. Read
// as a failure log, the first cells of every row (phase, exit code, error code, message) always find a
// cause of the table.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/csv.hpp"
#include "core/unicode.hpp"
#include "journal/failure_log.hpp"
#include "journal/normalise.hpp"

namespace {

constexpr kelmora::timeutil::Seconds NOW = 1765843200;  // 2025-12-16T00:00:00Z

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<kelmora::csv::Row> rows = kelmora::csv::parse(text);

  // Written with minimal quoting after a byte-order mark, as the journal is, and read again, the cells
  // come back as they were. A row that is one empty cell is written as a blank line, which the reader
  // skips; leave those out.
  std::string written = "\xEF\xBB\xBF";
  std::vector<kelmora::csv::Row> kept;
  for (const auto& row : rows) {
    if (row.size() == 1 && row[0].empty()) continue;
    std::vector<std::string_view> cells(row.begin(), row.end());
    kelmora::csv::append_row(written, cells);
    kept.push_back(row);
  }
  if (kelmora::csv::parse(written) != kept) std::abort();

  for (const auto& row : rows) {
    const auto cell = [&](std::size_t i) {
      return i < row.size() ? std::string_view(row[i]) : std::string_view();
    };
    const kelmora::FailureCause& cause = kelmora::classify_failure(cell(0), cell(1), cell(2), cell(3));
    if (&kelmora::failure_cause(cause.key) != &cause) std::abort();
  }

  // The synchronisation only normalises logs that are valid UTF-8.
  if (!kelmora::text::is_valid_utf8(text)) return 0;
  const kelmora::csv::Table table = kelmora::csv::parse_table(text);
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const kelmora::RawRow row(table, i);
    const kelmora::JournalRecord automatic = kelmora::detail::normalise_auto(row, NOW);
    const std::string_view id = automatic[kelmora::Field::RecordId];
    if (id.size() != 24 || !is_lower_hex(id)) std::abort();
    if (automatic[kelmora::Field::Program].empty()) std::abort();
    const kelmora::JournalRecord manual = kelmora::detail::normalise_manual(row, NOW);
    // (A manual Program cell of blanks only gives an empty program: only an empty cell is inferred.)
    if (manual[kelmora::Field::RecordId].empty()) std::abort();
    for (const kelmora::JournalRecord* record : {&automatic, &manual}) {
      record->for_each([](std::string_view, std::string_view value) {
        if (!kelmora::text::is_valid_utf8(value)) std::abort();
      });
    }
  }
  return 0;
}
