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
//    "sha256": "<64 hex>", "change": "appended", "time": "2026-08-02T14:05:09+02:00", "prev": "<64 hex>"}
//
//   log     file name of the raw log: "signature-log.csv" or "manual-signature-log.csv"
//   folder  the source root the log was read from: absolute, links resolved where it exists, in the
//           platform's path form (bytes that are not UTF-8 become U+FFFD). Logs are followed per
//           (folder, log), so pointing a workspace at another signing folder starts new entries
//           there instead of reporting a rewrite.
//   size    the log's length in bytes when it was read (0 for a missing log)
//   sha256  lower-case hexadecimal SHA-256 of exactly those `size` bytes (byte-order mark included)
//   change  how the log differed from its previous entry: "new" (no previous entry), "appended"
//           (longer, the recorded part unchanged), "rewritten" (the recorded part has another hash),
//           "shrunk" (shorter than recorded)
//   time    the synchronisation's clock in local time, YYYY-MM-DDTHH:MM:SS+HH:MM
//   prev    lower-case hexadecimal SHA-256 of the previous line's bytes without its LF; 64 zeros on
//           the first line. This hash chain proves that no line before the last was changed, removed
//           or reordered; the last line is checked against the logs themselves.
//
// A synchronisation adds a line for a log only when the log differs from its last entry (a log never
// seen that is missing or empty adds nothing), and replaces the file whole (kelmora-ledger.jsonl.tmp,
// then a rename) only when it adds lines. A missing ledger starts a new one. A ledger that cannot be
// read (not UTF-8, not JSON, a missing or mistyped key, a broken chain, or the file cannot be opened)
// is reported and never rewritten: the synchronisation then leaves it untouched and checks nothing.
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

enum class LogChange { New, Appended, Rewritten, Shrunk };
// "new", "appended", "rewritten", "shrunk"
std::string_view log_change_name(LogChange change);

struct LedgerEntry {
  std::string log;
  std::string folder;
  std::uint64_t size = 0;
  std::string sha256;
  LogChange change = LogChange::New;
  std::string time;
  std::string prev;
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
  std::string text;  // the file's bytes as read
  // The last entry for (folder, log), or nullptr.
  const LedgerEntry* last(std::string_view folder, std::string_view log) const;
};

// The ledger in `workspace`, or nullopt when the file does not exist. Throws LedgerError when it
// cannot be read or its chain is broken.
std::optional<Ledger> read_ledger(const fs::path& workspace);

// The text of the "folder" key for a source root (see above).
std::string ledger_folder_text(const fs::path& source_root);

// A log's bytes compared with its last entry, hashed in one pass.
struct LogComparison {
  std::optional<LogChange> change;  // nullopt: identical to the last entry
  std::uint64_t size = 0;
  std::string sha256;  // of all bytes
};
// With no last entry: New, or nullopt when the log is empty.
LogComparison compare_log(std::string_view bytes, const LedgerEntry* last);

// Something the synchronisation reports about the raw logs or the ledger.
struct LedgerFinding {
  enum class Kind { Rewritten, Shrunk, LedgerUnusable };
  Kind kind;
  std::string
      message_de;  // one German line, e.g. "Warnung: '…/signature-log.csv' wurde nachträglich geändert: …"
};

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
  // Compares the log's bytes with its last entry and keeps a new entry when they differ; a rewrite or
  // a shrink also becomes a finding.
  void observe(std::string_view log_name, std::string_view bytes);
  // When there are new entries: writes the new ledger, stamped with `now`, to its temporary file and
  // forces it to the disk. Throws FileError; the ledger stays as it was.
  void stage(timeutil::Seconds now);
  // Puts a staged ledger in place of the old one (a rename). The rename is not forced to the disk: if
  // a crash takes it back, the old ledger is intact and the next synchronisation finds the same
  // changes again. Throws FileError. Destroying the update without commit() drops a staged ledger.
  void commit();
  const std::vector<LedgerFinding>& findings() const { return findings_; }

  // What observe() found for a log: the last entry it was compared with, if any, and the comparison.
  struct Observation {
    std::optional<LogMark> last;
    LogComparison comparison;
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
  std::vector<std::pair<std::string, Observation>> observations_;
  fs::path workspace_;
  fs::path source_root_;
  std::string folder_;
  std::optional<Ledger> ledger_;
  bool usable_ = true;
  std::vector<Pending> pending_;
  std::vector<LedgerFinding> findings_;
  std::optional<files::AtomicWriter> staged_;
};

// What `kelmora-journal audit` prints: the chain, every recorded rewrite or shrink with the two times
// between which it happened, and each log of the source root against its last entry. Lines without
// line ends. broken is true when the ledger is unusable or any rewrite or shrink was found, recorded or
// current. Reads the logs; writes nothing. Throws FileError when a log cannot be read.
struct AuditReport {
  std::vector<std::string> lines;
  bool broken = false;
};
AuditReport audit_ledger(const fs::path& workspace, const fs::path& source_root);

}  // namespace kelmora
