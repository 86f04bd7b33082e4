#include "journal/journal_file.hpp"

#include <cerrno>
#include <fstream>

#include "core/csv.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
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

void append_journal_row(std::string& out, const JournalRecord& record) {
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (i) out.push_back(',');
    csv::append_field(out, record[static_cast<Field>(i)]);
  }
  out.append("\r\n");
}

void write_journal_file(const std::filesystem::path& target, const RecordList& records) {
  const auto tmp = temp_path_of(target);
  {
    StreamWriter writer(tmp);
    append_journal_header(writer.buffer());
    for (const JournalRecord& r : records) {
      append_journal_row(writer.buffer(), r);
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
