// Two synchronisations of one workspace at once, as when the window's live refresh meets a run of the
// journal tool: a Synchroniser in this process and kelmora-journal in a child process, round after
// round, with a new signing between rounds.
#include <gtest/gtest.h>

#include <string>

#include "journal/sync.hpp"
#include "journal_test_util.hpp"
#include "run_program.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora {
namespace {

using testing::NOW;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The data rows of a journal file (CR LF after every row, the header first).
std::size_t journal_rows(const std::string& text) {
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++rows;
  return rows == 0 ? 0 : rows - 1;
}

TEST(ConcurrentSync, TheWindowAndTheToolSideBySideBothSucceedAndLoseNothing) {
  TempDir dir;
  const fs::path ws = dir / "journal";
  const fs::path src = dir / "signing";
  fs::create_directories(src);
  const std::string tool = KELMORA_JOURNAL_TOOL_PATH;
  const std::vector<std::string> args = {"sync", "--journal-root", ws.string(), "--source-root",
                                         src.string()};
  // Enough rows that each synchronisation takes a while, so that the two overlap.
  constexpr std::size_t EARLIER = 20'000;
  std::string log = "Timestamp,ArtifactPath,RunId\n";
  for (std::size_t i = 0; i < EARLIER; ++i)
    log +=
        "2026-05-01T08:00:00Z,C:\\builds\\Alt-" + std::to_string(i) + ".exe,alt-" + std::to_string(i) + "\n";
  Synchroniser window;
  constexpr int ROUNDS = 25;
  write_bytes(src / "signature-log.csv", log);
  for (int round = 1; round <= ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The tool may read the log before or after the new row arrives; the window reads it after.
    testing::RunningProgram other = testing::start_program(tool, args);
    log += "2026-06-15T10:" + std::to_string(10 + round) + ":00Z,C:\\builds\\Tool-" + std::to_string(round) +
           ".exe,run-" + std::to_string(round) + "\n";
    write_bytes(src / "signature-log.csv", log);
    const SyncOutcome mine = window.run(ws, src, true, NOW);
    const testing::ProgramResult theirs = other.wait();
    EXPECT_EQ(theirs.exit_code, 0) << theirs.err;
    EXPECT_EQ(theirs.err, "");
    EXPECT_EQ(mine.records.size(), EARLIER + round);
    EXPECT_THAT(mine.findings, IsEmpty());
    // Whichever finished last read the log after the other had written: the journal and its copy hold
    // every row, never the older reading of the two.
    EXPECT_EQ(journal_rows(read_bytes(ws / "kelmora.csv")), EARLIER + round);
    EXPECT_EQ(read_bytes(src / "kelmora.csv"), read_bytes(ws / "kelmora.csv"));
  }
  const testing::ProgramResult audit =
      testing::run_program(tool, {"audit", "--journal-root", ws.string(), "--source-root", src.string()});
  EXPECT_EQ(audit.exit_code, 0) << audit.out << audit.err;
  EXPECT_THAT(testing::temporary_files(ws), IsEmpty());
  EXPECT_THAT(testing::temporary_files(src), IsEmpty());
}

}  // namespace
}  // namespace kelmora
