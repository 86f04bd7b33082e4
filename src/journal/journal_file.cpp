#include "journal/journal_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "core/csv.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "journal/prefetch.hpp"
#include "platform/platform.hpp"

namespace kelmora {

namespace {

std::filesystem::path temp_path_of(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

void replace_or_throw(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::string error;
  if (!platform::replace_file(from, to, error)) throw FileError(error);
}

class StreamWriter {
 public:
  explicit StreamWriter(const std::filesystem::path& path) : path_(path) {
    errno = 0;
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_) fail();
    buffer_.reserve(CHUNK + 4096);
  }
  std::string& buffer() { return buffer_; }
  void flush_if_full() {
    if (buffer_.size() >= CHUNK) flush();
  }
  void finish() {
    flush();
    errno = 0;
    out_.close();
    if (out_.fail()) fail();
  }

 private:
  static constexpr std::size_t CHUNK = 1 << 20;
  void flush() {
    errno = 0;
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    if (!out_) fail();
    buffer_.clear();
  }
  [[noreturn]] void fail() {
    const int e = errno != 0 ? errno : EIO;
    throw FileError(files::error_message(e, path_));
  }
  std::filesystem::path path_;
  std::ofstream out_;
  std::string buffer_;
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

// Most values need no quotes; only those go through the general field writer. Eight bytes are tested
// at a time for a comma, a double quote, CR or LF.
bool needs_quotes(std::string_view value) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  const auto has_byte = [](std::uint64_t v, unsigned char c) {
    const std::uint64_t x = v ^ (ONES * c);
    return ((x - ONES) & ~x & HIGHS) != 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, value.data() + i, 8);
    if (has_byte(v, ',') || has_byte(v, '"') || has_byte(v, '\r') || has_byte(v, '\n')) return true;
  }
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

void append_journal_row(std::string& out, const JournalRecord& record) {
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (i) out.push_back(',');
    const std::string& value = record[static_cast<Field>(i)];
    if (needs_quotes(value))
      csv::append_field(out, value);
    else
      out.append(value);
  }
  out.append("\r\n");
}

void write_journal_file(const std::filesystem::path& target, const RecordList& records) {
  const auto tmp = temp_path_of(target);
  {
    StreamWriter writer(tmp);
    append_journal_header(writer.buffer());
    // The texts of a record lie scattered over the heap; fetching those of a record a few rows ahead
    // keeps the loop from waiting for memory on every field.
    constexpr std::size_t LOOKAHEAD = 4;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i + LOOKAHEAD < records.size()) {
        const JournalRecord& later = records[i + LOOKAHEAD];
        for (std::size_t f = 0; f < FIELD_COUNT; ++f) memory_hint::prefetch(later[static_cast<Field>(f)].data());
      }
      append_journal_row(writer.buffer(), records[i]);
      writer.flush_if_full();
    }
    writer.finish();
  }
  replace_or_throw(tmp, target);
}

void copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& target) {
  const auto tmp = temp_path_of(target);
  std::error_code ec;
  std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) throw FileError(files::error_message(ec, tmp));
  replace_or_throw(tmp, target);
}

}  // namespace kelmora
