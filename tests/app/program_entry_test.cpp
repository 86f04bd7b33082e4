// The program entry in-process: option parsing, the order of the headless modes, the identifier step
// before every mode, and the exit statuses of usage errors and failures.
#include <gtest/gtest.h>

#include <sstream>

#include "app/main/program_entry.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora::app {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class ProgramEntryTest : public ::testing::Test {
 protected:
  Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    int argc = 1;
    char name[] = "kelmora";
    char* argv[] = {name, nullptr};
    const int status = run_program(args, argc, argv, out, err, [&] {
      // The console is attached before anything is printed, and only once.
      EXPECT_TRUE(out.str().empty() && err.str().empty()) << "printed before the console was attached";
      ++headless_calls;
    });
    return {status, out.str(), err.str()};
  }
  int headless_calls = 0;
  fs::path id_file() const { return dir / "appdata" / "TervaneSoftware" / "Kelmora" / "installation-id.txt"; }
  std::string journal() const { return (dir / "journal").string(); }
  void write_manual_log(const fs::path& folder) {
    fs::create_directories(folder);
    testing::write_bytes(
        folder / "manual-signature-log.csv",
        "RecordId,TimestampLocal,TimestampUTC,Month,Program,ArtifactName,ArtifactPath,CaptureMode,"
        "Source,Status\r\n,2026-08-04T13:25:48+02:00,,2026-08,Kelmora,,C:\\dist\\Setup.exe,,,Valid\r\n");
  }

  TempDir dir;
  ScopedEnv appdata{"LOCALAPPDATA", (dir / "appdata").string()};
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv root{"KELMORA_ROOT", std::nullopt};
  ScopedEnv signing{"TERVANE_SIGNING_ROOT", std::nullopt};
};

TEST_F(ProgramEntryTest, VersionCreatesTheIdentifierFirstAndWinsOverOtherModes) {
  const Outcome r = run({"--version", "--sync", "--journal-root", journal()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.1.5\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::read_bytes(id_file()).size(), 37u);
  EXPECT_FALSE(fs::exists(dir / "journal"));  // the synchronisation did not run
}

TEST_F(ProgramEntryTest, ModesInTheirOrderOfPrecedence) {
  write_manual_log(dir / "signing");
  // --install-wrapper wins over --sync.
  Outcome r = run({"--install-wrapper", "--sync", "--journal-root", journal()});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("LocalWrapper"));
  EXPECT_THAT(r.out, HasSubstr("Kelmora-SignTool-Wrapper.ps1\n"));
  EXPECT_FALSE(fs::exists(dir / "journal"));

  // --sync wins over --open-site: it prints the journal path, synchronises, and builds no site.
  r = run(
      {"--sync", "--open-site", "--journal-root=" + journal(), "--source-root", (dir / "signing").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (dir / "journal" / "kelmora.csv").string() + "\n");
  EXPECT_THAT(testing::read_bytes(dir / "journal" / "kelmora.csv"), HasSubstr("Kelmora"));
  EXPECT_FALSE(fs::exists(dir / "journal" / "website-local"));

  // --build (a unique prefix of --build-site) synchronises and builds the site.
  r = run({"--build", "--journal-root", journal(), "--source", (dir / "signing").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (dir / "journal" / "website-local" / "index.html").string() + "\n");
  EXPECT_TRUE(fs::exists(dir / "journal" / "website-local" / "hilfe.html"));
}

// Every run that does not open the window attaches to the terminal's console first (Windows).
TEST_F(ProgramEntryTest, HeadlessRunsAttachTheConsoleOnceBeforePrinting) {
  write_manual_log(dir / "signing");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"},
           {"-h"},
           {"--bogus"},
           {"--install-wrapper"},
           {"--sync", "--journal-root", journal(), "--source-root", (dir / "signing").string()},
           {"--build-site", "--journal-root", journal(), "--source-root", (dir / "signing").string()}}) {
    headless_calls = 0;
    run(args);
    EXPECT_EQ(headless_calls, 1) << args[0];
  }
}

TEST_F(ProgramEntryTest, SourceRootDefaultsToTheJournalRoot) {
  write_manual_log(dir / "journal");
  const Outcome r = run({"--sync", "--journal-root", journal()});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(testing::read_bytes(dir / "journal" / "kelmora.csv"), HasSubstr("Setup.exe"));
}

TEST_F(ProgramEntryTest, UsageErrorsEndWithTwoAndFailuresWithOne) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"--journal-root"}, {"--s"}, {"positional"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err.rfind("usage: kelmora", 0), 0u) << r.err;
    EXPECT_THAT(r.err, HasSubstr("kelmora: error: "));
    EXPECT_EQ(r.out, "");
  }
  const Outcome help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("GUI für das Kelmora"));

  // The journal root cannot be created: the path was printed before the failure.
  testing::write_bytes(dir / "blocker", "x");
  const Outcome r = run({"--sync", "--journal-root", (dir / "blocker" / "journal").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, (dir / "blocker" / "journal" / "kelmora.csv").string() + "\n");
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n');
}

TEST_F(ProgramEntryTest, SyncWarnsAboutARewrittenLogAndStillSucceeds) {
  write_manual_log(dir / "journal");
  ASSERT_EQ(run({"--sync", "--journal-root", journal()}).err, "");
  // The row's program renamed afterwards.
  const fs::path log = dir / "journal" / "manual-signature-log.csv";
  std::string text = testing::read_bytes(log);
  text.replace(text.find("Kelmora"), 7, "Kalmora");
  testing::write_bytes(log, text);
  Outcome r = run({"--sync", "--journal-root", journal()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (dir / "journal" / "kelmora.csv").string() + "\n");
  EXPECT_TRUE(r.err.starts_with("Warnung: '" + log.string() + "' wurde nachträglich geändert: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" Bytes haben nicht mehr denselben SHA-256.\n")) << r.err;
  EXPECT_THAT(testing::read_bytes(dir / "journal" / "kelmora.csv"), HasSubstr("Kalmora"));
  // --build-site reports what its synchronisation finds as well.
  testing::write_bytes(log, "RecordId\r\n");
  r = run({"--build-site", "--journal-root", journal()});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("wurde gekürzt")) << r.err;
}

// Windows holds a named mutex for the first instance, so a second start only brings the window to
// the front; elsewhere there is no such mutex and every start is a first instance.
TEST(ProgramEntry, SingleInstance) {
  auto [first_handle, first] = acquire_single_instance();
  auto [second_handle, second] = acquire_single_instance();
  EXPECT_TRUE(first);
  if (platform::is_windows()) {
    EXPECT_NE(first_handle, nullptr);
    EXPECT_FALSE(second);
  } else {
    EXPECT_EQ(first_handle, nullptr);
    EXPECT_EQ(second_handle, nullptr);
    EXPECT_TRUE(second);
  }
}

}  // namespace
}  // namespace kelmora::app
