// kelmora.csv in both forms: a machine's journal reads back as the records it was written from and
// stays byte for byte as it was; the team journal's extra column "Agent" travels with every row; a file
// that is not a whole journal is refused instead of read in part.
#include "journal/journal_file.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "journal/sync.hpp"
#include "journal_test_util.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora {
namespace {

using testing::NOW;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The 16 column names without byte order mark or line end, so that a test can add a further column
// such as Agent before closing the line.
const std::string HEADER =
    "RecordId,TimestampLocal,TimestampUTC,Month,Program,ArtifactName,ArtifactPath,CaptureMode,Source,Status,"
    "OperationId,Signer,FileSha256,Notes,OriginalRunId,RecordQuality";

// GoogleTest builds a new fixture for each test, so no test sees the files of another.
class JournalFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  testing::ScopedEnv no_root{"KELMORA_ROOT", std::nullopt};
  testing::ScopedEnv no_signing_root{"TERVANE_SIGNING_ROOT", std::nullopt};
};

TEST_F(JournalFileTest, AMachinesJournalReadsBackAsItsRecordsAndKeepsItsBytes) {
  // Both origins, and values that need quoting (comma, quote, line break).
  write_bytes(dir / "signing" / "signature-log.csv",
              "Timestamp,RunId,Title,ArtifactPath,ZipEntry,Reason,AfterStatus,AfterSha256\n"
              "2026-06-01T05:34:14Z,run-1,Alpha,\"C:\\ci\\a,b\\Alpha.exe\",,,Valid,"
              "AA11111111111111111111111111111111111111111111111111111111111111\n"
              "2026-06-02T18:46:00+02:00,run-2,Beta,C:\\ci\\Beta.exe,,historical-backfill,Valid,"
              "BB22222222222222222222222222222222222222222222222222222222222222\n");
  // The note holds doubled quotes and a line break inside one quoted cell. It reads as two lines,
  // the first being: sagte "ja".
  write_bytes(
      dir / "signing" / "manual-signature-log.csv",
      "TimestampLocal,Program,ArtifactPath,FileSha256,Notes\n"
      "2026-08-04T10:00:00+02:00,Gamma,C:\\work\\gamma.exe,"
      "dd44444444444444444444444444444444444444444444444444444444444444,\"sagte \"\"ja\"\"\nzweite\"\n");
  const RecordList records = sync_journal(dir / "ws", dir / "signing", false, NOW);
  ASSERT_EQ(records.size(), 3u);
  const fs::path file = dir / "ws" / "kelmora.csv";
  const std::string bytes = read_bytes(file);
  EXPECT_EQ(journal_form(file), JournalForm::Local);

  const RecordList back = read_journal_file(file);
  // Equal sizes are a precondition of the loop, which indexes both lists with one counter.
  ASSERT_EQ(back.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(back[i], records[i]) << "row " << i;  // values, origin and the empty agent
    EXPECT_EQ(back[i].agent(), "");
  }
  // Written to a second file, so the bytes of the first stay available for comparison. A
  // difference in quoting, line ends or row order would show here even if the values had been read
  // correctly.
  write_journal_file(dir / "again.csv", back);
  EXPECT_EQ(read_bytes(dir / "again.csv"), bytes);
}

TEST_F(JournalFileTest, TheTeamFormCarriesTheAgentAndAnUnchangedStreamLeavesTheFile) {
  // Fields not set below stay empty. The array is indexed by the column's enum value, which needs
  // the cast.
  FieldValues values{};
  values[static_cast<std::size_t>(Field::RecordId)] = "0123456789abcdef01234567";
  values[static_cast<std::size_t>(Field::TimestampUTC)] = "2026-06-01T05:34:14Z";
  values[static_cast<std::size_t>(Field::CaptureMode)] = "Wrapper-kompatibel umgerechnet";
  values[static_cast<std::size_t>(Field::Source)] = "Automatische Signierung";
  values[static_cast<std::size_t>(Field::Notes)] = "a,b";
  const fs::path file = dir / "team" / "kelmora.csv";
  fs::create_directories(file.parent_path());
  // Writes the same two rows through a new stream each time, with only the second agent variable.
  // The result is that of finish: true when the file was written, false when it already held
  // exactly these bytes.
  const auto stream_rows = [&](std::string_view second_agent) {
    JournalStream stream(file, true);
    stream.add(values, "BUILD-01");
    stream.add(values, second_agent);
    return stream.finish();
  };
  EXPECT_TRUE(stream_rows("Werkbank \"Süd\", 2"));
  const std::string row =
      "0123456789abcdef01234567,,2026-06-01T05:34:14Z,,,,,Wrapper-kompatibel umgerechnet,"
      "Automatische Signierung,,,,,\"a,b\",,";
  // The two empty cells before the agent are OriginalRunId and RecordQuality. The second agent
  // contains a comma and quotes, so its cell is quoted and its inner quotes are doubled.
  EXPECT_EQ(read_bytes(file), "\xEF\xBB\xBF" + HEADER + ",Agent\r\n" + row + ",BUILD-01\r\n" + row +
                                  ",\"Werkbank \"\"Süd\"\", 2\"\r\n");
  EXPECT_EQ(journal_form(file), JournalForm::Team);

  const RecordList back = read_journal_file(file);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].agent(), "BUILD-01");
  EXPECT_EQ(back[1].agent(), "Werkbank \"Süd\", 2");
  // The file has no column for the origin, so reading has to derive it from the other values of
  // the row.
  EXPECT_EQ(back[0].origin(), RecordOrigin::Automatic);
  EXPECT_EQ(back[0][Field::Notes], "a,b");
  EXPECT_NE(back[0], back[1]) << "records differing only in their agent are not the same";

  const auto written = fs::last_write_time(file);
  // Setting the time back by an hour makes a rewrite visible. Without it, a rewrite within the
  // clock resolution of the file system could leave the same time and go unnoticed.
  fs::last_write_time(file, written - std::chrono::hours(1));
  EXPECT_FALSE(stream_rows("Werkbank \"Süd\", 2"));
  EXPECT_EQ(fs::last_write_time(file), written - std::chrono::hours(1));
  EXPECT_THAT(testing::temporary_files(file.parent_path()), IsEmpty());
  EXPECT_TRUE(stream_rows("Werkbank 3"));
  EXPECT_EQ(read_journal_file(file)[1].agent(), "Werkbank 3");
}

TEST_F(JournalFileTest, AFileThatIsNotAWholeJournalIsRefused) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string row16 = ",,,,,,,,,,,,,,,";  // 16 empty cells
  // The form is what journal_form reports for the bytes, and the message is part of what
  // read_journal_file throws for them.
  struct Case {
    std::string bytes;
    JournalForm form;
    std::string message;
  };
  const Case cases[] = {
      {bom + "Timestamp,RunId\r\n", JournalForm::Other, "ist kein Kelmora-Journal (Kopfzeile unbekannt)"},
      {bom + HEADER + ",Gerät\r\n", JournalForm::Other, "ist kein Kelmora-Journal (Kopfzeile unbekannt)"},
      {"", JournalForm::Other, "ist kein Kelmora-Journal (keine Kopfzeile)"},
      {bom + HEADER + "\r\n" + row16 + "\r\n" + row16 + ",x\r\n", JournalForm::Local,
       "ist beschädigt: Zeile 3 hat 17 statt 16 Spalten"},
      {bom + HEADER + ",Agent\r\n" + row16 + "\r\n", JournalForm::Team,
       "ist beschädigt: Zeile 2 hat 16 statt 17 Spalten"},
      {bom + HEADER + ",Agent\r\n" + row16 + "," + std::string(JournalRecord::MAX_AGENT_BYTES + 1, 'a') +
           "\r\n",
       JournalForm::Team, "ist beschädigt: Zeile 2 nennt ein Gerät mit mehr als 65535 Bytes"},
  };
  const fs::path file = dir / "kelmora.csv";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    write_bytes(file, c.bytes);
    EXPECT_EQ(journal_form(file), c.form);
    try {
      read_journal_file(file);
      // Reached only when reading did not throw. The try block is there to look at the text of the
      // error as well as its type.
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  // The row has the right number of cells, so the invalid byte in the agent is the only reason for
  // the refusal.
  write_bytes(file, bom + HEADER + ",Agent\r\n" + row16 + ",\xff\r\n");
  EXPECT_THROW(read_journal_file(file), EncodingError);
  EXPECT_EQ(journal_form(dir / "missing.csv"), JournalForm::Missing);
  // A folder in the place of the file counts as missing, just like a path where nothing exists,
  // and neither throws.
  EXPECT_EQ(journal_form(dir.path()), JournalForm::Missing);
}

}  // namespace
}  // namespace kelmora
