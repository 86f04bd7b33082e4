// Byte-exact output of the CSV, JSON, XML and SpreadsheetML exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/files.hpp"
#include "export_fixtures.hpp"
#include "exports/exports.hpp"
#include "journal/txt_export.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora {
namespace {

namespace fs = std::filesystem;

using exports::csv_text;
using exports::json_text;
using exports::xls_text;
using exports::xml_text;
using testing::make_record;
using testing::tricky_automatic;

// Compares the text builders with literal expected bytes and then checks that the file writers put
// down the same bytes. make_record gives each field a value formed from its own name, so a value
// in the wrong column shows at once, while tricky_automatic brings the characters that need
// escaping. CSV and SpreadsheetML take their columns from the first record; JSON and XML keep each
// record's own key order. The last tests run the writers in child processes, under a file size
// limit and against a full device, to see what a failed write leaves behind.
const std::string AUTO_HEADER =
    "TimestampLocal,TimestampUTC,Month,Program,ArtifactName,ArtifactPath,CaptureMode,Source,Status,"
    "OperationId,Signer,FileSha256,Notes,OriginalRunId,RecordQuality,RecordId";
// The same sixteen columns as above, with RecordId moved from the end to the front; the order
// checks rely on this one difference.
const std::string MANUAL_HEADER =
    "RecordId,TimestampLocal,TimestampUTC,Month,Program,ArtifactName,ArtifactPath,CaptureMode,Source,Status,"
    "OperationId,Signer,FileSha256,Notes,OriginalRunId,RecordQuality";

// Rebuilds the CSV row of a make_record entry from a header: Month,Program with tag a gives
// Month-a,Program-a. This works without quoting because neither the field names nor the tags used
// here hold a comma, quote or line break.
std::string row_of(const std::string& header, const std::string& tag) {
  std::string out;
  std::size_t start = 0;
  while (start <= header.size()) {
    const std::size_t comma = header.find(',', start);
    const std::string name =
        header.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!out.empty()) out += ',';
    out += name + "-" + tag;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

TEST(EmptyExports, EachFormatHasItsFixedEmptyForm) {
  const RecordList none;
  // No record means no columns: the byte order mark and the line end of an empty header row
  // remain.
  EXPECT_EQ(csv_text(none), "\xEF\xBB\xBF\r\n");
  EXPECT_EQ(json_text(none), "[]");
  EXPECT_EQ(xml_text(none), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kelmora>\n\n</kelmora>\n");
  EXPECT_EQ(xls_text(none),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<?mso-application progid=\"Excel.Sheet\"?>\n"
            "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\"\n"
            " xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\n"
            " <Worksheet ss:Name=\"Kelmora\"><Table><Row></Row></Table></Worksheet>\n"
            "</Workbook>\n");
}

TEST(CsvExport, ColumnsFollowTheFirstRecordsOwnKeyOrder) {
  const RecordList auto_first = {make_record(RecordOrigin::Automatic, "a"),
                                 make_record(RecordOrigin::Manual, "m")};
  EXPECT_EQ(csv_text(auto_first), "\xEF\xBB\xBF" + AUTO_HEADER + "\r\n" + row_of(AUTO_HEADER, "a") + "\r\n" +
                                      row_of(AUTO_HEADER, "m") + "\r\n");
  const RecordList manual_first = {auto_first[1], auto_first[0]};
  EXPECT_EQ(csv_text(manual_first), "\xEF\xBB\xBF" + MANUAL_HEADER + "\r\n" + row_of(MANUAL_HEADER, "m") +
                                        "\r\n" + row_of(MANUAL_HEADER, "a") + "\r\n");
}

TEST(CsvExport, QuotesOnlyWhereNeededAndKeepsMarkupAsIs) {
  const std::string text = csv_text({tricky_automatic()});
  // The quotes inside the value are doubled and the whole value is quoted because of them, while
  // the ampersand and angle brackets before it need neither quoting nor escaping in CSV.
  EXPECT_THAT(text, HasSubstr(",Müller & Söhne <Tools>,\"setup \"\"final\"\".exe\","));
  EXPECT_THAT(text, HasSubstr(",\"Zeile 1\nZeile 2, mit Komma\","));
  EXPECT_THAT(text, HasSubstr(",   ,")) << "blanks alone are not quoted";
  EXPECT_THAT(text, HasSubstr(",O'Brien,"));
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(JsonExport, WritesEachRecordInItsOwnKeyOrderWithExactLayout) {
  JournalRecord manual = make_record(RecordOrigin::Manual, "m");
  JournalRecord automatic = tricky_automatic();
  automatic.set(Field::OperationId, std::string("tab\there\x01\x1f\\ back", 16));
  const std::string text = json_text({manual, automatic});

  std::string expected = "[\n  {\n";
  // A manual record follows JOURNAL_FIELDS, so its block can be built from that table; the last
  // field goes without a comma.
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    const std::string name(JOURNAL_FIELDS[i]);
    expected += "    \"" + name + "\": \"" + name + "-m\"" + (i + 1 < FIELD_COUNT ? ",\n" : "\n");
  }
  // The automatic record starts with TimestampLocal and ends with RecordId although it stands
  // second: unlike in CSV, the first record does not decide its order.
  expected += "  },\n  {\n";
  expected +=
      "    \"TimestampLocal\": \"TimestampLocal-a\",\n"
      "    \"TimestampUTC\": \"TimestampUTC-a\",\n"
      "    \"Month\": \"Month-a\",\n"
      "    \"Program\": \"Müller & Söhne <Tools>\",\n"
      "    \"ArtifactName\": \"setup \\\"final\\\".exe\",\n"
      "    \"ArtifactPath\": \"ArtifactPath-a\",\n"
      "    \"CaptureMode\": \"CaptureMode-a\",\n"
      "    \"Source\": \"Source-a\",\n"
      "    \"Status\": \"   \",\n"
      "    \"OperationId\": \"tab\\there\\u0001\\u001f\\\\ back\",\n"
      "    \"Signer\": \"O'Brien\",\n"
      "    \"FileSha256\": \"FileSha256-a\",\n"
      "    \"Notes\": \"Zeile 1\\nZeile 2, mit Komma\",\n"
      "    \"OriginalRunId\": \"OriginalRunId-a\",\n"
      "    \"RecordQuality\": \"RecordQuality-a\",\n"
      "    \"RecordId\": \"0123456789abcdef01234567\"\n"
      "  }\n]";
  EXPECT_EQ(text, expected);
}

TEST(JsonExport, ControlCharactersUseShortEscapesWhereTheyExist) {
  JournalRecord r = make_record(RecordOrigin::Manual, "m");
  r.set(Field::Notes, "\b\f\r\x7f");
  // 0x7f lies above the range that JSON requires to be escaped and passes through as a raw byte.
  EXPECT_THAT(json_text({r}), HasSubstr("\"Notes\": \"\\b\\f\\r\x7f\""));
}

TEST(JsonExport, EveryControlCharacterReadsBackUnchanged) {
  JournalRecord r = make_record(RecordOrigin::Automatic, "a");
  std::string all;
  for (int c = 1; c < 0x20; ++c) all += static_cast<char>(c);
  r.set(Field::Notes, all + "\"\\/\x7f äß 😀");
  // ordered_json keeps the keys in file order. The default json type sorts them by name, which
  // would make ArtifactName the first key of both records and defeat the last two checks.
  const auto parsed = nlohmann::ordered_json::parse(json_text({r, make_record(RecordOrigin::Manual, "m")}));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["Notes"].get<std::string>(), r[Field::Notes]);
  EXPECT_EQ(parsed[0].begin().key(), "TimestampLocal");
  EXPECT_EQ(parsed[1].begin().key(), "RecordId");
}

TEST(XmlExport, RecordIdPositionFollowsEachRecordAndValuesAreEscaped) {
  const std::string text = xml_text({tricky_automatic(), make_record(RecordOrigin::Manual, "m")});
  ASSERT_THAT(
      text,
      StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kelmora>\n  <record>\n    <TimestampLocal>"));
  EXPECT_THAT(text, HasSubstr("    <RecordId>0123456789abcdef01234567</RecordId>\n  </record>\n  <record>\n"
                              "    <RecordId>RecordId-m</RecordId>\n    <TimestampLocal>"));
  EXPECT_THAT(text, HasSubstr("    <Program>Müller &amp; Söhne &lt;Tools&gt;</Program>\n"));
  // Quotes and apostrophes are escaped in element text too, although XML would accept them raw
  // there; the expected bytes fix that choice.
  EXPECT_THAT(text, HasSubstr("    <ArtifactName>setup &quot;final&quot;.exe</ArtifactName>\n"));
  EXPECT_THAT(text, HasSubstr("    <Signer>O&#x27;Brien</Signer>\n"));
  EXPECT_THAT(text, HasSubstr("    <Notes>Zeile 1\nZeile 2, mit Komma</Notes>\n"));
}

TEST(XmlExport, EndsWithTheLastRecordBlockAndOneLineEnd) {
  const std::string text = xml_text({make_record(RecordOrigin::Manual, "m")});
  const std::string tail = "    <RecordQuality>RecordQuality-m</RecordQuality>\n  </record>\n</kelmora>\n";
  // Without this check a shorter text would make the subtraction below wrap around.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(XmlFormats, CharactersXmlCannotCarryAreLeftOut) {
  // Collects all 32 characters from 0 to 0x1f. Being a std::string it keeps the leading zero byte,
  // so the exports have to drop that one as well.
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  // U+FFFE and U+FFFF go; U+FFFD and U+FB01 ("ﬁ"), which share their first byte, stay; so does a
  // value that ends in the middle of such a sequence.
  const std::string value = "a" + controls +
                            "b\xEF\xBF\xBE"
                            "c\xEF\xBF\xBF"
                            "d\xEF\xBF\xBD\xEF\xAC\x81<";
  // Of the 32 control characters tab, line feed and carriage return survive, in the order of their
  // codes; b, c and d move together where characters were removed between them.
  const std::string kept = "a\t\n\rbcd\xEF\xBF\xBD\xEF\xAC\x81&lt;";

  JournalRecord record = make_record(RecordOrigin::Manual, "m");
  record.set(Field::Notes, value);
  for (const std::string& text :
       {xml_text({record}), xls_text({record}), exports::ods_content_xml({record})}) {
    // The angle brackets around the value tie the match to the whole element content, so a
    // leftover at either end would fail.
    EXPECT_THAT(text, HasSubstr(">" + kept + "<"));
  }
}

TEST(SpreadsheetMlExport, OneLineOfRowsWithTextCellsInColumnOrder) {
  JournalRecord manual = make_record(RecordOrigin::Manual, "m");
  manual.set(Field::Program, "A&B");
  const std::string text = xls_text({tricky_automatic(), manual});
  const std::string prefix =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<?mso-application progid=\"Excel.Sheet\"?>\n"
      "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\"\n"
      " xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\n"
      " <Worksheet ss:Name=\"Kelmora\"><Table><Row><Cell><Data "
      "ss:Type=\"String\">TimestampLocal</Data></Cell>";
  ASSERT_THAT(text, StartsWith(prefix));
  EXPECT_THAT(text, HasSubstr("<Cell><Data ss:Type=\"String\">RecordId</Data></Cell></Row><Row>"));
  // The manual record is written in the automatic record's column order: RecordId last.
  EXPECT_THAT(text,
              HasSubstr("<Cell><Data ss:Type=\"String\">RecordQuality-m</Data></Cell>"
                        "<Cell><Data ss:Type=\"String\">RecordId-m</Data></Cell></Row></Table></Worksheet>\n"
                        "</Workbook>\n"));
  EXPECT_THAT(text, HasSubstr(">Müller &amp; Söhne &lt;Tools&gt;<"));
  EXPECT_THAT(text, HasSubstr(">A&amp;B<"));
  EXPECT_THAT(text, HasSubstr(">Zeile 1\nZeile 2, mit Komma<"));
  // Six lines, apart from the line break inside the Notes value.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
}

TEST(ExportFiles, WriteExactlyTheTextAndReplaceAnExistingFile) {
  testing::TempDir dir;
  const RecordList records = {tricky_automatic(), make_record(RecordOrigin::Manual, "m")};
  struct Case {
    const char* name;
    void (*write)(const RecordList&, const fs::path&);
    std::string (*text)(const RecordList&);
  };
  const Case cases[] = {{"a.csv", exports::export_csv, csv_text},
                        {"a.json", exports::export_json, json_text},
                        {"a.xml", exports::export_xml, xml_text},
                        {"a.xls", exports::export_xls, xls_text}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / c.name;
    // The old file is far longer than the new text, so a writer that neither truncated nor
    // replaced it would leave a tail of x behind.
    testing::write_bytes(target, std::string(100000, 'x'));
    c.write(records, target);
    EXPECT_EQ(testing::read_bytes(target), c.text(records));
    EXPECT_THAT(testing::temporary_files(dir.path()), IsEmpty());
  }
}

TEST(ExportFiles, UnwritableTargetFailsWithTheSystemsMessage) {
  testing::TempDir dir;
  const fs::path missing = dir / "kein-ordner" / "export.csv";
  // The writers do not create folders: the missing parent surfaces as a FileError that carries the
  // system's text and the file name.
  EXPECT_THAT(
      [&] { exports::export_csv({}, missing); },
      ThrowsMessage<FileError>(AllOf(HasSubstr("No such file or directory"), HasSubstr("export.csv"))));
  EXPECT_THROW(exports::export_xls({}, dir.path()), FileError) << "a folder is no target";
  EXPECT_THROW(exports::export_ods({}, missing.parent_path() / "x.ods"), FileError);
}

#ifndef _WIN32
// Every export, and the text overview, as the commands call them.
struct ExportCase {
  const char* name;
  // std::function rather than a plain pointer, so that the table can also hold the lambda around
  // export_ods, which accepts a time stamp as a further argument.
  std::function<void(const RecordList&, const fs::path&)> write;
};
const ExportCase EXPORTS[] = {
    {"a.csv", exports::export_csv},
    {"a.json", exports::export_json},
    {"a.xml", exports::export_xml},
    {"a.xls", exports::export_xls},
    {"a.ods", [](const RecordList& r, const fs::path& t) { exports::export_ods(r, t); }},
    {"a.txt", export_txt},
};

TEST(ExportFiles, AFailedWriteKeepsThePreviousFile) {
  testing::TempDir dir;
  const RecordList records = {tricky_automatic(), make_record(RecordOrigin::Manual, "m")};
  for (const auto& c : EXPORTS) {
    SCOPED_TRACE(c.name);
    // The name is relative, so it means the file prepared in dir because the child is set up with
    // that folder. The checks after the call use the full path from the parent.
    const fs::path name = c.name;
    // These 16 bytes are written by the parent, outside the child's limit of 8.
    testing::write_bytes(dir / c.name, "frühere Ausgabe");
    // No write may make a file larger than 8 bytes: the export fails as on a full disk.
    const std::string result =
        testing::run_in_child([&] { return testing::file_error_of([&] { c.write(records, name); }); },
                              testing::ChildSetup{.folder = dir.path(), .max_file_size = 8});
    // EFBIG is the system's error for passing the size limit. It is expected for a temporary file,
    // not for the target: the previous output survives because the new text never gets as far as
    // replacing it.
    EXPECT_THAT(result, ::testing::MatchesRegex(testing::temporary_file_error_pattern(EFBIG, c.name)));
    EXPECT_EQ(testing::read_bytes(dir / c.name), "frühere Ausgabe");
    EXPECT_THAT(testing::temporary_files(dir.path()), IsEmpty());
  }
}

TEST(ExportFiles, AFullDeviceChosenAsTargetReportsTheFullDisk) {
  testing::TempDir dir;
  const RecordList records = {tricky_automatic()};
  for (const auto& c : EXPORTS) {
    SCOPED_TRACE(c.name);
    // The user picks a name that leads to /dev/full. The child is an ordinary user, so a writer that
    // wrongly wrote beside the device could not touch /dev.
    fs::create_symlink("/dev/full", dir / c.name);
    const std::string result =
        testing::run_in_child([&] { return testing::file_error_of([&] { c.write(records, c.name); }); },
                              testing::ChildSetup{.folder = dir.path(), .unprivileged = true});
    // Here the message names the chosen target and no temporary file, so the device has to be
    // written directly. Replacing the target as for an ordinary file would turn the link into a
    // regular file, which the next check would notice.
    EXPECT_EQ(result, platform::error_message(ENOSPC, c.name));
    EXPECT_TRUE(fs::is_symlink(dir / c.name));
  }
  EXPECT_EQ(fs::status("/dev/full").type(), fs::file_type::character);
}
#endif

}  // namespace
}  // namespace kelmora
