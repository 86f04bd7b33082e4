#include "core/csv.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/byte_scan.hpp"

namespace kelmora::csv {

namespace {

// Position of the first comma, CR or LF in [pos, end), or end. Works sixteen bytes at a time where
// the processor has SSE2, else a word at a time: cells are mostly longer than a few bytes, and this
// loop is the reader's inner loop.
inline std::size_t find_cell_end(const char* data, std::size_t pos, std::size_t end) {
  if constexpr (byte_scan::BLOCKS) {
    for (; pos + byte_scan::BLOCK <= end; pos += byte_scan::BLOCK) {
      const unsigned found = byte_scan::block_matches<',', '\r', '\n'>(data + pos);
      if (found != 0) return pos + static_cast<std::size_t>(std::countr_zero(found));
    }
  }
  while (pos + 8 <= end) {
    if (byte_scan::word_has_any<',', '\r', '\n'>(byte_scan::load_word<std::uint64_t>(data + pos))) break;
    pos += 8;
  }
  while (pos < end) {
    const char ch = data[pos];
    if (ch == ',' || ch == '\r' || ch == '\n') return pos;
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
//   - a quoted field that is never closed runs to the end of its line, and reading goes on with the
//     next line (no quote stands after it, so that is rare and cheap);
//   - a line that ends before its first character (a blank line) is no row, while a line holding only
//     "" is a row with one empty cell.
// Cells are handed out as views: into the text where a cell is one contiguous piece of it, otherwise
// into a scratch buffer of the reader (doubled quotes, characters after a closing quote).
class Reader {
 public:
  explicit Reader(std::string_view text) : data_(text.data()), end_(text.size()) {
    if (text.substr(0, BOM.size()) == BOM) pos_ = BOM.size();
    complete_ = pos_;
  }

  // See RowEnds::complete_end.
  std::size_t complete_end() const { return unclosed_ ? complete_before_unclosed_ : complete_; }
  // See RowEnds::unclosed_quote.
  std::optional<std::size_t> unclosed_quote() const { return unclosed_; }
  // Whether the row last read ended with a line end that counts (see RowEnds).
  bool row_complete() const { return row_complete_; }
  // Where the row last read stands.
  RowSpan row_span() const { return {row_begin_, pos_}; }

  // Reads the next row into `cells`, valid until the next call; false at the end of the text.
  bool next(std::vector<std::string_view>& cells) {
    cells.clear();
    spans_.clear();
    scratch_.clear();
    while (pos_ < end_) {
      const char c = data_[pos_];
      if (c == '\r' || c == '\n') {  // blank line
        pos_ = skip_line_end(data_, pos_, end_);
        mark_line_end();
        continue;
      }
      const std::size_t before = complete_;
      row_begin_ = pos_;
      read_row();
      row_complete_ = complete_ != before && !unclosed_;
      for (const Span& s : spans_) {
        cells.emplace_back((s.in_scratch ? scratch_.data() : data_) + s.offset, s.length);
      }
      return true;
    }
    return false;
  }

 private:
  struct Span {
    std::size_t offset;
    std::size_t length;
    bool in_scratch;
  };

  void read_row() {
    for (;;) {
      if (pos_ < end_ && data_[pos_] == '"') {
        ++pos_;
        const std::size_t start = pos_;
        const void* hit = std::memchr(data_ + pos_, '"', end_ - pos_);
        if (hit == nullptr) {
          take_unclosed(start);
          if (end_field()) continue;
          return;
        }
        const auto q = static_cast<std::size_t>(static_cast<const char*>(hit) - data_);
        pos_ = q + 1;
        if (pos_ >= end_ || data_[pos_] == ',' || data_[pos_] == '\r' || data_[pos_] == '\n') {
          spans_.push_back({start, q - start, false});  // the common case: no quote inside
          if (end_field()) continue;
          return;
        }
        // Doubled quotes or characters after the closing quote: assemble the cell.
        const std::size_t offset = scratch_.size();
        scratch_.append(data_ + start, q - start);
        if (!finish_quoted()) {
          take_unclosed(start);
          if (end_field()) continue;
          return;
        }
        if (pos_ < end_ && data_[pos_] != ',' && data_[pos_] != '\r' && data_[pos_] != '\n') {
          const std::size_t stop = find_cell_end(data_, pos_, end_);
          scratch_.append(data_ + pos_, stop - pos_);
          pos_ = stop;
        }
        spans_.push_back({offset, scratch_.size() - offset, true});
        if (end_field()) continue;
        return;
      }
      const std::size_t stop = find_cell_end(data_, pos_, end_);
      spans_.push_back({pos_, stop - pos_, false});
      pos_ = stop;
      if (end_field()) continue;
      return;
    }
  }

  // At a comma (true: another field follows) or at a line end or the end of the text (false).
  bool end_field() {
    if (pos_ < end_ && data_[pos_] == ',') {
      ++pos_;
      return true;
    }
    const std::size_t at = pos_;
    pos_ = skip_line_end(data_, pos_, end_);
    if (pos_ != at) mark_line_end();
    return false;
  }

  // A line end was just read: the text up to here is complete rows, unless it ends in a CR that more
  // text could turn into CR LF.
  void mark_line_end() {
    if (pos_ < end_ || data_[pos_ - 1] == '\n') complete_ = pos_;
  }

  // A quoted cell that opened just before `start` and is never closed: the cell is the rest of its
  // line as it stands, and the next line starts a row again.
  void take_unclosed(std::size_t start) {
    if (!unclosed_) {
      unclosed_ = start - 1;
      complete_before_unclosed_ = complete_;
    }
    std::size_t stop = start;
    while (stop < end_ && data_[stop] != '\r' && data_[stop] != '\n') ++stop;
    spans_.push_back({start, stop - start, false});
    pos_ = stop;
  }

  // Continues a quoted cell just after a quote that was not followed by a separator. Appends to the
  // scratch buffer; returns false when the text ends inside the quotes.
  bool finish_quoted() {
    while (pos_ < end_ && data_[pos_] == '"') {  // doubled quote
      scratch_.push_back('"');
      ++pos_;
      const void* hit = std::memchr(data_ + pos_, '"', end_ - pos_);
      if (hit == nullptr) return false;
      const auto q = static_cast<std::size_t>(static_cast<const char*>(hit) - data_);
      scratch_.append(data_ + pos_, q - pos_);
      pos_ = q + 1;
    }
    return true;
  }

  const char* data_;
  std::size_t end_;
  std::size_t pos_ = 0;
  std::size_t complete_ = 0;
  std::optional<std::size_t> unclosed_;
  std::size_t complete_before_unclosed_ = 0;
  bool row_complete_ = false;
  std::size_t row_begin_ = 0;
  std::vector<Span> spans_;
  std::string scratch_;
};

Row to_row(const std::vector<std::string_view>& cells) {
  Row row;
  row.reserve(cells.size());
  for (std::string_view c : cells) row.emplace_back(c);
  return row;
}

// Number of line feeds and lone carriage returns: an upper bound for the number of rows, good enough
// to size the row list once.
std::size_t estimate_rows(std::string_view text) {
  std::size_t count = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (hit == nullptr) break;
    ++count;
    p = static_cast<const char*>(hit) + 1;
  }
  return count + 1;
}

bool needs_quotes(std::string_view value) {
  for (char c : value) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

namespace {

template <typename Fn>
RowEnds walk_rows(std::string_view text, Fn&& fn) {
  Reader reader(text);
  std::vector<std::string_view> cells;
  RowEnds ends;
  bool first = true;
  while (reader.next(cells)) {
    if (first && reader.row_complete()) ends.first_row_end = reader.complete_end();
    first = false;
    fn(cells, reader.row_span());
  }
  ends.complete_end = reader.complete_end();
  ends.unclosed_quote = reader.unclosed_quote();
  return ends;
}

}  // namespace

RowEnds for_each_row(std::string_view text,
                     const std::function<void(const std::vector<std::string_view>&)>& fn) {
  return walk_rows(text, [&fn](const std::vector<std::string_view>& cells, RowSpan) { fn(cells); });
}

RowEnds for_each_row(std::string_view text,
                     const std::function<void(const std::vector<std::string_view>&, RowSpan)>& fn) {
  return walk_rows(text, fn);
}

std::size_t header_row_end(std::string_view text) {
  Reader reader(text);
  std::vector<std::string_view> cells;
  return reader.next(cells) ? reader.row_span().end : 0;
}

std::vector<Row> parse(std::string_view text) {
  std::vector<Row> rows;
  rows.reserve(estimate_rows(text));
  Reader reader(text);
  std::vector<std::string_view> cells;
  while (reader.next(cells)) rows.push_back(to_row(cells));
  return rows;
}

Table parse_table(std::string_view text) {
  Table table;
  Reader reader(text);
  std::vector<std::string_view> cells;
  if (!reader.next(cells)) return table;
  table.header = to_row(cells);
  table.rows.reserve(estimate_rows(text));
  while (reader.next(cells)) table.rows.push_back(to_row(cells));
  table.rows.shrink_to_fit();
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
