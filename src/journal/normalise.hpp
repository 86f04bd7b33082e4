#pragma once
// Turning one row of a raw log into a JournalRecord: text repair, time stamps, program names, the two
// path rewrites and the record identity. Every function has a defined result for every input; none
// reports an error. The only outside inputs are "now" (a parameter) and the local time zone.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/csv.hpp"
#include "core/timestamp.hpp"
#include "journal/record.hpp"

namespace kelmora {

inline constexpr std::string_view UNKNOWN_TEXT = "Unbekannt";
inline constexpr std::string_view CAPTURE_CONVERTED = "Wrapper-kompatibel umgerechnet";
inline constexpr std::string_view CAPTURE_LOCAL_WRAPPER = "Lokaler Wrapper";
inline constexpr std::string_view SOURCE_AUTOMATIC = "Automatische Signierung";
inline constexpr std::string_view SOURCE_HISTORICAL = "Historischer Import";
inline constexpr std::string_view SOURCE_CENTRAL = "Zentrale Signierung";
inline constexpr std::string_view QUALITY_DIRECT = "Direkt protokolliert";
inline constexpr std::string_view QUALITY_RECONSTRUCTED = "Rekonstruiert";
inline constexpr std::string_view HISTORICAL_REASON = "historical-backfill";

// ---- one row of a raw log ----------------------------------------------------------------------
// A row seen as cells by column name. An absent cell reads as empty. When a name occurs twice the
// right-most column counts.
class RawRow {
 public:
  RawRow() = default;
  // A row given as (column name, cell) pairs, e.g. in tests.
  RawRow(std::initializer_list<std::pair<std::string, std::string>> cells);
  // Row `index` of a parsed raw log.
  RawRow(const csv::Table& table, std::size_t index);

  // The cell, or nullopt when the column is missing or the row is shorter.
  std::optional<std::string_view> cell(std::string_view column) const;

 private:
  const std::vector<std::string>* header_ = nullptr;
  const csv::Row* cells_ = nullptr;
  std::vector<std::string> own_header_;
  csv::Row own_cells_;
};

// The time stamp reading of the raw logs, as a moment in the local time zone. Empty or unreadable text,
// or an instant that cannot be written in local time or UTC (years 1..9999), stands for `now`.
timeutil::ZonedTime parse_timestamp(std::string_view value, timeutil::Seconds now = timeutil::current_time());

// Trimmed name mapped through the alias table ("velquormachine" -> "VELQUOR Machine"), compared
// after full case folding; other names come back trimmed in their own letter case.
std::string normalise_program_name(std::string_view value);

// Program display name from a title or a Windows path; never empty ("Unbekannt" as the last resort).
std::string infer_program(std::string_view path_value, std::string_view title = {});

// A row whose time stamp cannot be read (empty, unreadable, or out of the years 1..9999), so that its
// record stands for the moment of reading: its times, its month and, where the identity is derived, its
// RecordId change with `now`. The row's repaired cells are kept, so that the record can be built again
// for another moment without the log.
class ClockBoundRow {
 public:
  ClockBoundRow(RecordOrigin origin, std::vector<std::string> cells)
      : origin_(origin), cells_(std::move(cells)) {}
  RecordOrigin origin() const { return origin_; }
  // The record the row gives at `now`, equal to the one normalising its log at `now` gives.
  JournalRecord build(timeutil::Seconds now) const;

 private:
  RecordOrigin origin_;
  std::vector<std::string> cells_;  // the wanted cells, repaired, in the reader's column order
};

// Where building rows on two threads starts to pay (normalise_auto_text, normalise_manual_text):
// starting a thread costs more than building a smaller batch alone.
inline constexpr std::size_t BUILD_ON_TWO_THREADS_FROM = 1024;

// A byte of a raw log that no row may carry into the journal: one that is not UTF-8 (a sequence cut by a
// crash, text in another encoding) or a NUL (padding of a file extended before its bytes were written).
struct DamagedByte {
  std::size_t at = 0;  // offset into the text
  unsigned char byte = 0;
  friend bool operator==(const DamagedByte&, const DamagedByte&) = default;
};
// The first damaged byte of every line (the bytes between CR or LF) that holds one, in text order. One
// pass over valid text finds none; only when it finds something is the text searched line by line.
std::vector<DamagedByte> find_damaged_lines(std::string_view text);

// Whole raw logs given as their text (UTF-8; see detail::read_csv for the reading), row by row in file order.
// The cells are read as views into the text, so no table of the log is ever built. Every record is
// built once, complete, and handed to the sink.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void add(JournalRecord&& record) = 0;
  // Takes the place of add() for a record built from a clock-bound row; a sink that does not keep the
  // row just adds the record.
  virtual void add_clock_bound(JournalRecord&& record, ClockBoundRow&& row) {
    (void)row;
    add(std::move(record));
  }
  // Called now and then after add(): the records added so far and every one still to come no longer
  // need the first `bytes` of the text (records hold copies of their values), so the text's owner may
  // let that part go. Reading goes on behind it.
  virtual void text_done(std::size_t bytes) { (void)bytes; }
  // A row of the wrapper's that is not whole (see normalise_manual_text), starting at `offset` in the
  // text: it gives no record. Called on the calling thread.
  virtual void incomplete_wrapper_row(std::size_t offset) { (void)offset; }
  // A row starting at `offset` that holds damaged bytes, `first` the first of them: it gives no record.
  // Called on the calling thread.
  virtual void damaged_row(std::size_t offset, DamagedByte first) {
    (void)offset;
    (void)first;
  }
};
// Both return where the text's header row and its complete rows end (csv::RowEnds): a log that grows
// behind complete_end can later be read on from there, with the header row put in front.
//
// `damaged` lists bytes of the text as find_damaged_lines() does (at least one per damaged line, in text
// order). A row holding one goes to RecordSink::damaged_row instead of becoming a record, and the rows
// around it read as they would without it; a damaged header row leaves the whole text without rows
// (the synchronisation refuses such a log before it gets here).
//
// The manual log keeps the wrapper's incomplete rows out: in a log whose header names all 16 journal
// fields, a row whose CaptureMode is exactly "Lokaler Wrapper" but that has fewer cells than the header
// or a FileSha256 that is not 64 hexadecimal digits, and a row that ends inside its CaptureMode cell
// with a beginning of "Lokaler Wrapper" (a row cut off by a crash, or read while the wrapper still
// writes it) goes to RecordSink::incomplete_wrapper_row instead of becoming a record. A row cut before
// its CaptureMode column is not told apart: it is exactly a hand-written row that leaves its last
// cells out, which takes their defaults. Every other row (hand-written ones, logs with other columns)
// reads as it always did.
//
// Rows are built in batches of up to 2048: from the first batch of at least `two_threads_from` rows on,
// on the calling thread and a helper thread (tasks::worth_splitting); the records, their order and the
// sink's calls are the same either way.
csv::RowEnds normalise_auto_text(std::string_view text, timeutil::Seconds now, RecordSink& sink,
                                 std::span<const DamagedByte> damaged = {},
                                 std::size_t two_threads_from = BUILD_ON_TWO_THREADS_FROM);
csv::RowEnds normalise_manual_text(std::string_view text, timeutil::Seconds now, RecordSink& sink,
                                   std::span<const DamagedByte> damaged = {},
                                   std::size_t two_threads_from = BUILD_ON_TWO_THREADS_FROM);
// The rows normalise_auto_text() (manual false) or normalise_manual_text() would keep out, told to the
// sink in the same calls and order, without building any record (the audit).
csv::RowEnds find_rows_kept_out(std::string_view text, bool manual, RecordSink& sink,
                                std::span<const DamagedByte> damaged = {});

// ---- internals ------------------------------------------------------------------------------
// The single steps, reachable for the tests and fuzzers; callers outside this subsystem use the
// functions above.
namespace detail {

// ---- the small functions -------------------------------------------------------------------------
// Repairs text that was UTF-8, misread as ISO-8859-1 and stored again as UTF-8 ("PrÃ¼fung" -> "Prüfung").
// Text without "Ã" and "Â" is returned unchanged, as is text the repair cannot improve.
std::string repair_mojibake(std::string_view value);
// "tervane-kelmora-setup.exe" in any letter case becomes "Kelmora-Setup.exe".
std::string normalise_artifact_name(std::string_view value);
// The rename of the old installer name at the end of the path and the move of the central signing
// folder's dist/release folders below the development folder.
std::string normalise_artifact_path(std::string_view value);
// Last component of a Windows path ("\" and "/" separate; a trailing separator and a drive are no
// part of it).
std::string last_path_component(std::string_view path);
// 24 lower-case hexadecimal digits of the SHA-256 of the parts joined by U+001F. An absent part counts
// as empty.
std::string record_id(const std::vector<std::optional<std::string_view>>& parts);
// ---- rows to records -----------------------------------------------------------------------------
// A row of signature-log.csv; the record has the automatic key order (RecordId last).
JournalRecord normalise_auto(const RawRow& row, timeutil::Seconds now = timeutil::current_time());
// A row of manual-signature-log.csv; the record has the JOURNAL_FIELDS key order.
JournalRecord normalise_manual(const RawRow& row, timeutil::Seconds now = timeutil::current_time());

}  // namespace detail

}  // namespace kelmora
