#include "core/timestamp.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/unicode.hpp"

namespace kelmora::timeutil {

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int64_t MICROS = 1000000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

bool year_in_range(int year) { return year >= 1 && year <= 9999; }

// A date and time as read, before any zone is applied.
struct Reading {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;
  bool has_offset = false;
  std::int64_t offset_micros = 0;  // local minus UTC
};

bool valid_reading(const Reading& r) {
  return year_in_range(r.year) && valid_date(r.year, r.month, r.day) && r.hour >= 0 && r.hour <= 23 &&
         r.minute >= 0 && r.minute <= 59 && r.second >= 0 && r.second <= 59;
}

// ---- ISO 8601 reading ---------------------------------------------------------------------
//
// The grammar is that of the common "fromisoformat" reader of ISO 8601 date-times (the form that the
// signing pipeline writes), including its tolerance: any single character separates date and time,
// and characters between the time and an offset that the time reader does not consume are skipped.
// The text is scanned as UTF-8 bytes; reading past the end yields NUL, which no rule accepts.
class IsoText {
 public:
  explicit IsoText(std::string_view s) : s_(s) {}
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  std::size_t size() const { return s_.size(); }

 private:
  std::string_view s_;
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` ASCII digits at `pos`; false when one is missing.
bool parse_digits(const IsoText& t, std::size_t& pos, int& value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const char c = t.at(pos++);
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Where the date ends, judged from the characters at positions 4, 5, 8 and 10.
std::ptrdiff_t find_separator(const IsoText& t) {
  const std::size_t len = t.size();
  if (len == 7) return 7;
  if (t.at(4) == '-') {
    if (t.at(5) == 'W') {
      if (len < 8) return -1;
      if (len > 8 && t.at(8) == '-') {
        if (len == 9) return -1;
        if (len > 10 && is_ascii_digit(t.at(10))) return 8;  // YYYY-Www-HH...: the hyphen separates
        return 10;                                           // YYYY-Www-D
      }
      return 8;  // YYYY-Www
    }
    return 10;  // YYYY-MM-DD
  }
  if (t.at(4) == 'W') {  // YYYYWww or YYYYWwwD
    std::size_t idx = 7;
    while (idx < len && is_ascii_digit(t.at(idx))) ++idx;
    if (idx < 9) return static_cast<std::ptrdiff_t>(idx);
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;  // YYYYMMDD
}

// The Gregorian date of an ISO week date; false for a week or weekday out of range.
bool iso_week_to_date(int iso_year, int week, int weekday, Reading& r) {
  if (iso_year < 1) return false;
  if (week <= 0 || week >= 53) {
    bool ok = false;
    if (week == 53) {
      const int jan1 = iso_weekday(iso_year, 1, 1);  // 1 = Monday
      ok = jan1 == 4 || (jan1 == 3 && is_leap(iso_year));
    }
    if (!ok) return false;
  }
  if (weekday <= 0 || weekday >= 8) return false;
  const std::int64_t jan4 = days_from_civil(iso_year, 1, 4);
  const std::int64_t week1_monday = jan4 - (iso_weekday(iso_year, 1, 4) - 1);
  const CivilTime c = civil_from_days(week1_monday + (week - 1) * 7 + weekday - 1);
  r.year = c.year;
  r.month = c.month;
  r.day = c.day;
  return true;
}

bool parse_iso_date(const IsoText& t, std::size_t len, Reading& r) {
  std::size_t p = 0;
  int year = 0;
  if (!parse_digits(t, p, year, 4)) return false;
  const bool dashes = t.at(p) == '-';
  if (dashes) ++p;
  if (t.at(p) == 'W') {
    ++p;
    int week = 0;
    int weekday = 1;
    if (!parse_digits(t, p, week, 2)) return false;
    if (p < len) {
      if (dashes && t.at(p++) != '-') return false;
      weekday = 0;
      if (!parse_digits(t, p, weekday, 1)) return false;
    }
    return iso_week_to_date(year, week, weekday, r);
  }
  int month = 0, day = 0;
  if (!parse_digits(t, p, month, 2)) return false;
  if (dashes && t.at(p++) != '-') return false;
  if (!parse_digits(t, p, day, 2)) return false;
  r.year = year;
  r.month = month;
  r.day = day;
  return true;
}

// Reads [HH[:?MM[:?SS[{.,}f+]]]] from [begin, end). Returns <0 on failure, 0 when the whole range was
// read, 1 when characters remain (acceptable only in front of an offset).
int parse_hh_mm_ss_ff(const IsoText& t, std::size_t begin, std::size_t end, int& hour, int& minute,
                      int& second, int& micro) {
  hour = minute = second = micro = 0;
  int* values[3] = {&hour, &minute, &second};
  std::size_t p = begin;
  bool colons = true;
  for (int i = 0; i < 3; ++i) {
    if (!parse_digits(t, p, *values[i], 2)) return -3;
    const char c = t.at(p++);
    if (i == 0) colons = c == ':';
    if (p >= end) return c != '\0' ? 1 : 0;
    if (colons && c == ':') continue;
    if (c == '.' || c == ',') break;
    if (!colons) {
      --p;
    } else {
      return -4;
    }
  }
  // Fraction (also after a third ':' or directly after basic HHMMSS, as the common reader allows): up
  // to six digits count, further digits are dropped.
  const std::size_t remaining = end - p;
  const std::size_t count = remaining >= 6 ? 6 : remaining;
  if (!parse_digits(t, p, micro, count)) return -3;
  static constexpr int scale[] = {1, 100000, 10000, 1000, 100, 10, 1};
  micro *= scale[count];
  while (is_ascii_digit(t.at(p))) ++p;
  return t.at(p) != '\0' ? 1 : 0;
}

bool parse_iso_time(const IsoText& t, std::size_t begin, Reading& r) {
  const std::size_t end = t.size();
  std::size_t tz = begin;
  do {
    const char c = t.at(tz);
    if (c == 'Z' || c == '+' || c == '-') break;
  } while (++tz < end);

  const int rv = parse_hh_mm_ss_ff(t, begin, tz, r.hour, r.minute, r.second, r.microsecond);
  if (rv < 0) return false;
  if (tz >= end) return rv == 0;
  if (t.at(tz) == 'Z') {  // never present: every Z was replaced before
    r.has_offset = true;
    r.offset_micros = 0;
    return t.at(tz + 1) == '\0';
  }
  const int sign = t.at(tz) == '-' ? -1 : 1;
  int h = 0, m = 0, s = 0, us = 0;
  if (parse_hh_mm_ss_ff(t, tz + 1, end, h, m, s, us) != 0) return false;
  const std::int64_t seconds = static_cast<std::int64_t>(h) * 3600 + m * 60 + s;
  std::int64_t total = sign * (seconds * MICROS + us);
  if (seconds == 0) total = 0;  // an offset of zero whole seconds is UTC, fraction or not
  if (total <= -SECONDS_PER_DAY * MICROS || total >= SECONDS_PER_DAY * MICROS) return false;
  r.has_offset = true;
  r.offset_micros = total;
  return true;
}

std::optional<Reading> read_iso(std::string_view trimmed) {
  std::string replaced;
  std::string_view text = trimmed;
  if (trimmed.find('Z') != std::string_view::npos) {
    replaced.reserve(trimmed.size() + 10);
    for (char c : trimmed) {
      if (c == 'Z') {
        replaced.append("+00:00");
      } else {
        replaced.push_back(c);
      }
    }
    text = replaced;
  }
  if (text::length(text) < 7) return std::nullopt;
  const IsoText t(text);
  const std::ptrdiff_t sep = find_separator(t);
  if (sep < 0) return std::nullopt;
  Reading r;
  if (!parse_iso_date(t, static_cast<std::size_t>(sep), r)) return std::nullopt;
  const auto sep_pos = static_cast<std::size_t>(sep);
  if (text.size() > sep_pos) {
    // The separator is one character, which may take several bytes.
    const auto lead = static_cast<unsigned char>(text[sep_pos]);
    const std::size_t sep_len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (sep_pos + sep_len > text.size()) return std::nullopt;  // cut-off sequence (not UTF-8)
    if (!parse_iso_time(t, sep_pos + sep_len, r)) return std::nullopt;
  }
  if (!valid_reading(r)) return std::nullopt;
  return r;
}

// The form the signing tools write, YYYY-MM-DDTHH:MM:SS with an optional fraction and a "Z" or a
// +HH:MM / -HH:MM offset, read without the general machinery. It gives exactly what read_iso() gives
// for such a text, and nullopt for everything else (then the general reading decides).
std::optional<Reading> read_plain_iso(std::string_view s) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const auto number = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (!is_ascii_digit(s[i])) return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  Reading r;
  r.year = number(0, 4);
  r.month = number(5, 2);
  r.day = number(8, 2);
  r.hour = number(11, 2);
  r.minute = number(14, 2);
  r.second = number(17, 2);
  std::size_t p = 19;
  if (s[p] == '.' || s[p] == ',') {
    const std::size_t first = ++p;
    while (p < s.size() && is_ascii_digit(s[p])) ++p;
    if (p == first) return std::nullopt;
    const std::size_t count = p - first < 6 ? p - first : 6;
    int micro = 0;
    for (std::size_t i = 0; i < count; ++i) micro = micro * 10 + (s[first + i] - '0');
    static constexpr int scale[] = {1, 100000, 10000, 1000, 100, 10, 1};
    r.microsecond = micro * scale[count];
  }
  if (p + 1 == s.size() && s[p] == 'Z') {
    r.has_offset = true;
    r.offset_micros = 0;
  } else if (p + 6 == s.size() && (s[p] == '+' || s[p] == '-') && s[p + 3] == ':') {
    const int h = number(p + 1, 2);
    const int m = number(p + 4, 2);
    if (h < 0 || m < 0) return std::nullopt;
    const std::int64_t seconds = static_cast<std::int64_t>(h) * 3600 + m * 60;
    if (seconds >= SECONDS_PER_DAY) return std::nullopt;
    r.has_offset = true;
    r.offset_micros = (s[p] == '-' ? -seconds : seconds) * MICROS;
  } else {
    return std::nullopt;
  }
  if (!valid_reading(r)) return std::nullopt;
  return r;
}

// ---- loose reading: Y-M-D H:M:S ----------------------------------------------------------------

// Reads between `min` and `max` decimal digits (any script) at `pos`.
bool loose_number(const std::u32string& s, std::size_t& pos, int min, int max, int& value) {
  value = 0;
  int count = 0;
  while (count < max && pos < s.size()) {
    const int d = text::decimal_digit_value(s[pos]);
    if (d < 0) break;
    value = value * 10 + d;
    ++pos;
    ++count;
  }
  return count >= min;
}

std::optional<Reading> read_loose(std::string_view trimmed) {
  const std::u32string s = text::decode(trimmed);
  std::size_t p = 0;
  Reading r;
  const auto expect = [&](char32_t c) {
    if (p < s.size() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  };
  if (!loose_number(s, p, 4, 4, r.year) || !expect(U'-')) return std::nullopt;
  if (!loose_number(s, p, 1, 2, r.month) || !expect(U'-')) return std::nullopt;
  if (!loose_number(s, p, 1, 2, r.day)) return std::nullopt;
  const std::size_t blanks = p;
  while (p < s.size() && (s[p] == U' ' || s[p] == U'\t')) ++p;
  if (p == blanks) return std::nullopt;
  if (!loose_number(s, p, 1, 2, r.hour) || !expect(U':')) return std::nullopt;
  if (!loose_number(s, p, 1, 2, r.minute) || !expect(U':')) return std::nullopt;
  if (!loose_number(s, p, 1, 2, r.second)) return std::nullopt;
  if (p != s.size()) return std::nullopt;
  if (!valid_reading(r)) return std::nullopt;
  return r;
}

// A time text built in a buffer of its own and turned into a string once: the time texts are made for
// every row of every raw log.
class TimeText {
 public:
  void put(char c) { buf_[n_++] = c; }
  // Two digits of a number below 100 (the offset parts).
  void put_2(int v) {
    put(static_cast<char>('0' + v / 10 % 10));
    put(static_cast<char>('0' + v % 10));
  }
  // As "%04d" would: four digits for the years 0..9999 that every valid time has, the general form
  // for anything else.
  void put_year(int year) {
    if (year >= 0 && year <= 9999) {
      put(static_cast<char>('0' + year / 1000));
      put(static_cast<char>('0' + year / 100 % 10));
      put_2(year % 100);
      return;
    }
    put_general("%04d", year);
  }
  // As "%02d" would (two digits for 0..99, the general form otherwise).
  void put_field_2(int v) {
    if (v >= 0 && v <= 99) {
      put_2(v);
      return;
    }
    put_general("%02d", v);
  }
  // YYYY-MM-DD
  void put_date(const CivilTime& c) {
    put_year(c.year);
    put('-');
    put_field_2(c.month);
    put('-');
    put_field_2(c.day);
  }
  // YYYY-MM-DDTHH:MM:SS
  void put_date_time(const CivilTime& c) {
    put_date(c);
    put('T');
    put_field_2(c.hour);
    put(':');
    put_field_2(c.minute);
    put(':');
    put_field_2(c.second);
  }
  std::string str() const { return std::string(buf_, n_); }

 private:
  void put_general(const char* format, int v) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, format, v);
    for (int i = 0; i < n; ++i) put(buf[i]);
  }
  // The longest text: six numbers of up to 11 characters each, their separators and an offset.
  char buf_[128];
  std::size_t n_ = 0;
};

}  // namespace

Seconds current_time() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t days_from_civil(int year, int month, int day) {
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilTime civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  CivilTime c;
  c.year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  return c;
}

bool valid_date(int year, int month, int day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

CivilTime to_utc(Seconds epoch) {
  const std::int64_t days = floor_div(epoch, SECONDS_PER_DAY);
  const std::int64_t rest = epoch - days * SECONDS_PER_DAY;
  CivilTime c = civil_from_days(days);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  return c;
}

namespace {

// The local offset (local minus UTC) in force at `epoch`, by the C library's rules.
std::optional<long> system_offset(Seconds epoch) {
  const auto t = static_cast<std::time_t>(epoch);
  if (static_cast<Seconds>(t) != epoch) return std::nullopt;
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &t) != 0) return std::nullopt;
  std::tm utc{};
  if (gmtime_s(&utc, &t) != 0) return std::nullopt;
  return static_cast<long>(
      days_from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * SECONDS_PER_DAY + tm.tm_hour * 3600 +
      tm.tm_min * 60 + tm.tm_sec -
      (days_from_civil(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday) * SECONDS_PER_DAY +
       utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec));
#else
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
#endif
}

// Our own rules where they give the C library's result, the C library itself elsewhere.
std::optional<long> local_offset(Seconds epoch) {
  if (const auto offset = LocalZone::in_force().offset_at(epoch)) return static_cast<long>(*offset);
  return system_offset(epoch);
}

}  // namespace

std::optional<ZonedTime> to_local(Seconds epoch) {
  // Outside these bounds the UTC date leaves the years 1..9999.
  static const Seconds min_epoch = days_from_civil(1, 1, 1) * SECONDS_PER_DAY;
  static const Seconds max_epoch = days_from_civil(10000, 1, 1) * SECONDS_PER_DAY - 1;
  if (epoch < min_epoch || epoch > max_epoch) return std::nullopt;
  const auto offset = local_offset(epoch);
  if (!offset) return std::nullopt;
  ZonedTime z;
  z.epoch = epoch;
  z.offset_seconds = static_cast<int>(*offset);
  z.local = to_utc(epoch + *offset);
  if (!year_in_range(z.local.year)) return std::nullopt;
  return z;
}

ZonedTime to_local_or(Seconds epoch, Seconds fallback) {
  if (auto z = to_local(epoch)) return *z;
  if (auto z = to_local(fallback)) return *z;
  // The clock itself lies outside the years 1..9999; there is no local time to give, so UTC stands in.
  ZonedTime z;
  z.epoch = fallback;
  z.local = to_utc(fallback);
  return z;
}

namespace {

std::string_view trim_view(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  // ASCII white space is by far the common case; anything else goes through the Unicode rules.
  while (begin < end && static_cast<unsigned char>(s[begin]) < 0x80 &&
         text::is_space(static_cast<unsigned char>(s[begin])))
    ++begin;
  while (end > begin && static_cast<unsigned char>(s[end - 1]) < 0x80 &&
         text::is_space(static_cast<unsigned char>(s[end - 1])))
    --end;
  if ((begin < end && static_cast<unsigned char>(s[begin]) >= 0x80) ||
      (end > begin && static_cast<unsigned char>(s[end - 1]) >= 0x80)) {
    return {};  // signals: use the full trim
  }
  return s.substr(begin, end - begin);
}

std::optional<ZonedTime> read_zoned(std::string_view value, Seconds now) {
  std::string storage;
  std::string_view trimmed = trim_view(value);
  if (trimmed.empty()) {
    storage = text::trim(value);
    trimmed = storage;
  }
  if (trimmed.empty()) return std::nullopt;
  std::optional<Reading> r = read_plain_iso(trimmed);
  if (!r) r = read_iso(trimmed);
  if (!r) r = read_loose(trimmed);
  if (!r) return std::nullopt;
  std::int64_t offset_micros = r->offset_micros;
  if (!r->has_offset) {
    const auto here = to_local(now);
    offset_micros = static_cast<std::int64_t>(here ? here->offset_seconds : 0) * MICROS;
  }
  const std::int64_t wall = days_from_civil(r->year, r->month, r->day) * SECONDS_PER_DAY + r->hour * 3600 +
                            r->minute * 60 + r->second;
  const std::int64_t instant_micros = wall * MICROS + r->microsecond - offset_micros;
  return to_local(floor_div(instant_micros, MICROS));
}

}  // namespace

std::optional<Seconds> read_timestamp(std::string_view value, Seconds now) {
  if (auto z = read_zoned(value, now)) return z->epoch;
  return std::nullopt;
}

std::optional<ZonedTime> read_zoned_timestamp(std::string_view value, Seconds now) {
  return read_zoned(value, now);
}

ZonedTime parse_timestamp(std::string_view value, Seconds now) {
  if (auto z = read_zoned(value, now)) return *z;
  return to_local_or(now, now);
}

std::string local_text(const ZonedTime& t) {
  TimeText out;
  out.put_date_time(t.local);
  int offset = t.offset_seconds;
  out.put(offset < 0 ? '-' : '+');
  if (offset < 0) offset = -offset;
  out.put_2(offset / 3600);
  out.put(':');
  out.put_2(offset / 60 % 60);
  if (offset % 60 != 0) {
    out.put(':');
    out.put_2(offset % 60);
  }
  return out.str();
}

std::string utc_text(const ZonedTime& t) {
  TimeText out;
  out.put_date_time(to_utc(t.epoch));
  out.put('Z');
  return out.str();
}

std::string month_text(const ZonedTime& t) {
  TimeText out;
  out.put_year(t.local.year);
  out.put('-');
  out.put_field_2(t.local.month);
  return out.str();
}

std::string date_text(const CivilTime& t) {
  TimeText out;
  out.put_date(t);
  return out.str();
}

void append_display_text(std::string& out, std::string_view stamp) {
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < stamp.size() && chars < 19) {
    ++end;
    while (end < stamp.size() && (static_cast<unsigned char>(stamp[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  for (char c : stamp.substr(0, end)) out.push_back(c == 'T' ? ' ' : c);
}

std::string display_text(std::string_view stamp) {
  std::string out;
  append_display_text(out, stamp);
  return out;
}

int iso_weekday(int year, int month, int day) {
  // 1970-01-01 was a Thursday (4).
  const std::int64_t days = days_from_civil(year, month, day);
  return static_cast<int>(floor_div(days + 3, 7) * -7 + days + 3) + 1;
}

IsoWeek iso_week(int year, int month, int day) {
  const std::int64_t days = days_from_civil(year, month, day);
  const std::int64_t thursday = days - (iso_weekday(year, month, day) - 1) + 3;
  const CivilTime t = civil_from_days(thursday);
  const std::int64_t jan1 = days_from_civil(t.year, 1, 1);
  return IsoWeek{t.year, static_cast<int>((thursday - jan1) / 7 + 1)};
}

}  // namespace kelmora::timeutil
