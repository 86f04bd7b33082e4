#pragma once
// CSV as the raw logs are written: RFC 4180 read leniently, written with minimal quoting and CR LF.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::csv {

using Row = std::vector<std::string>;

// Splits CSV text into rows of cells. A UTF-8 byte-order mark at the start is skipped. Rows end with
// CR LF, LF or CR; quoted fields may hold line breaks and doubled quotes. Malformed quoting is read
// leniently (an unclosed quote runs to the end of the text, characters after a closing quote are
// taken into the field) and never rejects a row. A quote that the text never closes opens a cell that
// runs to the end of the line it stands on, and the lines after it are read as rows of their own: one
// damaged row must not swallow every row written after it. A quoted cell that closes reads with all it
// holds, line breaks included. Rows without any cell (blank lines) are skipped.
std::vector<Row> parse(std::string_view text);

// Where the rows of a text end, as offsets into it. A row counts as complete once the line end after
// it was read: LF, CR LF, or a CR with more text behind it (a CR at the very end may still be the
// first half of a CR LF). Text appended at `complete_end` is read as rows of their own, exactly as
// the rows there would be read in the whole text; anywhere else it could continue a row or a quoted
// cell.
// A quote the text never closes may still be closed by text appended later, which would change how
// everything after it reads: complete_end then stays before the row that holds it.
struct RowEnds {
  std::size_t first_row_end = 0;  // the end of the first row with a cell; 0 when there is no complete one
  std::size_t complete_end = 0;   // the end of the last complete row or blank line (after a BOM: 3)
  std::optional<std::size_t> unclosed_quote;  // the offset of the first quote the text never closes
};

// The same reading without copies: calls `fn` once per row with the row's cells. The views stay valid
// only during the call (they point into `text` or into the reader's own buffer).
RowEnds for_each_row(std::string_view text,
                     const std::function<void(const std::vector<std::string_view>&)>& fn);

// Where a row stands in the text: from its first byte to the end of its line end (or of the text). A
// row takes whole lines: a line end inside a quoted cell belongs to the row.
struct RowSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
// for_each_row() that also tells where each row stands.
RowEnds for_each_row(std::string_view text,
                     const std::function<void(const std::vector<std::string_view>&, RowSpan)>& fn);

// Where the first row with a cell (a table's header) ends, its line end included; 0 when there is none.
std::size_t header_row_end(std::string_view text);

// A parsed file: the first row with a cell is the header, the rest are data rows.
struct Table {
  std::vector<std::string> header;
  std::vector<Row> rows;
  // Index of the right-most column with exactly this name, or -1.
  int column(std::string_view name) const;
};
Table parse_table(std::string_view text);

// Appends one field, enclosed in double quotes only when it holds a comma, a double quote, CR or LF.
void append_field(std::string& out, std::string_view value);
// Appends fields separated by commas, then CR LF.
void append_row(std::string& out, const std::vector<std::string_view>& fields);

inline constexpr std::string_view BOM = "\xEF\xBB\xBF";

}  // namespace kelmora::csv
