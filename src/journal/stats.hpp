#pragma once
// The statistics of the journal: counts per month, program, source, capture mode and quality, the
// current and previous month, today, this ISO week, and the average of the completed months.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_writer.hpp"
#include "core/timestamp.hpp"
#include "journal/record.hpp"

namespace kelmora {

inline constexpr std::string_view COVERAGE_NOTE_DE =
    "Die automatische Signierung ist seit Juni 2026 erfasst. Frühere und bis zum 2. August 2026 manuell "
    "ausgeführte Signaturen können fehlen; August ist daher zunächst eine Untergrenze.";
inline constexpr std::string_view COVERAGE_NOTE_EN =
    "Automatic signing has been recorded since June 2026. Earlier signatures and manual signatures made "
    "before 2 August 2026 may be missing, so August initially represents a lower bound.";

// Value -> count, in the map's own order.
using CountList = std::vector<std::pair<std::string, std::int64_t>>;

// The mean number of entries per completed month: a whole number when the exact mean is whole,
// otherwise the mean rounded to one decimal (the double's exact decimal value decides; only an exact
// tie goes to the even digit), which stays a fraction even when it reads like 3.0.
struct MonthAverage {
  bool whole = false;  // true: `whole_value` holds the value
  std::int64_t whole_value = 0;
  double fraction = 0.0;  // the value when not whole (0.0 when no month took part)

  // "2", "2.5", "3.0", "0.0"
  std::string text() const;
  json::Value to_json() const;
  friend bool operator==(const MonthAverage&, const MonthAverage&) = default;
};

// The mean of `sum` over `months` months as described above; 0.0 for no month.
MonthAverage month_average(std::int64_t sum, std::int64_t months);
// Rounds to one decimal: the nearest double to the correctly rounded decimal value of `value`
// (half to even on an exact tie), as round(value, 1) does.
double round_one_decimal(double value);

struct JournalStats {
  std::string generated_at;
  std::int64_t total = 0;
  std::string current_month;
  std::int64_t current_month_count = 0;
  std::string previous_month;
  std::int64_t previous_month_count = 0;
  MonthAverage average_completed_months;
  std::int64_t today_count = 0;
  std::int64_t week_count = 0;
  CountList monthly;   // newest month first
  CountList programs;  // most frequent first, ties in order of first occurrence
  CountList sources;
  CountList capture_modes;
  CountList qualities;
  std::string first_record_utc;
  std::string last_record_utc;
  std::string coverage_note_de{COVERAGE_NOTE_DE};
  std::string coverage_note_en{COVERAGE_NOTE_EN};

  // The 18 keys in their order; the count maps as objects; integers as integers and the average as
  // an integer or a double.
  json::Value to_json() const;
  // to_json() written with two blanks of indentation and the given line end, no final line end.
  std::string to_json_text(std::string_view newline = "\n") const;
};

// The statistics of the complete, newest-first record list at the moment `now`.
JournalStats calculate_stats(const RecordList& records, timeutil::Seconds now = timeutil::current_time());

// The instants of the records' TimestampUTC (read as the raw logs are, with `now` for text without an
// offset); records whose TimestampUTC is empty or unreadable are left out, since their moment is unknown.
std::vector<timeutil::Seconds> utc_instants(const RecordList& records, timeutil::Seconds now);

}  // namespace kelmora
