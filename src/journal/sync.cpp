#include "journal/sync.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>

#include "core/bulk_memory.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/tasks.hpp"
#include "core/unicode.hpp"
#include "journal/journal_file.hpp"
#include "journal/locations.hpp"
#include "journal/merge.hpp"
#include "journal/normalise.hpp"
#include "journal/record_pool.hpp"
#include "platform/platform.hpp"

namespace kelmora {

namespace {

// Passes the records on and gives the front of the text they were read from back to the system as
// the reading goes on, once `may_discard` allows it: a large raw log need not stay whole in memory
// beside its records. Nobody may read the text any more from then on.
class DiscardingSink final : public RecordSink {
 public:
  DiscardingSink(RecordSink& to, bulk::Bytes& text, std::function<bool()> may_discard)
      : to_(to), text_(text), may_discard_(std::move(may_discard)) {}
  void add(JournalRecord&& record) override { to_.add(std::move(record)); }
  void text_done(std::size_t bytes) override {
    if (bytes <= discarded_ || bytes > text_.size() || !may_discard_()) return;
    discarded_ += platform::discard_pages(text_.data() + discarded_, bytes - discarded_);
  }

 private:
  RecordSink& to_;
  bulk::Bytes& text_;
  std::function<bool()> may_discard_;
  std::size_t discarded_ = 0;
};

// The clock-bound rows of a log, each with the identity its record has now.
using ClockBoundRows = std::vector<std::pair<std::string, ClockBoundRow>>;

// A row that holds damaged bytes: where it starts and the first of them.
struct DamagedRow {
  std::size_t offset = 0;
  DamagedByte first;
};

// What reading a log found about its content: where a quote opens that is never closed, where the
// wrapper's incomplete rows stand and the rows that hold damaged bytes (byte offsets into the whole
// log).
struct ContentFound {
  std::optional<std::size_t> unclosed_quote;
  std::vector<std::size_t> incomplete_rows;
  std::vector<DamagedRow> damaged_rows;
};

// Passes the records on and keeps the clock-bound rows and the rows kept out of the journal.
class ClockKeepingSink final : public RecordSink {
 public:
  ClockKeepingSink(RecordSink& to, ClockBoundRows& rows, ContentFound& found)
      : to_(to), rows_(rows), found_(found) {}
  void add(JournalRecord&& record) override { to_.add(std::move(record)); }
  void add_clock_bound(JournalRecord&& record, ClockBoundRow&& row) override {
    rows_.emplace_back(std::string(record[Field::RecordId]), std::move(row));
    to_.add(std::move(record));
  }
  void text_done(std::size_t bytes) override { to_.text_done(bytes); }
  void incomplete_wrapper_row(std::size_t offset) override { found_.incomplete_rows.push_back(offset); }
  void damaged_row(std::size_t offset, DamagedByte first) override {
    found_.damaged_rows.push_back({offset, first});
  }

 private:
  RecordSink& to_;
  ClockBoundRows& rows_;
  ContentFound& found_;
};

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

// ---- reading -------------------------------------------------------------------------------------

namespace {

// Throws EncodingError naming the file when the text is not UTF-8 (detail::read_csv).
void check_utf8(const fs::path& path, std::string_view text) {
  const auto at = text::first_invalid_utf8(text);
  if (!at) return;
  char detail[96];
  std::snprintf(detail, sizeof detail, "kein gültiges UTF-8: Byte 0x%02x an Position %zu",
                static_cast<unsigned>(static_cast<unsigned char>(text[*at])), *at);
  throw EncodingError("'" + platform::path_text(path) + "': " + detail);
}

// The most bytes a raw log may have (KELMORA_MAX_LOG_BYTES, see sync.hpp).
std::uint64_t max_log_bytes() {
  const auto value = platform::get_env("KELMORA_MAX_LOG_BYTES");
  if (!value) return DEFAULT_MAX_LOG_BYTES;
  std::string_view digits = *value;
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
  if (digits.empty()) return DEFAULT_MAX_LOG_BYTES;
  std::uint64_t limit = 0;
  bool valid = digits.size() <= 19;
  for (const char c : digits) valid = valid && c >= '0' && c <= '9';
  if (valid) limit = std::stoull(std::string(digits));
  if (!valid || limit == 0)
    throw Error("KELMORA_MAX_LOG_BYTES ist keine gültige Größe in Bytes: '" + *value + "'");
  return limit;
}

// A raw log's bytes, unchecked. Never through a link: it could lead to a file only the user may read,
// and the mirror would carry its contents into the shared signing folder. Never a pipe or device, and
// never more than the limit. Throws FileError.
bulk::Bytes read_log_bytes(const fs::path& path) {
  try {
    return files::read_bulk(path, {.follow_links = false, .max_bytes = max_log_bytes()});
  } catch (const files::FileTooLarge& e) {
    throw FileError(std::string(e.what()) +
                    ". So groß wird kein Signaturprotokoll (eine Million Signaturen sind etwa 200 MB); die "
                    "Grenze hält eine beschädigte oder untergeschobene Datei vom Speicher fern. Ein echtes "
                    "größeres Protokoll liest Kelmora, wenn KELMORA_MAX_LOG_BYTES die Grenze anhebt.");
  }
}

// The text of a raw log; empty when nothing or a folder stands under the name. Throws like
// detail::read_csv.
bulk::Bytes read_raw_log(const fs::path& path) {
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::not_found || type == fs::file_type::directory) return {};
  bulk::Bytes text = read_log_bytes(path);
  check_utf8(path, bulk::view(text));
  return text;
}

// Throws EncodingError naming the file when the log's header row holds a damaged byte: without the
// header no row can be read, so the log cannot be read at all. Damaged data rows are findings.
void refuse_damaged_header(const fs::path& path, std::string_view text,
                           const std::vector<DamagedByte>& damaged) {
  if (damaged.empty() || damaged.front().at >= csv::header_row_end(text)) return;
  throw EncodingError(damaged_header_message(path, damaged.front().at, damaged.front().byte));
}

// How long a synchronisation waits for the signing folder's lock before it leaves the mirror out.
constexpr std::chrono::milliseconds MIRROR_LOCK_WAIT{5000};

// A raw log as the synchronisation reads it: its bytes, not yet checked, or why it is unavailable
// (German), with the failure to throw once the ledger has seen it, if there is one.
struct RawLog {
  fs::path path;
  bulk::Bytes bytes;
  std::optional<std::string> unavailable;
  std::exception_ptr failure;
  std::vector<DamagedByte> damaged;  // find_damaged_lines() of the bytes, once they are checked
};

RawLog read_raw_bytes(const fs::path& path) {
  RawLog log{path, {}, std::nullopt, nullptr, {}};
  std::error_code ec;
  // Not through a link: a link, a pipe or a device under a log's name is read by read_log_bytes(),
  // which refuses it, so it fails the synchronisation instead of passing for a missing log.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    log.unavailable = "die Datei fehlt";
  } else if (ec) {
    // The folder cannot be entered: that is no log without rows.
    log.unavailable = "kein Zugriff";
    log.failure = std::make_exception_ptr(FileError(platform::error_message(ec, path)));
  } else if (status.type() == fs::file_type::directory) {
    log.unavailable = "keine Datei";
  } else {
    try {
      log.bytes = read_log_bytes(path);
    } catch (const FileError&) {
      log.unavailable = "nicht lesbar";
      log.failure = std::current_exception();
    }
  }
  return log;
}

// Throws `failure` again, of its own type, with the findings' lines after its message: a
// synchronisation that fails still tells what the ledger recorded on the way.
[[noreturn]] void rethrow_with(const std::exception_ptr& failure,
                               const std::vector<LedgerFinding>& findings) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    std::string message = e.what();
    for (const LedgerFinding& f : findings)
      if (f.kind != LedgerFinding::Kind::LedgerUnusable) message += "\n" + f.message_de;
    if (dynamic_cast<const EncodingError*>(&e)) throw EncodingError(message);
    throw FileError(message);
  }
}

// "kelmora.csv.before-20261216T110000Z" beside the journal, for the journal a finding is about to
// replace; a hard link where the file system allows one (the replaced file keeps living under it),
// else a copy. A name already taken gets "-2", "-3", ...
void keep_replaced_journal(const fs::path& journal, timeutil::Seconds now) {
  std::error_code ec;
  if (!fs::is_regular_file(journal, ec)) return;
  std::string stamp;
  for (char c : timeutil::utc_text(timeutil::to_local_or(now, now)))
    if (c != '-' && c != ':') stamp.push_back(c);
  const std::string base = platform::path_text(journal.filename()) + ".before-" + stamp;
  fs::path kept = journal.parent_path() / platform::path_from_text(base);
  for (int n = 2; fs::exists(fs::symlink_status(kept, ec)); ++n)
    kept = journal.parent_path() / platform::path_from_text(base + "-" + std::to_string(n));
  fs::create_hard_link(journal, kept, ec);
  if (ec) files::copy_file_atomic(journal, kept);
}

// Line ends (CR LF, LF or a lone CR) plus one: at least the number of rows of the log, used to size
// the record list once.
std::size_t row_bound(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t count = 1;
  const char* p = text.data();
  const char* const end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
    ++p;
    ++count;
  }
  p = text.data();
  while ((p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)))) != nullptr) {
    ++p;
    if (p == end || *p != '\n') ++count;
  }
  return count;
}

}  // namespace

csv::Table detail::read_csv(const fs::path& path) { return csv::parse_table(bulk::view(read_raw_log(path))); }

std::optional<bulk::Bytes> detail::read_log_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::directory)
    return std::nullopt;
  if (ec) throw FileError(platform::error_message(ec, path));
  return read_log_bytes(path);
}

// ---- the journal ---------------------------------------------------------------------------------

std::string journal_csv_text(const RecordList& records) {
  std::string out;
  append_journal_header(out);
  for (const JournalRecord& r : records) append_journal_row(out, r);
  return out;
}

// ---- synchronising ------------------------------------------------------------------------------

// What a synchronisation read of one raw log, kept for the next one.
struct LogRead {
  std::uint64_t size = 0;       // the bytes read
  csv::RowEnds ends;            // where the header row and the complete rows end in them
  std::optional<LogMark> mark;  // the ledger's last entry for the log once the run was committed
  ClockBoundRows clock_bound;   // in file order
  ContentFound found;           // the rows kept out, reported again on every run as long as they stand
};

struct Synchroniser::State {
  fs::path workspace;
  fs::path source_root;
  bool mirror = true;
  std::optional<int> offset;  // the local UTC offset at the run's `now`
  LogRead automatic;
  LogRead manual;
  RecordList records;
};

namespace {

std::optional<int> local_offset(timeutil::Seconds now) {
  const auto here = timeutil::to_local(now);
  return here ? std::optional<int>(here->offset_seconds) : std::nullopt;
}

// Adds the findings about a log's content; true when one of them lies in a part of the log that no
// synchronisation read before (the journal it replaces is then worth keeping).
bool add_content_findings(LedgerUpdate& ledger, const fs::path& src, std::string_view log_name,
                          const ContentFound& found) {
  const fs::path log = src / fs::path(std::string(log_name));
  bool fresh = false;
  if (found.unclosed_quote) {
    ledger.add_finding(unclosed_quote_finding(log, *found.unclosed_quote));
    fresh = fresh || ledger.is_new_part(log_name, *found.unclosed_quote);
  }
  for (std::size_t offset : found.incomplete_rows) {
    ledger.add_finding(incomplete_row_finding(log, offset));
    fresh = fresh || ledger.is_new_part(log_name, offset);
  }
  for (const DamagedRow& row : found.damaged_rows) {
    ledger.add_finding(damaged_row_finding(log, row.offset, row.first.at, row.first.byte));
    fresh = fresh || ledger.is_new_part(log_name, row.offset);
  }
  return fresh;
}

class FreshSink final : public RecordSink {
 public:
  FreshSink(std::vector<FreshRecord>& out, ClockBoundRows& clock_bound, ContentFound& found)
      : out_(out), clock_bound_(clock_bound), found_(found) {}
  void add(JournalRecord&& record) override { out_.push_back({std::move(record), false}); }
  void add_clock_bound(JournalRecord&& record, ClockBoundRow&& row) override {
    clock_bound_.emplace_back(std::string(record[Field::RecordId]), std::move(row));
    out_.push_back({std::move(record), true});
  }
  void incomplete_wrapper_row(std::size_t offset) override { found_.incomplete_rows.push_back(offset); }
  void damaged_row(std::size_t offset, DamagedByte first) override {
    found_.damaged_rows.push_back({offset, first});
  }

 private:
  std::vector<FreshRecord>& out_;
  ClockBoundRows& clock_bound_;
  ContentFound& found_;
};

using Normalise = csv::RowEnds (*)(std::string_view, timeutil::Seconds, RecordSink&,
                                   std::span<const DamagedByte>, std::size_t);

// Normalises what a log can have changed since `before` (its clock-bound rows again, at `now`, and the
// rows it gained) into `fresh`, and describes the log as read now in `after`. `damaged` is
// find_damaged_lines() of the whole text. The rows `before` kept out are found again: they still stand.
void read_growth(const LogRead& before, std::string_view text, const std::vector<DamagedByte>& damaged,
                 Normalise normalise, timeutil::Seconds now, std::size_t build_two_threads_from,
                 std::vector<FreshRecord>& fresh, LogRead& after, ContentFound& found) {
  after.size = text.size();
  after.ends = before.ends;
  found.incomplete_rows = before.found.incomplete_rows;
  found.damaged_rows = before.found.damaged_rows;
  for (const auto& [id, row] : before.clock_bound) {
    JournalRecord record = row.build(now);
    after.clock_bound.emplace_back(std::string(record[Field::RecordId]), row);
    fresh.push_back({std::move(record), true});
  }
  if (text.size() == before.size) return;
  FreshSink sink(fresh, after.clock_bound, found);
  const std::size_t header = before.ends.first_row_end;
  if (header == 0) {
    // No row was read before, so the header row, if any, lies in the new part: all of it is read.
    after.ends = normalise(text, now, sink, damaged, build_two_threads_from);
    found.unclosed_quote = after.ends.unclosed_quote;
    return;
  }
  // The header row and then the new part: read exactly as the whole text would be read from there.
  std::string grown;
  grown.reserve(header + text.size() - before.size);
  grown.append(text.substr(0, header)).append(text.substr(before.size));
  std::vector<DamagedByte> grown_damaged;
  for (const DamagedByte& d : damaged)
    if (d.at >= before.size) grown_damaged.push_back({d.at - before.size + header, d.byte});
  const std::size_t known_incomplete = found.incomplete_rows.size();
  const std::size_t known_damaged = found.damaged_rows.size();
  const csv::RowEnds ends = normalise(grown, now, sink, grown_damaged, build_two_threads_from);
  const auto in_text = [&](std::size_t offset) { return before.size + (offset - header); };
  after.ends.complete_end = in_text(ends.complete_end);
  if (ends.unclosed_quote) after.ends.unclosed_quote = found.unclosed_quote = in_text(*ends.unclosed_quote);
  for (std::size_t i = known_incomplete; i < found.incomplete_rows.size(); ++i)
    found.incomplete_rows[i] = in_text(found.incomplete_rows[i]);
  for (std::size_t i = known_damaged; i < found.damaged_rows.size(); ++i) {
    DamagedRow& row = found.damaged_rows[i];
    row.offset = in_text(row.offset);
    row.first.at = in_text(row.first.at);
  }
}

// What one synchronisation is asked to do, its folders resolved.
struct RunSetting {
  fs::path workspace;
  fs::path source_root;
  bool mirror = true;
  timeutil::Seconds now{};
  std::optional<int> offset;  // the local UTC offset at `now`

  RunSetting(const std::optional<fs::path>& ws, const std::optional<fs::path>& src,
             bool mirror_legacy_journal, timeutil::Seconds at)
      : workspace(ws ? *ws : default_workspace()),
        source_root(src ? *src : default_source_root(workspace)),
        mirror(mirror_legacy_journal),
        now(at),
        offset(local_offset(at)) {}
};

// Whether a run may read on from `before`, the state the run before it left; otherwise the first reason
// found to read whole. Without `ledger`: what can be told before the logs are hashed (the folders, the
// mirror setting, the UTC offset, whether each log can have grown behind the complete rows read
// before). With `ledger`, once it has hashed the logs, also whether the ledger proves the part read
// before unchanged: its last entries must be the ones the run before left, and the logs' bytes must
// continue them.
ReadOnDecision decide_read_on(const Synchroniser::State& before, const RunSetting& run,
                              std::string_view automatic, std::string_view manual,
                              const LedgerUpdate* ledger = nullptr) {
  if (before.workspace != run.workspace) return ReadOnDecision::OtherWorkspace;
  if (before.source_root != run.source_root) return ReadOnDecision::OtherSourceRoot;
  if (before.mirror != run.mirror) return ReadOnDecision::OtherMirrorSetting;
  if (before.offset != run.offset) return ReadOnDecision::UtcOffsetChanged;
  const std::pair<const LogRead*, std::string_view> logs[] = {{&before.automatic, automatic},
                                                              {&before.manual, manual}};
  for (const auto& [read, text] : logs) {
    if (text.size() < read->size) return ReadOnDecision::LogShrank;
    if (read->ends.complete_end != read->size) return ReadOnDecision::LogEndedInsideRow;
  }
  if (!ledger) return ReadOnDecision::ReadOn;
  const std::pair<std::string_view, const LogRead*> marks[] = {{AUTOMATIC_LOG_NAME, &before.automatic},
                                                               {MANUAL_LOG_NAME, &before.manual}};
  for (const auto& [name, read] : marks) {
    const auto seen = ledger->observation(name);
    if (!seen) return ReadOnDecision::LedgerUnusable;
    if (seen->last != read->mark) return ReadOnDecision::LedgerEntryDiffers;
    if (!seen->comparison.change) continue;
    switch (*seen->comparison.change) {
      case LogChange::Rewritten:
        return ReadOnDecision::LogRewritten;
      case LogChange::Shrunk:
        return ReadOnDecision::LogShrank;
      case LogChange::Unavailable:
        return ReadOnDecision::LogUnavailable;
      default:
        break;
    }
  }
  return ReadOnDecision::ReadOn;
}

// One synchronisation from start to end (sync_journal_checked, Synchroniser::run). The constructor
// takes the workspace's lock, reads both logs, compares them with the ledger (on a thread of its own)
// and checks them; then either read_on() or read_whole() builds and writes the journal, and finish()
// records the run in the ledger. Every step throws as sync_journal_checked() describes.
class Run {
 public:
  Run(const RunSetting& setting, const SyncThresholds& thresholds);

  // Reads only what the logs gained since `before` and merges it into the records kept there, then
  // writes the journal. ReadOn when it did; otherwise why the logs must be read whole, with nothing
  // written and `before.records` taken apart.
  ReadOnDecision read_on(Synchroniser::State& before);
  // Reads both logs whole and writes the journal. With `remember`, the state for the next run is kept
  // unless a clock-bound row's identity was met twice (shared_clock_bound() tells).
  void read_whole(bool remember);
  bool shared_clock_bound() const { return shared_clock_bound_; }

  // Puts the findings of the writing in place and commits the ledger; then the records and findings.
  // With `pool` (the state kept), the state for the next run is completed and takes its copy of the
  // records from there. The state is dropped when the ledger proves nothing (ledger_unusable()).
  SyncOutcome finish(RecordPool* pool);
  bool ledger_unusable() const { return ledger_unusable_; }
  std::unique_ptr<Synchroniser::State> take_state() { return std::move(next_); }

 private:
  [[noreturn]] void fail_recorded(const std::exception_ptr& failure);
  void observe();
  void hashed();
  // Writes the journal (and the mirror) from `records`, the ledger's entries staged just before.
  // `confirm`, when given, is asked first, once the journal's bytes are compared: false writes nothing.
  void write(const RecordList& records, const std::function<bool()>& confirm);
  bool keep_replaced_for_findings();
  std::unique_ptr<Synchroniser::State> new_state() const;

  const RunSetting& setting_;
  SyncThresholds thresholds_;
  files::FolderLock workspace_lock_;
  RawLog automatic_log_;
  RawLog manual_log_;
  LedgerUpdate ledger_;
  std::optional<fs::path> mirror_;
  ContentFound automatic_found_;  // findings about the logs' content, gathered while they are read
  ContentFound manual_found_;
  std::unique_ptr<Synchroniser::State> next_;  // what this run leaves for the next one
  RecordList records_;
  std::exception_ptr ledger_failure_;
  std::exception_ptr mirror_failure_;
  bool shared_clock_bound_ = false;
  bool ledger_unusable_ = false;
  std::exception_ptr observe_failure_;    // written by the hasher's job, read once it is idle
  tasks::Worker hasher_{"kelmora hash"};  // after what its job uses: destroyed, so waited for, first
};

// The workspace exists before its lock is taken. A folder that holds a team's journal ("team sync")
// is refused under the lock: the raw logs of this machine would replace every other machine's entries.
files::FolderLock lock_workspace(const fs::path& workspace) {
  files::create_directories(workspace);
  files::FolderLock lock(workspace);
  if (journal_form(workspace / JOURNAL_FILE_NAME) == JournalForm::Team) {
    throw Error("Der Ordner '" + platform::path_text(workspace) +
                "' hält ein Team-Journal (\"team sync\"); es wird nicht aus den Protokollen dieses Geräts "
                "neu geschrieben");
  }
  return lock;
}

Run::Run(const RunSetting& setting, const SyncThresholds& thresholds)
    : setting_(setting),
      thresholds_(thresholds),
      // One synchronisation of a workspace at a time, in any process: the logs, the ledger and the
      // journal must be read and written by one of them from start to end, or the ledger and the
      // journal disagree.
      workspace_lock_(lock_workspace(setting.workspace)),
      // Both logs are read before any work. The ledger compares them first, as they are, so a log that
      // was rewritten and then made unreadable still has its rewrite reported and recorded; only then
      // is a log that cannot be used the synchronisation's failure.
      automatic_log_(read_raw_bytes(setting.source_root / AUTOMATIC_LOG_NAME)),
      manual_log_(read_raw_bytes(setting.source_root / MANUAL_LOG_NAME)),
      ledger_(setting.workspace, setting.source_root) {
  const fs::path& src = setting.source_root;
  // A signing folder that is gone (or no folder) while the ledger knows its logs is an outage, not a
  // folder without logs: the journal is not emptied. Without history it is the empty journal.
  std::error_code folder_error;
  const fs::file_status folder_status = fs::status(src, folder_error);
  const bool folder_gone = folder_status.type() == fs::file_type::not_found ||
                           (!folder_error && folder_status.type() != fs::file_type::directory);
  if (folder_gone && ledger_.has_history()) {
    ledger_.observe_unavailable(AUTOMATIC_LOG_NAME, "der Signierordner fehlt");
    ledger_.observe_unavailable(MANUAL_LOG_NAME, "der Signierordner fehlt");
    fail_recorded(std::make_exception_ptr(
        FileError("'" + platform::path_text(src) +
                  "': Der Signierordner ist nicht erreichbar; kelmora.csv bleibt, wie es ist.")));
  }
  // The ledger hashes the bytes just read (the logs are not read a second time), on a thread of its
  // own beside the checking and normalising.
  hasher_.post([this](std::stop_token) {
    try {
      observe();
    } catch (...) {
      observe_failure_ = std::current_exception();
    }
  });
  // A damaged row is kept out of the journal and reported; only a damaged header fails the log.
  for (RawLog* log : {&automatic_log_, &manual_log_}) {
    if (log->failure) continue;
    log->damaged = find_damaged_lines(bulk::view(log->bytes));
    try {
      refuse_damaged_header(log->path, bulk::view(log->bytes), log->damaged);
    } catch (const EncodingError&) {
      log->failure = std::current_exception();
    }
  }
  for (const RawLog* log : {&automatic_log_, &manual_log_}) {
    if (log->failure) {
      hashed();
      fail_recorded(log->failure);
    }
  }
  next_ = new_state();
  // The mirror takes the same bytes in the same pass; it is put in place after the journal.
  if (setting.mirror && is_folder(src) && !platform::same_folder(src, setting.workspace))
    mirror_ = src / JOURNAL_FILE_NAME;
}

void Run::fail_recorded(const std::exception_ptr& failure) {
  // A rewrite or shrink recorded now is the baseline of the next run, which then replaces the journal
  // without a finding: the journal from before it is kept here, as a run that completes keeps it.
  bool keep = false;
  for (const LedgerFinding& f : ledger_.findings())
    keep = keep || f.kind == LedgerFinding::Kind::Rewritten || f.kind == LedgerFinding::Kind::Shrunk;
  if (keep) keep_replaced_journal(setting_.workspace / JOURNAL_FILE_NAME, setting_.now);
  ledger_.stage(setting_.now);
  ledger_.commit();
  rethrow_with(failure, ledger_.findings());
}

void Run::observe() {
  for (const RawLog* log : {&automatic_log_, &manual_log_}) {
    const std::string name = platform::path_text(log->path.filename());
    if (log->unavailable)
      ledger_.observe_unavailable(name, *log->unavailable);
    else
      ledger_.observe(name, bulk::view(log->bytes));
  }
}

void Run::hashed() {
  hasher_.wait_until_idle();
  if (observe_failure_) std::rethrow_exception(std::exchange(observe_failure_, nullptr));
}

std::unique_ptr<Synchroniser::State> Run::new_state() const {
  auto state = std::make_unique<Synchroniser::State>();
  state->workspace = setting_.workspace;
  state->source_root = setting_.source_root;
  state->mirror = setting_.mirror;
  state->offset = setting_.offset;
  return state;
}

// Adds the findings about both logs' content and tells whether the journal about to be replaced is
// worth keeping: the ledger's own findings are each found once (a moved folder changes no row), and a
// content finding counts when it lies in a part no run read before.
bool Run::keep_replaced_for_findings() {
  bool keep = false;
  for (const LedgerFinding& f : ledger_.findings())
    keep = keep || (f.kind != LedgerFinding::Kind::LedgerUnusable && f.kind != LedgerFinding::Kind::Moved);
  keep = add_content_findings(ledger_, setting_.source_root, AUTOMATIC_LOG_NAME, automatic_found_) || keep;
  keep = add_content_findings(ledger_, setting_.source_root, MANUAL_LOG_NAME, manual_found_) || keep;
  return keep;
}

// The ledger is put in place last: when the journal could not be written, the change stays unrecorded
// and the next synchronisation reports it again. It is written and flushed to disk before the journal
// is written, though: the journal goes to the disk as it is written, and a flush after that would wait
// for all of it. A ledger that cannot be written does not keep the journal from its place; the failure
// is thrown once the journal is there, as it would be when writing the ledger afterwards.
void Run::write(const RecordList& records, const std::function<bool()>& confirm) {
  // The signing folder is shared with the synchronisations of other workspaces, which mirror into it
  // too. A mirror whose folder stays busy fails like any mirror: a warning once the journal is in place.
  std::optional<files::FolderLock> mirror_lock;
  std::exception_ptr mirror_busy;
  if (mirror_) {
    try {
      // Briefly: anyone who may write the signing folder can hold its lock, and a busy mirror is only a
      // warning, not a reason to keep the workspace waiting.
      mirror_lock.emplace(setting_.source_root, MIRROR_LOCK_WAIT);
    } catch (const FileError&) {
      mirror_busy = std::current_exception();
    }
  }
  const bool written = write_journal_file(
      setting_.workspace / JOURNAL_FILE_NAME, records, mirror_busy ? std::nullopt : mirror_,
      [&] {
        if (confirm && !confirm()) return false;
        if (keep_replaced_for_findings())
          keep_replaced_journal(setting_.workspace / JOURNAL_FILE_NAME, setting_.now);
        try {
          ledger_.stage(setting_.now);
        } catch (...) {
          ledger_failure_ = std::current_exception();
        }
        return true;
      },
      &mirror_failure_);
  if (written && mirror_busy) mirror_failure_ = mirror_busy;
}

ReadOnDecision Run::read_on(Synchroniser::State& before) {
  const std::string_view automatic = bulk::view(automatic_log_.bytes);
  const std::string_view manual = bulk::view(manual_log_.bytes);
  ReadOnDecision decision = decide_read_on(before, setting_, automatic, manual);
  if (decision == ReadOnDecision::ReadOn) {
    std::vector<FreshRecord> fresh;
    read_growth(before.automatic, automatic, automatic_log_.damaged, normalise_auto_text, setting_.now,
                thresholds_.build_rows, fresh, next_->automatic, automatic_found_);
    read_growth(before.manual, manual, manual_log_.damaged, normalise_manual_text, setting_.now,
                thresholds_.build_rows, fresh, next_->manual, manual_found_);
    std::vector<std::string_view> gone;
    for (const ClockBoundRows* rows : {&before.automatic.clock_bound, &before.manual.clock_bound})
      for (const auto& entry : *rows) gone.push_back(entry.first);
    decision = merge_fresh(before.records, gone, fresh);
  }
  // The journal is compared while the ledger still hashes; whether the old part of the logs is
  // unchanged is asked only before anything is written.
  if (decision == ReadOnDecision::ReadOn) {
    write(before.records, [&] {
      hashed();
      decision = decide_read_on(before, setting_, automatic, manual, &ledger_);
      return decision == ReadOnDecision::ReadOn;
    });
  }
  if (decision == ReadOnDecision::ReadOn) {
    records_ = std::move(before.records);
  } else {  // what the attempt read is of no use to the whole reading
    next_ = new_state();
    automatic_found_ = {};
    manual_found_ = {};
  }
  return decision;
}

void Run::read_whole(bool remember) {
  bulk::Bytes& automatic = automatic_log_.bytes;
  bulk::Bytes& manual = manual_log_.bytes;
  RecordCollector collector(row_bound(bulk::view(automatic)) + row_bound(bulk::view(manual)),
                            thresholds_.sort_records);
  // The logs' pages are given back only once the ledger has hashed them.
  DiscardingSink automatic_sink(collector, automatic, [this] { return !hasher_.busy(); });
  ClockKeepingSink automatic_clock(automatic_sink, next_->automatic.clock_bound, automatic_found_);
  next_->automatic.size = automatic.size();
  next_->automatic.ends = normalise_auto_text(bulk::view(automatic), setting_.now, automatic_clock,
                                              automatic_log_.damaged, thresholds_.build_rows);
  automatic_found_.unclosed_quote = next_->automatic.ends.unclosed_quote;
  hashed();
  bulk::release(automatic);
  DiscardingSink manual_sink(collector, manual, [] { return true; });
  ClockKeepingSink manual_clock(manual_sink, next_->manual.clock_bound, manual_found_);
  next_->manual.size = manual.size();
  next_->manual.ends = normalise_manual_text(bulk::view(manual), setting_.now, manual_clock,
                                             manual_log_.damaged, thresholds_.build_rows);
  manual_found_.unclosed_quote = next_->manual.ends.unclosed_quote;
  bulk::release(manual);
  records_ = collector.take_sorted();
  // Which of two rows of one identity wins depends on where they stand, and a clock-bound row's
  // identity changes with the clock: such a pair is read whole every time.
  if (remember) {
    for (const ClockBoundRows* rows : {&next_->automatic.clock_bound, &next_->manual.clock_bound})
      for (const auto& entry : *rows)
        shared_clock_bound_ = shared_clock_bound_ || collector.was_shared(entry.first);
  }
  if (!remember || shared_clock_bound_) next_.reset();
  write(records_, {});
}

SyncOutcome Run::finish(RecordPool* pool) {
  if (mirror_failure_) {
    try {
      std::rethrow_exception(mirror_failure_);
    } catch (const std::exception& e) {
      ledger_.add_finding(
          {LedgerFinding::Kind::MirrorFailed,
           "Warnung: Die Kopie des Journals im Signierordner konnte nicht geschrieben werden: " +
               std::string(e.what())});
    }
  }
  if (ledger_failure_) std::rethrow_exception(ledger_failure_);
  ledger_.commit();

  if (pool && next_) {
    const auto automatic_seen = ledger_.observation(AUTOMATIC_LOG_NAME);
    const auto manual_seen = ledger_.observation(MANUAL_LOG_NAME);
    if (automatic_seen && manual_seen) {
      next_->automatic.mark = automatic_seen->committed();
      next_->manual.mark = manual_seen->committed();
      next_->automatic.found = std::move(automatic_found_);
      next_->manual.found = std::move(manual_found_);
      // Room for the entries of many refreshes to come, so that reading on seldom moves the list.
      const std::size_t room = records_.size() + records_.size() / 64 + 1024;
      next_->records = pool->take(records_.size(), room);
      next_->records.assign(records_.begin(), records_.end());
    } else {  // the ledger is unusable and proves nothing
      ledger_unusable_ = true;
      next_.reset();
    }
  }
  return {std::move(records_), ledger_.findings()};
}

}  // namespace

Synchroniser::Synchroniser(SyncThresholds thresholds)
    : pool_(std::make_shared<RecordPool>()), thresholds_(thresholds) {}
Synchroniser::~Synchroniser() = default;

SyncOutcome Synchroniser::run(const std::optional<fs::path>& workspace,
                              const std::optional<fs::path>& source_root, bool mirror_legacy_journal,
                              timeutil::Seconds now) {
  const RunSetting setting(workspace, source_root, mirror_legacy_journal, now);
  // After a failure, whatever it was, the next run starts afresh.
  std::unique_ptr<State> before = std::move(state_);
  const ReadOnDecision forgotten = std::exchange(forgotten_, ReadOnDecision::PreviousRunFailed);
  Run run(setting, thresholds_);
  last_decision_ = before ? run.read_on(*before) : forgotten;
  before.reset();
  if (last_decision_ != ReadOnDecision::ReadOn) run.read_whole(true);
  SyncOutcome outcome = run.finish(pool_.get());
  pool_->drop();  // what the run did not take is not worth keeping until the next
  state_ = run.take_state();
  forgotten_ = run.shared_clock_bound() ? ReadOnDecision::ClockBoundIdentityShared
               : run.ledger_unusable()  ? ReadOnDecision::LedgerUnusable
                                        : ReadOnDecision::FirstRun;
  outcome.recycle_to = pool_;
  return outcome;
}

std::string_view read_on_decision_name(ReadOnDecision decision) {
  switch (decision) {
    case ReadOnDecision::ReadOn:
      return "ReadOn";
    case ReadOnDecision::FirstRun:
      return "FirstRun";
    case ReadOnDecision::PreviousRunFailed:
      return "PreviousRunFailed";
    case ReadOnDecision::OtherWorkspace:
      return "OtherWorkspace";
    case ReadOnDecision::OtherSourceRoot:
      return "OtherSourceRoot";
    case ReadOnDecision::OtherMirrorSetting:
      return "OtherMirrorSetting";
    case ReadOnDecision::UtcOffsetChanged:
      return "UtcOffsetChanged";
    case ReadOnDecision::LogShrank:
      return "LogShrank";
    case ReadOnDecision::LogEndedInsideRow:
      return "LogEndedInsideRow";
    case ReadOnDecision::ClockBoundIdentityShared:
      return "ClockBoundIdentityShared";
    case ReadOnDecision::ClockBoundRecordMissing:
      return "ClockBoundRecordMissing";
    case ReadOnDecision::LedgerUnusable:
      return "LedgerUnusable";
    case ReadOnDecision::LedgerEntryDiffers:
      return "LedgerEntryDiffers";
    case ReadOnDecision::LogRewritten:
      return "LogRewritten";
    case ReadOnDecision::LogUnavailable:
      return "LogUnavailable";
  }
  return "?";
}

SyncOutcome sync_journal_checked(const std::optional<fs::path>& workspace,
                                 const std::optional<fs::path>& source_root, bool mirror_legacy_journal,
                                 timeutil::Seconds now) {
  const RunSetting setting(workspace, source_root, mirror_legacy_journal, now);
  Run run(setting, SyncThresholds{});
  run.read_whole(false);
  return run.finish(nullptr);
}

RecordList sync_journal(const std::optional<fs::path>& workspace, const std::optional<fs::path>& source_root,
                        bool mirror_legacy_journal, timeutil::Seconds now) {
  return sync_journal_checked(workspace, source_root, mirror_legacy_journal, now).records;
}

}  // namespace kelmora
