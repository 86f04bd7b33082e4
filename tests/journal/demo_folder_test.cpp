// The demo signing folder read end to end: every feature of the raw logs it was made to show.
#include <gtest/gtest.h>

#include <algorithm>

#include "journal/stats.hpp"
#include "journal/sync.hpp"
#include "journal_test_util.hpp"
#include "support/test_support.hpp"

namespace kelmora {
namespace {

// Returns a pointer into the list passed in, so it is usable only while that list lives and keeps
// its elements in place. With several matches the first one wins, and with none the result is
// null, so callers check it before they dereference it.
const JournalRecord* find_by(const RecordList& records, Field field, std::string_view value) {
  for (const auto& r : records)
    if (r[field] == value) return &r;
  return nullptr;
}

TEST(DemoFolder, SynchronisesEveryFeature) {
  testing::TempDir dir;
  fs::copy(KELMORA_DEMO_DIR, dir / "signing", fs::copy_options::recursive);
  // The removal is no error when the demo folder carries no journal copy, and it touches only the
  // temporary copy of the folder.
  fs::remove(dir / "signing" / "kelmora.csv");
  const RecordList records = sync_journal(dir / "journal", dir / "signing", true, testing::NOW);

  // 224 automatic and 43 manual rows; one manual row re-signs an automatic entry and replaces it.
  ASSERT_EQ(records.size(), 266u);
  const JournalRecord* resigned = find_by(records, Field::OperationId, "op-resign-1");
  ASSERT_NE(resigned, nullptr);
  EXPECT_EQ(resigned->origin(), RecordOrigin::Manual);
  EXPECT_EQ(resigned->operator[](Field::Program), "VELQUOR Machine");
  // The manual row must have taken over the RecordId of the automatic entry. A count of 2 would
  // mean that both were kept side by side.
  EXPECT_EQ(std::count_if(
                records.begin(), records.end(),
                [&](const JournalRecord& r) { return r[Field::RecordId] == (*resigned)[Field::RecordId]; }),
            1);

  const JournalRecord* stale_month = find_by(records, Field::OperationId, "op-test-1");
  ASSERT_NE(stale_month, nullptr);
  EXPECT_EQ((*stale_month)[Field::Month], "2026-10");
  EXPECT_EQ((*stale_month)[Field::CaptureMode], "Lokaler Wrapper (Testlauf)");

  const JournalStats stats = calculate_stats(records, testing::NOW);
  const auto has_program = [&](std::string_view name) {
    return std::any_of(stats.programs.begin(), stats.programs.end(),
                       [&](const auto& p) { return p.first == name; });
  };
  for (std::string_view name : {"Kelmora", "PlotWise", "VELQUOR Machine", "TKR Stations", "Quillo",
                                "LumenBackup", "Prüfstand Monitor"})
    EXPECT_TRUE(has_program(name)) << name;
  // Together with the seven names found above, a size of 7 rules out an eighth program and also a
  // name listed twice.
  EXPECT_EQ(stats.programs.size(), 7u);
  EXPECT_EQ(stats.monthly.size(), 7u);  // June to December
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const JournalRecord& r) {
    return r[Field::Notes].ends_with("; ZIP-Eintrag: Quillo.exe") && r[Field::ArtifactName] == "Quillo.exe";
  }));
  EXPECT_NE(find_by(records, Field::Source, "Historischer Import"), nullptr);
  EXPECT_NE(find_by(records, Field::ArtifactName, "Kelmora-Setup.exe"), nullptr);
  // find_by compares whole values, so the hit for the shorter name above cannot come from this
  // longer one.
  EXPECT_EQ(find_by(records, Field::ArtifactName, "Tervane-Kelmora-Setup.exe"), nullptr);
  EXPECT_NE(find_by(records, Field::Notes, "Nachträgliche Signatur nach Zertifikatswechsel"), nullptr);

  // Newest first, and the journal file holds exactly these rows.
  EXPECT_TRUE(
      std::is_sorted(records.begin(), records.end(), [](const JournalRecord& a, const JournalRecord& b) {
        // The strict comparison lets rows with equal times pass in either order. Comparing text
        // gives time order as long as the UTC values share one fixed-width form.
        return a[Field::TimestampUTC] > b[Field::TimestampUTC];
      }));
  EXPECT_EQ(testing::read_bytes(dir / "journal" / "kelmora.csv"), journal_csv_text(records));
}

}  // namespace
}  // namespace kelmora
