#include "journal/sync.hpp"
#include "journal/locations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/error.hpp"
#include "journal/journal_file.hpp"
#include "journal/normalise.hpp"
#include "journal_test_util.hpp"
#include "kelmora/build_settings.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora {
namespace {

using ::testing::Contains;
using testing::NOW;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string BOM = "\xEF\xBB\xBF";
const std::string HEADER =
    "RecordId,TimestampLocal,TimestampUTC,Month,Program,ArtifactName,ArtifactPath,CaptureMode,Source,Status,"
    "OperationId,Signer,FileSha256,Notes,OriginalRunId,RecordQuality\r\n";

class SyncTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path ws = dir / "journal";
  fs::path src = dir / "signing";
  testing::ScopedEnv no_root{"KELMORA_ROOT", std::nullopt};
  testing::ScopedEnv no_signing_root{"TERVANE_SIGNING_ROOT", std::nullopt};
};

TEST_F(SyncTest, MissingSourceRootGivesHeaderOnlyJournalWithoutMirror) {
  const RecordList records = sync_journal(ws, src, true, NOW);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(read_bytes(ws / "kelmora.csv"), BOM + HEADER);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_THAT(testing::temporary_files(ws), IsEmpty());
}

TEST_F(SyncTest, EmptySourceRootReceivesTheLegacyCopy) {
  fs::create_directories(src);
  fs::create_directories(src / "signature-log.csv");  // a folder where a log should be: no log
  sync_journal(ws, src, true, NOW);
  EXPECT_EQ(read_bytes(src / "kelmora.csv"), BOM + HEADER);
  EXPECT_THAT(testing::temporary_files(src), IsEmpty());
  // Without the mirror flag the legacy copy stays as it was.
  write_bytes(src / "kelmora.csv", "old");
  sync_journal(ws, src, false, NOW);
  EXPECT_EQ(read_bytes(src / "kelmora.csv"), "old");
}

TEST_F(SyncTest, SameFolderThroughALinkIsNotMirrored) {
  fs::create_directories(ws);
  fs::create_directory_symlink(ws, dir / "link");
  write_bytes(ws / "signature-log.csv", "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a\\Tool.exe\n");
  const RecordList records = sync_journal(ws, dir / "link", true, NOW);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(testing::temporary_files(ws), IsEmpty());
  EXPECT_TRUE(fs::is_regular_file(ws / "kelmora.csv"));
}

TEST_F(SyncTest, MergesSortsAndWritesTheJournal) {
  fs::create_directories(src);
  const std::string auto_log =
      "\r\n\r\n"  // blank lines before the header row are skipped
      "Timestamp,ArtifactPath,Reason,ZipEntry,Title,AfterStatus,AfterSha256,RunId\r\n"
      "2026-06-15T10:00:00Z,E:\\codex\\signing\\dist\\Tool.exe,,,,Valid,AA,4711\r\n"
      "\r\n"
      "2026-07-01T08:00:00Z,\"C:\\out\\a,b.zip\",historical-backfill,inner.exe,PlotWise,Valid,BB,1\r\n"
      "2026-07-01T08:00:00Z,C:\\out\\short.exe\r\n";
  write_bytes(src / "signature-log.csv", BOM + auto_log);
  const std::string auto_id = detail::record_id(
      {"auto", "2026-06-15T12:00:00+02:00", "E:\\codex\\signing\\dist\\Tool.exe", "", "4711"});
  // The manual log replaces the first automatic entry (same identity) and adds a note with quotes.
  const std::string manual_log =
      "RecordId,TimestampLocal,Program,ArtifactPath,Notes,Status\n" + auto_id +
      ",2026-06-15T12:00:00+02:00,Kelmora,C:\\m\\Tool.exe,\"sagt \"\"ok\"\"\nzweite Zeile\",  \n";
  write_bytes(src / "manual-signature-log.csv", manual_log);

  const RecordList records = sync_journal(ws, src, true, NOW);
  ASSERT_EQ(records.size(), 3u);
  // Same TimestampUTC: the greater RecordId first.
  EXPECT_EQ(records[0][Field::TimestampUTC], "2026-07-01T08:00:00Z");
  EXPECT_EQ(records[1][Field::TimestampUTC], "2026-07-01T08:00:00Z");
  EXPECT_GT(records[0][Field::RecordId], records[1][Field::RecordId]);
  EXPECT_EQ(records[2].origin(), RecordOrigin::Manual);
  EXPECT_EQ(records[2][Field::RecordId], auto_id);
  EXPECT_EQ(records[2][Field::Status], "  ");

  const std::string journal = read_bytes(ws / "kelmora.csv");
  EXPECT_EQ(journal, journal_csv_text(records));
  EXPECT_EQ(read_bytes(src / "kelmora.csv"), journal);
  const std::string manual_row =
      auto_id +
      ",2026-06-15T12:00:00+02:00,2026-06-15T10:00:00Z,2026-06,Kelmora,Tool.exe,"
      "C:\\m\\Tool.exe,Lokaler Wrapper,Zentrale Signierung,  ,,,,\"sagt \"\"ok\"\"\n"
      "zweite Zeile\",,Direkt protokolliert\r\n";
  EXPECT_THAT(journal, EndsWith(manual_row));
  EXPECT_THAT(journal, HasSubstr(",\"C:\\out\\a,b.zip\","));
}

// A list sorted in two halves and merged, with time stamps that tie in their first 16 or 32 bytes,
// tie whole, or end early: newest first, then the greater identity, each entry once.
TEST_F(SyncTest, LargeListsAreOrderedByTimeAndIdentityWhereverTheTimeStampsTie) {
  fs::create_directories(src);
  const std::string stamps[] = {"2026-06-15T10:00:00Z",
                                "2026-06-15T10:00:01Z",
                                "2026-06-15T10:0",
                                "2026-06-15T10:00:00.1234567+00:00-a",
                                "2026-06-15T10:00:00.1234567+00:00-b",
                                "2026-06-15T10:00:00.1234567+00:00",
                                "2025-12-31T23:59:59Z"};
  constexpr std::size_t ROWS = 2'000;
  std::string log = "RecordId,TimestampLocal,TimestampUTC,ArtifactPath\n";
  for (std::size_t i = 0; i < ROWS; ++i) {
    const std::size_t n = (i * 7919) % ROWS;  // identities out of order
    log +=
        "id-" + std::to_string(n) + ",2026-06-15T12:00:00+02:00," + stamps[(i * 31 + n) % 7] + ",C:\\x.exe\n";
  }
  write_bytes(src / "manual-signature-log.csv", log);

  Synchroniser halves(SyncThresholds{.build_rows = 0, .sort_records = 0});
  const RecordList records = halves.run(ws, src, false, NOW).records;
  ASSERT_EQ(records.size(), ROWS);
  std::set<std::string, std::less<>> ids;
  for (std::size_t i = 0; i < records.size(); ++i) {
    ids.emplace(records[i][Field::RecordId]);
    if (i == 0) continue;
    const JournalRecord& a = records[i - 1];
    const JournalRecord& b = records[i];
    const bool ordered =
        a[Field::TimestampUTC] > b[Field::TimestampUTC] ||
        (a[Field::TimestampUTC] == b[Field::TimestampUTC] && a[Field::RecordId] > b[Field::RecordId]);
    ASSERT_TRUE(ordered) << "at " << i << ": " << a[Field::TimestampUTC] << " " << a[Field::RecordId]
                         << " before " << b[Field::TimestampUTC] << " " << b[Field::RecordId];
  }
  EXPECT_EQ(ids.size(), ROWS);
}

TEST_F(SyncTest, RepeatedIdentitiesKeepTheLastRowWhereverTheCopiesStand) {
  // Copies directly after each other, far apart, three in a row, at the very end, and across the two
  // logs; the manual log uses lone CR line ends. Every entry must carry the values of its last copy.
  fs::create_directories(src);
  write_bytes(src / "signature-log.csv",
              "Timestamp,ArtifactPath,Reason,RunId\n"
              "2026-06-01T10:00:00Z,C:\\a\\A.exe,auto-1,1\n"
              "2026-06-02T10:00:00Z,C:\\a\\B.exe,auto-2,2\n");
  const std::string auto_a =
      detail::record_id({"auto", "2026-06-01T12:00:00+02:00", "C:\\a\\A.exe", "", "1"});
  std::string manual = "RecordId,TimestampUTC,Notes\r";
  const char* rows[][3] = {
      {"x", "2026-07-01T00:00:00Z", "x1"},      {"x", "2026-07-02T00:00:00Z", "x2"},
      {"y", "2026-07-03T00:00:00Z", "y1"},      {"z", "2026-07-04T00:00:00Z", "z1"},
      {"y", "2026-07-05T00:00:00Z", "y2"},      {"w", "2026-07-06T00:00:00Z", "w1"},
      {"w", "2026-07-07T00:00:00Z", "w2"},      {"w", "2026-07-08T00:00:00Z", "w3"},
      {"", "2026-07-09T00:00:00Z", "PrÃ¼fung"},  // no identity of its own: one is computed
      {"z", "2026-07-10T00:00:00Z", "z2"},
  };
  for (const auto& r : rows) manual += std::string(r[0]) + "," + r[1] + "," + r[2] + "\r";
  manual += auto_a + ",2026-07-11T00:00:00Z,manual-a\r";
  write_bytes(src / "manual-signature-log.csv", manual);

  const RecordList records = sync_journal(ws, src, true, NOW);
  std::vector<std::string> seen;
  for (const JournalRecord& r : records)
    seen.push_back(std::string(r[Field::TimestampUTC]) + " " + std::string(r[Field::Notes]));
  const std::vector<std::string> expected = {
      "2026-07-11T00:00:00Z manual-a", "2026-07-10T00:00:00Z z2", "2026-07-09T00:00:00Z Prüfung",
      "2026-07-08T00:00:00Z w3",       "2026-07-05T00:00:00Z y2", "2026-07-02T00:00:00Z x2",
      "2026-06-02T10:00:00Z auto-2",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(read_bytes(ws / "kelmora.csv"), journal_csv_text(records));
}

TEST_F(SyncTest, JournalRowsQuoteWhereNeededAtAnyPositionAndSize) {
  // Each value is written as it stands unless it holds a comma, a double quote, CR or LF, wherever that
  // byte stands; a row far larger than the writer's buffer comes out whole.
  struct Case {
    std::string value, written;
  };
  const std::string huge(3 << 20, 'x');
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"exactly8", "exactly8"},
      {"sixteen-bytes-ok", "sixteen-bytes-ok"},
      {",lead", "\",lead\""},
      {"seven67,", "\"seven67,\""},
      {"eight678\"", "\"eight678\"\"\""},
      {"abcdefghijklmno\r", "\"abcdefghijklmno\r\""},
      {"abcdefghijklmnop\nq", "\"abcdefghijklmnop\nq\""},
      {"CN=Tervane Software GmbH, C=DE", "\"CN=Tervane Software GmbH, C=DE\""},
      {"0123456789abcdef0123\"56789abcdef0", "\"0123456789abcdef0123\"\"56789abcdef0\""},
      {"\"\"", "\"\"\"\"\"\""},
      {huge, huge},
      {huge + ",", "\"" + huge + ",\""},
  };
  RecordList records;
  std::string expected = BOM + HEADER;
  for (const Case& c : cases) {
    JournalRecord r(RecordOrigin::Manual);
    r.set(Field::RecordId, "id");
    r.set(Field::Notes, c.value);
    r.set(Field::RecordQuality, c.value);
    records.push_back(r);
    expected += "id,,,,,,,,,,,,," + c.written + ",," + c.written + "\r\n";
  }
  EXPECT_EQ(journal_csv_text(records), expected);
  fs::create_directories(ws);
  write_journal_file(ws / "kelmora.csv", records);
  EXPECT_EQ(read_bytes(ws / "kelmora.csv"), expected);
}

// A journal or mirror that already holds what a synchronisation would write is left as it is (same
// file, same time stamp); one that differs anywhere, even in its last byte, is replaced.
TEST_F(SyncTest, UnchangedJournalAndMirrorAreLeftAsTheyAre) {
  fs::create_directories(src);
  write_bytes(src / "signature-log.csv", "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a\\Tool.exe\n");
  sync_journal(ws, src, true, NOW);
  const std::string expected = read_bytes(ws / "kelmora.csv");
  // A hard link beside each file stays the same file only as long as the file is not replaced.
  fs::create_hard_link(ws / "kelmora.csv", dir / "journal-link");
  fs::create_hard_link(src / "kelmora.csv", dir / "mirror-link");
  const auto kept = [&](const fs::path& file, const fs::path& link, fs::file_time_type time) {
    return fs::equivalent(file, link) && fs::last_write_time(file) == time;
  };
  // Time stamps a second back, so that a rewrite could not keep them by chance.
  const auto journal_time = fs::last_write_time(ws / "kelmora.csv") - std::chrono::seconds(1);
  const auto mirror_time = fs::last_write_time(src / "kelmora.csv") - std::chrono::seconds(1);
  fs::last_write_time(ws / "kelmora.csv", journal_time);
  fs::last_write_time(src / "kelmora.csv", mirror_time);

  sync_journal(ws, src, true, NOW);
  EXPECT_TRUE(kept(ws / "kelmora.csv", dir / "journal-link", journal_time));
  EXPECT_TRUE(kept(src / "kelmora.csv", dir / "mirror-link", mirror_time));

  // The mirror's last byte changed: only the mirror is written again.
  std::string damaged = expected;
  damaged.back() = 'X';
  write_bytes(src / "kelmora.csv", damaged);
  sync_journal(ws, src, true, NOW);
  EXPECT_TRUE(kept(ws / "kelmora.csv", dir / "journal-link", journal_time));
  EXPECT_EQ(read_bytes(src / "kelmora.csv"), expected);

  // A journal that ends early, or goes on, is written again.
  for (const std::string& content : {expected.substr(0, expected.size() - 2), expected + "x\r\n"}) {
    write_bytes(ws / "kelmora.csv", content);
    sync_journal(ws, src, true, NOW);
    EXPECT_EQ(read_bytes(ws / "kelmora.csv"), expected);
  }
  // A new entry changes the journal and its mirror.
  write_bytes(src / "manual-signature-log.csv", "Program,Timestamp\nNeu,2026-06-16T10:00:00Z\n");
  sync_journal(ws, src, true, NOW);
  EXPECT_NE(read_bytes(ws / "kelmora.csv"), expected);
  EXPECT_EQ(read_bytes(src / "kelmora.csv"), read_bytes(ws / "kelmora.csv"));
}

// A synchroniser must leave after every run exactly what a full synchronisation at the same moment
// leaves: records, findings, journal, mirror and ledger. The oracle synchronises a copy of the
// workspace taken just before each run. Each step also states which path the run must take, so that
// reading on is really exercised where it may be, and refused where the old part cannot be trusted.
TEST_F(SyncTest, ASynchroniserReadsOnWhereItCanAndGivesWhatAFullSynchronisationGives) {
  const fs::path automatic = src / "signature-log.csv";
  const fs::path manual = src / "manual-signature-log.csv";
  const auto append = [](const fs::path& file, const std::string& text) {
    write_bytes(file, (fs::exists(file) ? read_bytes(file) : std::string()) + text);
  };
  const auto local_at = [](timeutil::Seconds t) { return timeutil::local_text(timeutil::to_local_or(t, t)); };
  const timeutil::Seconds SUMMER = testing::utc_seconds(2027, 4, 1, 8);  // +02:00 in Berlin
  fs::create_directories(src);
  // The automatic log: a byte-order mark, LF line ends, a clock-bound row (no time stamp), a time
  // without offset, a text to repair and a quoted line break. A manual row takes over "Copy.exe".
  write_bytes(automatic, BOM +
                             "Timestamp,ArtifactPath,Reason,RunId,Title\n"
                             "2026-06-01T10:00:00Z,C:\\a\\One.exe,r1,1,\n"
                             ",C:\\a\\Clock.exe,r2,2,\n"
                             "2026-06-03 09:15:00,C:\\a\\Local.exe,r3,3,PrÃ¼fung\n"
                             "2026-06-04T10:00:00+02:00,C:\\a\\Copy.exe,\"two\nlines\",4,\n");
  const std::string copy_id =
      detail::record_id({"auto", "2026-06-04T10:00:00+02:00", "C:\\a\\Copy.exe", "", "4"});

  struct Step {
    const char* name;
    std::function<void()> change;
    timeutil::Seconds now;
    ReadOnDecision decision;  // ReadOn, or why the run read whole
  };
  using enum ReadOnDecision;
  const std::vector<Step> steps = {
      {"first run", [] {}, NOW, FirstRun},
      {"nothing new, a minute later: only the clock-bound row moves", [] {}, NOW + 60, ReadOn},
      {"the manual log appears: a blank identity, a clock-bound row, an automatic row's identity",
       [&] {
         append(manual,
                "RecordId,TimestampLocal,Notes,Program\r\n"
                " ,2026-06-05T10:00:00Z,blank,\r\n"
                "mc,,clock-bound with an identity of its own,\r\n" +
                    copy_id + ",2026-06-06T10:00:00Z,manual copy,\r\n");
       },
       NOW + 120, ReadOn},
      {"automatic rows: new, a repeat of an automatic one, a repeat of the manual winner, clock-bound",
       [&] {
         append(automatic,
                "2026-06-07T10:00:00Z,C:\\a\\New.exe,r5,5,\n"
                "2026-06-01T10:00:00Z,C:\\a\\One.exe,r1 again,1,\n"
                "2026-06-04T10:00:00+02:00,C:\\a\\Copy.exe,late,4,\n"
                "not a time,C:\\a\\Clock2.exe,r6,6,\n");
       },
       NOW + 180, ReadOn},
      {"manual rows repeat an automatic and a manual identity; the automatic log ends inside a row",
       [&] {
         append(manual,
                "m1,2026-06-08T10:00:00Z,first,\r\n"
                "m1,2026-06-09T10:00:00Z,second,Tool\r\n" +
                    detail::record_id({"auto", "2026-06-07T12:00:00+02:00", "C:\\a\\New.exe", "", "5"}) +
                    ",2026-06-10T10:00:00Z,manual new,\r\n");
         append(automatic, "2026-06-11T10:00:00Z,C:\\a\\Half.exe,r7,7,\"open");
       },
       NOW + 240, ReadOn},
      {"the cut row is finished: read whole", [&] { append(automatic, " quote\"\n"); }, NOW + 300,
       LogEndedInsideRow},
      {"within the same second the clock-bound rows keep their identities",
       [&] { append(automatic, "2026-06-12T10:00:00Z,C:\\a\\Same.exe,r8,8,\n"); }, NOW + 300, ReadOn},
      {"a line with a cut UTF-8 sequence and one of NUL padding, each closed by a later writer: read on, "
       "kept out and reported",
       [&] {
         append(automatic, "2026-06-12T11:00:00Z,C:\\a\\Cut\xE2\x82\n" + std::string(5, '\0') +
                               "\n2026-06-12T12:00:00Z,C:\\a\\Behind.exe,r8b,8b,\n");
       },
       NOW + 310, ReadOn},
      {"nothing new: the damaged lines are reported again", [] {}, NOW + 320, ReadOn},
      {"another program synchronised in between: read whole",
       [&] {
         append(automatic, "2026-06-13T10:00:00Z,C:\\a\\Other.exe,r9,9,\n");
         sync_journal_checked(ws, src, true, NOW + 330);
         append(automatic, "2026-06-14T10:00:00Z,C:\\a\\After.exe,r10,10,\n");
       },
       NOW + 360, LedgerEntryDiffers},
      {"an old row rewritten: read whole, and reported",
       [&] {
         std::string text = read_bytes(automatic);
         text.replace(text.find("r3,3"), 4, "rX,3");
         write_bytes(automatic, text);
       },
       NOW + 420, LogRewritten},
      {"nothing new after the rewrite", [] {}, NOW + 480, ReadOn},
      {"a new row shares the identity the clock-bound row has at this moment: read whole",
       [&] { append(automatic, local_at(NOW + 540) + ",C:\\a\\Clock.exe,clash,2,\n"); }, NOW + 540,
       ClockBoundIdentityShared},
      {"the moment after, the identities part: still read whole once", [] {}, NOW + 600,
       ClockBoundIdentityShared},
      {"and then read on again", [&] { append(manual, "m2,2026-06-15T10:00:00Z,m2,\r\n"); }, NOW + 660,
       ReadOn},
      {"a manual log that ends in a lone CR", [&] { append(manual, "m3,2026-06-16T10:00:00Z,m3,\r"); },
       NOW + 720, ReadOn},
      {"may have a LF to come: read whole", [&] { append(manual, "\n"); }, NOW + 780, LogEndedInsideRow},
      {"summer time: times without offset move, read whole", [] {}, SUMMER, UtcOffsetChanged},
      {"the ledger removed: read whole", [&] { fs::remove(ws / "kelmora-ledger.jsonl"); }, SUMMER + 60,
       LedgerEntryDiffers},
      {"the manual log shrinks: read whole, and reported",
       [&] { write_bytes(manual, "RecordId,TimestampLocal\r\n"); }, SUMMER + 120, LogShrank},
      {"rows behind a header-only log", [&] { append(manual, "m4,2026-06-17T10:00:00Z\r\n"); }, SUMMER + 180,
       ReadOn},
  };

  Synchroniser synchroniser;
  RecordList held;  // what the caller holds, handed back after each run as the window does
  const fs::path oracle = dir / "oracle";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    fs::remove_all(oracle);
    fs::create_directories(oracle);
    for (const char* name : {"kelmora.csv", "kelmora-ledger.jsonl"})
      if (fs::exists(ws / name)) fs::copy_file(ws / name, oracle / name);
    const auto names = [](const fs::path& folder) {
      std::set<std::string> found;
      if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder))
          found.insert(entry.path().filename().string());
      return found;
    };
    const std::set<std::string> ws_before = names(ws);
    const std::set<std::string> oracle_before = names(oracle);

    SyncOutcome got = synchroniser.run(ws, src, true, step.now);
    ASSERT_TRUE(got.recycle_to);
    got.recycle_to->give_back(std::exchange(held, std::move(got.records)));
    EXPECT_EQ(read_on_decision_name(synchroniser.last_decision()), read_on_decision_name(step.decision));
    const std::string mirror = read_bytes(src / "kelmora.csv");
    const SyncOutcome expected = sync_journal_checked(oracle, src, true, step.now);

    EXPECT_EQ(held, expected.records);
    std::vector<std::string> got_findings, expected_findings;
    for (const LedgerFinding& f : got.findings) got_findings.push_back(f.message_de);
    for (const LedgerFinding& f : expected.findings) expected_findings.push_back(f.message_de);
    EXPECT_EQ(got_findings, expected_findings);
    EXPECT_EQ(read_bytes(ws / "kelmora.csv"), read_bytes(oracle / "kelmora.csv"));
    EXPECT_EQ(mirror, read_bytes(src / "kelmora.csv"));
    EXPECT_EQ(read_bytes(ws / "kelmora-ledger.jsonl"), read_bytes(oracle / "kelmora-ledger.jsonl"));
    // Nothing else is left behind, such as the temporary files of a journal that was not put in place;
    // a journal kept beside a finding is kept by both.
    const auto added = [&](const fs::path& folder, const std::set<std::string>& before) {
      std::set<std::string> out;
      for (const std::string& name : names(folder))
        if ((!before.count(name) || name == "kelmora.csv" || name == "kelmora-ledger.jsonl") &&
            name != "kelmora.lock")  // the workspace's lock file stays once made
          out.insert(name);
      return out;
    };
    EXPECT_EQ(added(ws, ws_before), added(oracle, oracle_before));
    for (const std::string& name : names(src)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

// The reasons to read whole that the table above does not meet: what the run before left belongs to
// other folders or another setting, it failed, or the ledger cannot prove anything.
TEST_F(SyncTest, ASynchroniserReadsWholeForAnotherTargetAfterAFailureAndWithoutAUsableLedger) {
  const fs::path other_ws = dir / "journal2";
  const fs::path other_src = dir / "signing2";
  for (const fs::path& folder : {src, other_src}) {
    fs::create_directories(folder);
    write_bytes(folder / "signature-log.csv",
                "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a\\Tool.exe\n");
  }
  const std::string good_header = "RecordId,TimestampLocal\r\n";
  struct Step {
    const char* name;
    std::function<void()> change;
    fs::path workspace;
    fs::path source_root;
    bool mirror;
    ReadOnDecision decision;  // a run that fails before it chooses leaves the choice before it
    bool fails = false;
  };
  using enum ReadOnDecision;
  const std::vector<Step> steps = {
      {"first run", [] {}, ws, src, true, FirstRun},
      {"another workspace", [] {}, other_ws, src, true, OtherWorkspace},
      {"another signing folder", [] {}, other_ws, other_src, true, OtherSourceRoot},
      {"the mirror switched off", [] {}, other_ws, other_src, false, OtherMirrorSetting},
      {"the same again", [] {}, other_ws, other_src, false, ReadOn},
      {"a run fails on a damaged header",
       [&] { write_bytes(other_src / "manual-signature-log.csv", "Pr\xFC\n"); }, other_ws, other_src, false,
       ReadOn, true},
      {"the header mended: the run after the failure",
       [&] { write_bytes(other_src / "manual-signature-log.csv", good_header); }, other_ws, other_src, false,
       PreviousRunFailed},
      {"the ledger unusable", [&] { write_bytes(other_ws / "kelmora-ledger.jsonl", "{not json\n"); },
       other_ws, other_src, false, LedgerUnusable},
      {"it proved nothing for the next run either", [] {}, other_ws, other_src, false, LedgerUnusable},
      {"the ledger removed: the run after it still reads whole",
       [&] { fs::remove(other_ws / "kelmora-ledger.jsonl"); }, other_ws, other_src, false, LedgerUnusable},
      {"reading on again", [] {}, other_ws, other_src, false, ReadOn},
  };
  Synchroniser synchroniser;
  timeutil::Seconds now = NOW;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    now += 60;
    if (step.fails) {
      EXPECT_THROW(synchroniser.run(step.workspace, step.source_root, step.mirror, now), EncodingError);
    } else {
      const SyncOutcome got = synchroniser.run(step.workspace, step.source_root, step.mirror, now);
      fs::remove_all(dir / "oracle");
      EXPECT_EQ(got.records, sync_journal_checked(dir / "oracle", step.source_root, false, now).records);
    }
    EXPECT_EQ(read_on_decision_name(synchroniser.last_decision()), read_on_decision_name(step.decision));
  }
}

// Without its header no row of a log can be read: a damaged header fails the synchronisation.
TEST_F(SyncTest, ALogWithADamagedHeaderFailsAndKeepsThePreviousJournal) {
  fs::create_directories(src);
  write_bytes(src / "signature-log.csv", "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a\\Tool.exe\n");
  sync_journal(ws, src, true, NOW);
  const std::string before = read_bytes(ws / "kelmora.csv");
  const std::string log =
      "'" + (src / "manual-signature-log.csv").string() + "': Die Kopfzeile ist beschädigt (";
  const std::string after = "); ohne sie ist keine Zeile des Protokolls lesbar.";
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Latin-1",
       BOM + "Pr\xFC"
             "fung\nName\n",
       log + "Byte 0xfc an Position 5 ist kein gültiges UTF-8" + after},
      {"a quoted header over two lines", "\"Pro\ngram" + std::string(1, '\0') + "\"\nName\n",
       log + "Byte 0x00 an Position 9 ist ein NUL-Byte" + after},
      {"a log of NUL padding only", std::string(8, '\0'),
       log + "Byte 0x00 an Position 0 ist ein NUL-Byte" + after},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(src / "manual-signature-log.csv", c.text);
    EXPECT_THAT([&] { sync_journal(ws, src, true, NOW); },
                ThrowsMessage<EncodingError>(StartsWith(c.message)));
    EXPECT_EQ(read_bytes(ws / "kelmora.csv"), before);
    EXPECT_EQ(read_bytes(src / "kelmora.csv"), before);
    const AuditReport audit = audit_ledger(ws, src);
    EXPECT_TRUE(audit.broken);
    EXPECT_THAT(audit.lines, Contains(c.message));
  }
}

// A line that holds bytes that are not UTF-8 or NUL (what a crash leaves, closed as a line of its own
// by the wrapper's next run, or text in another encoding) is kept out and reported, and the rest of the
// log gives exactly the journal it gives without that line.
TEST_F(SyncTest, DamagedRowsAreKeptOutAndReportedAndTheRestIsJournalledAsWithoutThem) {
  const std::string sha(64, 'a');
  const auto wrapper_row = [&](const std::string& artifact) {
    return ",2026-06-15T12:00:00+02:00,2026-06-15T10:00:00Z,2026-06,Tool," + artifact + ",C:\\d\\" +
           artifact + ",Lokaler Wrapper,Zentrale Signierung,Valid,op-1,CN=Test," + sha +
           ",,,Direkt protokolliert\r\n";
  };
  const std::string auto_head = "Timestamp,ArtifactPath,Reason\n2026-06-15T10:00:00Z,C:\\a\\One.exe,r1\n";
  const std::string auto_tail = "2026-06-17T10:00:00Z,C:\\a\\Three.exe,r3\n";
  const std::string manual_head = BOM + HEADER + wrapper_row("A.exe");
  const std::string manual_tail = wrapper_row("C.exe");
  const std::string cut_row = wrapper_row("B.exe").substr(0, 40);  // ends inside TimestampUTC
  struct Case {
    const char* what;
    bool manual;
    std::string damaged;  // between the head and the tail, or behind the tail when it is `last`
    std::string byte;     // how the finding names the first damaged byte
    bool last = false;
  };
  const std::vector<Case> cases = {
      {"a cut UTF-8 sequence closed as a line", true, cut_row + "\xE2\x82\r\n", "0xe2"},
      {"a cut inside an open quote, closed with the quote", true,
       ",2026-06-15T12:00:00+02:00,2026-06-15T10:00:00Z,2026-06,Tool,B.exe,\"C:\\d\\B\xC3\"\r\n", "0xc3"},
      {"NUL padding closed as a line of its own", true, std::string(300, '\0') + "\r\n", "0x00"},
      {"NUL padding after a cut row", true, cut_row + std::string(7, '\0') + "\r\n", "0x00"},
      {"a quoted cell over two lines, damaged in its second", false,
       "2026-06-16T10:00:00Z,C:\\a\\Two.exe,\"first\nsec\xFFond\"\n", "0xff"},
      {"Latin-1 with a lone CR as line end", false,
       "2026-06-16T10:00:00Z,C:\\a\\Pr\xFC"
       "fung.exe,r2\r",
       "0xfc"},
      {"the last line, not yet closed", false, "2026-06-16T10:00:00Z,C:\\a\\Two.exe," + std::string(3, '\0'),
       "0x00", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string head = c.manual ? manual_head : auto_head;
    const std::string tail = c.manual ? manual_tail : auto_tail;
    const std::string damaged_log = head + (c.last ? tail + c.damaged : c.damaged + tail);
    const fs::path log = src / (c.manual ? "manual-signature-log.csv" : "signature-log.csv");
    for (const fs::path& folder : {ws, dir / "clean", src}) fs::remove_all(folder);
    fs::create_directories(src);
    write_bytes(log, damaged_log);
    const SyncOutcome outcome = sync_journal_checked(ws, src, true, NOW);
    const std::size_t offset = head.size() + (c.last ? tail.size() : 0);
    const std::size_t at = damaged_log.find_first_of(std::string("\0\xC3\xE2\xFC\xFF", 5), offset);
    const std::string finding =
        "'" + log.string() + "': Die Zeile ab Byte " + std::to_string(offset) + " ist beschädigt (Byte " +
        c.byte + " an Position " + std::to_string(at) +
        (c.byte == "0x00" ? " ist ein NUL-Byte" : " ist kein gültiges UTF-8") +
        "); sie wird nicht ins Journal übernommen, die übrigen Zeilen werden gelesen.";
    std::vector<std::string> findings;
    for (const LedgerFinding& f : outcome.findings) {
      EXPECT_EQ(f.kind, LedgerFinding::Kind::DamagedRow);
      findings.push_back(f.message_de);
    }
    EXPECT_EQ(findings, std::vector<std::string>{"Warnung: " + finding});
    EXPECT_EQ(outcome.records.size(), 2u);

    // The same log without the damaged line gives the same journal, byte for byte.
    write_bytes(log, head + tail);
    const RecordList clean = sync_journal(dir / "clean", src, false, NOW);
    EXPECT_EQ(outcome.records, clean);
    EXPECT_EQ(read_bytes(ws / "kelmora.csv"), read_bytes(dir / "clean" / "kelmora.csv"));

    write_bytes(log, damaged_log);
    const AuditReport audit = audit_ledger(ws, src);
    EXPECT_TRUE(audit.broken);
    EXPECT_THAT(audit.lines, Contains(finding));
  }
}

TEST_F(SyncTest, WorkspaceThatCannotBeCreatedFails) {
  write_bytes(dir / "blocker", "a file");
  EXPECT_THROW(sync_journal(dir / "blocker" / "journal", src, true, NOW), FileError);
}

// A folder written by "team sync" holds every machine's entries: a synchronisation from this
// machine's logs would replace them with its own, so it is refused and the file stays as it was.
TEST_F(SyncTest, AFolderHoldingATeamJournalIsNotOverwritten) {
  fs::create_directories(ws);
  const std::string team_journal = BOM + HEADER.substr(0, HEADER.size() - 2) + ",Agent\r\n";
  write_bytes(ws / "kelmora.csv", team_journal);
  try {
    sync_journal(ws, src, true, NOW);
    ADD_FAILURE() << "a team journal was overwritten";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("hält ein Team-Journal"));
  }
  Synchroniser synchroniser;
  EXPECT_THROW(synchroniser.run(ws, src), Error);
  EXPECT_EQ(read_bytes(ws / "kelmora.csv"), team_journal);
  EXPECT_FALSE(fs::exists(ws / "kelmora-ledger.jsonl"));
}

// A file under a temporary name may be another writer's, even one of an older version using the
// fixed name: it is left alone, and the synchronisation goes on under a name of its own.
TEST_F(SyncTest, LeftOverTemporaryFilesAreLeftAlone) {
  fs::create_directories(ws);
  write_bytes(ws / "kelmora.csv.tmp", "interrupted run");
  sync_journal(ws, src, true, NOW);
  EXPECT_EQ(read_bytes(ws / "kelmora.csv.tmp"), "interrupted run");
  EXPECT_EQ(read_bytes(ws / "kelmora.csv"), BOM + HEADER);
}

// The signing folder may be writable by others: a link planted under the temporary name, in the
// workspace or beside the legacy copy, must not redirect the journal into someone else's file.
TEST_F(SyncTest, LinksPlantedUnderTheTemporaryNamesAreNotFollowed) {
  fs::create_directories(ws);
  fs::create_directories(src);
  write_bytes(src / "signature-log.csv", "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a\\Tool.exe\n");
  write_bytes(dir / "opfer.txt", "fremde Datei");
  fs::create_symlink(dir / "opfer.txt", ws / "kelmora.csv.tmp");
  fs::create_symlink(dir / "opfer.txt", src / "kelmora.csv.tmp");
  const RecordList records = sync_journal(ws, src, true, NOW);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(read_bytes(dir / "opfer.txt"), "fremde Datei");
  EXPECT_EQ(read_bytes(ws / "kelmora.csv"), journal_csv_text(records));
  EXPECT_EQ(read_bytes(src / "kelmora.csv"), journal_csv_text(records));
  EXPECT_TRUE(fs::is_symlink(ws / "kelmora.csv.tmp"));
  EXPECT_TRUE(fs::is_symlink(src / "kelmora.csv.tmp"));

  // A dangling link must not create its target either.
  fs::remove(src / "kelmora.csv.tmp");
  fs::create_symlink(dir / "neu-angelegt.txt", src / "kelmora.csv.tmp");
  sync_journal(ws, src, true, NOW);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "neu-angelegt.txt")));
  EXPECT_EQ(read_bytes(src / "kelmora.csv"), journal_csv_text(records));
}

// The mirror lies in a folder others can write: what they plant there must not stop the journal or the
// ledger. A folder in the copy's own place is never removed; one under the old fixed temporary name no
// longer stands in the way, since every writer takes a temporary name of its own.
TEST_F(SyncTest, AMirrorThatCannotBeWrittenIsAWarningAndTheLedgerIsStillKept) {
  fs::create_directories(src / "kelmora.csv.tmp" / "inhalt");
  write_bytes(src / "signature-log.csv", "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a\\Tool.exe\n");
  EXPECT_TRUE(sync_journal_checked(ws, src, true, NOW).findings.empty());
  EXPECT_EQ(read_bytes(src / "kelmora.csv"), read_bytes(ws / "kelmora.csv"));
  EXPECT_TRUE(fs::is_directory(src / "kelmora.csv.tmp" / "inhalt"));

  {
    const char* blocked = "kelmora.csv";
    SCOPED_TRACE(blocked);
    fs::remove_all(dir / "journal");
    fs::remove_all(src);
    fs::create_directories(src / blocked / "inhalt");
    write_bytes(src / "signature-log.csv", "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a\\Tool.exe\n");
    const SyncOutcome outcome = sync_journal_checked(ws, src, true, NOW);
    ASSERT_EQ(outcome.findings.size(), 1u);
    EXPECT_EQ(outcome.findings[0].kind, LedgerFinding::Kind::MirrorFailed);
    EXPECT_THAT(outcome.findings[0].message_de,
                AllOf(StartsWith("Warnung: Die Kopie des Journals im Signierordner konnte nicht geschrieben "
                                 "werden: "),
                      HasSubstr((src / blocked).string() + "'")));
    EXPECT_THAT(read_bytes(ws / "kelmora.csv"), HasSubstr("Tool.exe"));
    ASSERT_TRUE(read_ledger(ws));
    EXPECT_EQ(read_ledger(ws)->entries.size(), 1u);
    EXPECT_TRUE(fs::is_directory(src / blocked / "inhalt"));
  }
}

// The signing folder's lock is shared with other workspaces' mirrors: one that cannot be taken stops the
// copy only, which is a warning like any mirror that cannot be written.
TEST_F(SyncTest, ASigningFolderWhoseLockCannotBeTakenFailsOnlyTheMirror) {
  fs::create_directories(src);
  write_bytes(src / "kelmora.csv", "alte Kopie");
  write_bytes(src / "signature-log.csv", "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a\\Tool.exe\n");
  // A folder under the signing folder's lock file blocks the copy (it is never removed).
  fs::create_directories(src / "kelmora.lock" / "inhalt");
  const SyncOutcome outcome = sync_journal_checked(ws, src, true, NOW);
  ASSERT_EQ(outcome.findings.size(), 1u);
  EXPECT_EQ(outcome.findings[0].kind, LedgerFinding::Kind::MirrorFailed);
  EXPECT_THAT(outcome.findings[0].message_de, HasSubstr((src / "kelmora.lock").string() + "'"));
  EXPECT_THAT(read_bytes(ws / "kelmora.csv"), HasSubstr("Tool.exe"));
  EXPECT_EQ(read_bytes(src / "kelmora.csv"), "alte Kopie");
  EXPECT_TRUE(fs::is_directory(src / "kelmora.lock" / "inhalt"));
  ASSERT_TRUE(read_ledger(ws));
  EXPECT_EQ(read_ledger(ws)->entries.size(), 1u);
}

#ifndef _WIN32
// The journal and its copy are written by a second thread while rows are formatted; a failure there,
// in the middle of a large journal, must still reach the caller and leave every file as it was.
TEST_F(SyncTest, AWriteFailureInTheMiddleOfALargeJournalKeepsBothCopies) {
  fs::create_directories(src);
  write_bytes(src / "signature-log.csv", "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a\\Tool.exe\n");
  sync_journal(ws, src, true, NOW);
  const std::string before = read_bytes(ws / "kelmora.csv");
  std::string log = "Timestamp,ArtifactPath,RunId\n";
  for (int i = 0; i < 30'000; ++i)
    log += "2026-06-15T10:00:00Z,C:\\builds\\" + std::string(100, 'x') + "\\Tool-" + std::to_string(i) +
           ".exe,run-" + std::to_string(i) + "\n";
  write_bytes(src / "signature-log.csv", log);
  const std::string result = testing::run_in_child(
      [] {
        const std::string error =
            testing::file_error_of([] { sync_journal(fs::path("journal"), fs::path("signing"), true, NOW); });
        const bool expected = ::testing::Value(
            error, ::testing::MatchesRegex("\\[Errno 27\\] File too large: 'journal/kelmora\\.csv" +
                                           std::string(testing::TEMPORARY_SUFFIX) + "'"));
        return expected ? std::string() : error;
      },
      testing::ChildSetup{.folder = dir.path(), .max_file_size = std::uint64_t{4} << 20});
  EXPECT_EQ(result, "");
  EXPECT_EQ(read_bytes(ws / "kelmora.csv"), before);
  EXPECT_EQ(read_bytes(src / "kelmora.csv"), before);
  EXPECT_THAT(testing::temporary_files(ws), IsEmpty());
  EXPECT_THAT(testing::temporary_files(src), IsEmpty());
}

// The signing folder is shared: what stands under a log's name is read only when it is a regular file
// of plausible size. A link could lead to a file only the user may read (whose rows the mirror would
// carry into the shared folder), a pipe would wait for a writer for ever.
TEST_F(SyncTest, RawLogsAreReadOnlyAsRegularFilesOfPlausibleSize) {
  fs::create_directories(src);
  const std::string row = "2026-06-15T10:00:00Z,C:\\a\\Tool.exe\n";
  write_bytes(src / "signature-log.csv", "Timestamp,ArtifactPath\n" + row);
  sync_journal(ws, src, true, NOW);
  const std::string before = read_bytes(ws / "kelmora.csv");
  const fs::path manual = src / "manual-signature-log.csv";
  write_bytes(dir / "privat.csv", "Program\nGeheim\n");
  const std::string named = "'" + manual.string() + "': ";
  const std::string big_manual = "Program\n" + std::string(120, 'x') + "\n";  // longer than the automatic log
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::optional<std::string> limit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"link to a private file", [&] { fs::create_symlink(dir / "privat.csv", manual); }, std::nullopt,
       named + "eine Verknüpfung wird nicht gelesen, nur eine gewöhnliche Datei"},
      {"pipe without a writer", [&] { ASSERT_EQ(::mkfifo(manual.c_str(), 0600), 0); }, std::nullopt,
       named + "keine gewöhnliche Datei (Gerät, Pipe oder Socket); sie wird nicht gelesen"},
      {"larger than the limit", [&] { write_bytes(manual, big_manual); }, "100",
       named +
           "größer als die Grenze von 100 Bytes. So groß wird kein Signaturprotokoll (eine Million "
           "Signaturen sind etwa 200 MB); die Grenze hält eine beschädigte oder untergeschobene Datei vom "
           "Speicher fern. Ein echtes größeres Protokoll liest Kelmora, wenn KELMORA_MAX_LOG_BYTES die "
           "Grenze anhebt."},
      {"limit that is no number", [&] { write_bytes(manual, big_manual); }, "1 GB",
       "KELMORA_MAX_LOG_BYTES ist keine gültige Größe in Bytes: '1 GB'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    const testing::ScopedEnv limit{"KELMORA_MAX_LOG_BYTES", c.limit};
    EXPECT_THAT([&] { sync_journal(ws, src, true, NOW); }, ThrowsMessage<Error>(StrEq(c.message)));
    EXPECT_EQ(read_bytes(ws / "kelmora.csv"), before);
    EXPECT_EQ(read_bytes(src / "kelmora.csv"), before);
    fs::remove(manual);
  }
  // A raised limit lets the log in.
  write_bytes(manual, big_manual);
  const testing::ScopedEnv limit{"KELMORA_MAX_LOG_BYTES", " " + std::to_string(big_manual.size()) + " "};
  EXPECT_EQ(sync_journal(ws, src, true, NOW).size(), 2U);
}

TEST_F(SyncTest, AnUnreadableRawLogFailsAndKeepsThePreviousJournal) {
  fs::create_directories(src);
  write_bytes(src / "signature-log.csv", "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a\\Tool.exe\n");
  sync_journal(ws, src, true, NOW);
  const std::string before = read_bytes(ws / "kelmora.csv");
  write_bytes(src / "manual-signature-log.csv", "Program\nNeu\n");
  fs::permissions(src / "manual-signature-log.csv", fs::perms::none);
  // Permissions do not bind root: the synchronisation runs as an ordinary user owning both folders.
  const std::string result = testing::run_in_child(
      [] {
        try {
          sync_journal(fs::path("journal"), fs::path("signing"), true, NOW);
        } catch (const FileError& e) {
          const std::string expected = "[Errno 13] Permission denied: 'signing/manual-signature-log.csv'";
          return e.what() == expected ? std::string() : std::string(e.what());
        }
        return std::string("no FileError");
      },
      testing::ChildSetup{.folder = dir.path(), .unprivileged = true});
  EXPECT_EQ(result, "");
  EXPECT_EQ(read_bytes(ws / "kelmora.csv"), before);
  EXPECT_EQ(read_bytes(src / "kelmora.csv"), before);
}
#endif

TEST_F(SyncTest, MalformedCsvKeepsEveryRowAndAQuoteNeverClosedIsReported) {
  fs::create_directories(src);
  const std::string head =
      "Timestamp,ArtifactPath,Reason\n"
      "2026-06-15T10:00:00Z,\"C:\\a\\x.exe\"junk,r1\n"
      "2026-06-16T10:00:00Z,C:\\b\\y.exe,";
  write_bytes(src / "signature-log.csv", head +
                                             "\"unclosed\n"
                                             "2026-06-17T10:00:00Z,C:\\c\\z.exe,r3\n");
  for (timeutil::Seconds now : {NOW, NOW + 60}) {  // reported on every synchronisation
    const SyncOutcome outcome = sync_journal_checked(ws, src, true, now);
    const RecordList& records = outcome.records;
    ASSERT_EQ(records.size(), 3u);
    // A quote never closed ends with its line: the row after it is a row of its own.
    EXPECT_EQ(records[0][Field::ArtifactPath], "C:\\c\\z.exe");
    EXPECT_EQ(records[1][Field::Notes], "unclosed");
    EXPECT_EQ(records[2][Field::ArtifactPath], "C:\\a\\x.exejunk");
    ASSERT_EQ(outcome.findings.size(), 1u);
    EXPECT_EQ(outcome.findings[0].kind, LedgerFinding::Kind::UnclosedQuote);
    EXPECT_EQ(outcome.findings[0].message_de,
              "Warnung: '" + (src / "signature-log.csv").string() +
                  "': Das Feld in Anführungszeichen ab Byte " + std::to_string(head.size()) +
                  " wird nie geschlossen; die Zeilen danach werden als eigene "
                  "Zeilen gelesen.");
  }
  const AuditReport audit = audit_ledger(ws, src);
  EXPECT_TRUE(audit.broken);
  const std::string said = "ab Byte " + std::to_string(head.size()) + " wird nie geschlossen";
  EXPECT_TRUE(std::any_of(audit.lines.begin(), audit.lines.end(),
                          [&](const std::string& line) { return line.find(said) != std::string::npos; }));
  // Only the first finding of it kept the journal it replaced (there was none yet), later ones do not.
  for (const auto& e : fs::directory_iterator(ws))
    EXPECT_FALSE(e.path().filename().string().starts_with("kelmora.csv.before-")) << e.path();
}

// The wrapper writes every journal field and "Lokaler Wrapper" in each of its rows; one that is cut off
// (a crash, or read while still being written) or damaged must not enter the journal as if it were
// whole. Hand-written rows read as they always did.
TEST_F(SyncTest, TheWrappersIncompleteRowsStayOutOfTheJournalAndAreReported) {
  std::string wrapper_header;
  for (std::string_view name : JOURNAL_FIELDS)
    wrapper_header += std::string(wrapper_header.empty() ? "" : ",") += name;
  wrapper_header += "\r\n";
  const std::string sha(64, 'a');
  const auto row = [](const std::string& artifact, const std::string& mode, const std::string& digest) {
    return ",2026-06-15T12:00:00+02:00,2026-06-15T10:00:00Z,2026-06,Tool," + artifact + ",C:\\d\\" +
           artifact + "," + mode + ",Zentrale Signierung,Valid,op-1,CN=Test," + digest;
  };
  const std::string tail = ",,,Direkt protokolliert\r\n";
  const std::string whole = row("A.exe", "Lokaler Wrapper", sha) + tail;
  // The row up to where `marker` starts.
  const auto cut_before = [&](const std::string& artifact, const std::string& marker) {
    const std::string full = row(artifact, "Lokaler Wrapper", sha);
    return full.substr(0, full.find(marker));
  };
  struct Case {
    const char* name;
    std::string header;
    std::string second;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"whole", wrapper_header, row("B.exe", "Lokaler Wrapper", std::string(64, 'F')) + tail, true},
      {"digest cut short", wrapper_header, row("B.exe", "Lokaler Wrapper", sha.substr(0, 40)) + "\r\n",
       false},
      {"trailing columns missing", wrapper_header, row("B.exe", "Lokaler Wrapper", sha) + ",\r\n", false},
      {"digest not hexadecimal", wrapper_header,
       row("B.exe", "Lokaler Wrapper", std::string(63, 'a') + "g") + tail, false},
      {"cut while being written", wrapper_header, row("B.exe", "Lokaler Wrapper", sha) + ",no", false},
      {"cut inside its capture mode and closed", wrapper_header,
       cut_before("B.exe", ",Lokaler") + ",Lokaler Wr\r\n", false},
      // No rule tells this one from a hand-written row that leaves its last cells to their defaults.
      {"cut before its capture mode: read as a hand-written row", wrapper_header,
       cut_before("B.exe", ",Lokaler") + "\r\n", true},
      {"hand-written with another capture mode", wrapper_header, row("B.exe", "Von Hand", "") + "\r\n", true},
      {"a log without the wrapper's columns", wrapper_header.substr(wrapper_header.find(',') + 1),
       row("B.exe", "Lokaler Wrapper", "").substr(1) + "\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "journal");
    fs::remove_all(src);
    fs::create_directories(src);
    const std::string first = c.header == wrapper_header ? whole : whole.substr(1);
    write_bytes(src / "manual-signature-log.csv", c.header + first + c.second);
    const SyncOutcome outcome = sync_journal_checked(ws, src, true, NOW);
    EXPECT_EQ(outcome.records.size(), c.kept ? 2u : 1u);
    EXPECT_THAT(read_bytes(ws / "kelmora.csv"), HasSubstr("A.exe"));
    if (c.kept) {
      EXPECT_TRUE(outcome.findings.empty());
      EXPECT_THAT(read_bytes(ws / "kelmora.csv"), HasSubstr("B.exe"));
    } else {
      ASSERT_EQ(outcome.findings.size(), 1u);
      EXPECT_EQ(outcome.findings[0].kind, LedgerFinding::Kind::IncompleteRow);
      EXPECT_EQ(
          outcome.findings[0].message_de,
          "Warnung: '" + (src / "manual-signature-log.csv").string() + "': Die Zeile des Wrappers ab Byte " +
              std::to_string(c.header.size() + first.size()) +
              " ist unvollständig (Spalten fehlen oder FileSha256 hat nicht 64 Hexadezimalziffern); sie "
              "wird nicht ins Journal übernommen.");
      EXPECT_THAT(read_bytes(ws / "kelmora.csv"), Not(HasSubstr("B.exe")));
    }
  }

  // Reading on: a row read half-written is kept out and reported where the whole reading reports it,
  // and comes in once it is finished.
  fs::remove_all(dir / "journal");
  write_bytes(src / "manual-signature-log.csv", wrapper_header + whole);
  Synchroniser synchroniser;
  EXPECT_TRUE(synchroniser.run(ws, src, true, NOW).findings.empty());
  const std::string half = row("B.exe", "Lokaler Wrapper", sha.substr(0, 20));
  write_bytes(src / "manual-signature-log.csv", wrapper_header + whole + half);
  const SyncOutcome cut = synchroniser.run(ws, src, true, NOW + 60);
  EXPECT_TRUE(synchroniser.last_run_was_incremental());
  EXPECT_EQ(cut.records.size(), 1u);
  ASSERT_EQ(cut.findings.size(), 1u);
  EXPECT_EQ(cut.findings[0].message_de,
            sync_journal_checked(dir / "oracle", src, true, NOW + 60).findings.at(0).message_de);
  std::string log = wrapper_header + whole + half + sha.substr(20) + tail;
  write_bytes(src / "manual-signature-log.csv", log);
  const SyncOutcome finished = synchroniser.run(ws, src, true, NOW + 120);
  EXPECT_TRUE(finished.findings.empty());
  EXPECT_EQ(finished.records.size(), 2u);

  // A row cut short and closed (by the wrapper's next run after a crash) stays in the part read before:
  // reading on reports it on every run, as the full reading does, and the audit lists it.
  const std::vector<std::string> growth = {row("C.exe", "Lokaler Wrapper", sha.substr(0, 30)) + "\r\n",
                                           row("D.exe", "Lokaler Wrapper", sha) + tail, ""};
  std::string reported;
  for (std::size_t i = 0; i < growth.size(); ++i) {
    SCOPED_TRACE(i);
    log += growth[i];
    write_bytes(src / "manual-signature-log.csv", log);
    const timeutil::Seconds now = NOW + 180 + 60 * static_cast<timeutil::Seconds>(i);
    const SyncOutcome got = synchroniser.run(ws, src, true, now);
    EXPECT_TRUE(synchroniser.last_run_was_incremental());
    fs::remove_all(dir / "oracle");
    const SyncOutcome expected = sync_journal_checked(dir / "oracle", src, true, now);
    EXPECT_EQ(got.records, expected.records);
    ASSERT_EQ(got.findings.size(), 1u);
    EXPECT_EQ(got.findings[0].message_de, expected.findings.at(0).message_de);
    reported = got.findings[0].message_de;
    EXPECT_EQ(got.records.size(), i == 0 ? 2u : 3u);
  }
  const AuditReport audit = audit_ledger(ws, src);
  EXPECT_TRUE(audit.broken);
  EXPECT_THAT(audit.lines, Contains(reported.substr(std::string_view("Warnung: ").size())));
}

TEST_F(SyncTest, ByteOrderMarkMakesNoDifference) {
  const std::string log = "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a\\Tool.exe\n";
  fs::create_directories(src);
  write_bytes(src / "signature-log.csv", log);
  const RecordList plain = sync_journal(ws, src, true, NOW);
  write_bytes(src / "signature-log.csv", BOM + log);
  EXPECT_EQ(sync_journal(ws, src, true, NOW), plain);
}

TEST_F(SyncTest, ReadCsvOfMissingFileOrFolderIsEmpty) {
  EXPECT_TRUE(detail::read_csv(dir / "missing.csv").rows.empty());
  EXPECT_TRUE(detail::read_csv(dir.path()).rows.empty());
}

TEST(Locations, WorkspaceAndSourceRootFromTheEnvironment) {
  TempDir dir;
  testing::ScopedEnv signing("TERVANE_SIGNING_ROOT", std::nullopt);
  {
    testing::ScopedEnv root("KELMORA_ROOT", "  " + (dir / "ws").string() + "\t");
    EXPECT_EQ(default_workspace(), dir / "ws");
    // No central signing folder here: the raw logs are expected beside the journal.
    EXPECT_EQ(default_source_root(), dir / "ws");
    EXPECT_EQ(default_source_root(dir / "other"), dir / "other");
  }
  {
    testing::ScopedEnv root("KELMORA_ROOT", "   ");
    testing::ScopedEnv local("LOCALAPPDATA", "");
    EXPECT_EQ(default_workspace(), fs::path("TervaneSoftware") / "Kelmora" / "data");
  }
  {
    testing::ScopedEnv root("KELMORA_ROOT", std::nullopt);
    testing::ScopedEnv local("LOCALAPPDATA", (dir / "appdata").string());
    EXPECT_EQ(default_workspace(), dir / "appdata" / "TervaneSoftware" / "Kelmora" / "data");
  }
  {
    testing::ScopedEnv local("LOCALAPPDATA", std::nullopt);
    testing::ScopedEnv home("HOME", dir.path().string());
    EXPECT_EQ(application_data_folder(), dir / "TervaneSoftware" / "Kelmora");
  }
  testing::ScopedEnv source("TERVANE_SIGNING_ROOT", " rel/signing ");
  EXPECT_EQ(default_source_root(dir / "ws"), fs::path("rel/signing"));
}

TEST(Locations, BundleFolderOfDevelopmentAndPackagedRuns) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  // A test runs from the build tree: a development run reading the source tree's data folder.
  EXPECT_FALSE(is_packaged_run());
  EXPECT_EQ(bundle_folder_for(dir / "bin"), fs::path(build::SOURCE_DATA_DIR));
  EXPECT_EQ(bundled_resource("versionen.txt"), bundle_folder() / "versionen.txt");
  fs::create_directories(dir / "share" / "kelmora");
  EXPECT_EQ(bundle_folder_for(dir / "bin"), (dir / "share" / "kelmora").lexically_normal());
}

}  // namespace
}  // namespace kelmora
