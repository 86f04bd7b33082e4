#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <vector>

#include "core/timestamp.hpp"
#include "support/test_support.hpp"

namespace kelmora::timeutil {
namespace {

// 2026-06-20T12:00:00Z (Berlin summer time) and 2026-01-20T12:00:00Z (Berlin winter time).
constexpr Seconds JUNE = 1781956800;
constexpr Seconds JANUARY = 1768910400;

class InZone : public ::testing::Test {
 protected:
  void use_zone(const char* zone) {
    tz_.emplace("TZ", zone);
    tzset();
  }
  void SetUp() override { use_zone("Europe/Berlin"); }
  void TearDown() override {
    tz_.reset();
    tzset();
  }

 private:
  std::optional<kelmora::testing::ScopedEnv> tz_;
};

struct Texts {
  std::string local, utc, month;
};
Texts texts_of(std::string_view value, Seconds now) {
  const ZonedTime t = parse_timestamp(value, now);
  return {local_text(t), utc_text(t), month_text(t)};
}

using TimestampReading = InZone;

TEST_F(TimestampReading, UtcTextIsConvertedToLocalTime) {
  const Texts t = texts_of("2026-06-15T10:00:00Z", JUNE);
  EXPECT_EQ(t.local, "2026-06-15T12:00:00+02:00");
  EXPECT_EQ(t.utc, "2026-06-15T10:00:00Z");
  EXPECT_EQ(t.month, "2026-06");
  // The month is that of the local date.
  EXPECT_EQ(texts_of("2026-05-31T23:30:00Z", JUNE).month, "2026-06");
  // Blanks around the text do not matter.
  EXPECT_EQ(texts_of(" \t2026-06-15T10:00:00+02:00\u00a0", JUNE).utc, "2026-06-15T08:00:00Z");
}

TEST_F(TimestampReading, IsoFormsAccepted) {
  // Expected UTC texts for a reader in Berlin on 20 June 2026 (offset +02:00 for text without one).
  struct Case {
    const char* text;
    const char* utc;
  };
  const Case cases[] = {
      {"2026-06-15", "2026-06-14T22:00:00Z"},
      {"20260615", "2026-06-14T22:00:00Z"},
      {"2026-W24", "2026-06-07T22:00:00Z"},
      {"2026W24", "2026-06-07T22:00:00Z"},
      {"2026-W24-3", "2026-06-09T22:00:00Z"},
      {"2026W243", "2026-06-09T22:00:00Z"},
      {"2026-W53-5", "2026-12-31T22:00:00Z"},
      {"2026-06-15 10", "2026-06-15T08:00:00Z"},
      {"2026-06-15T1030", "2026-06-15T08:30:00Z"},
      {"2026-06-15T103015", "2026-06-15T08:30:15Z"},
      {"2026-06-15T10:30", "2026-06-15T08:30:00Z"},
      {"2026-06-15T10:30:15.999999", "2026-06-15T08:30:15Z"},
      {"2026-06-15T10:30:15,5", "2026-06-15T08:30:15Z"},
      {"2026-06-15T10:30:15.1234567", "2026-06-15T08:30:15Z"},
      {"2026-06-15T10:30:15+05", "2026-06-15T05:30:15Z"},
      {"2026-06-15T10:30:15-0330", "2026-06-15T14:00:15Z"},
      {"2026-06-15T10:30:15+01:02:03", "2026-06-15T09:28:12Z"},
      {"2026-06-15T10:30:15+01:00:00.5", "2026-06-15T09:30:14Z"},  // fraction of the offset, floored
      {"20260615T103015Z", "2026-06-15T10:30:15Z"},
      {"2026-06-15\u00fc10:30", "2026-06-15T08:30:00Z"},  // any one character separates
      {"2026-06-15\u00a010:30", "2026-06-15T08:30:00Z"},
      {"2026-06-15T10.5", "2026-06-15T08:00:00Z"},
      {"2026-06-15T10:30:15X+02:00", "2026-06-15T08:30:15Z"},
      {"2026-06-15T23:59:59-23:59", "2026-06-16T23:58:59Z"},
      {"2026-06-15T10:00:00.9999999Z", "2026-06-15T10:00:00Z"},  // fraction dropped, not rounded
  };
  for (const Case& c : cases) {
    const auto epoch = read_timestamp(c.text, JUNE);
    ASSERT_TRUE(epoch.has_value()) << c.text;
    EXPECT_EQ(utc_text(parse_timestamp(c.text, JUNE)), c.utc) << c.text;
  }
}

TEST_F(TimestampReading, FormsOfTheSigningToolsAtTheirEdges) {
  // The forms the signing tools write (date, "T", time, optional fraction, "Z" or +HH:MM) take a short
  // road through the reader; at its edges it must agree with the general reading.
  struct Case {
    const char* text;
    const char* utc;  // nullptr: unreadable, stands for now
  };
  const Case cases[] = {
      {"2026-06-15T10:30:15,5Z", "2026-06-15T10:30:15Z"},
      {"2026-06-15T10:30:15.5-00:00", "2026-06-15T10:30:15Z"},
      {"2026-06-15T10:30:15.1234567890+02:00", "2026-06-15T08:30:15Z"},
      {"2026-06-15T10:30:15+05:99", "2026-06-15T03:51:15Z"},  // minutes of an offset are not limited
      {"2026-06-15T10:30:15-23:59", "2026-06-16T10:29:15Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},  // floored before 1970 as well
      {"2026-06-15T10:00:00.5", "2026-06-15T08:00:00Z"},   // no offset: the one in force now
      {"2026-06-15T10:00:00.Z", "2026-06-15T10:00:00Z"},   // an empty fraction is accepted
      {"2026-02-30T10:00:00Z", nullptr},
      {"2026-06-15T24:00:00Z", nullptr},
      {"2026-06-15T10:00:60+01:00", nullptr},
      {"2026-06-15T10:00:00+24:00", nullptr},
      {"2026-06-15T10:00:00+2:00", nullptr},
      {"2026-06-15T10:00:00+02:0x", nullptr},
      {"2026-06-15T10:00:00Z+01:00", nullptr},
  };
  for (const Case& c : cases) {
    const auto epoch = read_timestamp(c.text, JUNE);
    if (!c.utc) {
      EXPECT_FALSE(epoch.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(epoch.has_value()) << c.text;
    EXPECT_EQ(utc_text(parse_timestamp(c.text, JUNE)), c.utc) << c.text;
  }
}

TEST_F(TimestampReading, LooseFormWithBlanksOrTabs) {
  EXPECT_EQ(texts_of("2026-6-5 9:05:03", JUNE).local, "2026-06-05T09:05:03+02:00");
  EXPECT_EQ(texts_of("2026-06-05 \t 9:05:03", JUNE).utc, "2026-06-05T07:05:03Z");
  // Digits of other scripts count as digits.
  EXPECT_EQ(
      texts_of("\u0662\u0660\u0662\u0666-\u0660\u0666-\u0661\u0665 \u0661\u0660:\u0660\u0660:\u0660\u0660",
               JUNE)
          .utc,
      "2026-06-15T08:00:00Z");
  // Only blanks and tabs separate date and time.
  EXPECT_FALSE(read_timestamp("2026-6-5\n9:05:03", JUNE));
  EXPECT_FALSE(read_timestamp("2026-6-5\u3000\u30009:05:03", JUNE));
  EXPECT_FALSE(read_timestamp("2026-6-5 9:05:03 x", JUNE));
  EXPECT_FALSE(read_timestamp("2026-6-5 9:05", JUNE));
  EXPECT_FALSE(read_timestamp("26-6-5 9:05:03", JUNE));
}

TEST_F(TimestampReading, UnreadableTextsStandForNow) {
  const char* rejected[] = {
      "",
      " ",
      "2026-06",
      "2026061",
      "2026-0615",
      "2026-06-15T",
      "2026-06-15T24:00",
      "2026-06-15T10:60",
      "2026-06-15T10:00:60",
      "2026-02-29",
      "2026-W54",
      "2026-W24-8",
      "2026-W24-0",
      "2025-W53",
      "2026-06-15T10:00+24:00",
      "2026-06-15T10:00:00.",
      "2026-06-15T10:00:00+0",
      "2026-06-15T10:00:00+020",
      "2026-06-15T1000:00",
      "2026-06-15  10:00",
      "2026-06-15 10:00:00 UTC",
      "0000-01-01",
      "2026-13-01 10:00:00",
      "15.06.2026 10:00",
      "2026-06-15T10:00:00zz",
      "heute",
      "2026-06-15\u00fc\u00fc10:00",
  };
  for (const char* text : rejected) {
    EXPECT_FALSE(read_timestamp(text, JUNE).has_value()) << text;
    const ZonedTime t = parse_timestamp(text, JUNE);
    EXPECT_EQ(t.epoch, JUNE) << text;
    EXPECT_EQ(local_text(t), "2026-06-20T14:00:00+02:00") << text;
  }
}

TEST_F(TimestampReading, TextWithoutOffsetTakesTheOffsetInForceNow) {
  // A summer time read in winter ends up one hour later than written, a winter time read in summer one
  // hour earlier.
  EXPECT_EQ(texts_of("2026-07-01T12:00:00", JANUARY).local, "2026-07-01T13:00:00+02:00");
  EXPECT_EQ(texts_of("2026-01-10T12:00:00", JUNE).local, "2026-01-10T11:00:00+01:00");
  EXPECT_EQ(texts_of("2026-07-01T12:00:00", JUNE).local, "2026-07-01T12:00:00+02:00");
}

TEST_F(TimestampReading, InstantsOutsideTheYearsOneToNineThousandStandForNow) {
  // Local year 10000, and UTC year 0: neither can be written, so the reading counts as failed.
  EXPECT_FALSE(read_timestamp("9999-12-31T23:30:00Z", JUNE));
  EXPECT_FALSE(read_timestamp("0001-01-01T00:00:00+01:00", JUNE));
  EXPECT_EQ(parse_timestamp("9999-12-31T23:30:00Z", JUNE).epoch, JUNE);
  EXPECT_EQ(parse_timestamp("0001-01-01T00:00:00+01:00", JUNE).epoch, JUNE);
  EXPECT_FALSE(to_local(JUNE * 1000));
  EXPECT_EQ(to_local_or(JUNE * 1000, JUNE).epoch, JUNE);
  // The extremes that can be written still work.
  EXPECT_EQ(texts_of("9999-12-31T20:00:00Z", JUNE).local, "9999-12-31T21:00:00+01:00");
  EXPECT_EQ(texts_of("0001-01-01T12:00:00Z", JUNE).local, "0001-01-01T12:53:28+00:53:28");
}

TEST_F(TimestampReading, OffsetTextsKeepSecondsAndSigns) {
  // Before 1893 Berlin kept local mean time, an offset with seconds.
  EXPECT_EQ(texts_of("1890-01-01T00:00:00Z", JUNE).local, "1890-01-01T00:53:28+00:53:28");
  use_zone("America/St_Johns");
  const Texts t = texts_of("2026-01-15T12:00:00Z", JANUARY);
  EXPECT_EQ(t.local, "2026-01-15T08:30:00-03:30");
  EXPECT_EQ(t.utc, "2026-01-15T12:00:00Z");
  use_zone("UTC");
  EXPECT_EQ(texts_of("2026-01-15T12:00:00-05:00", JANUARY).local, "2026-01-15T17:00:00+00:00");
}

// A zone pinned on the thread gives the same local times as the zone looked up on every call, also in
// the hours of a change of offset and in zones whose changes fall on a half hour.
TEST_F(TimestampReading, PinnedZoneGivesTheSameLocalTimes) {
  constexpr Seconds YEAR_START = 1767225600;  // 2026-01-01T00:00:00Z
  constexpr Seconds STEP = 997;
  constexpr std::size_t COUNT = 366 * 86400 / STEP;
  for (const char* zone : {"Europe/Berlin", "Australia/Lord_Howe", "America/St_Johns", "Asia/Kolkata"}) {
    use_zone(zone);
    std::vector<std::optional<ZonedTime>> asked(COUNT);
    for (std::size_t i = 0; i < COUNT; ++i) asked[i] = to_local(YEAR_START + static_cast<Seconds>(i) * STEP);
    // The first and last instants that have a local time.
    const Seconds edges[] = {days_from_civil(1, 1, 1) * 86400, days_from_civil(10000, 1, 1) * 86400 - 1};
    std::vector<std::optional<ZonedTime>> asked_at_edges;
    for (const Seconds edge : edges) asked_at_edges.push_back(to_local(edge));
    const LocalZonePin pin;
    // Forwards and backwards, so that each hour is met several times in a row from either side, then in
    // a scattered order, so that hours are met again after others.
    for (std::size_t k = 0; k < 3 * COUNT; ++k) {
      const std::size_t i = k < COUNT ? k : k < 2 * COUNT ? 2 * COUNT - 1 - k : k * 7919 % COUNT;
      const auto kept = to_local(YEAR_START + static_cast<Seconds>(i) * STEP);
      ASSERT_EQ(kept.has_value(), asked[i].has_value()) << zone << " " << i;
      ASSERT_EQ(kept->offset_seconds, asked[i]->offset_seconds) << zone << " " << i;
      ASSERT_EQ(kept->local, asked[i]->local) << zone << " " << i;
    }
    for (std::size_t e = 0; e < 2; ++e) {
      const auto kept = to_local(edges[e]);
      ASSERT_EQ(kept.has_value(), asked_at_edges[e].has_value()) << zone << " " << e;
      if (kept) {
        EXPECT_EQ(kept->local, asked_at_edges[e]->local) << zone << " " << e;
      }
    }
  }
}

TEST(Calendar, CivilDaysRoundTripAndValidity) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1, 1, 1), -719162);
  for (std::int64_t d : {-719162LL, -1LL, 0LL, 11016LL, 11017LL, 2932896LL}) {
    const CivilTime c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
  EXPECT_EQ(civil_from_days(2932896), (CivilTime{9999, 12, 31, 0, 0, 0}));
  EXPECT_TRUE(valid_date(2024, 2, 29));
  EXPECT_FALSE(valid_date(2026, 2, 29));
  EXPECT_FALSE(valid_date(1900, 2, 29));
  EXPECT_TRUE(valid_date(2000, 2, 29));
  EXPECT_FALSE(valid_date(2026, 4, 31));
  EXPECT_FALSE(valid_date(2026, 0, 1));
  EXPECT_EQ(to_utc(-1), (CivilTime{1969, 12, 31, 23, 59, 59}));
  EXPECT_EQ(date_text(CivilTime{7, 3, 9}), "0007-03-09");
}

TEST(Calendar, IsoWeeks) {
  struct Case {
    int y, m, d;
    IsoWeek week;
    int weekday;
  };
  const Case cases[] = {
      {2026, 12, 31, {2026, 53}, 4}, {2027, 1, 1, {2026, 53}, 5},  {2027, 1, 3, {2026, 53}, 7},
      {2027, 1, 4, {2027, 1}, 1},    {2024, 12, 30, {2025, 1}, 1}, {2021, 1, 3, {2020, 53}, 7},
      {2026, 6, 15, {2026, 25}, 1},  {1, 1, 1, {1, 1}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iso_week(c.y, c.m, c.d), c.week) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(iso_weekday(c.y, c.m, c.d), c.weekday) << c.y << "-" << c.m << "-" << c.d;
  }
}

}  // namespace
}  // namespace kelmora::timeutil
