/*
 * Checks the tab-separated text export of journal records: first the text built in memory with the
 * caller's line end, then the file written with the platform's own.
 */
#include "journal/txt_export.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace kelmora {
namespace {

const std::string HEADING = "Datum/Uhrzeit\tProgramm\tDatei\tErfassung\tStatus\tQuelle\tQualität";

TEST(TxtOverview, LinesAndLineEnds) {
  EXPECT_EQ(txt_overview_text({}, "\r\n"), HEADING + "\r\n");

  JournalRecord a(RecordOrigin::Manual);
  // The first 19 characters end at the seconds, so the offset "+02:00" is absent from the expected
  // line.
  a.set(Field::TimestampLocal, "2026-06-15T12:00:00+02:00");
  a.set(Field::Program, "Kel\tmora");  // a tab is written as it is and shifts the columns
  a.set(Field::ArtifactName, "x.exe");
  a.set(Field::CaptureMode, "Lokaler Wrapper");
  a.set(Field::Status, "Valid");
  a.set(Field::Source, "Zentrale Signierung");
  a.set(Field::RecordQuality, "Direkt protokolliert");
  // Six of the seven fields stay unset, yet their six tabs are still expected, which keeps the
  // columns aligned.
  JournalRecord b(RecordOrigin::Automatic);
  b.set(Field::TimestampLocal, "TTüT");  // "T" among the first 19 characters becomes a blank
  EXPECT_EQ(txt_overview_text({a, b}, "\n"),
            HEADING + "\n" +
                "2026-06-15 12:00:00\tKel\tmora\tx.exe\tLokaler Wrapper\tValid\tZentrale Signierung\tDirekt "
                "protokolliert\n" +
                "  ü \t\t\t\t\t\t\n");
}

TEST(TxtOverview, WritesWithThePlatformLineEnd) {
  testing::TempDir dir;
  export_txt({}, dir / "out.txt");
  EXPECT_EQ(testing::read_bytes(dir / "out.txt"), HEADING + std::string(platform::newline()));
  // The parent folder does not exist, and the export must throw instead of creating it.
  EXPECT_THROW(export_txt({}, dir / "missing" / "out.txt"), FileError);
}

}  // namespace
}  // namespace kelmora
