/*
 * Checks how rows of the automatic and the manual log become journal records. The first tests
 * cover the steps by themselves: repairing text, reading times, finding program names, rewriting
 * paths and computing identities. The next ones build whole records from hand-written rows and
 * check which cells are kept, derived or filled with defaults. The last test generates large logs
 * and compares the streaming functions with the row-by-row ones. A fixed NOW stands in for the
 * clock, so rows without a readable time also have a predictable result.
 */
#include "journal/normalise.hpp"

#include <gtest/gtest.h>

#include "journal_test_util.hpp"

namespace kelmora {
namespace {

using testing::NOW;
using testing::NOW_LOCAL;
using testing::NOW_UTC;

// The repair takes each character up to U+00FF as one byte and reads the bytes again as UTF-8: Ã¼
// is U+00C3 U+00BC, bytes C3 BC, which is ü. It is all or nothing per string, so one character
// that does not fit also keeps the repairable Ã¤ beside it as it was.
TEST(RepairMojibake, RepairsOnlyWhatItImproves) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"PrÃ¼fung", "Prüfung"},
      {"Ã¤Ã¶Ã¼", "äöü"},
      {"Ã¤ Ÿ", "Ã¤ Ÿ"},
      {"25 Â°C", "25 °C"},
      {"Prüfung", "Prüfung"},                  // no Ã or Â: untouched
      {"PrÃ¼fung \u0178", "PrÃ¼fung \u0178"},  // a character above U+00FF: unchanged
      {"Ã", "Ã"},                              // its bytes are no UTF-8: unchanged
      {"Ã\u00A9tÃ", "Ã\u00A9tÃ"},              // C3 A9 74 C3: broken at the end, unchanged
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::repair_mojibake(c.in), c.out) << c.in;
}

// Fractions of a second are cut, not rounded: 10:00:59.999 stays in second 59. For a time without
// offset two offsets play a part: 9:05:03 on 5 June is read with NOW's +01:00, giving 08:05:03Z,
// and is then shown with the +02:00 of its own date, giving 10:05:03.
TEST(ParseTimestamp, ReadsAndConvertsToLocalTime) {
  const struct {
    std::string in, local, utc, month;
  } cases[] = {
      {"2026-06-15T10:00:00Z", "2026-06-15T12:00:00+02:00", "2026-06-15T10:00:00Z", "2026-06"},
      {"  2026-06-15T10:00:00Z\t", "2026-06-15T12:00:00+02:00", "2026-06-15T10:00:00Z", "2026-06"},
      {"2026-06-15T10:00:00.1234567Z", "2026-06-15T12:00:00+02:00", "2026-06-15T10:00:00Z", "2026-06"},
      {"2026-06-15T10:00:59.999+00:00", "2026-06-15T12:00:59+02:00", "2026-06-15T10:00:59Z", "2026-06"},
      // The month comes from local time.
      {"2026-05-31T23:30:00Z", "2026-06-01T01:30:00+02:00", "2026-05-31T23:30:00Z", "2026-06"},
      // Without offset: the offset in force now (+01:00 in December), also for a summer date.
      {"2026-6-5 9:05:03", "2026-06-05T10:05:03+02:00", "2026-06-05T08:05:03Z", "2026-06"},
      {"2026-12-01T08:00:00", "2026-12-01T08:00:00+01:00", "2026-12-01T07:00:00Z", "2026-12"},
      // Unreadable or empty: the moment of reading.
      {"", NOW_LOCAL, NOW_UTC, "2026-12"},
      {"   ", NOW_LOCAL, NOW_UTC, "2026-12"},
      {"gestern", NOW_LOCAL, NOW_UTC, "2026-12"},
      {"2026-02-30T10:00:00Z", NOW_LOCAL, NOW_UTC, "2026-12"},
      {"2026-6-5 9:05:03 x", NOW_LOCAL, NOW_UTC, "2026-12"},
      // Instants that local time or UTC cannot express count as unreadable instead of failing.
      {"9999-12-31T23:30:00Z", NOW_LOCAL, NOW_UTC, "2026-12"},
      {"0001-01-01T00:30:00+01:00", NOW_LOCAL, NOW_UTC, "2026-12"},
  };
  // All three texts come from the one parsed value, so a wrong offset shows up in the local text
  // and, near the end of a month, in the month too.
  for (const auto& c : cases) {
    const auto t = parse_timestamp(c.in, NOW);
    EXPECT_EQ(timeutil::local_text(t), c.local) << c.in;
    EXPECT_EQ(timeutil::utc_text(t), c.utc) << c.in;
    EXPECT_EQ(timeutil::month_text(t), c.month) << c.in;
  }
}

// An alias matches in any letter case after trimming; a name without an alias is only trimmed and
// keeps its case.
TEST(ProgramNames, AliasesAndInference) {
  EXPECT_EQ(normalise_program_name("  Tervane Kelmora "), "Kelmora");
  EXPECT_EQ(normalise_program_name("SIGNATUREN"), "Kelmora");
  EXPECT_EQ(normalise_program_name(" Meine App "), "Meine App");
  EXPECT_EQ(normalise_program_name(""), "");

  // The rules run in order, and the first that yields something wins: a title that is not blank,
  // the folder after a marker such as \codex\, then the file name without endings like -Setup,
  // _Installer or _portable. If nothing is left, as with setup.exe, the result is "Unbekannt".
  // What a rule finds still goes through the aliases, so the folder signaturen gives Kelmora.
  const struct {
    std::string path, title, program;
  } cases[] = {
      {"E:\\codex\\signaturen\\dist\\Kelmora-Setup.exe", "", "Kelmora"},
      {"D:/builds/plotwise_2.1/PlotWise-Setup.exe", "", "PlotWise"},
      {"C:\\out\\VELQUORMachine-Setup.exe", "", "VELQUOR Machine"},
      {"C:\\out\\Foo_Installer.msi", "", "Foo"},
      {"C:\\out\\setup.exe", "", "Unbekannt"},
      {"E:\\codex\\Stations\\dist\\x.exe", "", "TKR Stations"},
      {"", "", "Unbekannt"},
      {"E:\\codex\\Stations\\dist\\x.exe", "  velquor machine  ", "VELQUOR Machine"},
      {"C:\\out\\Tool.exe", "   ", "Tool"},
      {"D:\\webpages\\tervane-software\\plotwise\\site.zip", "", "PlotWise"},
      // A marker with nothing after it passes on to the next rule.
      {"D:\\x\\webpages\\tervane-software\\", "", "tervane-software"},
      {"D:\\web\\codex\\ \\Foo-setup.exe", "", "Foo"},
      // Markers in any letter case; the folder is cut from the path itself, also behind characters
      // whose lower case is longer (İ lower-cases to two characters).
      {"E:\\CODEX\\velquormachine\\bin\\run.exe", "", "VELQUOR Machine"},
      {"C:\\İİ\\codex\\Stations\\bin\\run.exe", "", "TKR Stations"},
      {"C:\\Users\\İlker\\webpages\\Tervane-Software\\PlotWise\\a.exe", "", "PlotWise"},
      {"C:\\out\\my_tool - Setup", "", "my_tool"},
      {"C:\\out\\KELMORA_portable.zip", "", "Kelmora"},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_program(c.path, c.title), c.program) << c.path;
}

TEST(ArtifactRewrites, NameAndPath) {
  // The alias must be the entire name, in any letter case; a name that merely ends in -setup.exe
  // is returned unchanged.
  EXPECT_EQ(detail::normalise_artifact_name("TERVANE-Kelmora-Setup.EXE"), "Kelmora-Setup.exe");
  EXPECT_EQ(detail::normalise_artifact_name("other-setup.exe"), "other-setup.exe");
  // Two rewrites can apply to one path, separately or together. The folder rewrite needs
  // backslashes and a complete dist or Release folder with something after it, so distribution and
  // a path ending in dist stay; only the part up to signaturen is respelled, and Release keeps its
  // capital. The name rewrite applies at the very end of the path, with no separator needed before
  // it: oldTervane-Kelmora-Setup.exe becomes oldKelmora-Setup.exe, while a .bak after it or a
  // folder of that name prevents it.
  const struct {
    std::string in, out;
  } cases[] = {
      {"E:\\CODEX\\Signing\\Release\\app.exe", "E:\\codex\\signaturen\\Release\\app.exe"},
      {"e:\\codex\\signing\\dist\\x\\y.exe", "E:\\codex\\signaturen\\dist\\x\\y.exe"},
      {"C:\\drop\\tervane-kelmora-setup.exe", "C:\\drop\\Kelmora-Setup.exe"},
      {"C:\\drop\\oldTervane-Kelmora-Setup.exe", "C:\\drop\\oldKelmora-Setup.exe"},
      {"E:\\codex\\signing\\dist\\Tervane-Kelmora-Setup.exe",
       "E:\\codex\\signaturen\\dist\\Kelmora-Setup.exe"},
      {"E:/codex/signing/dist/app.exe", "E:/codex/signing/dist/app.exe"},
      {"E:\\codex\\signing\\distribution\\app.exe", "E:\\codex\\signing\\distribution\\app.exe"},
      {"E:\\codex\\signing\\dist", "E:\\codex\\signing\\dist"},
      // Letters outside ASCII near the end: KELVIN SIGN and LONG S stand for k and s.
      {"C:\\drop\\Tervane-\u212Aelmora-\u017Fetup.exe", "C:\\drop\\Kelmora-Setup.exe"},
      {"C:\\Pr\u00fcfung\\tervane-kelmora-setup.exe", "C:\\Pr\u00fcfung\\Kelmora-Setup.exe"},
      {"C:\\Pr\u00fcfung\\Tervane-Kelmora-Setup.exe.bak", "C:\\Pr\u00fcfung\\Tervane-Kelmora-Setup.exe.bak"},
      {"C:\\Tervane-Kelmora-Setup.exe\\x.exe", "C:\\Tervane-Kelmora-Setup.exe\\x.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::normalise_artifact_path(c.in), c.out) << c.in;
  // Both kinds of slash separate components, a slash at the end is ignored, and a drive prefix is
  // not part of the name, so "E:" alone gives an empty one.
  EXPECT_EQ(detail::last_path_component("E:\\a\\b.exe"), "b.exe");
  EXPECT_EQ(detail::last_path_component("E:/a/dir/"), "dir");
  EXPECT_EQ(detail::last_path_component("E:"), "");
  EXPECT_EQ(detail::last_path_component("E:file.exe"), "file.exe");
}

TEST(RecordId, KnownValueAndAbsentParts) {
  // The fixed value pins the computation: a change to the hash, to the order of the parts or to
  // the way they are joined would give the same row a different identity and fail here.
  EXPECT_EQ(detail::record_id(
                {"auto", "2026-06-15T12:00:00+02:00", "E:\\codex\\signing\\dist\\Tool.exe", "", "4711"}),
            "9df24ec012a7bf8ad2a02882");
  // An absent part counts like an empty one, so a log that lacks a column and a log that leaves it
  // blank give the same identity.
  EXPECT_EQ(detail::record_id({"auto", "2026-06-15T12:00:00+02:00", "E:\\codex\\signing\\dist\\Tool.exe",
                               std::nullopt, "4711"}),
            "9df24ec012a7bf8ad2a02882");
  // Even with no parts at all the identity has its full 24 characters.
  EXPECT_EQ(detail::record_id({}).size(), 24u);
}

TEST(NormaliseAuto, BuildsTheConvertedRecord) {
  const JournalRecord r =
      detail::normalise_auto(RawRow{{"Timestamp", "2026-06-15T10:00:00Z"},
                                    {"ArtifactPath", "E:\\codex\\signing\\dist\\Tool.exe"},
                                    {"Reason", "historical-backfill"},
                                    {"ZipEntry", ""},
                                    {"AfterStatus", ""},
                                    {"AfterSha256", "ABC"},
                                    {"RunId", "4711"},
                                    {"Extra", "ignored"}},
                             NOW);
  // The order in which the fields were set is part of the record. An automatic one ends with
  // RecordId, whereas a manual one begins with it.
  EXPECT_EQ(testing::key_order_text(r),
            "TimestampLocal,TimestampUTC,Month,Program,ArtifactName,ArtifactPath,CaptureMode,Source,Status,"
            "OperationId,Signer,FileSha256,Notes,OriginalRunId,RecordQuality,RecordId");
  EXPECT_EQ(r[Field::TimestampLocal], "2026-06-15T12:00:00+02:00");
  EXPECT_EQ(r[Field::Program], "Kelmora");  // the folder after \codex\ is "signing"
  EXPECT_EQ(r[Field::ArtifactName], "Tool.exe");
  EXPECT_EQ(r[Field::ArtifactPath], "E:\\codex\\signaturen\\dist\\Tool.exe");
  EXPECT_EQ(r[Field::CaptureMode], "Wrapper-kompatibel umgerechnet");
  // Source and RecordQuality depend on the exact Reason text. The second record below spells it
  // "Historical-Backfill" and counts as an ordinary automatic signing.
  EXPECT_EQ(r[Field::Source], "Historischer Import");
  EXPECT_EQ(r[Field::RecordQuality], "Rekonstruiert");
  EXPECT_EQ(r[Field::Status], "Unbekannt");
  EXPECT_EQ(r[Field::FileSha256], "ABC");
  EXPECT_EQ(r[Field::Notes], "historical-backfill");
  EXPECT_EQ(r[Field::OriginalRunId], "4711");
  EXPECT_EQ(r[Field::OperationId], "");
  // The identity uses the path as read, not rewritten.
  EXPECT_EQ(r[Field::RecordId], "9df24ec012a7bf8ad2a02882");

  const JournalRecord other = detail::normalise_auto(RawRow{{"Timestamp", "2026-06-15T10:00:00Z"},
                                                            {"Reason", "Historical-Backfill"},
                                                            {"ZipEntry", "a.exe"},
                                                            {"Title", "PlotWise"},
                                                            {"AfterStatus", "Valid"}},
                                                     NOW);
  EXPECT_EQ(other[Field::Source], "Automatische Signierung");
  EXPECT_EQ(other[Field::RecordQuality], "Direkt protokolliert");
  EXPECT_EQ(other[Field::Notes], "Historical-Backfill; ZIP-Eintrag: a.exe");
  // With no ArtifactPath in the row, the ZIP entry supplies the artifact's name.
  EXPECT_EQ(other[Field::ArtifactName], "a.exe");
  EXPECT_EQ(other[Field::Program], "PlotWise");
  EXPECT_EQ(other[Field::Status], "Valid");

  const JournalRecord zip_only =
      detail::normalise_auto(RawRow{{"ZipEntry", "a.exe"}, {"Title", "Ã\u0096l"}}, NOW);
  // Without a Reason the text in front of the separator is empty, but the separator itself stays.
  EXPECT_EQ(zip_only[Field::Notes], "; ZIP-Eintrag: a.exe");
  // The cell holds U+00C3 U+0096; as bytes, C3 96 is Ö.
  EXPECT_EQ(zip_only[Field::Program], "Öl");  // cells are repaired first
  EXPECT_EQ(zip_only[Field::TimestampLocal], NOW_LOCAL);
}

TEST(NormaliseManual, KeepsTheRowsOwnValues) {
  const JournalRecord r = detail::normalise_manual(RawRow{{"RecordId", "own-id"},
                                                          {"TimestampLocal", "2026-08-03T09:00:00+02:00"},
                                                          {"TimestampUTC", "2026-08-03T99"},
                                                          {"Month", "1999-01"},
                                                          {"Program", "plotwise"},
                                                          {"ArtifactPath", "C:\\out\\PlotWise.exe"},
                                                          {"CaptureMode", "Eigene Erfassung"},
                                                          {"Signer", "CN=Test"}},
                                                   NOW);
  EXPECT_EQ(testing::key_order_text(r).substr(0, 24), "RecordId,TimestampLocal,");
  EXPECT_EQ(r[Field::RecordId], "own-id");
  // The UTC cell is taken over as text, even though it is no readable time.
  EXPECT_EQ(r[Field::TimestampUTC], "2026-08-03T99");
  // Month is worked out from TimestampLocal, so the row's own 1999-01 is dropped.
  EXPECT_EQ(r[Field::Month], "2026-08");
  EXPECT_EQ(r[Field::Program], "PlotWise");
  EXPECT_EQ(r[Field::ArtifactName], "PlotWise.exe");
  EXPECT_EQ(r[Field::CaptureMode], "Eigene Erfassung");
  EXPECT_EQ(r[Field::Source], "Zentrale Signierung");
  EXPECT_EQ(r[Field::Status], "Unbekannt");
  EXPECT_EQ(r[Field::RecordQuality], "Direkt protokolliert");
  EXPECT_EQ(r[Field::Signer], "CN=Test");
}

TEST(NormaliseManual, DefaultsAndComputedIdentity) {
  const JournalRecord r = detail::normalise_manual(RawRow{{"Timestamp", "2026-08-03T07:00:00Z"},
                                                          {"ArtifactPath", "C:\\out\\Tool.exe"},
                                                          {"OperationId", "op"},
                                                          {"FileSha256", "ff"},
                                                          {"CaptureMode", ""}},
                                                   NOW);
  // With no TimestampLocal column the Timestamp cell is used: 07:00Z in August is 09:00 at +02:00.
  // An absent column and a blank cell are different cases, as the blank record further down shows.
  EXPECT_EQ(r[Field::TimestampLocal], "2026-08-03T09:00:00+02:00");
  EXPECT_EQ(r[Field::TimestampUTC], "2026-08-03T07:00:00Z");
  EXPECT_EQ(r[Field::CaptureMode], "Lokaler Wrapper");
  EXPECT_EQ(r[Field::Program], "Tool");
  // The identity of a manual row is built from the UTC time, whereas the automatic one uses local
  // time. The leading "manual" or "auto" is part of what is hashed.
  EXPECT_EQ(r[Field::RecordId],
            detail::record_id({"manual", "2026-08-03T07:00:00Z", "C:\\out\\Tool.exe", "op", "ff"}));

  // Blank TimestampLocal: the moment of reading, not the Timestamp cell. Blank Program: empty.
  const JournalRecord blank = detail::normalise_manual(
      RawRow{{"TimestampLocal", "  "}, {"Timestamp", "2026-08-03T07:00:00Z"}, {"Program", " "}}, NOW);
  EXPECT_EQ(blank[Field::TimestampLocal], NOW_LOCAL);
  EXPECT_EQ(blank[Field::Program], "");

  // A RecordId of blanks only is no identity: it is computed like an empty one.
  const RawRow spaced{
      {"RecordId", "   "}, {"TimestampUTC", "2026-08-03T07:00:00Z"}, {"ArtifactPath", "a.exe"}};
  EXPECT_EQ(detail::normalise_manual(spaced, NOW)[Field::RecordId],
            detail::record_id({"manual", "2026-08-03T07:00:00Z", "a.exe", "", ""}));
}

TEST(NormaliseManual, ReportPathRule) {
  const std::string path =
      "E:\\codex\\signing\\reports\\2026-08-02\\work\\TKR_Stations_downloads_17\\TKR-Setup.exe";
  EXPECT_EQ(detail::normalise_manual(RawRow{{"ArtifactPath", path}}, NOW)[Field::Program], "TKR Stations");
  EXPECT_EQ(detail::normalise_auto(RawRow{{"ArtifactPath", path}}, NOW)[Field::Program], "Kelmora");
  // Any letter case; the shortest group before "_downloads_".
  EXPECT_EQ(detail::normalise_manual(
                RawRow{{"ArtifactPath",
                        "E:\\Codex\\SIGNING\\Reports\\x\\WORK\\plotwise_Downloads_a_downloads_\\p.exe"}},
                NOW)[Field::Program],
            "PlotWise");
  // A path that names Kelmora keeps it.
  EXPECT_EQ(detail::normalise_manual(
                RawRow{{"ArtifactPath", "E:\\codex\\signing\\reports\\x\\work\\Kelmora_downloads_1\\a.exe"}},
                NOW)[Field::Program],
            "Kelmora");
  // The rule needs a folder between "reports" and "work".
  EXPECT_EQ(detail::normalise_manual(
                RawRow{{"ArtifactPath", "E:\\codex\\signing\\reports\\\\work\\Foo_downloads_1\\a.exe"}},
                NOW)[Field::Program],
            "Kelmora");
}

TEST(RawRow, RightmostColumnAndShortRows) {
  csv::Table table;
  table.header = {"A", "B", "A"};
  // The second row is shorter than the header. Its only cell stands under the first A, yet asking
  // for A finds nothing: the header alone decides on the rightmost A, and this row has no cell
  // there. Column names must match in letter case.
  table.rows = {{"1", "2", "3"}, {"x"}};
  EXPECT_EQ(RawRow(table, 0).cell("A"), "3");
  EXPECT_EQ(RawRow(table, 1).cell("A"), std::nullopt);
  EXPECT_EQ(RawRow(table, 1).cell("B"), std::nullopt);
  EXPECT_EQ(RawRow(table, 0).cell("a"), std::nullopt);
}

// A sink that keeps the records in the order it gets them.
// Keeps the records. Given the text, it also wipes what it is told is done with, as a caller that
// gives those pages back would: a record still reading from there would come out wrong.
struct ListSink final : RecordSink {
  RecordList records;
  // Must point to the very text being normalised, and that string must outlive the run. While it
  // is null, nothing is wiped.
  std::string* text = nullptr;
  std::size_t wiped = 0;
  void add(JournalRecord&& record) override { records.push_back(std::move(record)); }
  void text_done(std::size_t bytes) override {
    if (!text) return;
    // A count beyond the end of the text fails the test here, before the fill below could write
    // outside the string.
    ASSERT_LE(bytes, text->size());
    // The count runs from the start of the text, and a repeated or smaller one changes nothing.
    // With wiped at 100 and bytes at 250, only positions 100 to 249 are overwritten.
    if (bytes <= wiped) return;
    std::fill(text->begin() + static_cast<std::ptrdiff_t>(wiped),
              text->begin() + static_cast<std::ptrdiff_t>(bytes), '\0');
    wiped = bytes;
  }
};

// A raw log of `rows` rows, long enough to be read in several batches, with the cases that take the
// reader's and the builder's other paths: unescaped quotes and line breaks, mis-decoded umlauts, short
// and long rows, every time form and none.
std::string varied_log(bool manual, std::size_t rows) {
  static const char* const TIMES[] = {"2026-06-15T10:00:00Z",
                                      "2026-06-15T10:00:00.1234567Z",
                                      "2026-06-15T10:00:00+02:00",
                                      "2026-06-15 10:00:00",
                                      "",
                                      "kaputt"};
  std::string text = manual ? "RecordId,TimestampLocal,TimestampUTC,Month,Program,ArtifactName,ArtifactPath,"
                              "CaptureMode,Source,Status,OperationId,Signer,FileSha256,Notes,OriginalRunId,"
                              "RecordQuality,Timestamp\r\n"
                            : "\xEF\xBB\xBFTimestamp,RunId,Title,ArtifactPath,ZipEntry,Reason,AfterStatus,"
                              "AfterSha256\r\n";
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    // The cycles of 6 times, 5 paths and 7 notes share no common factor, so every combination of
    // them turns up within 210 rows.
    const std::string time = TIMES[i % 6];
    // The path in quotes contains a comma, and its bytes C3 83 C2 BC are the UTF-8 form of Ã¼,
    // which the repair turns into ü. The literal is split before the f because f is a hex digit
    // and would otherwise be read as part of the escape \xBC.
    const std::string path = i % 5 == 0 ? "\"C:\\a,b\\Pr\xC3\x83\xC2\xBC"
                                          "f-" +
                                              n + ".exe\""
                                        : "C:\\ci\\x\\Tool-" + n + ".msi";
    // Every seventh note spans three lines, with a CRLF, a bare LF and doubled quotes inside the
    // cell, so a line break in the text is not always the end of a row.
    const std::string quoted = i % 7 == 0 ? "\"Zeile 1\r\nZeile \"\"2\"\"\n" + n + "\"" : "note-" + n;
    if (manual) {
      // Every third row has no RecordId, and every eleventh repeats an earlier one.
      const std::string id = i % 3 == 0 ? "" : "id-" + std::to_string(i % 11 == 0 ? i / 2 : i);
      // The time fills both TimestampLocal and Timestamp. As the TimestampLocal column exists, an
      // empty time there means the moment of reading.
      text += id + "," + time + ",,,Kelmora,," + path + ",,,Valid,op-" + n + ",\"CN=X, C=DE\",AB," + quoted +
              ",run-" + n + ",," + time;
    } else {
      // Three successive rows share a run, and every fourth has a title that needs repair.
      text += time + ",run-" + std::to_string(i / 3) + "," + (i % 4 == 0 ? "M\xC3\x83\xC2\xBCller" : "") +
              "," + path + "," + (i % 9 == 0 ? "inner.exe" : "") + "," + quoted + ",Valid,ABC";
    }
    // These two cells lie beyond the last column of the header.
    if (i % 97 == 0) text += ",extra,cells";
    // Odd rows end in CRLF and even ones in LF, so both endings occur within one log.
    text += i % 2 ? "\r\n" : "\n";
    // These short rows come on top of the requested ones: 10,001 rows bring 113 more, 10,114 in
    // all. In the manual log their two cells fall under RecordId and TimestampLocal, in the
    // automatic one under Timestamp and RunId.
    if (i % 89 == 0) text += "2026-01-01T00:00:00Z,short\r\n";
  }
  return text;
}

// Batches built on two threads, taking turns with the reading, give what one thread gives row by row.
TEST(NormaliseText, LargeLogsGiveTheRecordsOfBuildingRowByRow) {
  for (const bool manual : {false, true}) {
    std::string text = varied_log(manual, 10'001);
    // Parsed before the run, because the sink overwrites the text while the records arrive.
    const csv::Table table = csv::parse_table(text);
    ListSink sink;
    sink.text = &text;
    if (manual)
      normalise_manual_text(text, NOW, sink, {}, 0);
    else
      normalise_auto_text(text, NOW, sink, {}, 0);
    // Has to stop the test on a mismatch, since the loop below indexes the records by the table's
    // row numbers. The table's size is used because the log has more rows than were asked for.
    ASSERT_EQ(sink.records.size(), table.rows.size()) << manual;
    // Without this check the test would also pass if the text were never reported as done with,
    // and the wiping would then prove nothing.
    EXPECT_GT(sink.wiped, text.size() / 2) << "most of the text is done with before the end";
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
      const RawRow row(table, i);
      const JournalRecord expected =
          manual ? detail::normalise_manual(row, NOW) : detail::normalise_auto(row, NOW);
      // Comparing by position also checks that the records arrive in the order of the log. Both
      // sides get the same NOW, so rows with an empty or unreadable time must agree as well. The
      // first difference ends the test instead of filling the output with thousands of them.
      ASSERT_EQ(sink.records[i], expected)
          << "row " << i << (manual ? " of the manual log" : " of the automatic log");
    }
  }
}

}  // namespace
}  // namespace kelmora
