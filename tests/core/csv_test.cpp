/*
 * Checks the CSV reader and writer against each other and against fixed texts. Reading takes a
 * whole text to rows, or to a table with a header, and for_each_row also reports how far the text
 * is final, so that a growing file can be read on from there. Writing appends fields and rows to a
 * string. The two sides meet in the last test, where written rows must come back the same.
 */
#include <gtest/gtest.h>

#include "core/csv.hpp"

namespace kelmora::csv {
namespace {

using Rows = std::vector<Row>;

TEST(CsvRead, RowsCellsAndLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    Rows rows;
  };
  // A quote opens a quoted cell only at the cell's start; elsewhere it is data. If it is never
  // closed, the cell ends with its line and the rest is kept as it stands: "b""c without a closing
  // quote gives b""c, while a closed cell would turn the doubled quote into one. So one stray
  // quote cannot swallow the rows after it.
  const Case cases[] = {
      {"empty text", "", {}},
      {"CR LF, LF and CR line ends", "a,b\r\nc,d\ne,f\rg", {{"a", "b"}, {"c", "d"}, {"e", "f"}, {"g"}}},
      {"byte-order mark skipped", "\xEF\xBB\xBFh1,h2\r\n1,2\r\n", {{"h1", "h2"}, {"1", "2"}}},
      {"mark later in the text is data",
       "a\n\xEF\xBB\xBF"
       "b\n",
       {{"a"},
        {"\xEF\xBB\xBF"
         "b"}}},
      {"blank lines skipped", "\r\n\na\r\n\r\n\rb\n\n", {{"a"}, {"b"}}},
      {"line of only quotes is one empty cell", "\"\"\r\n", {{""}}},
      {"blanks are a cell and are kept", " \n a , b \n", {{" "}, {" a ", " b "}}},
      {"empty cells", ",\n,,x\na,", {{"", ""}, {"", "", "x"}, {"a", ""}}},
      {"quoted separators, quotes and line breaks",
       "\"a,b\",\"say \"\"hi\"\"\",\"l1\r\nl2\nl3\rl4\"\r\nz",
       {{"a,b", "say \"hi\"", "l1\r\nl2\nl3\rl4"}, {"z"}}},
      {"quote inside an unquoted cell is data", "ab\"c,d\"e\"\n", {{"ab\"c", "d\"e\""}}},
      {"characters after a closing quote join the cell", "\"ab\"cd\"e,f\n", {{"abcd\"e", "f"}}},
      {"unclosed quote ends with its line, the lines after are rows",
       "a,\"b\r\nc,d\ne,f",
       {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
      {"unclosed after doubled quotes and a closed multi-line cell",
       "\"x\ny\",1\na,\"b\"\"c\nd\n",
       {{"x\ny", "1"}, {"a", "b\"\"c"}, {"d"}}},
      {"quote closed at the very end", "a,\"b\"", {{"a", "b"}}},
      {"lone quote at the end", "a,\"", {{"a", ""}}},
      {"non-ASCII cells", "Prüfung,€\n", {{"Prüfung", "€"}}},
      {"long cells end wherever the separator stands",
       "0123456789abcde,0123456789abcdef,0123456789abcdefg\r0123456789abcdef0123456789abcde\n" +
           std::string(40, 'x'),
       {{"0123456789abcde", "0123456789abcdef", "0123456789abcdefg"},
        {"0123456789abcdef0123456789abcde"},
        {std::string(40, 'x')}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.text), c.rows) << c.name;
  }
}

TEST(CsvRead, TableHeaderColumnsAndRaggedRows) {
  // Blank lines before the header are skipped, and rows keep their own length: "short" has one
  // cell and the last row four under a header of three. Code that uses a column index must check
  // the row's size first.
  const Table t = parse_table("\r\n\r\nName,Wert,Name\r\nx,1,y\r\n\r\nshort\r\nq,2,r,extra\r\n");
  EXPECT_EQ(t.header, (Row{"Name", "Wert", "Name"}));
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0], (Row{"x", "1", "y"}));
  EXPECT_EQ(t.rows[1], Row{"short"});
  EXPECT_EQ(t.rows[2], (Row{"q", "2", "r", "extra"}));
  EXPECT_EQ(t.column("Name"), 2);  // right-most duplicate
  EXPECT_EQ(t.column("Wert"), 1);
  EXPECT_EQ(t.column("name"), -1);  // letter case matters
  EXPECT_EQ(t.column(" Wert"), -1);

  const Table header_only = parse_table(
      "\xEF\xBB\xBF"
      "A,B\r\n");
  EXPECT_EQ(header_only.header, (Row{"A", "B"}));
  EXPECT_TRUE(header_only.rows.empty());
  // A text of blank lines only has no header, and looking up a column gives -1 rather than
  // failing.
  const Table empty = parse_table("\n\n");
  EXPECT_TRUE(empty.header.empty());
  EXPECT_EQ(empty.column("A"), -1);
}

// Appending at complete_end must read as the rows before it followed by the appended rows; that is
// what makes a log that grows readable from where the last reading stopped.
TEST(CsvRead, RowEndsMarkWhereAppendedTextStartsRows) {
  struct Case {
    const char* name;
    std::string text;
    // Offset just past the line end of the first row, byte-order mark included; 0 while that row
    // has no final line end.
    std::size_t first_row_end;
    // Offset up to which later text cannot change the rows. A CR at the very end is not counted,
    // since an LF may follow: "h\r\n1\r" gives 3, the start of the last row. Blank lines and a
    // lone byte-order mark do count.
    std::size_t complete_end;
    // Offset of the opening quote, not of its row: in "h\n1\n2,\"x\n3\n4\n" the quote stands at 6
    // while complete_end is 4, where its row begins.
    std::optional<std::size_t> unclosed_quote = std::nullopt;
  };
  const Case cases[] = {
      {"empty text", "", 0, 0},
      {"byte-order mark alone", "\xEF\xBB\xBF", 0, 3},
      {"rows ended by CR LF", "\xEF\xBB\xBFh\r\n1\r\n", 6, 9},
      {"last row without a line end", "h\n1,2", 2, 2},
      {"first row without a line end", "h", 0, 0},
      {"CR at the very end may become CR LF", "h\r\n1\r", 3, 3},
      {"CR with text behind it", "h\r1\n", 2, 4},
      {"blank lines after the rows", "h\n1\n\n\r\n", 2, 7},
      {"line break inside quotes is no row end", "h\n\"a\r\nb\"\r\n\"c\n", 2, 10, 10},
      {"closed quote at the very end", "h\n\"a\"", 2, 2},
      // Appended text may close the quote: nothing from its row on counts as complete.
      {"unclosed quote with complete rows after it", "h\n1\n2,\"x\n3\n4\n", 2, 4, 6},
      {"unclosed quote in the header", "\"h\n1\n", 0, 0, 0},
  };
  // Holds a quoted line break, so a wrong split point shows up as merged cells or a row too many.
  const std::string more = "x,\"y\r\nz\"\r\nw\n";
  for (const Case& c : cases) {
    // The callback ignores the rows, as only the returned offsets matter here.
    const RowEnds ends = for_each_row(c.text, [](const std::vector<std::string_view>&) {});
    EXPECT_EQ(ends.first_row_end, c.first_row_end) << c.name;
    EXPECT_EQ(ends.complete_end, c.complete_end) << c.name;
    EXPECT_EQ(ends.unclosed_quote, c.unclosed_quote) << c.name;
    const std::string done = c.text.substr(0, ends.complete_end);
    Rows expected = parse(done);
    for (Row& r : parse(more)) expected.push_back(std::move(r));
    EXPECT_EQ(parse(done + more), expected) << c.name;
  }
}

TEST(CsvWrite, MinimalQuotingAndCrLf) {
  struct Case {
    std::string value;
    std::string written;
  };
  // Only a comma, a quote, a CR or an LF leads to quoting. Semicolons, tabs, blanks and empty
  // values are written bare.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"   ", "   "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"l1\nl2", "\"l1\nl2\""},
      {"cr\r", "\"cr\r\""},
      {"tab\tsemi;colon", "tab\tsemi;colon"},
      {"Prüfung", "Prüfung"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_field(out, c.value);
    EXPECT_EQ(out, c.written);
  }
  // The mark is put there by the caller; append_row does not add it, so it must be written once,
  // before the first row.
  std::string out(BOM);
  append_row(out, {"RecordId", "Notes"});
  append_row(out, {"", "a, \"b\"\r\nc"});
  // A row without cells becomes a bare line end, which the reader skips as a blank line, so such a
  // row does not survive a round trip.
  append_row(out, {});
  EXPECT_EQ(out, "\xEF\xBB\xBFRecordId,Notes\r\n,\"a, \"\"b\"\"\r\nc\"\r\n\r\n");
}

TEST(CsvWrite, WrittenRowsReadBackUnchanged) {
  const Rows rows = {{"a", "", " b ", "c,d", "e\"f", "g\r\nh", "\"", ","}, {"", "x"}};
  std::string text(BOM);
  // append_row takes views, so each row is wrapped without copying its text; the views are valid
  // only as long as the row itself.
  for (const Row& r : rows) append_row(text, std::vector<std::string_view>(r.begin(), r.end()));
  EXPECT_EQ(parse(text), rows);
}

}  // namespace
}  // namespace kelmora::csv
