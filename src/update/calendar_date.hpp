#pragma once
// Calendar dates for the update deadline: day numbers, the YYYY-MM-DD text and the ISO 8601 date
// forms the state file may hold.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::update::calendar {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t day_number(int year, int month, int day);
bool valid_date(int year, int month, int day);
// YYYY-MM-DD (the year with at least four digits).
std::string date_text(int year, int month, int day);

// The day number of an ISO 8601 date: calendar date (YYYY-MM-DD, YYYYMMDD) or week date (YYYY-Www,
// YYYYWww, YYYY-Www-D, YYYYWwwD), years 1 to 9999, with the length rules of Python's
// date.fromisoformat (7, 8 or 10 bytes; characters after the date within that length are not read).
std::optional<std::int64_t> parse_iso_date(std::string_view text);

}  // namespace kelmora::update::calendar
