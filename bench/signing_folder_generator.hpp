#pragma once
// Writes a synthetic signing folder of a given size, shaped after a real one (250,000 rows give about
// 584,000 lines and 83 MB of raw logs): signature-log.csv with automatic rows and
// manual-signature-log.csv with wrapper rows, one row in seven manual. Besides the plain rows it
// carries the costly cases of the normaliser in realistic shares:
//   - doubly encoded UTF-8 ("PrÃ¼fstand" for "Prüfstand") in titles, paths and notes of about 3 % of
//     the rows, which the text repair undoes, and about 0.3 % with a Windows-1252 misreading ("â€“")
//     that it cannot undo; correct umlauts in a few percent more;
//   - every time form the raw-log time reader accepts: "Z", fractions (after '.' or ','), offsets
//     with and without colon, with seconds or hours only, without offset, a blank instead of the 'T',
//     the basic form, week dates, dates alone, hours and minutes alone, the loose "Y-M-D H:M:S" form
//     (also with full-width digits and a tab), blanks around the text; the pipeline's "Z" and offset
//     forms make up about 80 % (see TIME_FORMS in the source for every share);
//   - about 7 % of the manual rows repeat a signing of the automatic log with the automatic row's
//     RecordId, so that the merge folds the two rows into one entry;
//   - quoted notes holding commas, doubled quotes and line breaks (CR LF or LF) in about 5 % of the
//     rows, besides the quoted signer of every wrapper row;
//   - paths of more than 100 characters in about 7 % of the rows, of 230 to 259 in about 0.8 %; paths
//     with blanks and umlauts from the first folder on in about 5 %;
//   - the pipeline's columns that are not read (host, status and hash before signing, duration, the
//     signing tool's output), the output as a short line in about half of the rows and whole (1.5 to
//     5 KB over many quoted lines) in 2 %; the older tool's manual rows carry it as notes in 1 %;
//   - every cell quoted, as PowerShell's Export-Csv writes, in 15 % of the automatic rows and a third
//     of the older tool's manual rows; empty run, hash and status cells;
//   - offsets of other zones than the computer's in 3 % of the time stamps.
// The header rows are those of the real logs: the automatic log with a byte-order mark and CR LF, the
// manual one without both.
//
// Deterministic for a given seed and local time zone: the RecordId that a duplicated manual row
// carries is the automatic row's identity, which contains the local time text and so is computed in
// the time zone of the generating process. Synchronise in the same zone (bench_sync fixes TZ) or the
// duplicates stay two entries.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kelmora::bench {

struct GeneratedFolder {
  std::uint64_t automatic_rows = 0;
  std::uint64_t manual_rows = 0;
  std::uint64_t bytes = 0;
  // Line feeds in both logs (what `wc -l` counts): the rows, the two headers and the line breaks
  // inside quoted cells.
  std::uint64_t lines = 0;
  // Manual rows that carry the identity of an automatic row (both become one entry).
  std::uint64_t duplicate_rows = 0;
  // Rows with doubly encoded text that the repair undoes, and rows whose misread text it keeps.
  std::uint64_t repairable_rows = 0;
  std::uint64_t unrepairable_rows = 0;
  // Rows with correct (not misread) non-ASCII text.
  std::uint64_t umlaut_rows = 0;
  // Rows with a quoted note (comma, doubled quote or line break), and those among them with a line break.
  std::uint64_t quoted_note_rows = 0;
  std::uint64_t multiline_rows = 0;
  // Rows whose path is longer than 100 characters, and those of 230 characters or more.
  std::uint64_t long_path_rows = 0;
  std::uint64_t very_long_path_rows = 0;
  // Rows with every cell quoted, and rows that keep the signing tool's whole output in a cell.
  std::uint64_t fully_quoted_rows = 0;
  std::uint64_t long_output_rows = 0;
  // Rows per time form of the automatic Timestamp and the manual TimestampLocal cells, by form name.
  std::vector<std::pair<std::string, std::uint64_t>> time_forms;
};

GeneratedFolder generate_signing_folder(const std::filesystem::path& folder, std::uint64_t rows,
                                        std::uint64_t seed = 42);

}  // namespace kelmora::bench
