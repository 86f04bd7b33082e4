#include "journal/journal_file.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/csv.hpp"
#include "core/files.hpp"
#include "journal/prefetch.hpp"

namespace kelmora {

namespace {

// Writes the file through one buffer of its own: rows are put straight into the buffer, which goes
// to the file whenever it is nearly full.
class StreamWriter {
 public:
  explicit StreamWriter(const std::filesystem::path& target)
      : file_(target, files::WriteOptions{.durable = false}), buffer_(new char[CAPACITY]) {}
  // Room for `bytes` more bytes at the returned position; commit() then tells how many were used.
  char* room(std::size_t bytes) {
    if (used_ + bytes > CAPACITY) {
      flush();
      if (bytes > CAPACITY) {  // a row larger than the buffer: written through a text of its own
        big_.resize(bytes);
        return big_.data();
      }
    }
    return buffer_.get() + used_;
  }
  void commit(const char* end) {
    if (!big_.empty()) {
      file_.write(std::string_view(big_.data(), static_cast<std::size_t>(end - big_.data())));
      std::string().swap(big_);
      return;
    }
    used_ = static_cast<std::size_t>(end - buffer_.get());
  }
  void append(std::string_view text) {
    char* p = room(text.size());
    std::memcpy(p, text.data(), text.size());
    commit(p + text.size());
  }
  // Writes what is left and puts the file in the target's place.
  void finish() {
    flush();
    file_.commit();
  }

 private:
  static constexpr std::size_t CAPACITY = std::size_t{1} << 20;
  void flush() {
    file_.write(std::string_view(buffer_.get(), used_));
    used_ = 0;
  }
  files::AtomicWriter file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::string big_;
};

}  // namespace

void append_journal_header(std::string& out) {
  out.append(csv::BOM);
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (i) out.push_back(',');
    csv::append_field(out, JOURNAL_FIELDS[i]);
  }
  out.append("\r\n");
}

namespace {

// The most a row can take: every value quoted with every byte doubled, the commas and CR LF.
std::size_t row_bound(const JournalRecord& record) {
  std::size_t bytes = 2 + FIELD_COUNT * 3;
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) bytes += 2 * record[static_cast<Field>(i)].size();
  return bytes;
}

bool is_special(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }

// Copies one value to `p`: as it stands, or in double quotes with doubled quotes when it holds a comma,
// a double quote, CR or LF. The plain copy runs eight bytes at a time and checks them on the way; only
// a value with one of those bytes is written a second time, quoted.
char* put_field(char* p, std::string_view value) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  const auto has_byte = [](std::uint64_t v, unsigned char c) {
    const std::uint64_t x = v ^ (ONES * c);
    return ((x - ONES) & ~x & HIGHS) != 0;
  };
  const char* src = value.data();
  const std::size_t n = value.size();
  std::size_t i = 0;
  bool special = false;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    if (has_byte(v, ',') || has_byte(v, '"') || has_byte(v, '\r') || has_byte(v, '\n')) {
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

// Writes one journal row to `p`, which has room for row_bound(record) bytes; returns its end.
char* put_row(char* p, const JournalRecord& record) {
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (i) *p++ = ',';
    p = put_field(p, record[static_cast<Field>(i)]);
  }
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

}  // namespace

void append_journal_row(std::string& out, const JournalRecord& record) {
  const std::size_t start = out.size();
  out.resize(start + row_bound(record));
  char* const end = put_row(out.data() + start, record);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void write_journal_file(const std::filesystem::path& target, const RecordList& records) {
  StreamWriter writer(target);
  std::string header;
  append_journal_header(header);
  writer.append(header);
  // The texts of a record lie scattered over the heap; fetching those of a record a few rows ahead
  // keeps the loop from waiting for memory on every field.
  constexpr std::size_t LOOKAHEAD = 4;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i + LOOKAHEAD < records.size()) {
      const JournalRecord& later = records[i + LOOKAHEAD];
      for (std::size_t f = 0; f < FIELD_COUNT; ++f)
        memory_hint::prefetch(later[static_cast<Field>(f)].data());
    }
    char* p = writer.room(row_bound(records[i]));
    writer.commit(put_row(p, records[i]));
  }
  writer.finish();
}

}  // namespace kelmora
