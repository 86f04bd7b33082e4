#pragma once
// Time stamps: the lenient ISO 8601 reading of the raw logs, conversion to the computer's local zone
// (the zone's rules read once, core/local_zone.hpp, with the C library standing in where those cannot
// give its result), and the fixed text forms. Everything is in whole seconds.
// "now" is always a parameter so that callers and tests control the clock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/local_zone.hpp"

namespace kelmora::timeutil {

using Seconds = std::int64_t;  // Unix time, whole seconds

struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// An instant together with the local wall-clock time and the UTC offset in force at that instant.
struct ZonedTime {
  Seconds epoch = 0;
  int offset_seconds = 0;  // local minus UTC
  CivilTime local;
};

// The system clock.
Seconds current_time();

// The instant in the computer's local time zone (LocalZone::in_force(): the offsets the C library's
// localtime_r() gives, without its lock). nullopt when the local or the UTC date falls outside the
// years 1..9999. A LocalZonePin on the calling thread spares the look at TZ on every call.
std::optional<ZonedTime> to_local(Seconds epoch);
// to_local(), falling back to `fallback` (normally now) when the instant cannot be expressed.
ZonedTime to_local_or(Seconds epoch, Seconds fallback);

CivilTime to_utc(Seconds epoch);
// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(int year, int month, int day);
CivilTime civil_from_days(std::int64_t days);
bool valid_date(int year, int month, int day);

// The raw-log reading of the trimmed text: first the ISO 8601 reading (calendar and week dates, basic
// and extended, any one character between date and time, fractions after '.' or ',' with digits after
// the sixth ignored, offsets with optional minutes and seconds, every 'Z' read as +00:00), then the
// loose "YYYY-M-D H:M:S" reading (blanks or tabs between date and time, digits of any script, nothing
// after the seconds). Text without offset takes the local offset in force at `now`. Fractions of a
// second are dropped (floored). Empty or unreadable text, or an instant whose local or UTC date leaves
// the years 1..9999, stands for `now`.
ZonedTime parse_timestamp(std::string_view value, Seconds now);

// Only the reading: the instant, or nullopt when parse_timestamp() would fall back to `now`.
std::optional<Seconds> read_timestamp(std::string_view value, Seconds now);
// The same with the local time: parse_timestamp() without the fallback. `now` still counts for text
// without an offset, but only through the local offset in force at `now`.
std::optional<ZonedTime> read_zoned_timestamp(std::string_view value, Seconds now);

// YYYY-MM-DDTHH:MM:SS+HH:MM (offset seconds, if any, are appended as :SS).
std::string local_text(const ZonedTime& t);
// YYYY-MM-DDTHH:MM:SSZ
std::string utc_text(const ZonedTime& t);
// YYYY-MM of the local date.
std::string month_text(const ZonedTime& t);
// YYYY-MM-DD of a civil date.
std::string date_text(const CivilTime& t);

// A stored time stamp as tables and lists show it: its first 19 characters (code points, not bytes,
// as a malformed stamp may hold any text) with every "T" among them as a blank
// (2026-08-02T14:05:09+02:00 -> 2026-08-02 14:05:09). The text is not read as a time, so an
// unreadable stamp shows as written. append_display_text() appends the same to `out`.
std::string display_text(std::string_view stamp);
void append_display_text(std::string& out, std::string_view stamp);

struct IsoWeek {
  int year = 0;
  int week = 0;
  friend bool operator==(const IsoWeek&, const IsoWeek&) = default;
};
IsoWeek iso_week(int year, int month, int day);
// 1 = Monday ... 7 = Sunday
int iso_weekday(int year, int month, int day);

}  // namespace kelmora::timeutil
