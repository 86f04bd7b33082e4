// The ledger of the raw logs: what a synchronisation records, what it reports, how it treats a ledger
// it cannot use, and the audit.
#include "journal/ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/unicode.hpp"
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
  EXPECT_EQ(folder, fs::absolute(src).lexically_normal().string());
  EXPECT_EQ(ledger_resolved_text(src), fs::weakly_canonical(src).string());
  // The missing manual log adds no line; the folder gets no ledger of its own.
  EXPECT_EQ(ledger_text(), "{\"log\": \"signature-log.csv\", \"folder\": \"" + folder +
                               "\", \"size\": " + std::to_string(log.size()) + ", \"sha256\": \"" +
                               crypto::sha256_hex(log) + "\", \"change\": \"new\", \"time\": \"" + NOW_LOCAL +
                               "\", \"prev\": \"" + std::string(64, '0') + "\", \"resolved\": \"" +
                               ledger_resolved_text(src) + "\"}\n");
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

#ifndef _WIN32
// The ledger's lines are appended after the journal has replaced its file. A ledger that cannot be
// appended to does not keep the new journal from its place; the failure is thrown, the ledger stays as
// it was, and the next synchronisation records the change.
TEST_F(LedgerTest, AFailedAppendLeavesTheLedgerAsItWasAndTheNextSynchronisationRecordsTheChange) {
  fs::create_directories(src);
  write_auto(ROW_1);
  ASSERT_TRUE(sync().findings.empty());
  const std::string before = ledger_text();

  write_auto(ROW_1 + ROW_2);
  fs::permissions(ws / "kelmora-ledger.jsonl", fs::perms::owner_read | fs::perms::group_read);
  // Permissions do not bind root: the synchronisation runs as an ordinary user owning the folders.
  const std::string result = testing::run_in_child(
      [] {
        const std::string error = testing::file_error_of(
            [] { sync_journal_checked(fs::path("journal"), fs::path("signing"), true, LATER); });
        return error == "[Errno 13] Permission denied: 'journal/kelmora-ledger.jsonl'" ? std::string()
                                                                                       : error;
      },
      testing::ChildSetup{.folder = dir.path(), .unprivileged = true});
  EXPECT_EQ(result, "");
  EXPECT_THAT(read_bytes(ws / "kelmora.csv"), HasSubstr("Two.exe"));
  EXPECT_EQ(ledger_text(), before);

  fs::permissions(ws / "kelmora-ledger.jsonl", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(sync(LATER).findings.empty());
  EXPECT_EQ(changes(), (std::vector<std::string>{"signature-log.csv:new", "signature-log.csv:appended"}));
  EXPECT_THAT(ledger_text(), StartsWith(before));
}
#endif

// Lines are only ever appended. A crash while appending can leave a last line cut short: it is no
// entry, and the next lines take its place.
TEST_F(LedgerTest, LinesAreAppendedAndACutOffLastLineIsReplacedByTheNextOnes) {
  fs::create_directories(src);
  write_auto(ROW_1);
  sync();
  const std::string first = ledger_text();
  for (const std::string& cut : {std::string("{\"log\": \"signature-lo"), std::string(40, '\0')}) {
    write_bytes(ws / "kelmora-ledger.jsonl", first + cut);
    EXPECT_TRUE(sync(LATER).findings.empty());  // still usable
    EXPECT_EQ(entries().size(), 1u);
  }
  write_auto(ROW_1 + ROW_2);
  EXPECT_TRUE(sync(LATER).findings.empty());
  EXPECT_THAT(ledger_text(), StartsWith(first + "{"));
  EXPECT_EQ(changes(), (std::vector<std::string>{"signature-log.csv:new", "signature-log.csv:appended"}));
}

// A log or folder that is gone is an outage, never a shrink and never a new baseline: when the log is
// back it is compared with what was read before the outage.
TEST_F(LedgerTest, AnOutageIsReportedOnceAndTheReturningLogIsComparedWithTheStateBeforeIt) {
  using Kinds = std::vector<LedgerFinding::Kind>;
  const auto unavailable = Kinds{LedgerFinding::Kind::Unavailable};
  struct Case {
    const char* name;
    bool whole_folder;
    std::string returns;  // the log as it comes back
    Kinds on_return;
    const char* last_change;
  };
  const std::vector<Case> cases = {
      {"log back unchanged", false, ROW_1 + ROW_2, {}, "returned"},
      {"log back grown", false, ROW_1 + ROW_2 + ROW_3, {}, "appended"},
      {"log back rewritten", false, ROW_2 + ROW_1, {LedgerFinding::Kind::Rewritten}, "rewritten"},
      {"log back shorter", false, ROW_1, {LedgerFinding::Kind::Shrunk}, "shrunk"},
      {"folder back rewritten", true, ROW_2 + ROW_1, {LedgerFinding::Kind::Rewritten}, "rewritten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws);
    fs::remove_all(src);
    fs::create_directories(src);
    write_auto(ROW_1 + ROW_2);
    ASSERT_TRUE(sync().findings.empty());
    const std::string journal = read_bytes(ws / "kelmora.csv");
    if (c.whole_folder) {
      fs::remove_all(src);
      // The journal is not emptied: the synchronisation fails and says why, and records the outage.
      EXPECT_THAT([&] { sync(LATER); }, ThrowsMessage<FileError>(AllOf(
                                            HasSubstr("Der Signierordner ist nicht erreichbar"),
                                            HasSubstr("ist nicht verfügbar (der Signierordner fehlt)"))));
      EXPECT_EQ(read_bytes(ws / "kelmora.csv"), journal);
      EXPECT_THROW(sync(LATER), FileError);
      fs::create_directories(src);
    } else {
      fs::remove(src / "signature-log.csv");
      const SyncOutcome gone = sync(LATER);
      EXPECT_EQ(kinds(gone), unavailable);
      EXPECT_THAT(gone.findings.at(0).message_de, HasSubstr("ist nicht verfügbar (die Datei fehlt)"));
      EXPECT_TRUE(sync(LATER).findings.empty()) << "reported once";
      EXPECT_TRUE(sync(LATER).records.empty());
    }
    EXPECT_EQ(changes().back(), "signature-log.csv:unavailable");
    write_auto(c.returns);
    EXPECT_EQ(kinds(sync(LATER)), c.on_return);
    EXPECT_EQ(changes().back(), std::string("signature-log.csv:") + c.last_change);
    EXPECT_TRUE(sync(LATER).findings.empty());
  }
}

#ifndef _WIN32
// A folder that cannot be entered is no folder without logs: the synchronisation fails and keeps the
// journal.
TEST_F(LedgerTest, AFolderThatCannotBeEnteredFailsAndKeepsTheJournal) {
  fs::create_directories(src);
  write_auto(ROW_1);
  sync();
  const std::string journal = read_bytes(ws / "kelmora.csv");
  fs::permissions(src, fs::perms::none);
  const std::string result = testing::run_in_child(
      [] {
        const std::string error = testing::file_error_of(
            [] { sync_journal_checked(fs::path("journal"), fs::path("signing"), true, LATER); });
        return error.starts_with("[Errno 13] Permission denied: 'signing/signature-log.csv'") ? std::string()
                                                                                              : error;
      },
      testing::ChildSetup{.folder = dir.path(), .unprivileged = true});
  fs::permissions(src, fs::perms::owner_all);
  EXPECT_EQ(result, "");
  EXPECT_EQ(read_bytes(ws / "kelmora.csv"), journal);
}
#endif

// The ledger compares a log before it is checked: a rewrite that comes with a byte that is not UTF-8
// is reported and recorded although the synchronisation then fails.
TEST_F(LedgerTest, ARewriteIsRecordedEvenWhenTheLogThenFailsItsCheck) {
  fs::create_directories(src);
  write_auto(ROW_1 + ROW_2);
  sync();
  const std::string journal = read_bytes(ws / "kelmora.csv");
  write_bytes(src / "signature-log.csv", "Timestamp,Artifact\xffPath,RunId\n" + ROW_2 + ROW_1);  // no header
  EXPECT_THAT([&] { sync(LATER); }, ThrowsMessage<EncodingError>(AllOf(
                                        HasSubstr("kein gültiges UTF-8"),
                                        HasSubstr("\nWarnung: '" + (src / "signature-log.csv").string() +
                                                  "' wurde nachträglich geändert"))));
  EXPECT_EQ(changes().back(), "signature-log.csv:rewritten");
  EXPECT_EQ(read_bytes(ws / "kelmora.csv"), journal);
  EXPECT_TRUE(audit_ledger(ws, src).broken);
}

#ifndef _WIN32
// A rewrite recorded by a run that fails for the other log becomes the baseline: the next run, with the
// other log in order again, replaces the journal without a finding. The journal from before the rewrite
// is kept when the rewrite is recorded.
TEST_F(LedgerTest, ARewriteRecordedByAFailedRunKeepsTheJournalItContradicts) {
  fs::create_directories(src);
  write_auto(ROW_1 + ROW_2);
  sync();
  const std::string journal = read_bytes(ws / "kelmora.csv");
  write_auto(ROW_3 + ROW_2);
  fs::create_symlink(src / "signature-log.csv", src / "manual-signature-log.csv");
  EXPECT_THROW(sync(LATER), FileError);
  EXPECT_EQ(read_bytes(ws / "kelmora.csv"), journal);
  EXPECT_EQ(read_bytes(ws / "kelmora.csv.before-20261216T110000Z"), journal);

  fs::remove(src / "manual-signature-log.csv");
  EXPECT_THAT(kinds(sync(LATER)), IsEmpty());
  EXPECT_THAT(read_bytes(ws / "kelmora.csv"), Not(HasSubstr("One.exe")));
  EXPECT_EQ(read_bytes(ws / "kelmora.csv.before-20261216T110000Z"), journal);
}
#endif

// Whenever a finding replaces the journal, the journal it replaces stays beside it.
TEST_F(LedgerTest, AFindingKeepsTheReplacedJournalBesideIt) {
  const auto kept = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ws))
      if (e.path().filename().string().starts_with("kelmora.csv.before-"))
        out.push_back(e.path().filename().string());
    return out;
  };
  fs::create_directories(src);
  write_auto(ROW_1 + ROW_2);
  sync();
  write_auto(ROW_1 + ROW_2 + ROW_3);
  sync(LATER);
  EXPECT_TRUE(kept().empty()) << "growth is no finding";
  const std::string before = read_bytes(ws / "kelmora.csv");
  write_auto(ROW_3);
  ASSERT_EQ(kinds(sync(LATER)), std::vector<LedgerFinding::Kind>{LedgerFinding::Kind::Shrunk});
  EXPECT_EQ(kept(), std::vector<std::string>{"kelmora.csv.before-20261216T110000Z"});
  EXPECT_EQ(read_bytes(ws / "kelmora.csv.before-20261216T110000Z"), before);
  EXPECT_THAT(read_bytes(ws / "kelmora.csv"), Not(HasSubstr("Two.exe")));
  write_auto(ROW_1);
  sync(LATER);
  EXPECT_EQ(kept().size(), 2u) << "a second finding in the same second gets a name of its own";
}

#ifndef _WIN32
// The key is the folder as configured: a folder swapped for a link to a rewritten copy is compared with
// its history, and the new place is reported.
TEST_F(LedgerTest, TheFolderAsConfiguredIsTheKeyAndANewPlaceBehindItIsReported) {
  const fs::path first = dir / "first";
  const fs::path copy = dir / "copy";
  fs::create_directories(first);
  write_bytes(first / "signature-log.csv", AUTO_HEADER + ROW_1 + ROW_2);
  fs::create_directory_symlink(first, src);
  sync();
  fs::create_directories(copy);
  fs::copy_file(first / "signature-log.csv", copy / "signature-log.csv");
  fs::remove(src);
  fs::create_directory_symlink(copy, src);
  const SyncOutcome same = sync(LATER);
  EXPECT_EQ(kinds(same), std::vector<LedgerFinding::Kind>{LedgerFinding::Kind::Moved});
  EXPECT_THAT(same.findings[0].message_de,
              HasSubstr("führt jetzt nach '" + fs::canonical(copy).string() + "', am " + NOW_LOCAL +
                        " noch nach '" + fs::canonical(first).string() + "'"));
  EXPECT_EQ(changes().back(), "signature-log.csv:moved");
  EXPECT_EQ(entries().back().folder, entries().front().folder);

  write_bytes(copy / "signature-log.csv", AUTO_HEADER + ROW_2 + ROW_1);
  fs::remove(src);
  fs::create_directory_symlink(first, src);
  write_bytes(first / "signature-log.csv", AUTO_HEADER + ROW_2 + ROW_1);
  EXPECT_EQ(kinds(sync(LATER)),
            (std::vector<LedgerFinding::Kind>{LedgerFinding::Kind::Moved, LedgerFinding::Kind::Rewritten}));
}

// Folder names need not be UTF-8; the key then carries U+FFFD in their place, the ledger stays valid
// UTF-8 JSON, and the folder keeps its history under that key.
TEST_F(LedgerTest, AFolderNameThatIsNotUtf8KeepsItsHistory) {
  src = dir / "sign\xff\xfeing";
  fs::create_directories(src);
  write_auto(ROW_1 + ROW_2);
  EXPECT_TRUE(sync().findings.empty());
  EXPECT_TRUE(text::is_valid_utf8(ledger_text()));
  EXPECT_THAT(entries().at(0).folder, EndsWith("/sign\xEF\xBF\xBD\xEF\xBF\xBDing"));
  EXPECT_TRUE(sync(LATER).findings.empty());
  write_auto(ROW_2);
  EXPECT_EQ(kinds(sync(LATER)), std::vector<LedgerFinding::Kind>{LedgerFinding::Kind::Shrunk});
  EXPECT_FALSE(audit_ledger(ws, src).lines.empty());
}
#endif

// A long ledger is summed up in a checkpoint; a synchronisation and the audit start from it and find
// what reading it whole finds. One that does not fit the ledger is passed over.
TEST_F(LedgerTest, ACheckpointSumsUpALongLedgerAndReadingStartsFromIt) {
  fs::create_directories(src);
  write_auto(ROW_1 + ROW_2);
  sync();
  write_auto(ROW_2 + ROW_1);
  sync(LATER);  // a rewrite on record
  // Many lines of another folder after it, chained as a synchronisation chains them.
  std::string text = ledger_text();
  std::string prev = crypto::sha256_hex(lines_of(text).back());
  for (std::size_t i = 0; i + 3 < LEDGER_CHECKPOINT_EVERY; ++i) {
    const std::string line =
        "{\"log\": \"signature-log.csv\", \"folder\": \"/elsewhere\", \"size\": " + std::to_string(i + 1) +
        ", \"sha256\": \"" + std::string(64, 'a') + "\", \"change\": \"appended\", \"time\": \"" + NOW_LOCAL +
        "\", \"prev\": \"" + prev + "\"}";
    text += line + "\n";
    prev = crypto::sha256_hex(line);
  }
  write_bytes(ws / "kelmora-ledger.jsonl", text);
  const AuditReport whole = audit_ledger(ws, src);
  EXPECT_FALSE(fs::exists(ws / LEDGER_CHECKPOINT_NAME));

  write_auto(ROW_2 + ROW_1 + ROW_3);
  EXPECT_TRUE(sync(LATER).findings.empty());  // the line that reaches the mark writes the checkpoint
  ASSERT_TRUE(fs::exists(ws / LEDGER_CHECKPOINT_NAME));
  const std::optional<Ledger> from_checkpoint = read_ledger(ws);
  ASSERT_TRUE(from_checkpoint);
  EXPECT_EQ(from_checkpoint->checkpoint_lines, LEDGER_CHECKPOINT_EVERY);
  EXPECT_EQ(from_checkpoint->line_count, LEDGER_CHECKPOINT_EVERY);
  EXPECT_LE(from_checkpoint->entries.size(), 3u);

  // The audit lists the rewrite on record and the logs as they are, as from the whole ledger.
  const AuditReport audit = audit_ledger(ws, src);
  EXPECT_TRUE(audit.broken);
  ASSERT_EQ(audit.lines.size(), whole.lines.size());
  EXPECT_EQ(std::vector<std::string>(audit.lines.begin() + 1, audit.lines.end() - 2),
            std::vector<std::string>(whole.lines.begin() + 1, whole.lines.end() - 2));
  EXPECT_THAT(audit.lines[0], HasSubstr(std::to_string(LEDGER_CHECKPOINT_EVERY) + " Einträge"));

  // Lines behind the checkpoint are checked and compared as ever: a shrink is found from the summary.
  write_auto(ROW_2);
  EXPECT_EQ(kinds(sync(LATER)), std::vector<LedgerFinding::Kind>{LedgerFinding::Kind::Shrunk});
  EXPECT_EQ(read_ledger(ws)->line_count, LEDGER_CHECKPOINT_EVERY + 1);
  std::string broken = ledger_text();
  broken.back() = 'x';  // the line behind the checkpoint loses its LF and its end
  broken += "\n";
  write_bytes(ws / "kelmora-ledger.jsonl", broken);
  EXPECT_THROW(read_ledger(ws), LedgerError);

  // A ledger begun anew does not fit the old checkpoint: it is read whole.
  fs::remove(ws / "kelmora-ledger.jsonl");
  EXPECT_TRUE(sync(LATER).findings.empty());
  EXPECT_EQ(read_ledger(ws)->checkpoint_lines, 0u);
  EXPECT_EQ(changes(), std::vector<std::string>{"signature-log.csv:new"});
}

#ifndef _WIN32
// Lines written before "resolved" existed keyed their folder by its resolved form, so a log's entries
// may stand under two keys. The checkpoint keeps them in ledger order: the first synchronisation after
// it must not take an older line for the log's last entry.
TEST_F(LedgerTest, ACheckpointKeepsTheLedgerOrderOfALogsEntriesUnderTwoKeys) {
  const fs::path real = dir / "z-real";  // sorts after the folder as configured
  src = dir / "a-link";
  fs::create_directories(real);
  fs::create_directory_symlink(real, src);
  const auto chained = [](std::string& text, std::string& prev, const std::string& folder, std::size_t size,
                          const std::string& sha256, const char* change) {
    const std::string line = "{\"log\": \"signature-log.csv\", \"folder\": \"" + folder +
                             "\", \"size\": " + std::to_string(size) + ", \"sha256\": \"" + sha256 +
                             "\", \"change\": \"" + change + "\", \"time\": \"" + NOW_LOCAL +
                             "\", \"prev\": \"" + prev + "\"}";
    text += line + "\n";
    prev = crypto::sha256_hex(line);
  };
  std::string text;
  std::string prev(64, '0');
  chained(text, prev, ledger_resolved_text(src), (AUTO_HEADER + ROW_1).size(),
          crypto::sha256_hex(AUTO_HEADER + ROW_1), "new");
  fs::create_directories(ws);
  write_bytes(ws / "kelmora-ledger.jsonl", text);
  write_auto(ROW_1 + ROW_2);
  EXPECT_TRUE(sync().findings.empty());  // compared with the old line, recorded under the new key
  text = ledger_text();
  prev = crypto::sha256_hex(lines_of(text).back());
  for (std::size_t i = 0; i + 3 < LEDGER_CHECKPOINT_EVERY; ++i)
    chained(text, prev, "/elsewhere", i + 1, std::string(64, 'a'), "appended");
  write_bytes(ws / "kelmora-ledger.jsonl", text);
  write_auto(ROW_1 + ROW_2 + ROW_3);
  EXPECT_TRUE(sync(LATER).findings.empty());
  ASSERT_TRUE(fs::exists(ws / LEDGER_CHECKPOINT_NAME));

  const std::optional<Ledger> ledger = read_ledger(ws);
  ASSERT_TRUE(ledger);
  const Ledger::History history =
      ledger->history(ledger_folder_text(src), ledger_resolved_text(src), "signature-log.csv");
  ASSERT_NE(history.last, nullptr);
  EXPECT_EQ(history.last->size, (AUTO_HEADER + ROW_1 + ROW_2 + ROW_3).size());
  // Unchanged since: no line is added.
  EXPECT_TRUE(sync(LATER + 60).findings.empty());
  EXPECT_EQ(read_ledger(ws)->line_count, LEDGER_CHECKPOINT_EVERY);
}

// The audit reads a log only as the synchronisation reads it: never through a link (it could show a
// file only the user may read), and never more than the limit.
TEST_F(LedgerTest, TheAuditReadsTheLogsAsTheSynchronisationDoes) {
  fs::create_directories(src);
  write_auto(ROW_1);
  sync();
  const fs::path log = src / "signature-log.csv";
  write_bytes(dir / "privat.csv", AUTO_HEADER + ROW_2);
  fs::remove(log);
  fs::create_symlink(dir / "privat.csv", log);
  EXPECT_THAT(
      [&] { audit_ledger(ws, src); },
      ThrowsMessage<FileError>(
          StrEq("'" + log.string() + "': eine Verknüpfung wird nicht gelesen, nur eine gewöhnliche Datei")));
  fs::remove(log);
  write_auto(ROW_1 + ROW_2);
  const testing::ScopedEnv limit{"KELMORA_MAX_LOG_BYTES", "10"};
  EXPECT_THAT(
      [&] { audit_ledger(ws, src); },
      ThrowsMessage<FileError>(AllOf(StartsWith("'" + log.string() + "': größer als die Grenze von 10 Bytes"),
                                     HasSubstr("KELMORA_MAX_LOG_BYTES"))));
}
#endif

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
      {"an unknown change", std::string(good[0]).replace(good[0].find("\"new\""), 5, "\"wandered\"") + "\n",
       "Zeile 1 ist unlesbar (unbekannte Änderung \"wandered\")"},
      {"an edited earlier line", tampered + "\n" + good[1] + "\n",
       "Die Hash-Kette ist in Zeile 2 unterbrochen"},
      {"a removed first line", good[1] + "\n", "Die Hash-Kette ist in Zeile 1 unterbrochen"},
      {"not UTF-8", good[0] + "\n" + std::string(good[1]).insert(good[1].find("signing") + 4, "\xff") + "\n",
       "Zeile 2 ist unlesbar (kein gültiges UTF-8)"},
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
                              manual_log + ": nicht vorhanden und noch nicht im Prüfprotokoll.",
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
