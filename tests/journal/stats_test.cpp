/*
 * Checks the figures drawn from a list of journal records: rounded monthly averages, counts for
 * today, the ISO week and the months, ranked count maps, the time range and the JSON text. Test
 * records come from one helper with fixed defaults, so a test names just the fields it is about; a
 * second helper repeats it to fill whole months. The list then goes to calculate_stats() together
 * with the moment to count as now, which makes the results independent of the day the tests run.
 * Rounding and the reading of UTC times are also checked by direct calls.
 */
#include "journal/stats.hpp"

#include <gtest/gtest.h>

#include "journal_test_util.hpp"
#include "support/record_builder.hpp"

namespace kelmora {
namespace {

using testing::NOW;
using testing::utc_seconds;

// An empty `local` is replaced by a day in 2020, far from the moments used as now, so such a
// record adds nothing to today or the week. An empty `utc` is passed on as it is, because some
// tests need records without one.
JournalRecord record(std::string_view month, std::string_view program = "P", std::string_view local = "",
                     std::string_view utc = "") {
  return testing::RecordBuilder(RecordOrigin::Automatic)
      .set(Field::Month, month)
      .set(Field::Program, program)
      .set(Field::TimestampLocal, local.empty() ? "2020-01-01T00:00:00+01:00" : local)
      .set(Field::TimestampUTC, utc)
      .set(Field::Source, "S")
      .set(Field::CaptureMode, "C")
      .set(Field::RecordQuality, "Q");
}

// Records of the given months, `counts[i]` records in month "2026-0<i+1>".
RecordList months_with(std::initializer_list<int> counts) {
  RecordList list;
  int month = 1;
  // {2, 3} gives two records in 2025-01 and three in 2025-02. The month moves on after a count of
  // 0 as well, which would leave a gap.
  for (int n : counts) {
    for (int i = 0; i < n; ++i)
      list.push_back(record("2025-" + std::string(month < 10 ? "0" : "") + std::to_string(month)));
    ++month;
  }
  return list;
}

TEST(MonthAverage, RoundingAndTextForm) {
  const struct {
    std::int64_t sum, months;
    std::string text;
    bool whole;
  } cases[] = {
      {0, 0, "0.0", false},   {9, 4, "2.2", false},  // 2.25: an exact tie goes to even
      {7, 2, "3.5", false},   {4, 2, "2", true},
      {4, 3, "1.3", false},   {74, 25, "3.0", false},  // 2.96 stays a fraction
      {6, 2, "3", true},      {11, 4, "2.8", false},   // 2.75 -> 2.8
      {51, 20, "2.5", false}, {1, 1, "1", true},
  };
  // 51/20 is 2.55, but the nearest double lies just below that, hence 2.5 and not 2.6. 74/25
  // rounds to 3.0 and keeps its decimal, whereas 6/2 divides evenly and is written "3". Zero
  // months give "0.0" instead of a division by zero.
  for (const auto& c : cases) {
    const MonthAverage a = month_average(c.sum, c.months);
    EXPECT_EQ(a.text(), c.text) << c.sum << "/" << c.months;
    EXPECT_EQ(a.whole, c.whole) << c.sum << "/" << c.months;
  }
  // The double's own decimal value decides: 2.35 lies above the tie, 0.25 and 0.45 on or below it.
  EXPECT_EQ(round_one_decimal(2.35), 2.4);
  // 2.25 can be stored exactly, so it is a true tie and goes to the even digit; the same holds for
  // -2.25 below.
  EXPECT_EQ(round_one_decimal(2.25), 2.2);
  EXPECT_EQ(round_one_decimal(0.45), 0.5);  // 0.45 is stored as 0.450000000000000011...
  EXPECT_EQ(round_one_decimal(0.05), 0.1);
  EXPECT_EQ(round_one_decimal(0.04999), 0.0);
  // Far beyond the range of a 64-bit integer, so rounding must not pass through one. A double this
  // large has no decimals and comes back unchanged.
  EXPECT_EQ(round_one_decimal(1e300), 1e300);
  EXPECT_EQ(round_one_decimal(-2.25), -2.2);
}

TEST(CalculateStats, EmptyList) {
  // Comparing the whole text also fixes the order of the keys, the indentation and the form of
  // empty parts: {} for the maps, "" for the time range and 0.0 for the average.
  const JournalStats s = calculate_stats({}, NOW);
  EXPECT_EQ(
      s.to_json_text("\n"),
      "{\n"
      "  \"generated_at\": \"2026-12-16T11:00:00+01:00\",\n"
      "  \"total\": 0,\n"
      "  \"current_month\": \"2026-12\",\n"
      "  \"current_month_count\": 0,\n"
      "  \"previous_month\": \"2026-11\",\n"
      "  \"previous_month_count\": 0,\n"
      "  \"average_completed_months\": 0.0,\n"
      "  \"today_count\": 0,\n"
      "  \"week_count\": 0,\n"
      "  \"monthly\": {},\n"
      "  \"programs\": {},\n"
      "  \"sources\": {},\n"
      "  \"capture_modes\": {},\n"
      "  \"qualities\": {},\n"
      "  \"first_record_utc\": \"\",\n"
      "  \"last_record_utc\": \"\",\n"
      "  \"coverage_note_de\": \"Die automatische Signierung ist seit Juni 2026 erfasst. Frühere und bis "
      "zum 2. August 2026 manuell ausgeführte Signaturen können fehlen; August ist daher zunächst eine "
      "Untergrenze.\",\n"
      "  \"coverage_note_en\": \"Automatic signing has been recorded since June 2026. Earlier signatures "
      "and manual signatures made before 2 August 2026 may be missing, so August initially represents a "
      "lower bound.\"\n"
      "}");
}

TEST(CalculateStats, MonthsAndAverage) {
  RecordList list = months_with({2, 3, 2, 2});
  list.push_back(record("2026-12"));  // the current month does not take part
  list.push_back(record("2026-12"));
  list.push_back(record("2027-03"));  // a later month does
  list.push_back(record(""));         // an empty month is not counted
  const JournalStats s = calculate_stats(list, NOW);
  // 9 records from months_with() and 4 added ones. The one with an empty month counts here
  // although it is missing from the monthly list.
  EXPECT_EQ(s.total, 13);
  EXPECT_EQ(s.current_month_count, 2);
  EXPECT_EQ(s.previous_month_count, 0);
  EXPECT_EQ(s.average_completed_months.text(), "2");  // (2+3+2+2+1)/5
  // Newest month first, whatever the order of the records in the list.
  const CountList monthly{{"2027-03", 1}, {"2026-12", 2}, {"2025-04", 2},
                          {"2025-03", 2}, {"2025-02", 3}, {"2025-01", 2}};
  EXPECT_EQ(s.monthly, monthly);
  // Without the added records, 9 records fall on 4 months; 2.25 rounds to the even 2.2.
  EXPECT_EQ(calculate_stats(months_with({2, 3, 2, 2}), NOW).average_completed_months.text(), "2.2");
  EXPECT_EQ(calculate_stats({record("2026-12")}, NOW).average_completed_months.text(), "0.0");

  // January: the previous month lies in the year before.
  const JournalStats january = calculate_stats({record("2026-12")}, utc_seconds(2027, 1, 10, 12));
  EXPECT_EQ(january.current_month, "2027-01");
  EXPECT_EQ(january.previous_month, "2026-12");
  EXPECT_EQ(january.previous_month_count, 1);
}

TEST(CalculateStats, TodayAndIsoWeek) {
  const RecordList list{record("2026-12", "P", "2026-12-31T10:00:00+01:00"),
                        record("2027-01", "P", "2027-01-01T09:00:00+01:00"),
                        // written in another zone: 23:30 UTC on 31 December is 1 January in Berlin
                        record("2026-12", "P", "2026-12-31T23:30:00+00:00"),
                        record("2027-01", "P", "kaputt")};
  // Friday 1 January 2027 (2026-W53).
  const JournalStats friday = calculate_stats(list, utc_seconds(2027, 1, 1, 12));
  EXPECT_EQ(friday.today_count, 3);  // 1 January, the converted one, and the unreadable one
  // This week runs from Monday 28 December to Sunday 3 January, so it spans two years and takes in
  // all four records.
  EXPECT_EQ(friday.week_count, 4);
  // Monday 4 January 2027 (2027-W01): only the unreadable one, which stands for now.
  const JournalStats monday = calculate_stats(list, utc_seconds(2027, 1, 4, 12));
  EXPECT_EQ(monday.today_count, 1);
  EXPECT_EQ(monday.week_count, 1);
}

TEST(CalculateStats, CountMapsAndTimeRange) {
  const RecordList list{record("2026-12", "B", "", "2026-12-02T10:00:00Z"),
                        record("2026-12", "A", "", "2026-12-01T10:00:00Z"),
                        record("2026-11", "A", "", ""),
                        record("2026-11", "C", "", "gestern"),
                        record("2026-11", "B", "", "2026-11-30T10:00:00Z"),
                        record("2026-11", "", "", "")};
  const JournalStats s = calculate_stats(list, NOW);
  // B and A both twice: B occurs first. The empty program counts under the empty text.
  const CountList programs{{"B", 2}, {"A", 2}, {"C", 1}, {"", 1}};
  // C and the empty program both occur once, and again the one that comes earlier in the list goes
  // first.
  EXPECT_EQ(s.programs, programs);
  EXPECT_EQ(s.sources, (CountList{{"S", 6}}));
  // The empty UTC texts are left out; otherwise "" would sort before any date and become the
  // first. "gestern" takes part and ends up last, because 'g' has a higher code than any digit.
  EXPECT_EQ(s.first_record_utc, "2026-11-30T10:00:00Z");
  EXPECT_EQ(s.last_record_utc, "gestern");  // compared as text, by code point
}

TEST(UtcInstants, ReadsTimestampUtcAndLeavesOutUnknownMoments) {
  const RecordList records = {record("2026-12", "P", "2026-12-01T00:30:00+01:00", "2026-11-30T23:30:00Z"),
                              record("2026-12", "P", "", ""), record("2026-12", "P", "", "gestern")};
  // 1796081400 is 2026-11-30T23:30:00Z. The other two records have a readable local time from 2020
  // yet add no instant, so the local time does not stand in for a UTC time that is empty or
  // unreadable.
  EXPECT_EQ(utc_instants(records, 0), (std::vector<timeutil::Seconds>{1796081400}));
}

}  // namespace
}  // namespace kelmora
