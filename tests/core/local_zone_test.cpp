// The zone rules of our own against the C library, which stays the judge: every instant asked must get
// glibc's tm_gmtoff, for real zone files, TZ rules, the odd TZ values and hand-made zone files.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/local_zone.hpp"
#include "core/tasks.hpp"
#include "core/timestamp.hpp"
#include "support/test_support.hpp"

namespace kelmora::timeutil {
namespace {

constexpr Seconds HOUR = 3600;

Seconds year_start(int year) { return days_from_civil(year, 1, 1) * 86400; }

long glibc_offset(Seconds t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return LONG_MIN;
  return tm.tm_gmtoff;
}

// Sets TZ (nullopt: unsets it) for glibc and for our zone alike.
class ZoneCase : public ::testing::Test {
 protected:
  const LocalZone& use_tz(std::optional<std::string> tz) {
    env_.reset();
    env_.emplace("TZ", std::move(tz));
    tzset();
    return LocalZone::in_force();
  }
  void TearDown() override {
    env_.reset();
    tzset();
  }

  // Compares our offset with glibc's at every hour of [from, to), at every minute of the three hours
  // around each change of offset met, and at the seconds either side of each change. Returns the
  // number of changes met; stops at the first difference.
  static int compare_range(const LocalZone& zone, Seconds from, Seconds to, const std::string& label) {
    int changes = 0;
    std::optional<long> last;
    for (Seconds t = from; t < to; t += HOUR) {
      const auto ours = zone.offset_at(t);
      const long theirs = glibc_offset(t);
      EXPECT_TRUE(ours.has_value()) << label << " at " << t;
      if (!ours) return changes;
      EXPECT_EQ(*ours, theirs) << label << " at " << t;
      if (*ours != theirs) return changes;
      if (last && *last != theirs) {
        ++changes;
        Seconds exact = 0;
        for (Seconds m = t - 2 * HOUR; m <= t + HOUR; m += 60) {
          const long expected = glibc_offset(m);
          EXPECT_EQ(zone.offset_at(m), expected) << label << " at minute " << m;
          if (zone.offset_at(m) != expected) return changes;
          if (exact == 0 && m > t - HOUR && expected != glibc_offset(m - 60)) exact = m - 60;
        }
        for (Seconds s = exact; s <= exact + 61; ++s) {
          EXPECT_EQ(zone.offset_at(s), glibc_offset(s)) << label << " at second " << s;
          if (zone.offset_at(s) != glibc_offset(s)) return changes;
        }
      }
      last = theirs;
    }
    return changes;
  }

  // Instants over the years 1..9999 (where time stamps live), spread unevenly.
  static void compare_far(const LocalZone& zone, const std::string& label) {
    for (Seconds t = year_start(1); t < year_start(10000); t += 86400 * 97 + 3607) {
      EXPECT_EQ(zone.offset_at(t), glibc_offset(t)) << label << " at " << t;
      if (zone.offset_at(t) != glibc_offset(t)) return;
    }
    for (const Seconds t : {year_start(1), year_start(10000) - 1, Seconds{-1}, Seconds{0}, Seconds{INT32_MAX},
                            Seconds{INT32_MAX} + 1, Seconds{INT32_MIN}, Seconds{INT32_MIN} - 1})
      EXPECT_EQ(zone.offset_at(t), glibc_offset(t)) << label << " at " << t;
  }

 private:
  std::optional<kelmora::testing::ScopedEnv> env_;
};

using ZoneFiles = ZoneCase;

// Zone files: summer time in both hemispheres, a 30-minute summer time, odd offsets, a zone that
// abolished summer time (its last rule the footer's standard time), and UTC.
TEST_F(ZoneFiles, GiveGlibcsOffsetAtEveryHourAndAroundEveryChange) {
  struct Case {
    const char* tz;
    int min_changes;  // changes met in 1900..2060, so that a zone that silently fell back shows
  };
  const Case cases[] = {{"Europe/Berlin", 150},
                        {"America/New_York", 180},
                        {"Australia/Lord_Howe", 140},
                        {"Asia/Kathmandu", 2},
                        {"Pacific/Chatham", 140},
                        {"America/Sao_Paulo", 60},
                        {"UTC", 0},
                        {":Europe/Berlin", 150},
                        {"/usr/share/zoneinfo/Asia/Tehran", 20},
                        {"America/St_Johns", 180},
                        {"Europe/Dublin", 180},
                        {"Africa/Casablanca", 50}};
  for (const Case& c : cases) {
    const LocalZone& zone = use_tz(c.tz);
    ASSERT_TRUE(zone.own_rules()) << c.tz;
    EXPECT_GE(compare_range(zone, year_start(1900), year_start(2061), c.tz), c.min_changes) << c.tz;
    compare_far(zone, c.tz);
  }
}

// TZ values as glibc reads them: unset (the system's /etc/localtime), empty ("Universal"), names that
// are no zone (UTC), a folder's name, absolute paths, and TZ rules written in every way glibc takes.
TEST_F(ZoneFiles, OddTzValuesAndRulesGiveGlibcsOffsets) {
  const std::optional<std::string> values[] = {
      std::nullopt,
      "",
      ":",
      "UTC",
      "Nowhere/City",
      "Europe",
      "/etc/localtime",
      ":/usr/share/zoneinfo/Europe/Berlin",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "EST5EDT,M3.2.0,M11.1.0",
      "NZST-12NZDT,M9.5.0,M4.1.0/3",           // southern: summer time across the new year
      "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",  // angle-bracket names, 30-minute summer time
      "IST-1GMT0,M10.5.0,M3.5.0/1",            // negative summer time (Irish rules)
      "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",      // negative change times
      "EST5EDT,M3.2.0/-1:30:15,M11.1.0/26",    // seconds, and a change time past midnight
      "AAA3BBB,J60/1,J300/-1",                 // Julian days without 29 February
      "AAA3BBB,59,300",                        // zero-based days
      "WART4WARST,J1/0,J365/25",               // summer time all year
      "AAA-1BBB-2,M2.5.6,M2.5.6/25",
      "XYZ3",
      "ABC-5:45",
      "ABC+99:99:99",  // fields beyond their range are capped
      "AB3",           // a name too short: UTC
      "EST5EDT4:30:5,M4.1.0/0:30,M10.5.0/1:2:3",
  };
  for (const auto& value : values) {
    const std::string label = value ? "TZ=\"" + *value + "\"" : "TZ unset";
    const LocalZone& zone = use_tz(value);
    ASSERT_TRUE(zone.own_rules()) << label;
    compare_range(zone, year_start(1960), year_start(2045), label);
    compare_far(zone, label);
  }
}

// Where glibc's answer depends on what we do not reproduce, the C library is asked: to_local() still
// gives glibc's offsets.
TEST_F(ZoneFiles, LeftToGlibcWhereItCannotBeMatched) {
  const char* values[] = {
      "right/Europe/Berlin",  // leap seconds
      "EST5EDT4",             // summer time without rules: glibc takes "posixrules"
      "EST5EDT,",
      "CET- 1",  // sscanf would skip the blank
      "CET-1CEST,M 3.5.0,M10.5.0",
      "AAA3BBB4,M3.5.0,M10.5.0trailing",  // glibc keeps half a rule
      "CET-1/whatever",                   // text after standard time: glibc differs before 1970
  };
  for (const char* value : values) {
    const LocalZone& zone = use_tz(value);
    EXPECT_FALSE(zone.own_rules()) << value;
    for (Seconds t = year_start(1990); t < year_start(2030); t += 86400 * 7 + 3 * HOUR) {
      const auto local = to_local(t);
      ASSERT_TRUE(local) << value;
      ASSERT_EQ(local->offset_seconds, glibc_offset(t)) << value << " at " << t;
    }
  }
}

// ---- hand-made zone files ---------------------------------------------------------------------

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xFF));
}
void put64(std::string& out, std::int64_t v) {
  put32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}

struct Tzif {
  struct Type {
    std::int32_t offset;
    bool daylight;
  };
  char version = '2';
  std::vector<std::int64_t> transitions;
  std::vector<unsigned char> type_of;
  std::vector<Type> types;
  std::string footer;  // without the surrounding line feeds
  std::uint32_t leaps = 0;

  std::string block(int width) const {
    std::string out = "TZif";
    out.push_back(version);
    out.append(15, '\0');
    for (const std::uint32_t n :
         {static_cast<std::uint32_t>(types.size()), static_cast<std::uint32_t>(types.size()), leaps,
          static_cast<std::uint32_t>(transitions.size()), static_cast<std::uint32_t>(types.size()),
          std::uint32_t{4}})
      put32(out, n);
    for (const std::int64_t t : transitions)
      width == 8 ? put64(out, t) : put32(out, static_cast<std::uint32_t>(t));
    for (const unsigned char i : type_of) out.push_back(static_cast<char>(i));
    for (const Type& t : types) {
      put32(out, static_cast<std::uint32_t>(t.offset));
      out.push_back(t.daylight ? '\1' : '\0');
      out.push_back('\0');
    }
    out.append("ZZZ", 4);
    for (std::uint32_t i = 0; i < leaps; ++i) {
      width == 8 ? put64(out, 0) : put32(out, 0);
      put32(out, 1);
    }
    out.append(types.size() * 2, '\0');
    return out;
  }
  std::string bytes() const {
    if (version == '\0') return block(4);
    return block(4) + block(8) + "\n" + footer + "\n";
  }
};

// Hand-made files test what the system's files do not show: the type before the first transition
// when type 0 is summer time, a footer that disagrees with the last transition, a version 1 file, a
// zone without transitions whose footer glibc never consults. glibc reads each file from its path.
TEST_F(ZoneFiles, HandMadeFilesGiveGlibcsOffsets) {
  const kelmora::testing::TempDir dir;
  const Seconds base = year_start(2000);
  Tzif daylight_first;
  daylight_first.types = std::vector<Tzif::Type>{{7200, true}, {3600, false}, {10800, true}};
  daylight_first.transitions = std::vector<std::int64_t>{base, base + 180 * 86400, base + 365 * 86400};
  daylight_first.type_of = std::vector<unsigned char>{2, 1, 0};
  daylight_first.footer = "AAA-1BBB-2,M3.5.0,M10.5.0/3";

  Tzif footer_disagrees = daylight_first;
  footer_disagrees.footer = "<+0545>-5:45";

  Tzif version_one = daylight_first;
  version_one.version = '\0';

  Tzif no_transitions;
  no_transitions.types = std::vector<Tzif::Type>{{-18000, false}};
  no_transitions.footer = "EST5EDT,M3.2.0,M11.1.0";

  Tzif empty_footer = daylight_first;
  empty_footer.footer = "";

  Tzif far_transitions;
  far_transitions.types = std::vector<Tzif::Type>{{3600, false}, {-3600, false}};
  far_transitions.transitions = std::vector<std::int64_t>{year_start(1), year_start(9000)};
  far_transitions.type_of = std::vector<unsigned char>{1, 0};
  far_transitions.footer = "<-01>1";

  const std::pair<const char*, Tzif> files[] = {
      {"daylight-first", daylight_first}, {"footer-disagrees", footer_disagrees},
      {"version-one", version_one},       {"no-transitions", no_transitions},
      {"empty-footer", empty_footer},     {"far-transitions", far_transitions}};
  for (const auto& [name, tzif] : files) {
    kelmora::testing::write_bytes(dir / name, tzif.bytes());
    const LocalZone& zone = use_tz((dir / name).string());
    ASSERT_TRUE(zone.own_rules()) << name;
    compare_range(zone, year_start(1999), year_start(2003), name);
    compare_far(zone, name);
  }
}

// Damaged files are refused (glibc decides), never read past their end: every shortened form of a
// real file, and files with a wrong count, index or order.
TEST(ZoneFileReading, DamagedFilesAreRefused) {
  const std::string berlin = kelmora::testing::read_bytes("/usr/share/zoneinfo/Europe/Berlin");
  ASSERT_TRUE(ZoneRules::from_tzif(berlin));
  for (std::size_t n = 0; n < berlin.size(); ++n)
    EXPECT_FALSE(ZoneRules::from_tzif(std::string_view(berlin).substr(0, n))) << n;
  EXPECT_FALSE(ZoneRules::from_tzif(berlin + "x")) << "text after the footer";

  Tzif good;
  good.types = std::vector<Tzif::Type>{{3600, false}, {7200, true}};
  good.transitions = std::vector<std::int64_t>{0, 100, 200};
  good.type_of = std::vector<unsigned char>{1, 0, 1};
  good.footer = "CET-1CEST,M3.5.0,M10.5.0/3";
  ASSERT_TRUE(ZoneRules::from_tzif(good.bytes()));
  Tzif bad = good;
  bad.type_of = std::vector<unsigned char>{1, 2, 1};
  EXPECT_FALSE(ZoneRules::from_tzif(bad.bytes())) << "type index out of range";
  bad = good;
  bad.transitions = std::vector<std::int64_t>{0, 200, 100};
  EXPECT_FALSE(ZoneRules::from_tzif(bad.bytes())) << "transitions out of order";
  bad = good;
  bad.leaps = 1;
  EXPECT_FALSE(ZoneRules::from_tzif(bad.bytes())) << "leap seconds";
  bad = good;
  bad.footer = "CET-1CEST";
  EXPECT_FALSE(ZoneRules::from_tzif(bad.bytes())) << "footer that would need posixrules";
  bad = good;
  bad.version = '9';
  EXPECT_FALSE(ZoneRules::from_tzif(bad.bytes())) << "unknown version";
  std::string huge_count = good.bytes();
  huge_count[32] = '\x7F';  // the first header's transition count
  EXPECT_FALSE(ZoneRules::from_tzif(huge_count));
  std::string wrong_dst = good.bytes();
  wrong_dst[wrong_dst.rfind("ZZZ") - 2] = '\2';  // the last type's daylight flag
  EXPECT_FALSE(ZoneRules::from_tzif(wrong_dst));
}

// Both threads of a synchronisation convert at once: the shared zone gives each the same offsets.
TEST_F(ZoneFiles, SharedByThreads) {
  use_tz("Europe/Berlin");
  std::vector<long> expected;
  for (Seconds t = year_start(2020); t < year_start(2022); t += 977) expected.push_back(glibc_offset(t));
  std::atomic<int> wrong{0};
  const auto convert = [&] {
    const LocalZonePin pin;
    std::size_t i = 0;
    for (Seconds t = year_start(2020); t < year_start(2022); t += 977, ++i)
      if (!to_local(t) || to_local(t)->offset_seconds != expected[i]) ++wrong;
  };
  tasks::run_side_by_side(convert, convert);
  EXPECT_EQ(wrong.load(), 0);
}

// A pin keeps the zone of its making even when TZ changes under it; without one, TZ is followed.
TEST_F(ZoneFiles, PinnedZoneStaysUntilThePinEnds) {
  const Seconds july = year_start(2026) + 190 * 86400;
  use_tz("Europe/Berlin");
  {
    const LocalZonePin pin;
    use_tz("America/New_York");
    EXPECT_EQ(to_local(july)->offset_seconds, 7200);
  }
  EXPECT_EQ(to_local(july)->offset_seconds, -14400);
}

}  // namespace
}  // namespace kelmora::timeutil
