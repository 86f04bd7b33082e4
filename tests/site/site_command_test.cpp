// The journal tool's "site" command, run as a real program on scratch folders.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/matchers.hpp"
#include "support/test_support.hpp"
#include "tools/run_program.hpp"

namespace kelmora::testing {
namespace {

class SiteCommand : public ::testing::Test {
 protected:
  // An empty KELMORA_JOURNAL_TOOL counts as unset, and the path set at build time is used. The
  // three variables are passed without a value so that settings of the machine do not choose the
  // folders or the wrapper. The program runs in the scratch folder, which lets the tests pass
  // relative paths.
  ProgramResult run(const std::vector<std::string>& args) {
    const char* tool = std::getenv("KELMORA_JOURNAL_TOOL");
    return run_program(tool && *tool ? tool : KELMORA_JOURNAL_TOOL_PATH, args,
                       {{"KELMORA_ROOT", std::nullopt},
                        {"TERVANE_SIGNING_ROOT", std::nullopt},
                        {"KELMORA_WRAPPER", std::nullopt}},
                       dir.path());
  }
  TempDir dir;
};

TEST_F(SiteCommand, BuildsTheSiteFromTheSynchronisedJournalAndPrintsTheStartPage) {
  fs::create_directories(dir / "signing");
  write_bytes(dir / "signing" / "manual-signature-log.csv",
              "TimestampLocal,Program,ArtifactPath,Status\r\n"
              "2026-08-10T09:15:00+02:00,Alpha Tool,C:\\out\\alpha.exe,Valid\r\n");
  // The untidy path checks the normal form: "./rel//ws/" has to come out as "rel/ws" in the output
  // and on the help page.
  const ProgramResult r = run({"site", "--journal-root", "./rel//ws/", "--source-root", "signing"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The path stays relative as it was given, and one line is the whole output, so a script can use
  // it directly.
  EXPECT_EQ(r.out, "rel/ws/website-local/index.html\n");
  const fs::path site = dir / "rel" / "ws" / "website-local";
  EXPECT_TRUE(fs::is_regular_file(site / "en" / "privacy.html"));
  EXPECT_EQ(read_bytes(site / "kelmora.csv"), read_bytes(dir / "rel" / "ws" / "kelmora.csv"));
  EXPECT_THAT(read_bytes(site / "ergebnisse.html"), HasSubstr(">Alpha Tool</td>"));
  // The help page names the folders as they were given, relative, in the platform's normal form.
  EXPECT_THAT(read_bytes(site / "hilfe.html"), HasSubstr("<code>signing</code>"));
  EXPECT_THAT(read_bytes(site / "en" / "help.html"), HasSubstr("<code>rel/ws</code>"));
}

TEST_F(SiteCommand, AFailedBuildEndsWithStatusOneAndPrintsNothing) {
  fs::create_directories(dir / "ws");
  // 0xFF does not occur in valid UTF-8, so reading the version history fails.
  write_bytes(dir / "ws" / "versionen.txt", "0.1.5\n\xFF\n");
  const ProgramResult r = run({"site", "--journal-root", "ws", "--source-root", "signing"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("versionen.txt"));
  // The journal is synchronised before the site is built, so it exists after the failure, even
  // though the source folder is missing.
  EXPECT_TRUE(fs::is_regular_file(dir / "ws" / "kelmora.csv"));
  EXPECT_FALSE(fs::exists(dir / "ws" / "website-local" / "index.html"));
}

}  // namespace
}  // namespace kelmora::testing
