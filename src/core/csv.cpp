#include "core/csv.hpp"

#include <cstring>

namespace kelmora::csv {

namespace {

// Position of the first byte in [pos, end) that is one of the two or three given bytes, or end.
inline std::size_t find_any(const char* data, std::size_t pos, std::size_t end, char a, char b, char c) {
  while (pos < end) {
    const char ch = data[pos];
    if (ch == a || ch == b || ch == c) return pos;
    ++pos;
  }
  return end;
}

// Consumes one line end (CR LF, LF or CR) at `pos`, if there is one.
inline std::size_t skip_line_end(const char* data, std::size_t pos, std::size_t end) {
  if (pos < end && data[pos] == '\r') {
    ++pos;
    if (pos < end && data[pos] == '\n') ++pos;
  } else if (pos < end && data[pos] == '\n') {
    ++pos;
  }
  return pos;
}

// The reader follows the state machine of the common CSV dialect (comma, double quote, doubled quotes,
// no escape character, lenient about stray quotes):
//   - a quote opens a quoted field only as the first character of a field;
//   - inside a quoted field everything, line breaks included, is data until a single quote;
//   - after the closing quote, a comma or a line end ends the field; any other character is taken
//     into the field, which then continues unquoted (quotes are plain data there);
//   - a quoted field that is never closed runs to the end of the text;
//   - a line that ends before its first character (a blank line) is no row, while a line holding only
//     "" is a row with one empty cell.
class Reader {
 public:
  explicit Reader(std::string_view text) : data_(text.data()), end_(text.size()) {
    if (text.substr(0, BOM.size()) == BOM) pos_ = BOM.size();
  }

  // Reads the next row; false at the end of the text.
  bool next(Row& row) {
    row.clear();
    while (pos_ < end_) {
      const char c = data_[pos_];
      if (c == '\r' || c == '\n') {  // blank line
        pos_ = skip_line_end(data_, pos_, end_);
        continue;
      }
      read_row(row);
      return true;
    }
    return false;
  }

 private:
  void read_row(Row& row) {
    for (;;) {
      std::string& field = row.emplace_back();
      // Start of a field.
      if (pos_ < end_ && data_[pos_] == '"') {
        ++pos_;
        if (!read_quoted(field)) return;  // unclosed quote: the text has ended
        // Just after a closing quote.
        if (pos_ >= end_) return;
        const char c = data_[pos_];
        if (c == ',') {
          ++pos_;
          continue;
        }
        if (c == '\r' || c == '\n') {
          pos_ = skip_line_end(data_, pos_, end_);
          return;
        }
        // Stray characters after the closing quote: the field goes on unquoted.
      }
      const std::size_t stop = find_any(data_, pos_, end_, ',', '\r', '\n');
      field.append(data_ + pos_, stop - pos_);
      pos_ = stop;
      if (pos_ < end_ && data_[pos_] == ',') {
        ++pos_;
        continue;
      }
      pos_ = skip_line_end(data_, pos_, end_);
      return;
    }
  }

  // Reads a quoted field's data after its opening quote. Returns false when the text ends inside it.
  bool read_quoted(std::string& field) {
    for (;;) {
      const void* hit = std::memchr(data_ + pos_, '"', end_ - pos_);
      if (hit == nullptr) {
        field.append(data_ + pos_, end_ - pos_);
        pos_ = end_;
        return false;
      }
      const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - data_);
      field.append(data_ + pos_, q - pos_);
      pos_ = q + 1;
      if (pos_ < end_ && data_[pos_] == '"') {  // doubled quote
        field.push_back('"');
        ++pos_;
        continue;
      }
      return true;
    }
  }

  const char* data_;
  std::size_t end_;
  std::size_t pos_ = 0;
};

bool needs_quotes(std::string_view value) {
  for (char c : value) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

std::vector<Row> parse(std::string_view text) {
  std::vector<Row> rows;
  Reader reader(text);
  Row row;
  while (reader.next(row)) {
    rows.push_back(std::move(row));
    row = Row();
    if (!rows.empty()) row.reserve(rows.front().size());
  }
  return rows;
}

Table parse_table(std::string_view text) {
  Table table;
  Reader reader(text);
  Row row;
  if (!reader.next(row)) return table;
  table.header = std::move(row);
  const std::size_t width = table.header.size();
  for (;;) {
    row = Row();
    row.reserve(width);
    if (!reader.next(row)) break;
    table.rows.push_back(std::move(row));
  }
  return table;
}

int Table::column(std::string_view name) const {
  for (std::size_t i = header.size(); i > 0; --i) {
    if (header[i - 1] == name) return static_cast<int>(i - 1);
  }
  return -1;
}

void append_field(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_row(std::string& out, const std::vector<std::string_view>& fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out.push_back(',');
    first = false;
    append_field(out, f);
  }
  out.append("\r\n");
}

}  // namespace kelmora::csv
