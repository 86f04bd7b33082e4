/*
 * Turns calendar dates into a running day count, so that the distance between two dates is a plain
 * subtraction. The arithmetic starts the year in March, which puts the leap day last and lets one
 * formula give the month offsets. parse_iso_date reads fixed digit groups, checks their ranges and
 * sends both calendar and week dates through day_number.
 */
#include "update/calendar_date.hpp"

#include <cstdio>

namespace kelmora::update::calendar {

std::int64_t day_number(int year, int month, int day) {
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  // Integer division truncates toward zero, so a negative year is shifted first to round down: y =
  // -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  // Days before the month, with March as mp 0: April (mp 1) gives 155 / 5 = 31.
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days. For 1970-01-01 this is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

namespace {

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Monday = 0 ... Sunday = 6.
int weekday(std::int64_t day) { return static_cast<int>(((day + 3) % 7 + 7) % 7); }

int civil_year(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last day of an era, doe 146096, gives
  // (146096 - 100 + 4 - 1) / 365 = 399 and not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

bool valid_date(int year, int month, int day) {
  // The month range is tested before days_in_month, which indexes its table with month - 1.
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, month);
}

std::string date_text(int year, int month, int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

std::optional<std::int64_t> parse_iso_date(std::string_view text) {
  if (text.size() != 7 && text.size() != 8 && text.size() != 10) return std::nullopt;
  const auto year = digits(text, 0, 4);
  if (!year) return std::nullopt;
  const bool separated = text[4] == '-';
  std::size_t pos = separated ? 5 : 4;
  if (pos < text.size() && text[pos] == 'W') {
    const auto week = digits(text, pos + 1, 2);
    if (!week) return std::nullopt;
    pos += 3;
    int day = 1;
    if (pos < text.size()) {
      if (separated && text[pos++] != '-') return std::nullopt;
      const auto d = digits(text, pos, 1);
      if (!d) return std::nullopt;
      day = *d;
    }
    const std::int64_t jan1 = day_number(*year, 1, 1);
    // Week 53 exists only in years that start on a Thursday, or on a Wednesday when they are leap
    // years.
    if (*week <= 0 || *week >= 53) {
      const int first = weekday(jan1);
      if (!(*week == 53 && (first == 3 || (first == 2 && is_leap(*year))))) return std::nullopt;
    }
    if (day <= 0 || day >= 8) return std::nullopt;
    // January 4 always lies in ISO week 1. For 2020-W53-5, week 1 starts on day 18260, and 52 * 7
    // + 4 more days give 18628, which is 2021-01-01.
    const std::int64_t jan4 = jan1 + 3;
    const std::int64_t week1_monday = jan4 - weekday(jan4);
    const std::int64_t result = week1_monday + (*week - 1) * 7 + day - 1;
    const int result_year = civil_year(result);
    // A week date can fall outside its own year: 9999-W52-6 would be the first day of year 10000
    // and is refused.
    if (result_year < 1 || result_year > 9999) return std::nullopt;
    return result;
  }
  const auto month = digits(text, pos, 2);
  if (!month) return std::nullopt;
  pos += 2;
  if (separated) {
    if (pos >= text.size() || text[pos] != '-') return std::nullopt;
    ++pos;
  }
  const auto day = digits(text, pos, 2);
  if (!day || !valid_date(*year, *month, *day)) return std::nullopt;
  return day_number(*year, *month, *day);
}

}  // namespace kelmora::update::calendar
