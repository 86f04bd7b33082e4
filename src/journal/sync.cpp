#include "journal/sync.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <unordered_map>

#include "core/bulk_memory.hpp"
#include "core/byte_scan.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/packed_prefix.hpp"
#include "core/tasks.hpp"
#include "core/unicode.hpp"
#include "journal/executable_folder.hpp"
#include "journal/journal_file.hpp"
#include "journal/normalise.hpp"
#include "journal/prefetch.hpp"
#include "journal/text_match.hpp"
#include "kelmora/build_settings.hpp"
#include "platform/platform.hpp"

namespace kelmora {

namespace {

// An environment variable's value trimmed; nullopt when unset or blank.
std::optional<fs::path> folder_from_env(std::string_view name) {
  const auto value = platform::get_env(name);
  if (!value) return std::nullopt;
  std::string trimmed;
  if (text::is_valid_utf8(*value)) {
    trimmed = journal_text::trim(*value);
  } else {
    std::string_view v = *value;
    while (!v.empty() && (v.front() == ' ' || (v.front() >= 0x09 && v.front() <= 0x0D))) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || (v.back() >= 0x09 && v.back() <= 0x0D))) v.remove_suffix(1);
    trimmed = std::string(v);
  }
  if (trimmed.empty()) return std::nullopt;
  return platform::path_from_text(trimmed);
}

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

// The list's order: (TimestampUTC, RecordId), greatest first.
bool comes_before(const JournalRecord& a, const JournalRecord& b) {
  const int c = a[Field::TimestampUTC].compare(b[Field::TimestampUTC]);
  if (c != 0) return c > 0;
  return a[Field::RecordId] > b[Field::RecordId];
}

// A quick hash of an identity (mostly 24 hexadecimal digits), eight bytes at a time.
std::uint64_t identity_hash(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    h = (h ^ byte_scan::load_word<std::uint64_t>(s.data() + i)) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 29);
}

// Collects records by RecordId: a record with an identity already present replaces the stored one in
// its place. The identities sit in an open-addressing table of (hash tag, index) pairs, so a lookup
// touches a record only when the tags agree.
class Collector final : public RecordSink {
 public:
  // `sort_two_threads_from`: from this many records on, take_sorted() sorts two halves side by side.
  Collector(std::size_t expected, std::size_t sort_two_threads_from)
      : sort_two_threads_from_(sort_two_threads_from) {
    records_.reserve(expected);
    prefixes_.reserve(expected);
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    // Filled at once and then read all over: huge pages spare most page faults and translation misses.
    bulk::prefer_huge_pages(records_);
    slots_.assign(capacity, Slot{});
  }

  // A record is entered into the table one row late: its slot is fetched into the cache now and
  // looked at while the next row is built. Entering in the same order keeps the outcome the same.
  void add(JournalRecord&& record) override {
    records_.push_back(std::move(record));
    const auto newest = static_cast<std::uint32_t>(records_.size() - 1);
    // The sort key's prefix is taken now, while the record is still in the cache.
    prefixes_.push_back(UtcPrefix::of(records_[newest][Field::TimestampUTC]));
    const std::uint64_t hash = identity_hash(records_[newest][Field::RecordId]);
    memory_hint::prefetch(&slots_[hash & (slots_.size() - 1)]);
    pending_ = pending_ != NONE ? enter(pending_, pending_hash_, newest) : newest;
    pending_hash_ = hash;
  }

  // Whether a row with this identity took the place of another one (rarely true for a shared hash).
  // Valid after take_sorted().
  bool was_shared(std::string_view id) const {
    return std::binary_search(replaced_.begin(), replaced_.end(), identity_hash(id));
  }

  // The records by (TimestampUTC, RecordId), greatest first.
  RecordList take_sorted() {
    if (pending_ != NONE) enter(pending_, pending_hash_, NONE);
    pending_ = NONE;
    std::sort(replaced_.begin(), replaced_.end());
    bulk::release(slots_);
    struct Key {
      UtcPrefix utc;
      std::uint32_t index;
    };
    bulk::Vector<Key> keys;
    keys.reserve(records_.size());
    for (std::uint32_t i = 0; i < records_.size(); ++i) keys.push_back({prefixes_[i], i});
    bulk::release(prefixes_);
    const auto greater = [this](const Key& a, const Key& b) {
      if (a.utc != b.utc) return b.utc < a.utc;
      return comes_before(records_[a.index], records_[b.index]);
    };
    // The identities are unique, so the order is total and any sort gives the same list: the halves
    // are sorted side by side and then merged.
    bulk::Vector<std::uint32_t> order(keys.size());
    const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(keys.size() / 2);
    if (tasks::worth_splitting(keys.size(), sort_two_threads_from_)) {
      tasks::run_side_by_side([&] { std::sort(middle, keys.end(), greater); },
                              [&] { std::sort(keys.begin(), middle, greater); });
      auto a = keys.begin();
      auto b = middle;
      for (std::uint32_t& slot : order) {
        const bool take_b = a == middle || (b != keys.end() && greater(*b, *a));
        slot = (take_b ? b++ : a++)->index;
      }
    } else {
      std::sort(keys.begin(), keys.end(), greater);
      for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
    }
    bulk::release(keys);
    // Put every record in its place by following the cycles of the permutation: each record moves
    // once, and no second list of records is needed.
    // The cycles jump across the whole list, so every record that moves is first fetched into the
    // cache a few steps ahead of its move; otherwise each move waits for memory.
    constexpr int LOOKAHEAD = 8;
    for (std::size_t start = 0; start < order.size(); ++start) {
      if (order[start] == start || order[start] == DONE) continue;
      JournalRecord held = std::move(records_[start]);
      std::size_t j = start;
      std::size_t ahead = start;
      for (int k = 0; k < LOOKAHEAD && order[ahead] != start; ++k) {
        ahead = order[ahead];
        prefetch_record(ahead);
      }
      while (order[j] != start) {
        const std::size_t from = order[j];
        if (order[ahead] != start && order[ahead] != DONE) {
          ahead = order[ahead];
          prefetch_record(ahead);
        }
        records_[j] = std::move(records_[from]);
        order[j] = DONE;
        j = from;
      }
      records_[j] = std::move(held);
      order[j] = DONE;
    }
    return std::move(records_);
  }

 private:
  // Enters record `index`. When a record with the same identity is already in the table, that one
  // takes the new values in its place and `index` leaves the list: the list's last record, `newest`
  // (NONE when there is none after `index`), moves into the gap. Returns where `newest` is now.
  std::uint32_t enter(std::uint32_t index, std::uint64_t hash, std::uint32_t newest) {
    if (records_.size() * 2 > slots_.size()) grow();
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const std::string_view id = records_[index][Field::RecordId];
    for (std::size_t pos = hash & (slots_.size() - 1);; pos = (pos + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[pos];
      if (slot.index == EMPTY) {
        slot = {tag, index};
        return newest;
      }
      if (slot.tag == tag && records_[slot.index][Field::RecordId] == id) {
        replaced_.push_back(hash);
        records_[slot.index] = std::move(records_[index]);
        prefixes_[slot.index] = prefixes_[index];
        std::uint32_t moved = newest;
        if (newest != NONE) {
          records_[index] = std::move(records_[newest]);
          prefixes_[index] = prefixes_[newest];
          moved = index;
        }
        records_.pop_back();
        prefixes_.pop_back();
        return moved;
      }
    }
  }

  static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
  static constexpr std::uint32_t DONE = 0xFFFFFFFFu;
  // The upper half of the identity's hash (the lower bits pick the slot) and the record's index.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t index = EMPTY;
  };
  void grow() {
    bulk::Vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.index == EMPTY) continue;
      const std::uint64_t hash = identity_hash(records_[s.index][Field::RecordId]);
      std::size_t pos = hash & (slots_.size() - 1);
      while (slots_[pos].index != EMPTY) pos = (pos + 1) & (slots_.size() - 1);
      slots_[pos] = s;
    }
  }
  void prefetch_record(std::size_t index) const {
    memory_hint::prefetch_range(&records_[index], sizeof(JournalRecord));
  }
  RecordList records_;
  // The first 24 bytes of the time stamp: "2026-06-15T10:00:00Z" whole, milliseconds included, so
  // that only entries of the same moment need their records looked at when sorting.
  struct UtcPrefix {
    PackedPrefix head;
    std::uint64_t tail = 0;  // bytes 16 to 23, packed as PackedPrefix packs its first eight
    static UtcPrefix of(std::string_view utc) {
      return {PackedPrefix(utc), PackedPrefix(utc.size() > 16 ? utc.substr(16) : std::string_view()).high};
    }
    friend bool operator==(const UtcPrefix&, const UtcPrefix&) = default;
    friend bool operator<(const UtcPrefix& a, const UtcPrefix& b) {
      return a.head != b.head ? a.head < b.head : a.tail < b.tail;
    }
  };
  bulk::Vector<UtcPrefix> prefixes_;
  bulk::Vector<Slot> slots_;
  std::vector<std::uint64_t> replaced_;  // the hashes of identities met more than once
  std::uint32_t pending_ = NONE;         // the record still to be entered
  std::uint64_t pending_hash_ = 0;
  std::size_t sort_two_threads_from_;
};

}  // namespace

// ---- locations -----------------------------------------------------------------------------------

fs::path application_data_folder() {
  const auto local = platform::get_env("LOCALAPPDATA");
  const fs::path base = local ? platform::path_from_text(*local) : platform::home_folder();
  return base / "TervaneSoftware" / "Kelmora";
}

bool is_packaged_run() {
  const auto folder = executable_folder();
  return folder && is_folder(*folder / build::INSTALLED_DATA_RELDIR);
}

fs::path bundle_folder_for(const fs::path& executable_dir) {
  const fs::path installed = (executable_dir / build::INSTALLED_DATA_RELDIR).lexically_normal();
  if (is_folder(installed)) return installed;
  return platform::path_from_text(build::SOURCE_DATA_DIR);
}

fs::path bundle_folder() {
  const auto folder = executable_folder();
  return folder ? bundle_folder_for(*folder) : platform::path_from_text(build::SOURCE_DATA_DIR);
}

fs::path bundled_resource(std::string_view name) { return bundle_folder() / platform::path_from_text(name); }

fs::path default_workspace() {
  if (auto root = folder_from_env("KELMORA_ROOT")) return *root;
  const fs::path development = platform::path_from_text(DEVELOPMENT_ROOT);
  if (!is_packaged_run() && is_folder(development)) return development;
  return application_data_folder() / "data";
}

fs::path default_source_root(const std::optional<fs::path>& workspace) {
  if (auto root = folder_from_env("TERVANE_SIGNING_ROOT")) return *root;
  const fs::path central = platform::path_from_text(CENTRAL_SIGNING_ROOT);
  if (is_folder(central)) return central;
  return workspace ? *workspace : default_workspace();
}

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

// Whether the text can have grown behind the rows read before: it is no shorter, and the earlier
// reading ended after a complete row. Whether the old part is unchanged, the ledger tells.
bool may_continue(const LogRead& before, std::string_view text) {
  return text.size() >= before.size && before.ends.complete_end == before.size;
}

// Whether the ledger proves that the log still holds the bytes read before, maybe with more behind.
bool ledger_confirms(const LedgerUpdate& ledger, std::string_view log_name, const LogRead& before) {
  const auto seen = ledger.observation(log_name);
  if (!seen || seen->last != before.mark) return false;
  if (!seen->comparison.change) return true;
  const LogChange change = *seen->comparison.change;
  return change != LogChange::Rewritten && change != LogChange::Shrunk && change != LogChange::Unavailable;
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

// A record a run normalised anew: from a row the log gained or from a clock-bound row.
struct FreshRecord {
  JournalRecord record;
  bool clock_bound = false;
};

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

// The records of `before` with what the logs gained merged in, by the rule of the full reading:
// automatic rows come before manual ones, and a row takes the place of an earlier one with the same
// identity. nullopt when a clock-bound record shares its identity with another one, since which one
// wins then depends on where the rows stand. `before.records` is taken apart either way.
std::optional<RecordList> merge_growth(Synchroniser::State& before, const RawLog& automatic,
                                       const RawLog& manual, timeutil::Seconds now,
                                       const SyncThresholds& thresholds, Synchroniser::State& after,
                                       ContentFound& automatic_found, ContentFound& manual_found) {
  std::vector<FreshRecord> fresh;
  read_growth(before.automatic, bulk::view(automatic.bytes), automatic.damaged, normalise_auto_text, now,
              thresholds.build_rows, fresh, after.automatic, automatic_found);
  read_growth(before.manual, bulk::view(manual.bytes), manual.damaged, normalise_manual_text, now,
              thresholds.build_rows, fresh, after.manual, manual_found);
  if (fresh.empty()) return std::move(before.records);

  // The identities met anew: the fresh record that has the identity now, and whether it was a
  // clock-bound row's, whose old record left with its old time.
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  struct Touched {
    std::size_t fresh = NONE;
    bool gone = false;
  };
  std::unordered_map<std::string_view, Touched> touched;
  touched.reserve(2 * fresh.size());
  for (const ClockBoundRows* rows : {&before.automatic.clock_bound, &before.manual.clock_bound})
    for (const auto& [id, row] : *rows) touched[id].gone = true;
  const std::size_t gone = touched.size();
  std::vector<char> dropped(fresh.size(), 0);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    Touched& t = touched[fresh[i].record[Field::RecordId]];
    if (t.fresh != NONE) {
      if (fresh[t.fresh].clock_bound || fresh[i].clock_bound) return std::nullopt;
      dropped[t.fresh] = 1;  // fresh records come in reading order: the later one wins
    }
    t.fresh = i;
  }

  // A filter of the identities met anew, one bit per identity hash: most kept records are passed by
  // a look at one bit, without a lookup in the table.
  std::size_t filter_bits = 64;
  while (filter_bits < 64 * touched.size()) filter_bits *= 2;
  std::vector<std::uint64_t> filter(filter_bits / 64, 0);
  const auto filter_bit = [&](std::string_view id) {
    const std::uint64_t bit = identity_hash(id) & (filter_bits - 1);
    return std::pair{bit / 64, std::uint64_t{1} << (bit % 64)};
  };
  for (const auto& [id, t] : touched) {
    const auto [word, mask] = filter_bit(id);
    filter[word] |= mask;
  }

  // The kept records close up in place, and the new ones are merged in from the back: the list's
  // memory is in use already, where a new list of a million records would first have to be faulted in.
  RecordList& list = before.records;
  std::size_t kept = 0;
  std::size_t gone_found = 0;
  for (JournalRecord& record : list) {
    const std::string_view id = record[Field::RecordId];
    const auto [word, mask] = filter_bit(id);
    const auto it = (filter[word] & mask) != 0 ? touched.find(id) : touched.end();
    bool keep = it == touched.end();
    if (!keep) {
      const Touched& t = it->second;
      if (t.gone) {
        ++gone_found;  // no other record had a clock-bound row's identity, so this is that row's
      } else if (fresh[t.fresh].clock_bound) {
        return std::nullopt;
      } else if (fresh[t.fresh].record.origin() == RecordOrigin::Automatic &&
                 record.origin() == RecordOrigin::Manual) {
        dropped[t.fresh] = 1;  // every manual row comes after every automatic one
        keep = true;
      }
      // otherwise the fresh record, read later, takes the old one's place
    }
    if (keep) {
      if (&list[kept] != &record) list[kept] = std::move(record);
      ++kept;
    }
  }
  if (gone_found != gone) return std::nullopt;  // the kept records are not what they were taken for

  RecordList added;
  for (std::size_t i = 0; i < fresh.size(); ++i)
    if (!dropped[i]) added.push_back(std::move(fresh[i].record));
  std::sort(added.begin(), added.end(), comes_before);
  list.resize(kept + added.size());
  // From the last new record to the first: the kept records that come after it move back as one
  // block, found by a binary search, and it takes its place in front of them. A few new records in a
  // million kept ones cost a few searches, not a comparison per record.
  const auto begin = list.begin();
  auto from = begin + static_cast<std::ptrdiff_t>(kept);
  auto to = list.end();
  for (std::size_t i = added.size(); i > 0; --i) {
    const JournalRecord& newcomer = added[i - 1];
    const auto after =
        std::partition_point(begin, from, [&](const JournalRecord& r) { return comes_before(r, newcomer); });
    to = std::move_backward(after, from, to);
    from = after;
    *--to = std::move(added[i - 1]);
  }
  return std::move(list);
}

}  // namespace

Synchroniser::Synchroniser(SyncThresholds thresholds) : thresholds_(thresholds) {}
Synchroniser::~Synchroniser() = default;

namespace {

// One synchronisation. With `before`, it first tries to read on from there (see Synchroniser); with
// `after`, it describes what it read there for the next one, or resets it when the next one cannot
// read on; it keeps its copy of the records in the memory of `spare` when that fits, and leaves
// `spare` empty either way. `incremental` tells which path it took.
SyncOutcome synchronise(const std::optional<fs::path>& workspace, const std::optional<fs::path>& source_root,
                        bool mirror_legacy_journal, timeutil::Seconds now, const SyncThresholds& thresholds,
                        std::unique_ptr<Synchroniser::State> before,
                        std::unique_ptr<Synchroniser::State>* after, RecordList* spare, bool& incremental) {
  incremental = false;
  const fs::path ws = workspace ? *workspace : default_workspace();
  const fs::path src = source_root ? *source_root : default_source_root(ws);
  files::create_directories(ws);
  // One synchronisation of a workspace at a time, in any process: the logs, the ledger and the journal
  // must be read and written by one of them from start to end, or the ledger and the journal disagree.
  const files::FolderLock workspace_lock(ws);

  // Both logs are read before any work. The ledger compares them first, as they are, so a log that was
  // rewritten and then made unreadable still has its rewrite reported and recorded; only then is a
  // log that cannot be used the synchronisation's failure.
  RawLog automatic_log = read_raw_bytes(src / AUTOMATIC_LOG_NAME);
  RawLog manual_log = read_raw_bytes(src / MANUAL_LOG_NAME);
  bulk::Bytes& automatic = automatic_log.bytes;
  bulk::Bytes& manual = manual_log.bytes;
  LedgerUpdate ledger(ws, src);
  const auto fail_recorded = [&](const std::exception_ptr& failure) {
    // A rewrite or shrink recorded now is the baseline of the next run, which then replaces the journal
    // without a finding: the journal from before it is kept here, as a run that completes keeps it.
    bool keep = false;
    for (const LedgerFinding& f : ledger.findings())
      keep = keep || f.kind == LedgerFinding::Kind::Rewritten || f.kind == LedgerFinding::Kind::Shrunk;
    if (keep) keep_replaced_journal(ws / JOURNAL_FILE_NAME, now);
    ledger.stage(now);
    ledger.commit();
    rethrow_with(failure, ledger.findings());
  };
  // A signing folder that is gone (or no folder) while the ledger knows its logs is an outage, not a
  // folder without logs: the journal is not emptied. Without history it is the empty journal.
  std::error_code folder_error;
  const fs::file_status folder_status = fs::status(src, folder_error);
  const bool folder_gone = folder_status.type() == fs::file_type::not_found ||
                           (!folder_error && folder_status.type() != fs::file_type::directory);
  if (folder_gone && ledger.has_history()) {
    ledger.observe_unavailable(AUTOMATIC_LOG_NAME, "der Signierordner fehlt");
    ledger.observe_unavailable(MANUAL_LOG_NAME, "der Signierordner fehlt");
    fail_recorded(std::make_exception_ptr(
        FileError("'" + platform::path_text(src) +
                  "': Der Signierordner ist nicht erreichbar; kelmora.csv bleibt, wie es ist.")));
  }
  // The ledger hashes the bytes just read (the logs are not read a second time), on a thread of its
  // own beside the checking and normalising.
  const auto observe = [&] {
    for (const RawLog* log : {&automatic_log, &manual_log}) {
      const std::string name = platform::path_text(log->path.filename());
      if (log->unavailable)
        ledger.observe_unavailable(name, *log->unavailable);
      else
        ledger.observe(name, bulk::view(log->bytes));
    }
  };
  std::exception_ptr observe_failure;    // written by the hasher's job, read once it is idle
  tasks::Worker hasher("kelmora hash");  // after what its job uses: destroyed, so waited for, first
  const auto hashed = [&] {
    hasher.wait_until_idle();
    if (observe_failure) std::rethrow_exception(std::exchange(observe_failure, nullptr));
  };
  hasher.post([&](std::stop_token) {
    try {
      observe();
    } catch (...) {
      observe_failure = std::current_exception();
    }
  });
  // A damaged row is kept out of the journal and reported; only a damaged header fails the log.
  for (RawLog* log : {&automatic_log, &manual_log}) {
    if (log->failure) continue;
    log->damaged = find_damaged_lines(bulk::view(log->bytes));
    try {
      refuse_damaged_header(log->path, bulk::view(log->bytes), log->damaged);
    } catch (const EncodingError&) {
      log->failure = std::current_exception();
    }
  }
  for (const RawLog* log : {&automatic_log, &manual_log}) {
    if (log->failure) {
      hashed();
      fail_recorded(log->failure);
    }
  }

  // Findings about the logs' content, gathered while they are read.
  ContentFound automatic_found;
  ContentFound manual_found;
  const auto new_state = [&] {
    auto state = std::make_unique<Synchroniser::State>();
    state->workspace = ws;
    state->source_root = src;
    state->mirror = mirror_legacy_journal;
    state->offset = local_offset(now);
    return state;
  };
  auto next = new_state();

  // The mirror takes the same bytes in the same pass; it is put in place after the journal.
  std::optional<fs::path> mirror;
  if (mirror_legacy_journal && is_folder(src) && !platform::same_folder(src, ws))
    mirror = src / JOURNAL_FILE_NAME;
  // The ledger is put in place last: when the journal could not be written, the change stays
  // unrecorded and the next synchronisation reports it again. It is written and flushed to disk before
  // the journal is written, though: the journal goes to the disk as it is written, and a flush after
  // that would wait for all of it. A ledger that cannot be written does not keep the journal from its
  // place; the failure is thrown once the journal is there, as it would be when writing the ledger
  // afterwards. `check` runs first and may still keep every file from its place by throwing.
  std::exception_ptr ledger_failure;
  std::exception_ptr mirror_failure;
  const auto write = [&](const RecordList& list, const std::function<void()>& check) {
    // The signing folder is shared with the synchronisations of other workspaces, which mirror into it
    // too. A mirror whose folder stays busy fails like any mirror: a warning once the journal is in place.
    std::optional<files::FolderLock> mirror_lock;
    std::exception_ptr mirror_busy;
    if (mirror) {
      try {
        // Briefly: anyone who may write the signing folder can hold its lock, and a busy mirror is only a
        // warning, not a reason to keep the workspace waiting.
        mirror_lock.emplace(src, MIRROR_LOCK_WAIT);
      } catch (const FileError&) {
        mirror_busy = std::current_exception();
      }
    }
    write_journal_file(
        ws / JOURNAL_FILE_NAME, list, mirror_busy ? std::nullopt : mirror,
        [&] {
          if (check) check();
          // The ledger's own findings are each found once; a moved folder changes no row.
          bool keep = false;
          for (const LedgerFinding& f : ledger.findings())
            keep = keep ||
                   (f.kind != LedgerFinding::Kind::LedgerUnusable && f.kind != LedgerFinding::Kind::Moved);
          keep = add_content_findings(ledger, src, AUTOMATIC_LOG_NAME, automatic_found) || keep;
          keep = add_content_findings(ledger, src, MANUAL_LOG_NAME, manual_found) || keep;
          if (keep) keep_replaced_journal(ws / JOURNAL_FILE_NAME, now);
          try {
            ledger.stage(now);
          } catch (...) {
            ledger_failure = std::current_exception();
          }
        },
        &mirror_failure);
    if (mirror_busy) mirror_failure = mirror_busy;
  };

  std::optional<RecordList> records;
  if (before && after && before->workspace == ws && before->source_root == src &&
      before->mirror == mirror_legacy_journal && before->offset == next->offset &&
      may_continue(before->automatic, bulk::view(automatic)) &&
      may_continue(before->manual, bulk::view(manual))) {
    records = merge_growth(*before, automatic_log, manual_log, now, thresholds, *next, automatic_found,
                           manual_found);
    // The journal is compared while the ledger still hashes; whether the old part of the logs is
    // unchanged is asked only before anything is written.
    struct Unconfirmed {};
    if (records) {
      try {
        write(*records, [&] {
          hashed();
          if (!ledger_confirms(ledger, AUTOMATIC_LOG_NAME, before->automatic) ||
              !ledger_confirms(ledger, MANUAL_LOG_NAME, before->manual))
            throw Unconfirmed();
        });
        incremental = true;
      } catch (const Unconfirmed&) {
        records.reset();
      }
    }
    if (!records) {  // what the attempt read is of no use to the full reading
      next = new_state();
      automatic_found = {};
      manual_found = {};
    }
  }
  before.reset();

  if (!records) {
    Collector collector(row_bound(bulk::view(automatic)) + row_bound(bulk::view(manual)),
                        thresholds.sort_records);
    // The logs' pages are given back only once the ledger has hashed them.
    DiscardingSink automatic_sink(collector, automatic, [&] { return !hasher.busy(); });
    ClockKeepingSink automatic_clock(automatic_sink, next->automatic.clock_bound, automatic_found);
    next->automatic.size = automatic.size();
    next->automatic.ends = normalise_auto_text(bulk::view(automatic), now, automatic_clock,
                                               automatic_log.damaged, thresholds.build_rows);
    automatic_found.unclosed_quote = next->automatic.ends.unclosed_quote;
    hashed();
    bulk::release(automatic);
    DiscardingSink manual_sink(collector, manual, [] { return true; });
    ClockKeepingSink manual_clock(manual_sink, next->manual.clock_bound, manual_found);
    next->manual.size = manual.size();
    next->manual.ends = normalise_manual_text(bulk::view(manual), now, manual_clock, manual_log.damaged,
                                              thresholds.build_rows);
    manual_found.unclosed_quote = next->manual.ends.unclosed_quote;
    bulk::release(manual);
    records = collector.take_sorted();
    // Which of two rows of one identity wins depends on where they stand, and a clock-bound row's
    // identity changes with the clock: such a pair is read whole every time.
    bool shared = false;
    for (const ClockBoundRows* rows : {&next->automatic.clock_bound, &next->manual.clock_bound})
      for (const auto& entry : *rows) shared = shared || collector.was_shared(entry.first);
    if (shared) next.reset();
    write(*records, {});
  }
  if (mirror_failure) {
    try {
      std::rethrow_exception(mirror_failure);
    } catch (const std::exception& e) {
      ledger.add_finding(
          {LedgerFinding::Kind::MirrorFailed,
           "Warnung: Die Kopie des Journals im Signierordner konnte nicht geschrieben werden: " +
               std::string(e.what())});
    }
  }
  if (ledger_failure) std::rethrow_exception(ledger_failure);
  ledger.commit();

  if (after && next) {
    const auto automatic_seen = ledger.observation(AUTOMATIC_LOG_NAME);
    const auto manual_seen = ledger.observation(MANUAL_LOG_NAME);
    if (automatic_seen && manual_seen) {  // else the ledger is unusable and proves nothing
      next->automatic.mark = automatic_seen->committed();
      next->manual.mark = manual_seen->committed();
      next->automatic.found = std::move(automatic_found);
      next->manual.found = std::move(manual_found);
      // Room for the entries of many refreshes to come, so that reading on seldom moves the list.
      const std::size_t room = records->size() + records->size() / 64 + 1024;
      // A list handed back has its memory in use already, while a new one of a million records must
      // first be faulted in, which takes as long as the copying. It was made with this room for an
      // older list, so it is taken with half of the room to spare.
      if (spare && spare->capacity() >= room - (room - records->size()) / 2 &&
          spare->capacity() <= 2 * room) {
        next->records = std::move(*spare);
      } else {
        if (spare) *spare = RecordList();  // given back before the new list is made
        next->records.reserve(room);
        bulk::prefer_huge_pages(next->records);
      }
      next->records.assign(records->begin(), records->end());
      *after = std::move(next);
    }
  }
  if (spare) *spare = RecordList();
  return {std::move(*records), ledger.findings()};
}

}  // namespace

SyncOutcome Synchroniser::run(const std::optional<fs::path>& workspace,
                              const std::optional<fs::path>& source_root, bool mirror_legacy_journal,
                              timeutil::Seconds now) {
  return synchronise(workspace, source_root, mirror_legacy_journal, now, thresholds_, std::move(state_),
                     &state_, &spare_, last_incremental_);
}

void Synchroniser::recycle(RecordList&& spent) {
  spent.clear();  // the records let go of their values now, not when the memory is taken again
  spare_ = std::move(spent);
}

SyncOutcome sync_journal_checked(const std::optional<fs::path>& workspace,
                                 const std::optional<fs::path>& source_root, bool mirror_legacy_journal,
                                 timeutil::Seconds now) {
  bool incremental = false;
  return synchronise(workspace, source_root, mirror_legacy_journal, now, SyncThresholds{}, nullptr, nullptr,
                     nullptr, incremental);
}

RecordList sync_journal(const std::optional<fs::path>& workspace, const std::optional<fs::path>& source_root,
                        bool mirror_legacy_journal, timeutil::Seconds now) {
  return sync_journal_checked(workspace, source_root, mirror_legacy_journal, now).records;
}

}  // namespace kelmora
