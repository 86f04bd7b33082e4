#pragma once
// The synchronisation that rebuilds kelmora.csv from the raw logs, once (sync_journal_checked) or again
// and again in a long-running program (Synchroniser), and the names of the files it reads and writes.
// Where the folders are found by default is locations.hpp; merging by RecordId is merge.hpp.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bulk_memory.hpp"
#include "core/csv.hpp"
#include "core/timestamp.hpp"
#include "journal/ledger.hpp"
#include "journal/normalise.hpp"
#include "journal/read_on.hpp"
#include "journal/record.hpp"
#include "journal/record_pool.hpp"

namespace kelmora {

namespace fs = std::filesystem;

inline constexpr std::string_view AUTOMATIC_LOG_NAME = "signature-log.csv";
inline constexpr std::string_view MANUAL_LOG_NAME = "manual-signature-log.csv";
inline constexpr std::string_view JOURNAL_FILE_NAME = "kelmora.csv";

// The most bytes a raw log may have unless KELMORA_MAX_LOG_BYTES (a whole number of bytes, blanks
// around it allowed) says otherwise: far above any real signing log (a million signatures take about
// 200 MB), low enough that a damaged or planted file (a sparse file of gigabytes) cannot take the
// memory. A larger log fails the synchronisation with a message that names the setting.
inline constexpr std::uint64_t DEFAULT_MAX_LOG_BYTES = std::uint64_t{1} << 30;

// The records of a synchronisation and what it found about the raw logs and the ledger (ledger.hpp).
struct SyncOutcome {
  RecordList records;
  std::vector<LedgerFinding> findings;
  // Where `records` may be handed back once the caller is done with them (RecordPool::give_back), so
  // that the next run of the Synchroniser that made them keeps its records in their memory; null when
  // no run would (sync_journal_checked).
  std::shared_ptr<RecordPool> recycle_to;
  SyncOutcome() = default;
  // Implicit: a synchronisation that found nothing is just its records (stand-ins in tests).
  SyncOutcome(RecordList r, std::vector<LedgerFinding> f = {})  // NOLINT(google-explicit-constructor)
      : records(std::move(r)), findings(std::move(f)) {}
};

// Reads both raw logs from the source root, normalises and merges them by RecordId (the manual log
// wins), sorts them by (TimestampUTC, RecordId) descending, writes kelmora.csv atomically into the
// workspace and, when mirror_legacy_journal is set and the source root is another existing folder,
// copies it into the source root; either file that already holds exactly those bytes is left as it is. Then
// the ledger (kelmora-ledger.jsonl, ledger.hpp) in the workspace takes a line for every log that differs from
// its last entry, hashed from the bytes read above. Findings (LedgerFinding) do not stop the
// synchronisation: a log whose recorded part was rewritten or that shrank, a log that is missing while the
// ledger knows it ("unavailable"), a folder that now resolves elsewhere, an unusable ledger, a quote a log
// never closes (the lines after it are read as rows of their own, csv.hpp), a row of the wrapper's that is
// not whole and a row holding bytes that are not UTF-8 or NUL (both kept out of the journal while the
// rest of the log is read, normalise.hpp), and a legacy copy that cannot be written (the
// journal and the ledger are written all the same). When a finding other than an unusable ledger or a
// moved folder is new, the journal about to be replaced is kept beside it first, as
// "kelmora.csv.before-YYYYMMDDTHHMMSSZ" (UTC; "-2", "-3", ... when the name is taken), a hard link where
// the file system allows one, else a copy.
//
// The logs are compared with the ledger before they are checked, and what the ledger found is recorded
// even when the synchronisation then fails: a log that cannot be opened, or whose header row holds a byte
// that is not UTF-8 or NUL (no row of it can be read then), throws FileError or EncodingError with the
// findings' lines after the message, and kelmora.csv stays untouched. A source root
// that is missing (or no folder) while the ledger holds entries for it throws FileError and leaves
// kelmora.csv as it is, instead of emptying the journal; without such entries it is a folder without logs
// (a header-only journal). A folder that cannot be entered throws FileError. Absent folders take their
// defaults. Other errors propagate; the previous kelmora.csv stays untouched when reading or writing
// fails, and the ledger stays as it was when anything before its own append fails.
//
// Two synchronisations never overlap: each holds the workspace's lock (files::FolderLock) from before
// reading the logs until the ledger is committed, and the source root's lock while it puts the mirror
// in place, since other workspaces mirror into the same signing folder. Another holder is waited for
// (files::FOLDER_LOCK_WAIT); a workspace that stays busy throws files::FolderBusy before anything is
// read, a busy signing folder fails the mirror only (thrown once the journal is in place).
//
// Raw logs are read as files::read_bulk reads files others can put in place: never through a link
// (a link under a log's name throws FileError), never a pipe or device (FileError, without waiting),
// and at most KELMORA_MAX_LOG_BYTES (DEFAULT_MAX_LOG_BYTES) bytes (FileError naming the setting).
SyncOutcome sync_journal_checked(const std::optional<fs::path>& workspace = std::nullopt,
                                 const std::optional<fs::path>& source_root = std::nullopt,
                                 bool mirror_legacy_journal = true,
                                 timeutil::Seconds now = timeutil::current_time());
// sync_journal_checked() for callers that only want the records; the ledger is kept all the same.
RecordList sync_journal(const std::optional<fs::path>& workspace = std::nullopt,
                        const std::optional<fs::path>& source_root = std::nullopt,
                        bool mirror_legacy_journal = true, timeutil::Seconds now = timeutil::current_time());

// Sizes from which a synchronisation splits its work over two threads (tasks::worth_splitting): the
// rows of a log built side by side (normalise.hpp) and the records sorted in two halves. The defaults
// are where splitting starts to pay; the outcome is the same with any of them, so tests set them small
// and small fixtures take the parallel paths.
struct SyncThresholds {
  std::size_t build_rows = BUILD_ON_TWO_THREADS_FROM;
  std::size_t sort_records = 16384;
};

// Synchronisations one after another in a long-running program (the desktop window). Each run gives
// exactly what sync_journal_checked() gives at the same moment, files and ledger included, but keeps the
// records and what it learned about the logs. The next run then normalises only what can have changed:
// the rows the logs gained behind the rows already read, and the rows whose time stamp cannot be read
// and so stands for the moment of reading (normalise.hpp, ClockBoundRow). It merges those into the
// kept records by RecordId, by the rule of the full reading (a later row wins; a manual row wins over an
// automatic one).
//
// The kept part counts as unchanged only when the ledger proves it: both logs' last entries must be the
// ones this run's predecessor left, and the logs' bytes must continue them (hashed by the ledger as in
// every synchronisation). Every other case takes the full path of sync_journal_checked(): the first
// run, another workspace, source root or mirror setting, a log rewritten, shrunk or ended inside a row,
// an unusable ledger, a failed run before, another local UTC offset at `now` (times without an offset
// take it), and a clock-bound row whose identity another row shares; last_decision() tells which. Not
// thread-safe; errors as sync_journal_checked(), and after an error the next run takes the full path.
// Each outcome's recycle_to is this synchroniser's pool: a list handed back there lends its memory to
// the copy the next run keeps (record_pool.hpp); a list not handed back is simply destroyed.
class Synchroniser {
 public:
  explicit Synchroniser(SyncThresholds thresholds = {});
  ~Synchroniser();
  Synchroniser(const Synchroniser&) = delete;
  Synchroniser& operator=(const Synchroniser&) = delete;

  SyncOutcome run(const std::optional<fs::path>& workspace = std::nullopt,
                  const std::optional<fs::path>& source_root = std::nullopt,
                  bool mirror_legacy_journal = true, timeutil::Seconds now = timeutil::current_time());
  // Why the last run read the logs whole, or ReadOn when it read on (read_on.hpp). A run that threw
  // before it chose leaves the choice of the run before.
  ReadOnDecision last_decision() const { return last_decision_; }
  bool last_run_was_incremental() const { return last_decision_ == ReadOnDecision::ReadOn; }

  // What a run leaves for the next one (defined beside the synchronisation).
  struct State;

 private:
  std::unique_ptr<State> state_;  // null: the next run reads whole, for the reason `forgotten_`
  ReadOnDecision forgotten_ = ReadOnDecision::FirstRun;
  ReadOnDecision last_decision_ = ReadOnDecision::FirstRun;
  // The memory the runs keep their copy of the records in: the outcomes' lists come back here.
  std::shared_ptr<RecordPool> pool_;
  SyncThresholds thresholds_;
};

// The journal file's content: byte-order mark, header row, one row per record in JOURNAL_FIELDS
// order, CR LF after every row.
std::string journal_csv_text(const RecordList& records);

// ---- internals ------------------------------------------------------------------------------
// The single steps, reachable for the tests and fuzzers; callers outside this subsystem use the
// functions above.
namespace detail {

// A raw log: its header and data rows. Nothing or a folder under the name gives an empty table. Throws
// FileError when the file cannot be read or is refused (a link, a pipe or device, too large; see
// sync_journal_checked) and EncodingError when it is not valid UTF-8; both messages name the file.
csv::Table read_csv(const fs::path& path);
// A raw log's bytes as the synchronisation reads them, not checked for UTF-8: nullopt when nothing or a
// folder stands under the name; FileError as read_csv() (a link, a pipe or device, too large, no access).
std::optional<bulk::Bytes> read_log_file(const fs::path& path);

}  // namespace detail

}  // namespace kelmora
