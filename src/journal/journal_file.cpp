#include "journal/journal_file.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bulk_memory.hpp"
#include "core/byte_scan.hpp"
#include "core/csv.hpp"
#include "core/files.hpp"
#include "core/tasks.hpp"
#include "core/unicode.hpp"
#include "journal/normalise.hpp"
#include "journal/prefetch.hpp"
#include "platform/platform.hpp"

namespace kelmora {

namespace {

// Two buffers taking turns: rows are put straight into one while a worker thread hands the other to
// `consume`, so formatting and the system's copying run side by side. The first exception of
// `consume` ends the consuming and is thrown on the filling thread at its next hand-over. Where no
// thread can be had, each buffer is consumed on the filling thread as it is handed over.
class BufferRelay {
 public:
  explicit BufferRelay(std::function<void(std::string_view)> consume) : consume_(std::move(consume)) {
    for (auto& buffer : buffers_) buffer.resize(CAPACITY);
  }
  BufferRelay(const BufferRelay&) = delete;
  BufferRelay& operator=(const BufferRelay&) = delete;
  // The worker, destroyed first, waits for a buffer it is consuming.
  ~BufferRelay() = default;

  // Room for `bytes` more bytes at the returned position; commit() then tells how many were used.
  char* room(std::size_t bytes) {
    if (used_ + bytes > CAPACITY) {
      flush();
      if (bytes > CAPACITY) {  // a row larger than a buffer: handed over through a text of its own
        big_.resize(bytes);
        return big_.data();
      }
    }
    return current() + used_;
  }
  void commit(const char* end) {
    if (!big_.empty()) {
      wait_until_idle();
      const std::string big = std::move(big_);
      big_.clear();
      consume_(std::string_view(big.data(), static_cast<std::size_t>(end - big.data())));
      return;
    }
    used_ = static_cast<std::size_t>(end - current());
  }
  void append(std::string_view text) {
    char* p = room(text.size());
    std::memcpy(p, text.data(), text.size());
    commit(p + text.size());
  }
  // Hands the filled buffer to the worker and goes on in the other buffer.
  void flush() {
    if (used_ == 0) return;
    wait_until_idle();
    const std::string_view bytes(current(), used_);
    worker_.post([this, bytes](std::stop_token) {
      if (failure_) return;
      try {
        consume_(bytes);
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
    filling_ ^= 1;
    used_ = 0;
  }
  // Consumes the rest and returns once all is consumed. The rest is consumed here: the caller would
  // only wait for the worker, and a journal that fits one buffer needs no thread at all.
  void finish() {
    wait_until_idle();
    if (used_ > 0 && !failure_) consume_(std::string_view(current(), std::exchange(used_, 0)));
  }

 private:
  // One huge page each: a buffer costs a single page fault.
  static constexpr std::size_t CAPACITY = platform::HUGE_PAGE_SIZE;

  char* current() { return buffers_[filling_].data(); }

  // Returns once everything handed over has been consumed; throws the failure of consuming it.
  void wait_until_idle() {
    worker_.wait_until_idle();
    if (failure_ && !failure_thrown_) {
      failure_thrown_ = true;
      std::rethrow_exception(failure_);
    }
  }

  std::function<void(std::string_view)> consume_;
  std::array<bulk::Bytes, 2> buffers_;
  int filling_ = 0;
  std::size_t used_ = 0;
  std::string big_;
  // Written by the worker while it consumes; read here only once it is idle again. Stays set once
  // thrown, so that nothing more is consumed.
  std::exception_ptr failure_;
  bool failure_thrown_ = false;
  tasks::Worker worker_{"kelmora write"};  // last: destroyed first
};

// Writes the file and its copy, either of them or both. A failure on the journal ends the writing; one
// on the copy is kept and thrown only after the journal has replaced its target, as when the copy was
// made afterwards from the finished file.
class StreamWriter {
 public:
  StreamWriter(const std::optional<std::filesystem::path>& target,
               const std::optional<std::filesystem::path>& copy) {
    if (target) file_.emplace(*target, files::WriteOptions{.durable = false});
    if (copy) {
      try {
        copy_.emplace(*copy, files::WriteOptions{.durable = false});
      } catch (...) {
        copy_error_ = std::current_exception();
      }
    }
    relay_.emplace([this](std::string_view bytes) { write_both(bytes); });
  }

  char* room(std::size_t bytes) { return relay_->room(bytes); }
  void commit(const char* end) { relay_->commit(end); }
  void append(std::string_view text) { relay_->append(text); }
  // Every row is written.
  static bool done() { return false; }
  // Writes what is left, puts the journal in its target's place and then the copy in its own.
  // A failure with the copy goes to `copy_failure` when given, else it is thrown.
  void finish(std::exception_ptr* copy_failure) {
    relay_->finish();
    if (file_) file_->commit();
    if (copy_ && !copy_error_) {
      try {
        copy_->commit();
      } catch (...) {
        copy_error_ = std::current_exception();
      }
    }
    if (copy_error_ && copy_failure)
      *copy_failure = copy_error_;
    else if (copy_error_)
      std::rethrow_exception(copy_error_);
  }

 private:
  // Runs on the relay's worker (the last buffer on the caller's thread). After its first failure nothing more
  // is written to the copy.
  void write_both(std::string_view bytes) {
    if (file_) file_->write(bytes);
    if (copy_ && !copy_error_) {
      try {
        copy_->write(bytes);
      } catch (...) {
        copy_error_ = std::current_exception();
      }
    }
  }

  std::optional<files::AtomicWriter> file_;
  std::optional<files::AtomicWriter> copy_;
  std::exception_ptr copy_error_;     // read once the relay is idle
  std::optional<BufferRelay> relay_;  // last: its thread stops before the files close
};

// Compares the rows with the files already in place, a buffer at a time on the relay's thread, and is
// done as soon as every file differs (usually within the first buffer, since new entries come first).
class Comparer {
 public:
  explicit Comparer(std::vector<files::ContentCheck*> checks) : checks_(std::move(checks)) {
    relay_.emplace([this](std::string_view bytes) {
      for (files::ContentCheck* check : checks_) check->compare(bytes);
      all_differ_.store(std::all_of(checks_.begin(), checks_.end(),
                                    [](const files::ContentCheck* c) { return c->differs(); }),
                        std::memory_order_relaxed);
    });
  }

  char* room(std::size_t bytes) { return relay_->room(bytes); }
  void commit(const char* end) { relay_->commit(end); }
  void append(std::string_view text) { relay_->append(text); }
  // Read while the relay's thread may be comparing: a late answer only costs a few more rows.
  bool done() const { return all_differ_.load(std::memory_order_relaxed); }
  void finish() { relay_->finish(); }

 private:
  std::vector<files::ContentCheck*> checks_;
  std::atomic<bool> all_differ_{false};
  std::optional<BufferRelay> relay_;
};

}  // namespace

void append_journal_header(std::string& out, bool with_agent) {
  out.append(csv::BOM);
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (i) out.push_back(',');
    csv::append_field(out, JOURNAL_FIELDS[i]);
  }
  if (with_agent) {
    out.push_back(',');
    csv::append_field(out, AGENT_COLUMN);
  }
  out.append("\r\n");
}

namespace {

// The most a row can take: every value quoted with every byte doubled, the commas and CR LF.
template <typename Values>
std::size_t row_bound(const Values& values, std::optional<std::string_view> agent = std::nullopt) {
  std::size_t bytes = 2 + FIELD_COUNT * 3;
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) bytes += 2 * values[static_cast<Field>(i)].size();
  if (agent) bytes += 3 + 2 * agent->size();
  return bytes;
}

// FieldValues read by field, as a record is.
struct ValuesByField {
  const FieldValues& values;
  std::string_view operator[](Field f) const { return values[static_cast<std::size_t>(f)]; }
};

bool is_special(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }

// Copies one value to `p`: as it stands, or in double quotes with doubled quotes when it holds a comma,
// a double quote, CR or LF. The plain copy runs sixteen bytes at a time where the processor has SSE2,
// then eight, and checks them on the way; only a value with one of those bytes is written a second
// time, quoted.
char* put_field(char* p, std::string_view value) {
  const char* src = value.data();
  const std::size_t n = value.size();
  std::size_t i = 0;
  bool special = false;
  if constexpr (byte_scan::BLOCKS) {
    for (; i + byte_scan::BLOCK <= n; i += byte_scan::BLOCK) {
      if (byte_scan::block_matches<',', '"', '\r', '\n'>(src + i) != 0) {
        special = true;
        break;
      }
      std::memcpy(p + i, src + i, byte_scan::BLOCK);
    }
  }
  for (; !special && i + 8 <= n; i += 8) {
    const std::uint64_t v = byte_scan::load_word<std::uint64_t>(src + i);
    if (byte_scan::word_has_any<',', '"', '\r', '\n'>(v)) {
      special = true;
      break;
    }
    std::memcpy(p + i, &v, 8);
  }
  if (!special) {
    for (; i < n; ++i) {
      if (is_special(src[i])) {
        special = true;
        break;
      }
      p[i] = src[i];
    }
  }
  if (!special) return p + n;
  *p++ = '"';
  for (std::size_t k = 0; k < n; ++k) {
    if (src[k] == '"') *p++ = '"';
    *p++ = src[k];
  }
  *p++ = '"';
  return p;
}

// Writes one journal row to `p`, which has room for row_bound(values, agent) bytes; returns its end.
template <typename Values>
char* put_row(char* p, const Values& values, std::optional<std::string_view> agent = std::nullopt) {
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (i) *p++ = ',';
    p = put_field(p, values[static_cast<Field>(i)]);
  }
  if (agent) {
    *p++ = ',';
    p = put_field(p, *agent);
  }
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

}  // namespace

void append_journal_row(std::string& out, const JournalRecord& record, bool with_agent) {
  const std::optional<std::string_view> agent =
      with_agent ? std::optional<std::string_view>(record.agent()) : std::nullopt;
  const std::size_t start = out.size();
  out.resize(start + row_bound(record, agent));
  char* const end = put_row(out.data() + start, record, agent);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

namespace {

// Puts the header and the rows into `out`, which gives room and takes the bytes used, until it is done.
template <typename Out>
void put_rows(const RecordList& records, Out& out) {
  std::string header;
  append_journal_header(header);
  out.append(header);
  // The texts of a record lie scattered over the heap; fetching those of a record a few rows ahead
  // keeps the loop from waiting for memory on every field.
  constexpr std::size_t LOOKAHEAD = 4;
  for (std::size_t i = 0; i < records.size() && !out.done(); ++i) {
    if (i + LOOKAHEAD < records.size()) {
      const JournalRecord& later = records[i + LOOKAHEAD];
      for (std::size_t f = 0; f < FIELD_COUNT; ++f)
        memory_hint::prefetch(later[static_cast<Field>(f)].data());
    }
    char* p = out.room(row_bound(records[i]));
    out.commit(put_row(p, records[i]));
  }
}

}  // namespace

bool write_journal_file(const std::filesystem::path& target, const RecordList& records,
                        const std::optional<std::filesystem::path>& copy,
                        const std::function<bool()>& before_writing, std::exception_ptr* copy_failure) {
  // A file that already holds exactly these bytes stays as it is: reading it costs far less than
  // writing it again, and its time stamp keeps telling when the journal last changed.
  files::ContentCheck target_check(target);
  std::optional<files::ContentCheck> copy_check;
  if (copy) copy_check.emplace(*copy);
  bool keep_target = false;
  bool keep_copy = false;
  if (!target_check.differs() || (copy_check && !copy_check->differs())) {
    std::vector<files::ContentCheck*> checks{&target_check};
    if (copy_check) checks.push_back(&*copy_check);
    Comparer comparer(std::move(checks));
    put_rows(records, comparer);
    comparer.finish();
    keep_target = target_check.same();
    keep_copy = copy_check && copy_check->same();
  }
  if (before_writing && !before_writing()) return false;
  if (keep_target && (!copy || keep_copy)) return true;
  StreamWriter writer(keep_target ? std::nullopt : std::optional(target), keep_copy ? std::nullopt : copy);
  put_rows(records, writer);
  writer.finish(copy_failure);
  return true;
}

// ---- reading ---------------------------------------------------------------------------------------

namespace {

// A journal's header: nullopt for anything else.
std::optional<JournalForm> form_of_header(const std::vector<std::string_view>& cells) {
  if (cells.size() != FIELD_COUNT && cells.size() != FIELD_COUNT + 1) return std::nullopt;
  for (std::size_t i = 0; i < FIELD_COUNT; ++i)
    if (cells[i] != JOURNAL_FIELDS[i]) return std::nullopt;
  if (cells.size() == FIELD_COUNT) return JournalForm::Local;
  return cells.back() == AGENT_COLUMN ? std::optional(JournalForm::Team) : std::nullopt;
}

RecordOrigin origin_of(const FieldValues& values) {
  const std::string_view source = values[static_cast<std::size_t>(Field::Source)];
  const bool automatic = values[static_cast<std::size_t>(Field::CaptureMode)] == CAPTURE_CONVERTED &&
                         (source == SOURCE_AUTOMATIC || source == SOURCE_HISTORICAL);
  return automatic ? RecordOrigin::Automatic : RecordOrigin::Manual;
}

}  // namespace

JournalForm journal_form(const std::filesystem::path& path) {
  if (!files::is_regular_file(path)) return JournalForm::Missing;
  constexpr std::size_t HEAD = 64 * 1024;
  std::string head(HEAD, '\0');
  {
    const files::RegularFile file(path, files::ReadOptions{});
    head.resize(file.read_at(head.data(), HEAD, 0));
  }
  const std::size_t end = csv::header_row_end(head);
  if (end == 0) return JournalForm::Other;
  std::optional<JournalForm> form;
  csv::for_each_row(std::string_view(head).substr(0, end),
                    [&](const std::vector<std::string_view>& cells) { form = form_of_header(cells); });
  return form.value_or(JournalForm::Other);
}

RecordList read_journal_file(const std::filesystem::path& path) {
  const bulk::Bytes bytes = files::read_bulk(path);
  const std::string_view text = bulk::view(bytes);
  if (const auto fault = text::utf8_error(text))
    throw EncodingError("'" + platform::path_text(path) + "': " + *fault);
  RecordList records;
  RecordArena arena;
  std::optional<JournalForm> form;
  std::size_t row = 0;
  FieldValues values;
  csv::for_each_row(text, [&](const std::vector<std::string_view>& cells) {
    ++row;
    if (!form) {
      form = form_of_header(cells);
      if (!form)
        throw Error("'" + platform::path_text(path) + "' ist kein Kelmora-Journal (Kopfzeile unbekannt)");
      return;
    }
    const std::size_t expected = *form == JournalForm::Team ? FIELD_COUNT + 1 : FIELD_COUNT;
    if (cells.size() != expected) {
      throw Error("'" + platform::path_text(path) + "' ist beschädigt: Zeile " + std::to_string(row) +
                  " hat " + std::to_string(cells.size()) + " statt " + std::to_string(expected) + " Spalten");
    }
    if (*form == JournalForm::Team && cells.back().size() > JournalRecord::MAX_AGENT_BYTES) {
      throw Error("'" + platform::path_text(path) + "' ist beschädigt: Zeile " + std::to_string(row) +
                  " nennt ein Gerät mit mehr als " + std::to_string(JournalRecord::MAX_AGENT_BYTES) +
                  " Bytes");
    }
    std::copy_n(cells.begin(), FIELD_COUNT, values.begin());
    records.emplace_back(origin_of(values), values, arena,
                         *form == JournalForm::Team ? cells.back() : std::string_view());
  });
  if (!form) throw Error("'" + platform::path_text(path) + "' ist kein Kelmora-Journal (keine Kopfzeile)");
  return records;
}

// ---- streaming -------------------------------------------------------------------------------------

struct JournalStream::Parts {
  Parts(const std::filesystem::path& target, bool agent_column)
      : check(target), writer(target, files::WriteOptions{.durable = false}), with_agent(agent_column) {}
  void flush() {
    check.compare(buffer);
    writer.write(buffer);
    buffer.clear();
  }
  files::ContentCheck check;
  files::AtomicWriter writer;
  bool with_agent;
  std::string buffer;
};

JournalStream::JournalStream(const std::filesystem::path& target, bool with_agent)
    : parts_(std::make_unique<Parts>(target, with_agent)) {
  append_journal_header(parts_->buffer, with_agent);
}

JournalStream::~JournalStream() = default;

void JournalStream::add(const FieldValues& values, std::string_view agent) {
  // Handed on a mebibyte at a time: the memory stays the same whatever the journal's size.
  constexpr std::size_t PIECE = std::size_t{1} << 20;
  const ValuesByField by_field{values};
  const std::optional<std::string_view> cell = parts_->with_agent ? std::optional(agent) : std::nullopt;
  std::string& out = parts_->buffer;
  const std::size_t start = out.size();
  out.resize(start + row_bound(by_field, cell));
  out.resize(static_cast<std::size_t>(put_row(out.data() + start, by_field, cell) - out.data()));
  if (out.size() >= PIECE) parts_->flush();
}

bool JournalStream::finish() {
  parts_->flush();
  if (parts_->check.same()) {
    parts_.reset();  // the temporary file goes, the target stays
    return false;
  }
  parts_->writer.commit();
  parts_.reset();
  return true;
}

}  // namespace kelmora
