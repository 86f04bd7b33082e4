// The ledger of the raw logs: what a synchronisation records, what it reports, how it treats a ledger
// it cannot use, and the audit.
#include "journal/ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "journal/sync.hpp"
#include "journal_test_util.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora {
using ::testing::ElementsAre;
namespace {

using testing::NOW;
using testing::NOW_LOCAL;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string AUTO_HEADER = "Timestamp,ArtifactPath,RunId\n";
const std::string ROW_1 = "2026-06-15T10:00:00Z,C:\\dist\\One.exe,1\n";
const std::string ROW_2 = "2026-06-16T10:00:00Z,C:\\dist\\Two.exe,2\n";
const std::string ROW_3 = "2026-06-17T10:00:00Z,C:\\dist\\Three.exe,3\n";
const timeutil::Seconds LATER = NOW + 3600;
const std::string LATER_LOCAL = "2026-12-16T12:00:00+01:00";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "every line ends with LF";
  return out;
}

std::vector<LedgerFinding::Kind> kinds(const SyncOutcome& outcome) {
  std::vector<LedgerFinding::Kind> out;
  for (const auto& f : outcome.findings) out.push_back(f.kind);
  return out;
}

class LedgerTest : public ::testing::Test {
 protected:
  SyncOutcome sync(timeutil::Seconds now = NOW) { return sync_journal_checked(ws, src, true, now); }
  void write_auto(const std::string& rows) { write_bytes(src / "signature-log.csv", AUTO_HEADER + rows); }
  std::string ledger_text() const { return read_bytes(ws / "kelmora-ledger.jsonl"); }
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.log + ":" + std::string(log_change_name(e.change)));
    return out;
  }
  std::vector<LedgerEntry> entries() const {
    const std::optional<Ledger> ledger = read_ledger(ws);
    return ledger ? ledger->entries : std::vector<LedgerEntry>{};
  }

  TempDir dir;
  fs::path ws = dir / "journal";
  fs::path src = dir / "signing";
  testing::ScopedEnv no_root{"KELMORA_ROOT", std::nullopt};
  testing::ScopedEnv no_signing_root{"TERVANE_SIGNING_ROOT", std::nullopt};
};

TEST_F(LedgerTest, FirstSynchronisationStartsTheLedgerInTheDocumentedLineFormat) {
  fs::create_directories(src);
  write_auto(ROW_1);
  const SyncOutcome outcome = sync();
  EXPECT_TRUE(outcome.findings.empty());
  EXPECT_EQ(outcome.records.size(), 1u);

  const std::string log = AUTO_HEADER + ROW_1;
  const std::string folder = ledger_folder_text(src);
  EXPECT_EQ(folder, fs::weakly_canonical(src).string());
  // The missing manual log adds no line; the folder gets no ledger of its own.
  EXPECT_EQ(ledger_text(), "{\"log\": \"signature-log.csv\", \"folder\": \"" + folder +
                               "\", \"size\": " + std::to_string(log.size()) + ", \"sha256\": \"" +
                               crypto::sha256_hex(log) + "\", \"change\": \"new\", \"time\": \"" + NOW_LOCAL +
                               "\", \"prev\": \"" + std::string(64, '0') + "\"}\n");
  EXPECT_FALSE(fs::exists(src / "kelmora-ledger.jsonl"));
  EXPECT_THAT(testing::temporary_files(ws), IsEmpty());
}

TEST_F(LedgerTest, AppendOnlyGrowthAddsChainedEntriesSilentlyAndAnUnchangedLogAddsNone) {
  fs::create_directories(src);
  write_auto(ROW_1);
  sync();
  const std::string first = ledger_text();
  EXPECT_TRUE(sync(LATER).findings.empty());
  EXPECT_EQ(ledger_text(), first);  // nothing changed: the file is not touched

  write_auto(ROW_1 + ROW_2);
  write_bytes(src / "manual-signature-log.csv", "TimestampLocal,Program\n2026-06-18T10:00:00+02:00,Tool\n");
  const SyncOutcome grown = sync(LATER);
  EXPECT_TRUE(grown.findings.empty());
  EXPECT_EQ(grown.records.size(), 3u);
  EXPECT_EQ(changes(), (std::vector<std::string>{"signature-log.csv:new", "signature-log.csv:appended",
                                                 "manual-signature-log.csv:new"}));
  const auto lines = lines_of(ledger_text());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0] + "\n", first);  // earlier lines stay byte for byte
  const auto entries = this->entries();
  EXPECT_EQ(entries[1].prev, crypto::sha256_hex(lines[0]));
  EXPECT_EQ(entries[2].prev, crypto::sha256_hex(lines[1]));
  EXPECT_EQ(entries[1].sha256, crypto::sha256_hex(AUTO_HEADER + ROW_1 + ROW_2));
  EXPECT_EQ(entries[1].time, LATER_LOCAL);
}

TEST_F(LedgerTest, ARewrittenOrDeletedRowIsReportedOnceAndTheSynchronisationCompletes) {
  struct Case {
    const char* name;
    std::string rewritten;
    LedgerFinding::Kind kind;
    const char* words;
  };
  const std::string edited_row = "2026-06-15T10:00:00Z,C:\\dist\\0ne.exe,1\n";  // same length, one byte
  const std::vector<Case> cases = {
      {"row edited, same size", edited_row + ROW_2, LedgerFinding::Kind::Rewritten,
       "wurde nachträglich geändert"},
      {"row edited, then a row appended", edited_row + ROW_2 + ROW_3, LedgerFinding::Kind::Rewritten,
       "wurde nachträglich geändert"},
      {"row deleted", ROW_2, LedgerFinding::Kind::Shrunk, "wurde gekürzt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws);
    fs::create_directories(src);
    write_auto(ROW_1 + ROW_2);
    ASSERT_TRUE(sync().findings.empty());

    write_auto(c.rewritten);
    const SyncOutcome outcome = sync(LATER);
    EXPECT_EQ(kinds(outcome), std::vector<LedgerFinding::Kind>{c.kind});
    const std::string& message = outcome.findings.at(0).message_de;
    EXPECT_THAT(message, StartsWith("Warnung: '" + (src / "signature-log.csv").string() + "' " + c.words));
    EXPECT_THAT(message, HasSubstr(NOW_LOCAL)) << "names the state that no longer holds";
    // The journal is rebuilt from the logs as they are now.
    EXPECT_EQ(outcome.records.size(), c.rewritten.size() / ROW_1.size());
    EXPECT_THAT(read_bytes(ws / "kelmora.csv"), HasSubstr(c.rewritten == ROW_2 ? "Two.exe" : "0ne.exe"));
    // Recorded, so the next synchronisation does not report it again.
    EXPECT_EQ(entries().back().change,
              c.kind == LedgerFinding::Kind::Shrunk ? LogChange::Shrunk : LogChange::Rewritten);
    EXPECT_TRUE(sync(LATER).findings.empty());
  }
}

// The new ledger is written before the journal replaces its file and takes its own place after it.
// A ledger that cannot be written does not keep the new journal from its place; a journal copy that
// fails drops the new ledger. Either way the ledger stays as it was, the failure is thrown, and the
// next synchronisation records the change.
TEST_F(LedgerTest, AFailedWriteLeavesTheLedgerAsItWasAndTheNextSynchronisationRecordsTheChange) {
  fs::create_directories(src);
  write_auto(ROW_1);
  ASSERT_TRUE(sync().findings.empty());
  const std::string before = ledger_text();

  // Something planted under the ledger's old fixed temporary name no longer blocks it: every writer
  // takes a name of its own.
  write_auto(ROW_1 + ROW_2);
  fs::create_directories(ws / "kelmora-ledger.jsonl.tmp" / "in the way");
  EXPECT_TRUE(sync(LATER).findings.empty());
  EXPECT_THAT(read_bytes(ws / "kelmora.csv"), HasSubstr("Two.exe"));
  const std::string recorded = ledger_text();
  EXPECT_NE(recorded, before);

  write_auto(ROW_1 + ROW_2 + ROW_3);
  fs::remove(src / "kelmora.csv");
  fs::create_directories(src / "kelmora.csv" / "in the way");
  EXPECT_THROW(sync(LATER), FileError);
  EXPECT_THAT(read_bytes(ws / "kelmora.csv"), HasSubstr("Three.exe"));
  EXPECT_EQ(ledger_text(), recorded);
  EXPECT_THAT(testing::temporary_files(ws), ElementsAre("kelmora-ledger.jsonl.tmp"));

  fs::remove_all(src / "kelmora.csv");
  EXPECT_TRUE(sync(LATER).findings.empty());
  EXPECT_EQ(changes(), (std::vector<std::string>{"signature-log.csv:new", "signature-log.csv:appended",
                                                 "signature-log.csv:appended"}));
}

TEST_F(LedgerTest, ALogThatDisappearsCountsAsShrunkToNothing) {
  fs::create_directories(src);
  write_auto(ROW_1);
  sync();
  fs::remove(src / "signature-log.csv");
  const SyncOutcome outcome = sync(LATER);
  EXPECT_EQ(kinds(outcome), std::vector<LedgerFinding::Kind>{LedgerFinding::Kind::Shrunk});
  EXPECT_THAT(outcome.findings[0].message_de,
              HasSubstr(": 0 statt " + std::to_string((AUTO_HEADER + ROW_1).size())));
  // Rows written afterwards are growth from the empty state again.
  write_auto(ROW_2);
  EXPECT_TRUE(sync(LATER).findings.empty());
}

TEST_F(LedgerTest, AnotherSigningFolderForTheSameWorkspaceStartsItsOwnEntries) {
  fs::create_directories(src);
  write_auto(ROW_1 + ROW_2);
  sync();
  const fs::path other = dir / "other-signing";
  fs::create_directories(other);
  write_bytes(other / "signature-log.csv", AUTO_HEADER + ROW_3);
  EXPECT_TRUE(sync_journal_checked(ws, other, true, LATER).findings.empty());
  // Back to the first folder: its logs are compared with its own entries.
  EXPECT_TRUE(sync(LATER).findings.empty());
  write_auto(ROW_2);
  EXPECT_EQ(kinds(sync(LATER)), std::vector<LedgerFinding::Kind>{LedgerFinding::Kind::Shrunk});
}

TEST_F(LedgerTest, AnUnusableLedgerIsReportedAndNeverReplaced) {
  fs::create_directories(src);
  write_auto(ROW_1);
  sync();
  write_auto(ROW_1 + ROW_2);
  sync(LATER);
  const auto good = lines_of(ledger_text());
  ASSERT_EQ(good.size(), 2u);
  std::string tampered = good[0];
  tampered.replace(tampered.find("\"size\": ") + 8, 2, "10");  // an earlier size changed by hand
  const auto size_as_text = [](std::string line) {
    const std::size_t start = line.find("\"size\": ") + 8;
    line.insert(line.find(',', start), "\"");
    line.insert(start, "\"");
    return line;
  };

  struct Case {
    const char* name;
    std::string text;
    const char* words;
  };
  const std::vector<Case> cases = {
      {"not JSON", good[0] + "\n{\"log\": \n", "Zeile 2 ist unlesbar (kein gültiges JSON)"},
      {"a blank line", good[0] + "\n\n" + good[1] + "\n", "Zeile 2 ist unlesbar (leere Zeile)"},
      {"size as text", good[0] + "\n" + size_as_text(good[1]) + "\n",
       "Zeile 2 ist unlesbar (der Schlüssel \"size\" fehlt oder ist keine Bytezahl)"},
      {"an unknown change", std::string(good[0]).replace(good[0].find("\"new\""), 5, "\"moved\"") + "\n",
       "Zeile 1 ist unlesbar (unbekannte Änderung \"moved\")"},
      {"an edited earlier line", tampered + "\n" + good[1] + "\n",
       "Die Hash-Kette ist in Zeile 2 unterbrochen"},
      {"a removed first line", good[1] + "\n", "Die Hash-Kette ist in Zeile 1 unterbrochen"},
      {"not UTF-8", good[0] + "\n\xff\n", "Zeile 2 ist unlesbar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(ws / "kelmora-ledger.jsonl", c.text);
    write_auto(ROW_2);  // a shrink that cannot be noticed without a usable ledger
    const SyncOutcome outcome = sync(LATER);
    EXPECT_EQ(kinds(outcome), std::vector<LedgerFinding::Kind>{LedgerFinding::Kind::LedgerUnusable});
    const std::string& message = outcome.findings.at(0).message_de;
    EXPECT_THAT(message, StartsWith("Warnung: '" + (ws / "kelmora-ledger.jsonl").string() + "': "));
    EXPECT_THAT(message, HasSubstr(c.words));
    EXPECT_EQ(read_bytes(ws / "kelmora-ledger.jsonl"), c.text);
    EXPECT_EQ(outcome.records.size(), 1u);  // the journal is synchronised all the same
    EXPECT_THAT(read_bytes(ws / "kelmora.csv"), HasSubstr("Two.exe"));
    EXPECT_FALSE(audit_ledger(ws, src).lines.empty());
    EXPECT_TRUE(audit_ledger(ws, src).broken);
  }

  // A folder in the ledger's place cannot be read either.
  fs::remove(ws / "kelmora-ledger.jsonl");
  fs::create_directories(ws / "kelmora-ledger.jsonl");
  EXPECT_EQ(kinds(sync(LATER)), std::vector<LedgerFinding::Kind>{LedgerFinding::Kind::LedgerUnusable});
  EXPECT_TRUE(fs::is_directory(ws / "kelmora-ledger.jsonl"));
}

TEST_F(LedgerTest, ALastLineWithoutLineEndIsReadAndCompletedOnTheNextWrite) {
  fs::create_directories(src);
  write_auto(ROW_1);
  sync();
  std::string text = ledger_text();
  text.pop_back();
  write_bytes(ws / "kelmora-ledger.jsonl", text);
  write_auto(ROW_1 + ROW_2);
  EXPECT_TRUE(sync(LATER).findings.empty());
  EXPECT_EQ(lines_of(ledger_text()).size(), 2u);
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(LedgerTest, AuditReportsTheChainRecordedChangesAndTheLogsAsTheyAreNow) {
  // No ledger yet: nothing to check, no break.
  AuditReport report = audit_ledger(ws, src);
  EXPECT_FALSE(report.broken);
  ASSERT_EQ(report.lines.size(), 1u);
  EXPECT_THAT(report.lines[0], HasSubstr("Noch kein Prüfprotokoll vorhanden"));

  fs::create_directories(src);
  write_auto(ROW_1);
  sync();
  const std::string auto_log = "'" + (src / "signature-log.csv").string() + "'";
  const std::string manual_log = "'" + (src / "manual-signature-log.csv").string() + "'";
  report = audit_ledger(ws, src);
  EXPECT_FALSE(report.broken);
  EXPECT_EQ(report.lines, (std::vector<std::string>{
                              "'" + (ws / "kelmora-ledger.jsonl").string() +
                                  "': 1 Einträge, die Hash-Kette ist vollständig.",
                              auto_log + ": unverändert seit " + NOW_LOCAL + " (" +
                                  std::to_string((AUTO_HEADER + ROW_1).size()) + " Bytes).",
                              manual_log + ": noch nicht im Prüfprotokoll (0 Bytes).",
                          }));

  // Growth since the last synchronisation is no break.
  write_auto(ROW_1 + ROW_2);
  report = audit_ledger(ws, src);
  EXPECT_FALSE(report.broken);
  EXPECT_EQ(report.lines[1], auto_log + ": seit " + NOW_LOCAL + " um " + std::to_string(ROW_2.size()) +
                                 " Bytes ergänzt; der bis dahin gelesene Teil ist unverändert.");
  sync(LATER);

  // A rewrite not yet synchronised, and the audit changes nothing.
  write_auto(ROW_2 + ROW_2);
  const std::string before = ledger_text();
  report = audit_ledger(ws, src);
  EXPECT_TRUE(report.broken);
  EXPECT_EQ(report.lines[1], auto_log + ": seit " + LATER_LOCAL +
                                 " nachträglich geändert: Die damals gelesenen " +
                                 std::to_string((AUTO_HEADER + ROW_1 + ROW_2).size()) +
                                 " Bytes haben nicht mehr denselben SHA-256.");
  EXPECT_EQ(ledger_text(), before);

  // Once synchronised the rewrite stays in the record, with the times between which it happened.
  sync(LATER + 3600);
  report = audit_ledger(ws, src);
  EXPECT_TRUE(report.broken);
  const std::string folder_log =
      "'" + (fs::path(ledger_folder_text(src)) / "signature-log.csv").string() + "'";
  EXPECT_EQ(report.lines[1], folder_log + ": zwischen " + LATER_LOCAL + " und 2026-12-16T13:00:00+01:00 " +
                                 "nachträglich geändert (" +
                                 std::to_string((AUTO_HEADER + ROW_1 + ROW_2).size()) + " → " +
                                 std::to_string((AUTO_HEADER + ROW_2 + ROW_2).size()) + " Bytes).");
  EXPECT_THAT(report.lines[2], HasSubstr(": unverändert seit 2026-12-16T13:00:00+01:00"));
}

}  // namespace
}  // namespace kelmora
