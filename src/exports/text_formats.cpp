// CSV, JSON, XML and SpreadsheetML exports: each output is built as one text, then written.
#include <array>

#include "core/csv.hpp"
#include "core/json_writer.hpp"
#include "core/markup.hpp"
#include "exports/exports.hpp"
#include "exports/target_file.hpp"

namespace kelmora::exports {

namespace {

// One flag per byte value, so the scan in append_csv_field needs a single lookup per byte. The
// cast matters: where char is signed, a UTF-8 lead byte such as 0xC3 would otherwise become a
// negative index.
constexpr std::array<bool, 256> byte_table(std::string_view bytes) {
  std::array<bool, 256> table{};
  for (char c : bytes) table[static_cast<unsigned char>(c)] = true;
  return table;
}
// All four are ASCII and every byte of a multi-byte UTF-8 sequence is 0x80 or above, so testing
// single bytes cannot match inside a character.
constexpr auto CSV_SPECIAL = byte_table(",\"\r\n");

// A CSV field, enclosed in double quotes only when it holds a comma, a double quote, CR or LF.
void append_csv_field(std::string& out, std::string_view value) {
  bool quote = false;
  for (char c : value) {
    if (CSV_SPECIAL[static_cast<unsigned char>(c)]) {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out += value;
    return;
  }
  out += '"';
  // `run` is the start of the text not yet copied. Each quote is copied with the text before it
  // and then written once more: for a"b the loop appends a" and a second ", and the append after
  // the loop adds b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '"') continue;
    out.append(value, run, i + 1 - run);
    out += '"';
    run = i + 1;
  }
  out.append(value, run, value.size() - run);
  out += '"';
}

// Output size before escaping: every value plus a fixed overhead per field, so that large journals
// are built without repeated reallocation.
std::size_t estimated_size(const RecordList& records, std::size_t per_field_overhead) {
  // Only a reservation hint: escaping can push the text past it, and the string then grows as
  // usual.
  std::size_t total = 1024;
  for (const auto& record : records) {
    record.for_each([&](std::string_view key, std::string_view value) {
      total += key.size() + value.size() + per_field_overhead;
    });
  }
  return total;
}

// The markup of a one-sheet spreadsheet: a heading row of field names, then a row per record, every cell
// text. Only the element names differ between SpreadsheetML and OpenDocument.
struct SheetMarkup {
  // These parts go out unescaped, so opening and closing strings must match. They are views, so
  // the text behind them has to outlive the call; both tables below point at string literals.
  std::string_view head;
  std::string_view row_open;
  std::string_view cell_open;
  std::string_view cell_close;
  std::string_view row_close;
  std::string_view tail;
};

std::string sheet_text(const RecordList& records, const SheetMarkup& m) {
  std::string out;
  out.reserve(estimated_size(records, m.cell_open.size() + m.cell_close.size()));
  out += m.head;
  // Unlike in csv_text, this also runs for an empty list, so column_order must accept one; the
  // result is then not read.
  const auto columns = column_order(records);
  // Without records the heading row is still written but has no cells, for example <Row></Row> in
  // SpreadsheetML.
  const std::size_t column_count = records.empty() ? 0 : FIELD_COUNT;
  const auto append_row = [&](auto&& value_of) {
    out += m.row_open;
    for (std::size_t i = 0; i < column_count; ++i) {
      out += m.cell_open;
      markup::append_escaped_xml(out, value_of(columns[i]));
      out += m.cell_close;
    }
    out += m.row_close;
  };
  append_row([](Field f) { return field_name(f); });
  for (const auto& record : records) append_row([&](Field f) -> std::string_view { return record[f]; });
  out += m.tail;
  return out;
}

}  // namespace

// ---- CSV -----------------------------------------------------------------------------------

std::string csv_text(const RecordList& records) {
  std::string out;
  out.reserve(estimated_size(records, 2));
  // Written before the check for an empty list, so an export without records is this mark followed
  // by a lone CRLF.
  out += csv::BOM;
  if (records.empty()) {
    out += "\r\n";
    return out;
  }
  // Values are fetched by field, not by position, so a later record with another key order still
  // fills the right columns.
  const auto columns = column_order(records);
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (i) out += ',';
    append_csv_field(out, field_name(columns[i]));
  }
  out += "\r\n";
  for (const auto& record : records) {
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
      if (i) out += ',';
      append_csv_field(out, record[columns[i]]);
    }
    out += "\r\n";
  }
  return out;
}

void export_csv(const RecordList& records, const fs::path& target) {
  // The argument is complete before write_target starts, so a failure while building the text
  // never touches the target. The other exports here work the same way.
  detail::write_target(target, csv_text(records));
}

// ---- JSON ----------------------------------------------------------------------------------

std::string json_text(const RecordList& records) {
  // Without this case an empty list would come out as a bracket pair with a line feed between.
  if (records.empty()) return "[]";
  std::string out;
  out.reserve(estimated_size(records, 24));
  out += "[\n";
  for (std::size_t r = 0; r < records.size(); ++r) {
    out += "  {\n";
    // The comma goes before each member except the first, because for_each does not tell which is
    // last. The record loop knows its index and puts the comma after the closing brace. JSON
    // allows no trailing comma in either place.
    bool first = true;
    records[r].for_each([&](std::string_view key, std::string_view value) {
      if (!first) out += ",\n";
      first = false;
      out += "    ";
      json::append_string(out, key);
      out += ": ";
      json::append_string(out, value);
    });
    out += "\n  }";
    if (r + 1 < records.size()) out += ',';
    out += '\n';
  }
  out += ']';
  return out;
}

void export_json(const RecordList& records, const fs::path& target) {
  detail::write_target(target, json_text(records));
}

// ---- XML -----------------------------------------------------------------------------------

std::string xml_text(const RecordList& records) {
  std::string out;
  // The 10 equals the fixed characters per field: five before the opening tag's name, one after
  // it, two before the closing name and two after. The key is written twice but estimated once;
  // the 32 covers the second copy for names up to that length.
  out.reserve(estimated_size(records, 2 * 16 + 10));
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kelmora>\n";
  if (records.empty()) out += '\n';
  for (const auto& record : records) {
    out += "  <record>\n";
    record.for_each([&](std::string_view key, std::string_view value) {
      out += "    <";
      // The key becomes the element name as it stands, so field names must be valid XML names;
      // only the value is escaped.
      out += key;
      out += '>';
      markup::append_escaped_xml(out, value);
      out += "</";
      out += key;
      out += ">\n";
    });
    out += "  </record>\n";
  }
  out += "</kelmora>\n";
  return out;
}

void export_xml(const RecordList& records, const fs::path& target) {
  detail::write_target(target, xml_text(records));
}

// ---- SpreadsheetML 2003 ----------------------------------------------------------------------

std::string xls_text(const RecordList& records) {
  // The default namespace and ss share one URI: elements can go without a prefix, but attributes
  // need ss: because a default namespace does not apply to them.
  static constexpr SheetMarkup MARKUP{
      .head =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<?mso-application progid=\"Excel.Sheet\"?>\n"
          "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\"\n"
          " xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\n"
          " <Worksheet ss:Name=\"Kelmora\"><Table>",
      .row_open = "<Row>",
      .cell_open = "<Cell><Data ss:Type=\"String\">",
      .cell_close = "</Data></Cell>",
      .row_close = "</Row>",
      .tail = "</Table></Worksheet>\n</Workbook>\n",
  };
  return sheet_text(records, MARKUP);
}

void export_xls(const RecordList& records, const fs::path& target) {
  detail::write_target(target, xls_text(records));
}

// ---- OpenDocument content --------------------------------------------------------------------

std::string ods_content_xml(const RecordList& records) {
  // The string value type keeps digits as text, and OpenDocument holds a cell's visible text in a
  // text:p paragraph.
  static constexpr SheetMarkup MARKUP{
      .head =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
          "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
          "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">\n"
          " <office:body><office:spreadsheet><table:table table:name=\"Kelmora\">",
      .row_open = "<table:table-row>",
      .cell_open = "<table:table-cell office:value-type=\"string\"><text:p>",
      .cell_close = "</text:p></table:table-cell>",
      .row_close = "</table:table-row>",
      .tail = "</table:table></office:spreadsheet></office:body>\n</office:document-content>\n",
  };
  return sheet_text(records, MARKUP);
}

std::string_view ods_manifest_xml() {
  // The media type of "/" must stay equal to ODS_MIMETYPE, and content.xml must match the entry
  // name used in the archive.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
         "manifest:version=\"1.2\">\n"
         " <manifest:file-entry manifest:full-path=\"/\" "
         "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>\n"
         " <manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>\n"
         "</manifest:manifest>\n";
}

}  // namespace kelmora::exports
