#include "journal/normalise.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>

#include <openssl/evp.h>

#include "core/crypto.hpp"
#include "core/tasks.hpp"
#include "core/unicode.hpp"
#include "journal/text_match.hpp"
#include "kelmora/build_settings.hpp"

namespace kelmora {

namespace jt = journal_text;

namespace {

constexpr std::size_t npos = std::string_view::npos;

// ---- text repair ---------------------------------------------------------------------------------

// Number of "Ã" (C3 83) and "Â" (C3 82) in UTF-8 text.
std::size_t count_marks(std::string_view s) {
  std::size_t n = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, '\xC3', static_cast<std::size_t>(end - p)));
    if (!p || p + 1 >= end) break;
    if (p[1] == '\x83' || p[1] == '\x82') ++n;
    p += 1;
  }
  return n;
}

// The repaired text, or nullopt when the text stays as it is.
std::optional<std::string> repaired(std::string_view value) {
  const std::size_t marks = count_marks(value);
  if (marks == 0 || !text::is_valid_utf8(value)) return std::nullopt;
  std::string bytes;
  bytes.reserve(value.size());
  for (char32_t cp : text::decode(value)) {
    if (cp > 0xFF) return std::nullopt;
    bytes.push_back(static_cast<char>(cp));
  }
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  if (count_marks(bytes) >= marks) return std::nullopt;
  return bytes;
}

// Repairs the cells in place: a repaired cell's text is kept in `store`, the others stay views.
template <std::size_t N>
void repair_cells(std::array<std::string_view, N>& cells, std::array<std::string, N>& store) {
  for (std::size_t i = 0; i < N; ++i) {
    if (auto r = repaired(cells[i])) {
      store[i] = std::move(*r);
      cells[i] = store[i];
    }
  }
}

// ---- program names -------------------------------------------------------------------------------

struct Alias {
  std::string_view key;
  std::string_view name;
};
constexpr Alias ALIASES[] = {
    {"tervane kelmora", PRODUCT_NAME},      {"signing", PRODUCT_NAME},
    {"signaturen", PRODUCT_NAME},           {"velquormachine", "VELQUOR Machine"},
    {"velquor machine", "VELQUOR Machine"}, {"stations", "TKR Stations"},
    {"tkr stations", "TKR Stations"},       {"plotwise", "PlotWise"},
};

// ---- paths ---------------------------------------------------------------------------------------

bool is_sep(char c) { return c == '\\' || c == '/'; }

// The component without its extension; the extension starts at the last dot that is neither the
// first nor the last character.
std::string_view stem_of(std::string_view component) {
  const std::size_t dot = component.rfind('.');
  if (dot == npos || dot == 0 || dot + 1 == component.size()) return component;
  return component.substr(0, dot);
}

// The last component of a Windows path as a view (see detail::last_path_component).
std::string_view last_component_view(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && is_sep(path[end - 1])) --end;
  std::string_view rest = path.substr(0, end);
  for (std::size_t i = rest.size(); i-- > 0;) {
    if (is_sep(rest[i])) return rest.substr(i + 1);
  }
  // No separator: a drive such as "E:" is no part of the name.
  if (rest.size() >= 2 && rest[1] == ':') rest.remove_prefix(2);
  return rest;
}

// Whether ASCII text holds the lower-case ASCII pattern, letters in either case.
bool ascii_contains_ci(std::string_view s, std::string_view lower_pattern) {
  if (s.size() < lower_pattern.size()) return false;
  for (std::size_t i = 0; i + lower_pattern.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < lower_pattern.size() && (s[i + k] | 0x20) == lower_pattern[k]) ++k;
    if (k == lower_pattern.size()) return true;
  }
  return false;
}

constexpr std::string_view PATH_MARKERS[] = {"\\webpages\\tervane-software\\", "\\codex\\"};

// The folder after the first marker found in `path` (which uses "\" only), trimmed; empty when no
// marker has a folder after it.
std::string folder_after_marker(std::string_view path) {
  for (std::string_view marker : PATH_MARKERS) {
    std::size_t end = 0;
    // Only the first occurrence counts; a marker with nothing after it passes on to the next marker.
    if (jt::find_ci(path, marker, 0, end) == npos) continue;
    std::size_t stop = path.find('\\', end);
    if (stop == npos) stop = path.size();
    std::string folder = jt::trim(path.substr(end, stop - end));
    if (!folder.empty()) return folder;
  }
  return {};
}

// Removes a trailing "setup" or "installer" (any letter case) with one separator directly before it.
std::string_view without_installer_suffix(std::string_view stem) {
  for (std::string_view word : {std::string_view("setup"), std::string_view("installer")}) {
    const std::size_t start = jt::suffix_start_ci(stem, word);
    if (start == npos) continue;
    std::size_t cut = start;
    if (cut > 0 && (stem[cut - 1] == '-' || stem[cut - 1] == '_' || stem[cut - 1] == ' ')) --cut;
    return stem.substr(0, cut);
  }
  return stem;
}

std::string_view strip_dashes(std::string_view s) {
  const auto is_strip = [](char c) { return c == '-' || c == '_' || c == ' '; };
  while (!s.empty() && is_strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_strip(s.back())) s.remove_suffix(1);
  return s;
}

// The report-path rule of manual rows: \signing\reports\<folder>\work\<group>_downloads_ in any
// letter case, the group as short as possible. Returns the group, or nullopt.
std::optional<std::string_view> report_download_group(std::string_view path) {
  std::size_t from = 0;
  std::size_t end = 0;
  std::size_t start;
  while ((start = jt::find_ci(path, "\\signing\\reports\\", from, end)) != npos) {
    from = start + 1;
    const std::size_t sep = path.find('\\', end);
    if (sep == npos || sep == end) continue;  // the folder needs one character or more
    const std::size_t work_end = jt::match_ci(path, sep, "\\work\\");
    if (work_end == npos) continue;
    const std::size_t limit = std::min(path.find('\\', work_end), path.size());
    for (std::size_t p = work_end + 1; p <= limit && p < path.size(); ++p) {
      if ((static_cast<unsigned char>(path[p]) & 0xC0) == 0x80) continue;
      if (jt::match_ci(path, p, "_downloads_") != npos) return path.substr(work_end, p - work_end);
    }
  }
  return std::nullopt;
}

// The beginnings of paths in the central signing folder and in the development folder (the build
// settings KELMORA_CENTRAL_SIGNING_ROOT and KELMORA_DEVELOPMENT_ROOT) with a separator after them.
// match_ci compares ASCII patterns only: a setting with other letters would match no path, and the
// rewrite would then not happen.
const std::string CENTRAL_SIGNING_PREFIX = std::string(build::CENTRAL_SIGNING_ROOT) + "\\";
const std::string DEVELOPMENT_PREFIX = std::string(build::DEVELOPMENT_ROOT) + "\\";

// The two path rewrites; a path that needs neither is returned as it is, a rewritten one is kept in
// `store`.
std::string_view rewrite_artifact_path(std::string_view path, std::string& store) {
  if (jt::suffix_start_ci(path, "Tervane-Kelmora-Setup.exe") == npos &&
      jt::match_ci(path, 0, CENTRAL_SIGNING_PREFIX) == npos)
    return path;
  store = detail::normalise_artifact_path(path);
  return store;
}

// The artifact name with the old installer name replaced; a view of `value` or of a constant.
std::string_view artifact_name_view(std::string_view value) {
  constexpr std::string_view OLD_NAME = "tervane-kelmora-setup.exe";
  if (value.size() >= OLD_NAME.size() && value.size() <= 3 * OLD_NAME.size() && jt::fold(value) == OLD_NAME)
    return "Kelmora-Setup.exe";
  return value;
}

// ---- identity ------------------------------------------------------------------------------------

// A record identity: 24 lower-case hexadecimal digits.
using Identity = std::array<char, 24>;

// SHA-256 with a digest context kept per thread: the identity is computed for every row, and setting up
// a context each time costs as much as the hashing itself.
class IdentityHasher {
 public:
  IdentityHasher() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~IdentityHasher() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  IdentityHasher(const IdentityHasher&) = delete;
  IdentityHasher& operator=(const IdentityHasher&) = delete;

  // Writes the 24 hexadecimal digits to `out`.
  void id_of(std::string_view text, Identity& out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!md_ || !ctx_ || EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1 ||
        EVP_DigestUpdate(ctx_, text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx_, digest, &len) != 1 || len != 32) {
      const auto d = crypto::sha256(text);  // reports the failure in the usual way
      const std::string hex = crypto::to_hex(d.data(), 12);
      std::memcpy(out.data(), hex.data(), out.size());
      return;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 12; ++i) {
      out[2 * i] = HEX[digest[i] >> 4];
      out[2 * i + 1] = HEX[digest[i] & 15];
    }
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// The identity of the parts, written to `out`; returns a view of it.
std::string_view identity_of(std::initializer_list<std::string_view> parts, Identity& out) {
  thread_local std::string joined;
  thread_local IdentityHasher hasher;
  joined.clear();
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) joined.push_back('\x1F');
    first = false;
    joined.append(part);
  }
  hasher.id_of(joined, out);
  return {out.data(), out.size()};
}

bool is_blank(std::string_view s) {
  std::string storage;
  return jt::trim_view(s, storage).empty();
}

// ---- automatic rows ------------------------------------------------------------------------------

enum AutoColumn { A_TIMESTAMP, A_ARTIFACT, A_REASON, A_ZIP, A_TITLE, A_STATUS, A_SHA, A_RUN, A_COUNT };
constexpr std::string_view AUTO_COLUMNS[A_COUNT] = {"Timestamp", "ArtifactPath", "Reason",      "ZipEntry",
                                                    "Title",     "AfterStatus",  "AfterSha256", "RunId"};

using AutoCells = std::array<std::string_view, A_COUNT>;

std::string_view& slot(FieldValues& values, Field f) { return values[static_cast<std::size_t>(f)]; }

// The record with these values, placed in `arena` when there is one.
JournalRecord make_record(RecordOrigin origin, const FieldValues& values, RecordArena* arena) {
  return arena ? JournalRecord(origin, values, *arena) : JournalRecord(origin, values);
}

// parse_timestamp(), telling whether the time is `now` because the cell could not be read.
timeutil::ZonedTime row_time(std::string_view value, timeutil::Seconds now, bool& stands_for_now) {
  std::string storage;
  if (auto z = timeutil::read_zoned_timestamp(jt::trim_view(value, storage), now)) return *z;
  stands_for_now = true;
  return timeutil::to_local_or(now, now);
}

// The record built from the repaired cells of an automatic row. Values that are cells or constants go
// in as views; the texts made here live until the record holds its copy. `stands_for_now` is set when
// the row is clock-bound.
JournalRecord build_auto(const AutoCells& c, timeutil::Seconds now, RecordArena* arena,
                         bool& stands_for_now) {
  const timeutil::ZonedTime t = row_time(c[A_TIMESTAMP], now, stands_for_now);
  const bool historical = c[A_REASON] == HISTORICAL_REASON;

  const std::string local = timeutil::local_text(t);
  const std::string utc = timeutil::utc_text(t);
  const std::string month = timeutil::month_text(t);
  const std::string program = infer_program(c[A_ARTIFACT], c[A_TITLE]);
  const std::string_view name =
      artifact_name_view(c[A_ZIP].empty() ? last_component_view(c[A_ARTIFACT]) : c[A_ZIP]);
  Identity identity;
  const std::string_view id = identity_of({"auto", local, c[A_ARTIFACT], c[A_ZIP], c[A_RUN]}, identity);
  std::string rewritten_path;
  const std::string_view path = rewrite_artifact_path(c[A_ARTIFACT], rewritten_path);
  std::string joined_notes;
  if (!c[A_ZIP].empty()) {
    joined_notes.reserve(c[A_REASON].size() + 16 + c[A_ZIP].size());
    joined_notes.append(c[A_REASON]).append("; ZIP-Eintrag: ").append(c[A_ZIP]);
  }

  FieldValues v;
  slot(v, Field::RecordId) = id;
  slot(v, Field::TimestampLocal) = local;
  slot(v, Field::TimestampUTC) = utc;
  slot(v, Field::Month) = month;
  slot(v, Field::Program) = program;
  slot(v, Field::ArtifactName) = name;
  slot(v, Field::ArtifactPath) = path;
  slot(v, Field::CaptureMode) = CAPTURE_CONVERTED;
  slot(v, Field::Source) = historical ? SOURCE_HISTORICAL : SOURCE_AUTOMATIC;
  slot(v, Field::Status) = c[A_STATUS].empty() ? UNKNOWN_TEXT : c[A_STATUS];
  slot(v, Field::OperationId) = {};
  slot(v, Field::Signer) = {};
  slot(v, Field::FileSha256) = c[A_SHA];
  slot(v, Field::Notes) = c[A_ZIP].empty() ? c[A_REASON] : std::string_view(joined_notes);
  slot(v, Field::OriginalRunId) = c[A_RUN];
  slot(v, Field::RecordQuality) = historical ? QUALITY_RECONSTRUCTED : QUALITY_DIRECT;
  return make_record(RecordOrigin::Automatic, v, arena);
}

// ---- manual rows ---------------------------------------------------------------------------------

// The 16 journal fields by their index, then "Timestamp".
constexpr std::size_t M_TIMESTAMP = FIELD_COUNT;
constexpr std::size_t M_COUNT = FIELD_COUNT + 1;

std::string_view manual_column_name(std::size_t i) {
  return i == M_TIMESTAMP ? std::string_view("Timestamp") : JOURNAL_FIELDS[i];
}

using ManualCells = std::array<std::string_view, M_COUNT>;

std::string_view cell_of(const ManualCells& c, Field f) { return c[static_cast<std::size_t>(f)]; }

// The record built from the repaired cells of a manual row.
JournalRecord build_manual(const ManualCells& c, timeutil::Seconds now, RecordArena* arena,
                           bool& stands_for_now) {
  const std::string_view local_cell = cell_of(c, Field::TimestampLocal);
  const timeutil::ZonedTime t =
      row_time(local_cell.empty() ? c[M_TIMESTAMP] : local_cell, now, stands_for_now);
  const std::string_view artifact = cell_of(c, Field::ArtifactPath);

  std::string program = cell_of(c, Field::Program).empty()
                            ? normalise_program_name(infer_program(artifact))
                            : normalise_program_name(cell_of(c, Field::Program));
  if (program == PRODUCT_NAME && jt::fold(artifact).find("kelmora") == npos) {
    if (auto group = report_download_group(artifact)) {
      std::string name(*group);
      std::replace(name.begin(), name.end(), '_', ' ');
      program = normalise_program_name(name);
    }
  }

  const std::string local = timeutil::local_text(t);
  const std::string utc = cell_of(c, Field::TimestampUTC).empty() ? timeutil::utc_text(t) : std::string();
  const std::string month = timeutil::month_text(t);
  const std::string_view name =
      artifact_name_view(cell_of(c, Field::ArtifactName).empty() ? last_component_view(artifact)
                                                                 : cell_of(c, Field::ArtifactName));
  std::string rewritten_path;
  const std::string_view path = rewrite_artifact_path(artifact, rewritten_path);

  FieldValues v;
  for (Field f : {Field::OperationId, Field::Signer, Field::FileSha256, Field::Notes, Field::OriginalRunId})
    slot(v, f) = cell_of(c, f);
  const auto with_default = [&](Field f, std::string_view fallback) {
    slot(v, f) = cell_of(c, f).empty() ? fallback : cell_of(c, f);
  };
  with_default(Field::CaptureMode, CAPTURE_LOCAL_WRAPPER);
  with_default(Field::Source, SOURCE_CENTRAL);
  with_default(Field::Status, UNKNOWN_TEXT);
  with_default(Field::RecordQuality, QUALITY_DIRECT);
  slot(v, Field::TimestampLocal) = local;
  slot(v, Field::TimestampUTC) =
      cell_of(c, Field::TimestampUTC).empty() ? std::string_view(utc) : cell_of(c, Field::TimestampUTC);
  slot(v, Field::Month) = month;
  slot(v, Field::Program) = program;
  slot(v, Field::ArtifactName) = name;
  slot(v, Field::ArtifactPath) = path;
  // A RecordId of white space only is no identity: such rows would all merge into one entry.
  Identity identity;
  if (is_blank(cell_of(c, Field::RecordId))) {
    slot(v, Field::RecordId) = identity_of({"manual", slot(v, Field::TimestampUTC), artifact,
                                            slot(v, Field::OperationId), slot(v, Field::FileSha256)},
                                           identity);
  } else {
    slot(v, Field::RecordId) = cell_of(c, Field::RecordId);
  }
  return make_record(RecordOrigin::Manual, v, arena);
}

template <std::size_t N>
void copy_cells(const RawRow& row, std::string_view (*name_of)(std::size_t),
                std::array<std::string_view, N>& out) {
  for (std::size_t i = 0; i < N; ++i) out[i] = row.cell(name_of(i)).value_or(std::string_view());
}

// True when the cell is a view into the text; false for one the CSV reader unescaped into a buffer
// of its own. Compared through std::less, which orders unrelated pointers too.
bool lies_in(std::string_view text, std::string_view cell) {
  const std::less<const char*> before;
  return !before(cell.data(), text.data()) && !before(text.data() + text.size(), cell.data() + cell.size());
}

// False when no cell of the row holds the lead byte of "Ã" or "Â", so that no cell needs a repair.
// The cells that lie in the text are searched as the one stretch of text they span.
bool may_need_repair(std::string_view text, const std::vector<std::string_view>& row) {
  const std::less<const char*> before;
  const char* first = nullptr;
  const char* last = nullptr;
  for (std::string_view cell : row) {
    const char* begin = cell.data();
    const char* end = cell.data() + cell.size();
    if (cell.empty()) continue;
    if (lies_in(text, cell)) {
      if (!first || before(begin, first)) first = begin;
      if (!last || before(last, end)) last = end;
    } else if (std::memchr(begin, '\xC3', cell.size())) {
      return true;
    }
  }
  return first && std::memchr(first, '\xC3', static_cast<std::size_t>(last - first));
}

// Rows of a raw log waiting to be built: the wanted cells of each row, whether it may need a repair,
// and copies of the cells the reader unescaped (those views would not outlive the row's call).
template <std::size_t N>
struct RowBatch {
  std::vector<std::array<std::string_view, N>> cells;
  std::vector<char> may_need_repair;
  std::deque<std::string> unescaped;
  std::size_t text_end = 0;  // where in the text the cells of the batch end
  void clear() {
    cells.clear();
    may_need_repair.clear();
    unescaped.clear();
    text_end = 0;
  }
};

constexpr std::size_t BATCH_ROWS = 2048;
// Rows are built in chunks of this size; each thread takes the next chunk that nobody has taken.
constexpr std::size_t CHUNK_ROWS = 128;

// Builds the records of row batches on the calling thread and one helper thread, and passes them to
// the sink in row order, so the outcome is that of building them one by one on one thread.
//
// Two batches take turns: while the helper builds the batch last handed over, the calling thread
// passes the records of the batch before it to the sink and reads the next rows into the freed batch;
// then it helps to finish building. The helper starts with the first batch large enough to share
// (`two_threads_from` rows, see BUILD_ON_TWO_THREADS_FROM); without a thread to be had, the calling
// thread builds every batch.
// A failure while building (only an impossible record, or memory) is thrown to the caller once the
// batch is finished.
template <std::size_t N, typename Build>
class BatchBuilder {
 public:
  BatchBuilder(Build& build, RecordSink& sink, std::size_t two_threads_from)
      : build_(build), sink_(sink), two_threads_from_(two_threads_from) {
    for (Slot& slot : slots_) {
      slot.batch.cells.reserve(BATCH_ROWS);
      slot.batch.may_need_repair.reserve(BATCH_ROWS);
      slot.chunks.resize(BATCH_ROWS / CHUNK_ROWS);
      slot.clock_bound.resize(BATCH_ROWS / CHUNK_ROWS);
    }
  }
  BatchBuilder(const BatchBuilder&) = delete;
  BatchBuilder& operator=(const BatchBuilder&) = delete;
  ~BatchBuilder() { stop(); }

  // The batch to read rows into.
  RowBatch<N>& filling() { return slots_[filling_].batch; }
  bool full() const { return slots_[filling_].batch.cells.size() == BATCH_ROWS; }

  // Hands the filled batch over for building; the batch before it is finished and its records go to
  // the sink meanwhile, and its room becomes the one to read into.
  void hand_over() {
    Slot& earlier = slots_[filling_ ^ 1];
    Slot& filled = slots_[filling_];
    if (earlier.handed_over) finish_building(earlier);
    publish(filled);
    if (earlier.handed_over) pass_on(earlier);
    filling_ ^= 1;
  }

  // Builds what is left and passes every record on.
  void finish() {
    Slot& earlier = slots_[filling_ ^ 1];
    Slot& last = slots_[filling_];
    if (earlier.handed_over) {
      finish_building(earlier);
      pass_on(earlier);
    }
    if (!last.batch.cells.empty()) {
      publish(last);
      finish_building(last);
      pass_on(last);
    }
    stop();
  }

 private:
  struct Slot {
    RowBatch<N> batch;
    std::vector<RecordList> chunks;  // the records of each chunk of rows
    // The clock-bound rows of each chunk, by their place in the chunk.
    std::vector<std::vector<std::pair<std::size_t, ClockBoundRow>>> clock_bound;
    std::size_t chunk_count = 0;  // the fields below are guarded by the mutex
    std::size_t next_chunk = 0;
    std::size_t chunks_done = 0;
    bool handed_over = false;
  };

  void publish(Slot& slot) {
    const std::size_t rows = slot.batch.cells.size();
    if (may_start_helper_ && !helping_ && tasks::worth_splitting(rows, two_threads_from_)) {
      helping_ = helper_.try_post([this](std::stop_token) { help(); });
      may_start_helper_ = helping_;  // no thread to be had: the calling thread builds everything
    }
    {
      const std::lock_guard lock(mutex_);
      slot.chunk_count = (rows + CHUNK_ROWS - 1) / CHUNK_ROWS;
      slot.next_chunk = 0;
      slot.chunks_done = 0;
      slot.handed_over = true;
      building_ = &slot;
    }
    changed_.notify_all();
  }

  // Takes chunks of the slot until none is left, then waits until the helper's are done too.
  void finish_building(Slot& slot) {
    std::unique_lock lock(mutex_);
    while (slot.next_chunk < slot.chunk_count) build_chunk(slot, lock, arena_, store_);
    changed_.wait(lock, [&] { return slot.chunks_done == slot.chunk_count; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

  // The rows of the batches after this one lie further on in the text, so the text up to this batch's
  // end is done with.
  void pass_on(Slot& slot) {
    for (std::size_t c = 0; c < slot.chunk_count; ++c) {
      RecordList& records = slot.chunks[c];
      auto clock_bound = slot.clock_bound[c].begin();
      for (std::size_t r = 0; r < records.size(); ++r) {
        if (clock_bound != slot.clock_bound[c].end() && clock_bound->first == r) {
          sink_.add_clock_bound(std::move(records[r]), std::move(clock_bound->second));
          ++clock_bound;
        } else {
          sink_.add(std::move(records[r]));
        }
      }
      records.clear();
      slot.clock_bound[c].clear();
    }
    sink_.text_done(slot.batch.text_end);
    slot.batch.clear();
    slot.handed_over = false;
  }

  // Builds the slot's next chunk; called and returns with the lock held.
  void build_chunk(Slot& slot, std::unique_lock<std::mutex>& lock, RecordArena& arena,
                   std::array<std::string, N>& store) {
    const std::size_t chunk = slot.next_chunk++;
    lock.unlock();
    std::exception_ptr failure;
    try {
      const std::size_t from = chunk * CHUNK_ROWS;
      const std::size_t to = std::min(from + CHUNK_ROWS, slot.batch.cells.size());
      RecordList& out = slot.chunks[chunk];
      out.reserve(CHUNK_ROWS);
      for (std::size_t r = from; r < to; ++r) {
        std::array<std::string_view, N> cells = slot.batch.cells[r];
        if (slot.batch.may_need_repair[r]) repair_cells(cells, store);
        bool stands_for_now = false;
        out.push_back(build_(cells, arena, stands_for_now));
        if (stands_for_now)
          slot.clock_bound[chunk].emplace_back(
              r - from,
              ClockBoundRow(out.back().origin(), std::vector<std::string>(cells.begin(), cells.end())));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !error_) error_ = failure;
    if (++slot.chunks_done == slot.chunk_count) changed_.notify_all();
  }

  // The helper's job: builds chunks of the batch last handed over until it is told to stop.
  void help() {
    const timeutil::LocalZonePin zone;
    RecordArena arena;
    std::array<std::string, N> store;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] {
        return stopping_ || (building_ && building_->next_chunk < building_->chunk_count);
      });
      if (stopping_) return;
      build_chunk(*building_, lock, arena, store);
    }
  }

  void stop() {
    if (!helping_) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    helper_.wait_until_idle();
    helping_ = false;
    may_start_helper_ = false;
  }

  Build& build_;
  RecordSink& sink_;
  std::size_t two_threads_from_;
  bool may_start_helper_ = true;
  bool helping_ = false;  // whether the helper's job runs
  std::array<Slot, 2> slots_;
  int filling_ = 0;
  RecordArena arena_;  // the calling thread's; the helper keeps its own
  std::array<std::string, N> store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Slot* building_ = nullptr;
  std::exception_ptr error_;
  bool stopping_ = false;
  tasks::Worker helper_{"kelmora normalise"};  // last: destroyed first, after stop()
};

// The wrapper's own rows, told apart from hand-written ones: the log's header names every journal
// field (the wrapper writes them all) and the row's CaptureMode is exactly "Lokaler Wrapper". Such a
// row is whole only with a cell for every column of the header and a FileSha256 of 64 hexadecimal
// digits; anything less is a row cut off while it was written, or damaged.
struct WrapperColumns {
  bool present = false;
  std::size_t count = 0;
  std::size_t capture_mode = npos;
  std::size_t file_sha256 = npos;

  static WrapperColumns of(const std::vector<std::string_view>& header) {
    WrapperColumns w;
    for (std::string_view name : JOURNAL_FIELDS) {
      if (std::find(header.begin(), header.end(), name) == header.end()) return w;
    }
    w.present = true;
    w.count = header.size();
    for (std::size_t k = header.size(); k-- > 0;) {
      if (w.capture_mode == npos && header[k] == field_name(Field::CaptureMode)) w.capture_mode = k;
      if (w.file_sha256 == npos && header[k] == field_name(Field::FileSha256)) w.file_sha256 = k;
    }
    return w;
  }

  bool is_incomplete(const std::vector<std::string_view>& row) const {
    if (capture_mode >= row.size()) return false;
    const std::string_view mode = row[capture_mode];
    if (mode != CAPTURE_LOCAL_WRAPPER) {
      // Cut inside the capture mode: the row ends with a beginning of "Lokaler Wrapper", which no
      // capture mode of a hand-written row is.
      return capture_mode + 1 == row.size() && row.size() < count && !mode.empty() &&
             CAPTURE_LOCAL_WRAPPER.starts_with(mode);
    }
    if (row.size() < count || file_sha256 >= row.size()) return true;
    const std::string_view digest = row[file_sha256];
    return digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
  }
};

// Tells which rows of a raw log give no record, and tells the sink why: a row that holds a damaged byte,
// and in the manual log a row of the wrapper's that is not whole (WrapperColumns). A damaged header
// leaves the log without rows. The damaged bytes are looked at only where a row has one, so a log
// without any pays one comparison per row.
class RowGate {
 public:
  RowGate(std::span<const DamagedByte> damaged, bool wrapper_rows)
      : damaged_(damaged), wrapper_rows_(wrapper_rows) {}

  // The header row; false when it is damaged.
  bool header(const std::vector<std::string_view>& row, csv::RowSpan span, RecordSink& sink) {
    if (const DamagedByte* first = damage_in(span)) {
      sink.damaged_row(span.begin, *first);
      header_damaged_ = true;
      return false;
    }
    if (wrapper_rows_) wrapper_ = WrapperColumns::of(row);
    return true;
  }

  // Whether a data row gives a record.
  bool admits(const std::vector<std::string_view>& row, csv::RowSpan span, RecordSink& sink) {
    if (header_damaged_) return false;
    if (next_ < damaged_.size()) {
      if (const DamagedByte* first = damage_in(span)) {
        sink.damaged_row(span.begin, *first);
        return false;
      }
    }
    if (wrapper_.present && wrapper_.is_incomplete(row)) {
      sink.incomplete_wrapper_row(span.begin);
      return false;
    }
    return true;
  }

 private:
  const DamagedByte* damage_in(csv::RowSpan span) {
    while (next_ < damaged_.size() && damaged_[next_].at < span.begin) ++next_;
    return next_ < damaged_.size() && damaged_[next_].at < span.end ? &damaged_[next_] : nullptr;
  }

  std::span<const DamagedByte> damaged_;
  std::size_t next_ = 0;
  bool wrapper_rows_;
  bool header_damaged_ = false;
  WrapperColumns wrapper_;
};

// Reads a raw log straight from its text: the first row is the header, which fixes where each wanted
// column is (the right-most column of a name counts); every further row that the gate admits is handed
// to `build` as views of its wanted cells (empty where the row is shorter), repaired, and the record it
// builds goes to the sink in row order (see BatchBuilder).
template <std::size_t N, typename Build>
csv::RowEnds normalise_text(std::string_view text, std::string_view (*name_of)(std::size_t), RecordSink& sink,
                            RowGate gate, std::size_t two_threads_from, Build&& build) {
  const timeutil::LocalZonePin zone;  // for the rows this thread builds
  bool have_header = false;
  std::array<std::size_t, N> index{};
  BatchBuilder<N, std::remove_reference_t<Build>> builder(build, sink, two_threads_from);
  const csv::RowEnds ends =
      csv::for_each_row(text, [&](const std::vector<std::string_view>& row, csv::RowSpan span) {
        if (!have_header) {
          have_header = true;
          for (std::size_t i = 0; i < N; ++i) {
            index[i] = npos;
            for (std::size_t k = row.size(); k-- > 0;) {
              if (row[k] == name_of(i)) {
                index[i] = k;
                break;
              }
            }
          }
          gate.header(row, span, sink);
          return;
        }
        if (!gate.admits(row, span, sink)) return;
        RowBatch<N>& batch = builder.filling();
        std::array<std::string_view, N>& cells = batch.cells.emplace_back();
        for (std::size_t i = 0; i < N; ++i) {
          if (index[i] >= row.size()) continue;
          const std::string_view cell = row[index[i]];
          if (cell.empty()) continue;
          if (lies_in(text, cell)) {
            cells[i] = cell;
            batch.text_end =
                std::max(batch.text_end, static_cast<std::size_t>(cell.data() + cell.size() - text.data()));
          } else {
            cells[i] = batch.unescaped.emplace_back(cell);
          }
        }
        batch.may_need_repair.push_back(may_need_repair(text, row) ? 1 : 0);
        if (builder.full()) builder.hand_over();
      });
  builder.finish();
  return ends;
}

std::string_view auto_column_name(std::size_t i) { return AUTO_COLUMNS[i]; }

}  // namespace

// ---- RawRow --------------------------------------------------------------------------------------

RawRow::RawRow(std::initializer_list<std::pair<std::string, std::string>> cells) {
  for (const auto& [name, value] : cells) {
    own_header_.push_back(name);
    own_cells_.push_back(value);
  }
  header_ = &own_header_;
  cells_ = &own_cells_;
}

RawRow::RawRow(const csv::Table& table, std::size_t index)
    : header_(&table.header), cells_(&table.rows.at(index)) {}

std::optional<std::string_view> RawRow::cell(std::string_view column) const {
  if (!header_) return std::nullopt;
  for (std::size_t i = header_->size(); i-- > 0;) {
    if ((*header_)[i] == column) {
      if (i < cells_->size()) return std::string_view((*cells_)[i]);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- the small functions -------------------------------------------------------------------------

std::string detail::repair_mojibake(std::string_view value) {
  if (auto r = repaired(value)) return std::move(*r);
  return std::string(value);
}

timeutil::ZonedTime parse_timestamp(std::string_view value, timeutil::Seconds now) {
  std::string storage;
  return timeutil::parse_timestamp(jt::trim_view(value, storage), now);
}

std::string normalise_program_name(std::string_view value) {
  std::string trimmed = jt::trim(value);
  // Every alias key is at most 15 bytes; longer names cannot fold to one unless they hold letters
  // whose folding is shorter, so only short or non-ASCII names are folded.
  if (trimmed.size() <= 15 || !jt::is_ascii(trimmed)) {
    const std::string folded = jt::fold(trimmed);
    for (const Alias& a : ALIASES) {
      if (folded == a.key) return std::string(a.name);
    }
  }
  return trimmed;
}

std::string detail::normalise_artifact_name(std::string_view value) {
  return std::string(artifact_name_view(value));
}

std::string detail::normalise_artifact_path(std::string_view value) {
  std::string path(value);
  const std::size_t old_name = jt::suffix_start_ci(path, "Tervane-Kelmora-Setup.exe");
  if (old_name != npos) path.replace(old_name, npos, "Kelmora-Setup.exe");

  const std::size_t root_end = jt::match_ci(path, 0, CENTRAL_SIGNING_PREFIX);
  if (root_end != npos) {
    for (std::string_view word : {std::string_view("dist"), std::string_view("release")}) {
      const std::size_t word_end = jt::match_ci(path, root_end, word);
      if (word_end == npos || word_end >= path.size() || path[word_end] != '\\') continue;
      // The word keeps the letter case the path had; it is ASCII in every case that matches byte
      // for byte, and the rare non-ASCII spelling is kept as written.
      std::string replacement = DEVELOPMENT_PREFIX;
      replacement.append(path, root_end, word_end - root_end).push_back('\\');
      path.replace(0, word_end + 1, replacement);
      break;
    }
  }
  return path;
}

std::string detail::last_path_component(std::string_view path) {
  return std::string(last_component_view(path));
}

std::string infer_program(std::string_view path_value, std::string_view title) {
  if (!is_blank(title)) return normalise_program_name(title);

  // The path with "/" read as "\"; most paths have no "/" and are used as they are.
  std::string converted;
  std::string_view path = path_value;
  if (path_value.find('/') != npos) {
    converted.assign(path_value);
    std::replace(converted.begin(), converted.end(), '/', '\\');
    path = converted;
  }
  const std::string_view stem = stem_of(last_component_view(path));
  if (jt::is_ascii(stem)) {
    // The patterns are lower-case letters, so setting bit 0x20 of a byte compares letters in either
    // case and never turns another ASCII byte into a pattern letter.
    if (ascii_contains_ci(stem, "kelmora")) return std::string(PRODUCT_NAME);
    if (ascii_contains_ci(stem.substr(0, std::min<std::size_t>(stem.size(), 8)), "plotwise"))
      return "PlotWise";
  } else {
    const std::string lower_stem = jt::lower(stem);
    if (lower_stem.find("kelmora") != npos) return std::string(PRODUCT_NAME);
    if (lower_stem.starts_with("plotwise")) return "PlotWise";
  }

  const std::string folder = folder_after_marker(path);
  if (!folder.empty()) return normalise_program_name(folder);

  const std::string name = normalise_program_name(strip_dashes(without_installer_suffix(stem)));
  return name.empty() ? std::string(UNKNOWN_TEXT) : name;
}

std::string detail::record_id(const std::vector<std::optional<std::string_view>>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined.push_back('\x1F');
    if (parts[i]) joined.append(*parts[i]);
  }
  const auto digest = crypto::sha256(joined);
  return crypto::to_hex(digest.data(), 12);
}

// ---- rows to records -----------------------------------------------------------------------------

JournalRecord detail::normalise_auto(const RawRow& row, timeutil::Seconds now) {
  AutoCells cells;
  std::array<std::string, A_COUNT> store;
  copy_cells(row, auto_column_name, cells);
  repair_cells(cells, store);
  bool stands_for_now = false;
  return build_auto(cells, now, nullptr, stands_for_now);
}

JournalRecord detail::normalise_manual(const RawRow& row, timeutil::Seconds now) {
  ManualCells cells;
  std::array<std::string, M_COUNT> store;
  copy_cells(row, manual_column_name, cells);
  repair_cells(cells, store);
  bool stands_for_now = false;
  return build_manual(cells, now, nullptr, stands_for_now);
}

JournalRecord ClockBoundRow::build(timeutil::Seconds now) const {
  bool stands_for_now = false;
  const auto views = [this](auto& cells) {
    for (std::size_t i = 0; i < cells.size() && i < cells_.size(); ++i) cells[i] = cells_[i];
  };
  if (origin_ == RecordOrigin::Automatic) {
    AutoCells cells{};
    views(cells);
    return build_auto(cells, now, nullptr, stands_for_now);
  }
  ManualCells cells{};
  views(cells);
  return build_manual(cells, now, nullptr, stands_for_now);
}

std::vector<DamagedByte> find_damaged_lines(std::string_view bytes) {
  std::vector<DamagedByte> found;
  const auto invalid_from = [bytes](std::size_t pos) {
    const auto at = text::first_invalid_utf8(bytes.substr(pos));
    return at ? pos + *at : npos;
  };
  const auto nul_from = [bytes](std::size_t pos) {
    if (pos >= bytes.size()) return npos;
    const void* hit = std::memchr(bytes.data() + pos, 0, bytes.size() - pos);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data()) : npos;
  };
  std::size_t invalid = invalid_from(0);
  std::size_t nul = nul_from(0);
  // Each search is repeated only once the line search has passed its last find, so every byte is
  // looked at a bounded number of times however many lines are damaged.
  while (invalid != npos || nul != npos) {
    const std::size_t at = std::min(invalid, nul);
    found.push_back({at, static_cast<unsigned char>(bytes[at])});
    std::size_t line_end = at;
    while (line_end < bytes.size() && bytes[line_end] != '\r' && bytes[line_end] != '\n') ++line_end;
    if (invalid != npos && invalid < line_end) invalid = invalid_from(line_end);
    if (nul != npos && nul < line_end) nul = nul_from(line_end);
  }
  return found;
}

csv::RowEnds normalise_auto_text(std::string_view text, timeutil::Seconds now, RecordSink& sink,
                                 std::span<const DamagedByte> damaged, std::size_t two_threads_from) {
  return normalise_text<A_COUNT>(text, auto_column_name, sink, RowGate(damaged, false), two_threads_from,
                                 [now](const AutoCells& c, RecordArena& arena, bool& stands_for_now) {
                                   return build_auto(c, now, &arena, stands_for_now);
                                 });
}

csv::RowEnds normalise_manual_text(std::string_view text, timeutil::Seconds now, RecordSink& sink,
                                   std::span<const DamagedByte> damaged, std::size_t two_threads_from) {
  return normalise_text<M_COUNT>(text, manual_column_name, sink, RowGate(damaged, true), two_threads_from,
                                 [now](const ManualCells& c, RecordArena& arena, bool& stands_for_now) {
                                   return build_manual(c, now, &arena, stands_for_now);
                                 });
}

csv::RowEnds find_rows_kept_out(std::string_view text, bool manual, RecordSink& sink,
                                std::span<const DamagedByte> damaged) {
  RowGate gate(damaged, manual);
  bool have_header = false;
  return csv::for_each_row(text, [&](const std::vector<std::string_view>& row, csv::RowSpan span) {
    if (have_header) {
      gate.admits(row, span, sink);
    } else {
      have_header = true;
      gate.header(row, span, sink);
    }
  });
}

}  // namespace kelmora
