#pragma once
// The ledger of what the synchronisation has read from the raw logs, and the checks against it.
//
// The raw logs are append-only by nature: the wrapper and the pipeline only ever add rows. The ledger
// notices when a part that was already read changes afterwards (rows edited or deleted), so that the
// rebuilt journal cannot silently lose or alter history.
//
// File: kelmora-ledger.jsonl in the workspace, beside kelmora.csv (never in the source root). UTF-8,
// one JSON object per line, every line ended by LF (a last line without LF is read the same). Each line
// is written on one line by json::write with ", " and ": " between items, keys in this order:
//
//   {"log": "signature-log.csv", "folder": "/abs/signing", "size": 1234,
//    "sha256": "<64 hex>", "change": "appended", "time": "2026-08-02T14:05:09+02:00", "prev": "<64 hex>",
//    "resolved": "/mnt/share/signing"}
//
//   log       file name of the raw log: "signature-log.csv" or "manual-signature-log.csv"
//   folder    the source root as configured, made absolute and lexically normal but with its links
//             kept, in the platform's path form (bytes that are not UTF-8 become U+FFFD). Logs are
//             followed per (folder, log): pointing a workspace at another signing folder starts new
//             entries there, while a folder swapped for a link to somewhere else keeps its key and is
//             compared with its history.
//   size      the log's length in bytes when it was read (0 for an unavailable log)
//   sha256    lower-case hexadecimal SHA-256 of exactly those `size` bytes (byte-order mark included)
//   change    how the log differed from its previous entry:
//               "new"          no previous entry
//               "appended"     longer, the recorded part unchanged
//               "rewritten"    the recorded part has another hash
//               "shrunk"       shorter than recorded
//               "unavailable"  the log, or its folder, is missing or cannot be entered; it is no
//                              shrink and no new baseline
//               "returned"     back after "unavailable", exactly as it was before
//               "moved"        unchanged, but the folder now resolves to another place (`resolved`)
//             After "unavailable" the log is compared with the last entry before it, so a log taken
//             away, rewritten and put back is "rewritten".
//   time      the synchronisation's clock in local time, YYYY-MM-DDTHH:MM:SS+HH:MM
//   prev      lower-case hexadecimal SHA-256 of the previous line's bytes without its LF; 64 zeros on
//             the first line. This hash chain proves that no line before the last was changed, removed
//             or reordered; the last line is checked against the logs themselves.
//   resolved  the folder with its links resolved (same text form). Lines written before this key
//             existed lack it; such lines keyed their folder by this resolved form, and are found
//             under it.
//
// A synchronisation adds a line for a log only when the log differs from its last entry (a log never
// seen that is missing or empty adds nothing), and appends its lines at the end of the file; the lines
// before are never written again. The appended lines are not forced to the disk: a crash may lose
// them (the next synchronisation finds the same changes again) or leave a last line cut short, which
// is a last line without LF that is no valid entry. Such a tail is ignored when reading and cut off
// before the next lines are appended. A missing ledger starts a new one. A ledger that cannot be read
// otherwise (not UTF-8, not JSON, a missing or mistyped key, a broken chain, or the file cannot be
// opened) is reported and never written: the synchronisation then leaves it untouched and checks
// nothing.
//
// Checkpoint: kelmora-ledger.checkpoint.json beside the ledger, written (replaced whole) whenever
// LEDGER_CHECKPOINT_EVERY lines stand behind the last checkpoint, so that neither a synchronisation nor
// the audit has to parse and hash every line again. One JSON object (json::write, two blanks of
// indentation):
//
//   {"lines": 1000, "size": 301234, "last_line_start": 300934, "last_line": "<64 hex>",
//    "entries": ["<a ledger line>", ...], "recorded": ["<an audit line>", ...], "broken": false}
//
//   lines, size       the lines it sums up and their bytes (the ledger's first `size` bytes)
//   last_line_start   where the last of those lines starts; last_line is its SHA-256 without the LF
//   entries           per (folder, log) its last entry that is not "unavailable" and, when that is
//                     another one, its last entry, each as its ledger line
//   recorded, broken  the audit's lines about the changes those lines record, and whether one is a break
//
// Reading starts from the checkpoint when its last line still stands at last_line_start with that hash;
// the chain is checked from there on. Otherwise (no checkpoint, or one that does not fit: the ledger was
// removed and begun anew, or changed at that place) the ledger is read whole. The checkpoint is a
// summary the workspace's owner trusts like the ledger itself; removing it makes the next reading check
// every line again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/timestamp.hpp"

namespace kelmora {

namespace fs = std::filesystem;

inline constexpr std::string_view LEDGER_FILE_NAME = "kelmora-ledger.jsonl";
inline constexpr std::string_view LEDGER_CHECKPOINT_NAME = "kelmora-ledger.checkpoint.json";
// A checkpoint is written once this many lines stand behind the last one.
inline constexpr std::size_t LEDGER_CHECKPOINT_EVERY = 1000;

enum class LogChange { New, Appended, Rewritten, Shrunk, Unavailable, Returned, Moved };
// "new", "appended", "rewritten", "shrunk", "unavailable", "returned", "moved"
std::string_view log_change_name(LogChange change);

struct LedgerEntry {
  std::string log;
  std::string folder;
  std::uint64_t size = 0;
  std::string sha256;
  LogChange change = LogChange::New;
  std::string time;
  std::string prev;
  std::string resolved;  // empty on lines written before the key existed
};

// The ledger cannot be used. line is the 1-based line at fault (0 when the file as a whole failed);
// chain_broken tells a broken hash chain from an unreadable line. what() is German and names the
// file.
class LedgerError : public Error {
 public:
  LedgerError(const std::string& message, std::size_t line, bool chain_broken)
      : Error(message), line_(line), chain_broken_(chain_broken) {}
  std::size_t line() const { return line_; }
  bool chain_broken() const { return chain_broken_; }

 private:
  std::size_t line_;
  bool chain_broken_;
};

struct Ledger {
  std::vector<LedgerEntry> entries;
  std::uint64_t size = 0;             // the bytes of the valid lines, a cut-off last line not included
  std::uint64_t file_size = 0;        // the file's bytes as read
  bool ends_with_line_end = true;     // whether those bytes end with LF
  std::string last_line_hash;         // SHA-256 of the last valid line (the next line's "prev")
  std::uint64_t last_line_start = 0;  // where the last valid line starts
  std::size_t line_count = 0;         // the valid lines
  // Read from a checkpoint: the lines it sums up, the first `summary_entries` of `entries` standing in
  // for them (per (folder, log) the last entry and the last available one), and the audit's lines about
  // the changes they recorded. Read whole: 0, 0 and none.
  std::size_t checkpoint_lines = 0;
  std::size_t summary_entries = 0;
  std::vector<std::string> recorded;
  bool recorded_broken = false;
  // What the ledger holds about a log: its last entry and the last one that was not "unavailable"
  // (nullptr where there is none). Entries of `folder`, and lines without "resolved" whose folder is
  // `resolved_folder` (written when folders were keyed by their resolved form).
  struct History {
    const LedgerEntry* last = nullptr;
    const LedgerEntry* available = nullptr;
  };
  History history(std::string_view folder, std::string_view resolved_folder, std::string_view log) const;
};

// The ledger in `workspace`, or nullopt when the file does not exist. Throws LedgerError when it
// cannot be read or its chain is broken.
std::optional<Ledger> read_ledger(const fs::path& workspace);

// The texts of the "folder" and "resolved" keys for a source root (see above).
std::string ledger_folder_text(const fs::path& source_root);
std::string ledger_resolved_text(const fs::path& source_root);

// A log's bytes compared with its last entry, hashed in one pass.
struct LogComparison {
  std::optional<LogChange> change;  // nullopt: identical to the last entry
  std::uint64_t size = 0;
  std::string sha256;  // of all bytes
};
// With no last entry: New, or nullopt when the log is empty.
LogComparison compare_log(std::string_view bytes, const LedgerEntry* last);

// Something the synchronisation reports about the raw logs or the ledger.
// Rewritten, Shrunk, Unavailable and Moved are found once, when the ledger records them; the others on
// every synchronisation while their cause lasts. MirrorFailed is the legacy copy in the source root
// that could not be written (the journal in the workspace was). DamagedRow is a row holding bytes that
// are not UTF-8 or NUL (normalise.hpp, DamagedByte), kept out of the journal.
struct LedgerFinding {
  enum class Kind {
    Rewritten,
    Shrunk,
    LedgerUnusable,
    Unavailable,
    Moved,
    UnclosedQuote,
    IncompleteRow,
    DamagedRow,
    MirrorFailed
  };
  Kind kind;
  std::string
      message_de;  // one German line, e.g. "Warnung: '…/signature-log.csv' wurde nachträglich geändert: …"
};

// The findings about a log's content, at a byte offset into it: a quote the log never closes
// (csv::RowEnds::unclosed_quote), a row of the wrapper's that is not whole, and a row starting at
// `offset` whose first damaged byte `byte` stands at `at` (normalise.hpp).
LedgerFinding unclosed_quote_finding(const fs::path& log, std::uint64_t offset);
LedgerFinding incomplete_row_finding(const fs::path& log, std::uint64_t offset);
LedgerFinding damaged_row_finding(const fs::path& log, std::uint64_t offset, std::uint64_t at,
                                  unsigned char byte);
// Why a log whose header row holds the damaged byte `byte` at `at` cannot be read (German, names the
// log): the synchronisation's EncodingError and the audit's line.
std::string damaged_header_message(const fs::path& log, std::uint64_t at, unsigned char byte);

// A log as an entry of the ledger records it.
struct LogMark {
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const LogMark&, const LogMark&) = default;
};

// One synchronisation's work on the ledger: opened before the logs are normalised, handed each log's
// bytes (the ones the synchronisation reads anyway), staged before the journal is written and
// committed after the journal has replaced its file.
class LedgerUpdate {
 public:
  // Reads the ledger; an unusable one becomes a finding and the update does nothing more.
  LedgerUpdate(fs::path workspace, const fs::path& source_root);
  // Compares the log's bytes with its last entry (after "unavailable": the last one before it) and
  // keeps a new entry when they differ or the folder resolves elsewhere; a rewrite, a shrink and a
  // moved folder also become findings.
  void observe(std::string_view log_name, std::string_view bytes);
  // The log or its folder is missing or cannot be entered: an "unavailable" entry and a finding when
  // the log had entries and its last one was not "unavailable" already.
  void observe_unavailable(std::string_view log_name, std::string_view cause_de);
  // Whether the ledger holds any entry for the source root (history that a missing folder would lose).
  bool has_history() const;
  // Whether `offset` of the log lies in a part no earlier synchronisation read as it is now: behind
  // its last entry, or anywhere when the log is new, rewritten, shrunk or returned. Findings about
  // the log's content are new there. False after observe() was not called or the ledger is unusable.
  bool is_new_part(std::string_view log_name, std::uint64_t offset) const;
  // When there are new entries: forms their lines, stamped with `now`. Writes nothing.
  void stage(timeutil::Seconds now);
  // Appends the staged lines to the ledger (cutting a left cut-off last line first). Throws FileError;
  // the lines are then not recorded and the next synchronisation finds the same changes again.
  void commit();
  void add_finding(LedgerFinding finding) { findings_.push_back(std::move(finding)); }
  const std::vector<LedgerFinding>& findings() const { return findings_; }

  // What observe() found for a log: the last entry it was compared with, if any, and the comparison.
  struct Observation {
    std::optional<LogMark> last;
    LogComparison comparison;
    std::uint64_t confirmed = 0;  // leading bytes that earlier synchronisations read as they are now
    // The log's last entry once this update is committed.
    std::optional<LogMark> committed() const {
      if (!comparison.change) return last;
      return LogMark{comparison.size, comparison.sha256};
    }
  };
  // nullopt when the log was not observed or the ledger is unusable.
  std::optional<Observation> observation(std::string_view log_name) const;

 private:
  struct Pending {
    std::string log;
    LogComparison comparison;
  };
  void observe_change(std::string_view log_name, Observation seen);
  std::vector<std::pair<std::string, Observation>> observations_;
  fs::path workspace_;
  fs::path source_root_;
  std::string folder_;
  std::string resolved_;
  std::optional<Ledger> ledger_;
  std::vector<LedgerEntry> staged_entries_;
  std::size_t staged_last_line_start_ = 0;
  std::string staged_last_line_;
  bool usable_ = true;
  bool moved_reported_ = false;
  std::vector<Pending> pending_;
  std::vector<LedgerFinding> findings_;
  std::string staged_;
};

// What `kelmora-journal audit` prints: the chain, every recorded rewrite, shrink, unavailability and
// move with the two times between which it happened, each log of the source root against its last
// entry, and what the synchronisation would report about the logs' content: a quote that is never
// closed, each row of the wrapper's that is not whole and each damaged row, and a damaged header row
// (the synchronisation's failure). Lines without line ends. broken is true when the ledger is unusable,
// any rewrite or shrink was found (recorded or current), or the logs' content gives such a finding.
// Reads the logs as the synchronisation does (no links, regular files only, KELMORA_MAX_LOG_BYTES);
// writes nothing. Throws FileError when a log cannot be read or is refused.
struct AuditReport {
  std::vector<std::string> lines;
  bool broken = false;
};
AuditReport audit_ledger(const fs::path& workspace, const fs::path& source_root);

}  // namespace kelmora
