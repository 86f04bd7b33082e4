// CSV, JSON, XML and SpreadsheetML exports: each output is built as one text, then written.
#include <array>

#include "core/csv.hpp"
#include "exports/exports.hpp"
#include "exports/target_file.hpp"

namespace kelmora::exports {

namespace {

constexpr std::array<bool, 256> byte_table(std::string_view bytes) {
  std::array<bool, 256> table{};
  for (char c : bytes) table[static_cast<unsigned char>(c)] = true;
  return table;
}
// Bytes that the XML writer looks at: the five escaped characters, the control characters that XML 1.0
// forbids (all below U+0020 except TAB, LF and CR) and 0xEF, the lead byte of U+FFFE and U+FFFF, which
// it forbids as well.
constexpr std::array<bool, 256> xml_special_table() {
  std::array<bool, 256> table = byte_table("&<>\"'\xEF");
  for (int c = 0; c < 0x20; ++c) table[c] = c != '\t' && c != '\n' && c != '\r';
  return table;
}
constexpr auto XML_SPECIAL = xml_special_table();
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
  std::size_t total = 1024;
  for (const auto& record : records) {
    record.for_each([&](std::string_view key, std::string_view value) {
      total += key.size() + value.size() + per_field_overhead;
    });
  }
  return total;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending run of characters that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

// Appends one spreadsheet row: `open`, per column `cell_open` + escaped text + `cell_close`, `close`.
template <typename ValueOf>
void append_table_row(std::string& out, const std::array<Field, FIELD_COUNT>& columns,
                      std::size_t column_count, ValueOf&& value_of, std::string_view open,
                      std::string_view cell_open, std::string_view cell_close, std::string_view close) {
  out += open;
  for (std::size_t i = 0; i < column_count; ++i) {
    out += cell_open;
    append_escaped_xml(out, value_of(columns[i]));
    out += cell_close;
  }
  out += close;
}

}  // namespace

void append_escaped_xml(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!XML_SPECIAL[c]) continue;
    std::size_t skip = 1;
    if (c == 0xEF) {
      // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are left out; every other character starting with 0xEF stays.
      if (i + 2 >= text.size() || text[i + 1] != '\xBF' || (text[i + 2] != '\xBE' && text[i + 2] != '\xBF'))
        continue;
      skip = 3;
    }
    out.append(text, run, i - run);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        break;  // a character XML cannot carry: left out
    }
    run = i + skip;
    i += skip - 1;
  }
  out.append(text, run, text.size() - run);
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_xml(out, text);
  return out;
}

// ---- CSV -----------------------------------------------------------------------------------

std::string csv_text(const RecordList& records) {
  std::string out;
  out.reserve(estimated_size(records, 2));
  out += csv::BOM;
  if (records.empty()) {
    out += "\r\n";
    return out;
  }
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
  detail::write_target(target, csv_text(records));
}

// ---- JSON ----------------------------------------------------------------------------------

std::string json_text(const RecordList& records) {
  if (records.empty()) return "[]";
  std::string out;
  out.reserve(estimated_size(records, 24));
  out += "[\n";
  for (std::size_t r = 0; r < records.size(); ++r) {
    out += "  {\n";
    bool first = true;
    records[r].for_each([&](std::string_view key, std::string_view value) {
      if (!first) out += ",\n";
      first = false;
      out += "    ";
      append_json_string(out, key);
      out += ": ";
      append_json_string(out, value);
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
  out.reserve(estimated_size(records, 2 * 16 + 10));
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kelmora>\n";
  if (records.empty()) out += '\n';
  for (const auto& record : records) {
    out += "  <record>\n";
    record.for_each([&](std::string_view key, std::string_view value) {
      out += "    <";
      out += key;
      out += '>';
      append_escaped_xml(out, value);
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
  static constexpr std::string_view CELL_OPEN = "<Cell><Data ss:Type=\"String\">";
  static constexpr std::string_view CELL_CLOSE = "</Data></Cell>";
  std::string out;
  out.reserve(estimated_size(records, CELL_OPEN.size() + CELL_CLOSE.size()));
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<?mso-application progid=\"Excel.Sheet\"?>\n"
      "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\"\n"
      " xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\n"
      " <Worksheet ss:Name=\"Kelmora\"><Table>";
  const auto columns = column_order(records);
  const std::size_t column_count = records.empty() ? 0 : FIELD_COUNT;
  append_table_row(
      out, columns, column_count, [](Field f) { return field_name(f); }, "<Row>", CELL_OPEN, CELL_CLOSE,
      "</Row>");
  for (const auto& record : records) {
    append_table_row(
        out, columns, column_count, [&](Field f) -> std::string_view { return record[f]; }, "<Row>",
        CELL_OPEN, CELL_CLOSE, "</Row>");
  }
  out += "</Table></Worksheet>\n</Workbook>\n";
  return out;
}

void export_xls(const RecordList& records, const fs::path& target) {
  detail::write_target(target, xls_text(records));
}

// ---- OpenDocument content --------------------------------------------------------------------

std::string ods_content_xml(const RecordList& records) {
  static constexpr std::string_view CELL_OPEN = "<table:table-cell office:value-type=\"string\"><text:p>";
  static constexpr std::string_view CELL_CLOSE = "</text:p></table:table-cell>";
  std::string out;
  out.reserve(estimated_size(records, CELL_OPEN.size() + CELL_CLOSE.size()));
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">\n"
      " <office:body><office:spreadsheet><table:table table:name=\"Kelmora\">";
  const auto columns = column_order(records);
  const std::size_t column_count = records.empty() ? 0 : FIELD_COUNT;
  append_table_row(
      out, columns, column_count, [](Field f) { return field_name(f); }, "<table:table-row>", CELL_OPEN,
      CELL_CLOSE, "</table:table-row>");
  for (const auto& record : records) {
    append_table_row(
        out, columns, column_count, [&](Field f) -> std::string_view { return record[f]; },
        "<table:table-row>", CELL_OPEN, CELL_CLOSE, "</table:table-row>");
  }
  out += "</table:table></office:spreadsheet></office:body>\n</office:document-content>\n";
  return out;
}

std::string_view ods_manifest_xml() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
         "manifest:version=\"1.2\">\n"
         " <manifest:file-entry manifest:full-path=\"/\" "
         "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>\n"
         " <manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>\n"
         "</manifest:manifest>\n";
}

}  // namespace kelmora::exports
