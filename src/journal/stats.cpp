/*
 * Condenses a list of journal records into counts, an average and the first and last UTC time
 * stamps, and turns the result into JSON. One pass over the records feeds several counters, which
 * hold views into the records' buffers instead of copies, so the records must stay in place until
 * the pass has ended. The counters are then sorted into lists of owned strings, and the month
 * counter also yields the current and previous month and the mean of the other months. The mean is
 * worked out in integers where possible, so that a whole result stays a whole number in text and
 * JSON. A separate pass reads the UTC stamps as instants.
 */
#include "journal/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "journal/normalise.hpp"
#include "journal/prefetch.hpp"

namespace kelmora {

namespace {

// Counts texts in the order of their first occurrence.
class Counter {
 public:
  // Relies on entries_ growing at the end and never shrinking or being reordered: the position in
  // last_ and those in index_ stay right for the counter's whole life. The sorted lists are
  // therefore made from copies.
  void add(std::string_view value) {
    // Most columns hold a handful of distinct texts, and consecutive records often share one: the
    // last text seen and a short list are checked before the hash table is asked.
    if (last_ < entries_.size() && entries_[last_].first == value) {
      ++entries_[last_].second;
      return;
    }
    if (entries_.size() <= SMALL) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == value) {
          ++entries_[i].second;
          last_ = i;
          return;
        }
      }
      // Set before the append, so it names the slot the new entry is about to take.
      last_ = entries_.size();
      entries_.emplace_back(value, 1);
      // With the ninth distinct text the list outgrows SMALL, and all nine go into the index at
      // once. From then on add() and count_of() use the index, so both must test the same limit.
      if (entries_.size() > SMALL) {
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
      }
      return;
    }
    // The size before the append is the new text's position. For a text already known, try_emplace
    // leaves the stored position alone and the count there goes up.
    auto [it, inserted] = index_.try_emplace(value, entries_.size());
    last_ = it->second;
    if (inserted)
      entries_.emplace_back(value, 1);
    else
      ++entries_[it->second].second;
  }
  // Most frequent first; equal counts keep the order of first occurrence.
  CountList by_count() const {
    std::vector<std::pair<std::string_view, std::int64_t>> sorted = entries_;
    // The sort has to be stable: with counts A 2, B 5, C 2 the result is B, A, C, because A was
    // seen before C.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return to_list(sorted);
  }
  // Greatest text first.
  CountList by_text_descending() const {
    std::vector<std::pair<std::string_view, std::int64_t>> sorted = entries_;
    // The texts are distinct, so no ties arise and a plain sort gives one fixed order.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return to_list(sorted);
  }
  const std::vector<std::pair<std::string_view, std::int64_t>>& entries() const { return entries_; }
  std::int64_t count_of(std::string_view value) const {
    // Up to SMALL entries the index is still empty, and asking it would give 0 for a text that was
    // counted.
    if (entries_.size() <= SMALL) {
      for (const auto& [k, n] : entries_) {
        if (k == value) return n;
      }
      return 0;
    }
    auto it = index_.find(value);
    return it == index_.end() ? 0 : entries_[it->second].second;
  }

 private:
  // Copies the texts into strings, so the finished lists no longer depend on the records.
  static CountList to_list(const std::vector<std::pair<std::string_view, std::int64_t>>& v) {
    CountList out;
    out.reserve(v.size());
    for (const auto& [k, n] : v) out.emplace_back(std::string(k), n);
    return out;
  }
  static constexpr std::size_t SMALL = 8;
  std::size_t last_ = 0;
  std::unordered_map<std::string_view, std::size_t> index_;  // filled once there are more than SMALL
  std::vector<std::pair<std::string_view, std::int64_t>> entries_;
};

std::string two_digits(int v) {
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + (v / 10) % 10);
  s[1] = static_cast<char>('0' + v % 10);
  return s;
}

// Pads year and month with zeros, as in 2026-07, so that keys sort as text in time order and can
// match the records' Month values.
std::string month_key(int year, int month) {
  std::string y = std::to_string(year);
  if (y.size() < 4) y.insert(0, 4 - y.size(), '0');
  return y + "-" + two_digits(month);
}

json::Value count_object(const CountList& list) {
  json::Value obj = json::Value::object();
  for (const auto& [k, n] : list) obj[k] = n;
  return obj;
}

// Days since 1970 of the date of a time written exactly as YYYY-MM-DDTHH:MM:SS+HH:MM with every
// part in range and a year of 2..9998, which the time stamp reading always accepts and moves by less
// than a day when it converts it; nullopt for every other text.
std::optional<std::int64_t> plain_local_date_days(std::string_view s) {
  // The length comes first because it makes the fixed positions after it valid to read.
  if (s.size() != 25 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      (s[19] != '+' && s[19] != '-') || s[22] != ':')
    return std::nullopt;
  // Gives -1 when a character is not a digit, which the range checks below turn into a refusal.
  const auto number = [&](std::size_t pos, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  const int off_h = number(20, 2), off_m = number(23, 2);
  // Month and day are only tested for the -1 here; valid_date judges their upper limits, such as
  // 30 February.
  if (year < 2 || year > 9998 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59 || off_h < 0 || off_h > 23 || off_m < 0 || off_m > 59 || month < 0 || day < 0)
    return std::nullopt;
  if (!timeutil::valid_date(year, month, day)) return std::nullopt;
  return timeutil::days_from_civil(year, month, day);
}

}  // namespace

// ---- the average ---------------------------------------------------------------------------------

double round_one_decimal(double value) {
  // Zero goes back as it is because frexp gives it no leading bit to scale, and infinities and NaN
  // have no decimal to round.
  if (!std::isfinite(value) || value == 0.0) return value;
  int exp = 0;
  const double fr = std::frexp(std::fabs(value), &exp);  // |value| = fr * 2^exp, fr in [0.5, 1)
  // The fraction times 2^53 is a whole number, so the cast loses nothing and the rest of the
  // rounding runs in exact integers.
  const auto mant = static_cast<std::uint64_t>(std::ldexp(fr, 53));
  const int shift = 53 - exp;                        // |value| = mant / 2^shift
  if (shift <= 0) return value;                      // a whole number
  if (shift > 70) return std::copysign(0.0, value);  // below 2^-17, far under 0.05
  // The numerator stays below 2^57 and the denominator is at most 2^70, so both, and the doubled
  // remainder, fit in 128 bits.
  const unsigned __int128 num = static_cast<unsigned __int128>(mant) * 10u;
  const unsigned __int128 den = static_cast<unsigned __int128>(1) << shift;
  unsigned __int128 q = num / den;
  const unsigned __int128 rest = num % den;
  // For 2.25 the quotient is 22 with exactly half left over; 22 is even, so the result is 2.2. The
  // double written 0.35 lies slightly below that value, so it is no tie and gives 0.3.
  if (2 * rest > den || (2 * rest == den && (q & 1) != 0)) ++q;
  // q < 10 * 2^53 / 2 is exact as a double; the division is correctly rounded.
  return std::copysign(static_cast<double>(q) / 10.0, value);
}

MonthAverage month_average(std::int64_t sum, std::int64_t months) {
  MonthAverage a;
  if (months <= 0) return a;
  // 9 over 3 gives the whole number 3, while 239 over 80 is 2.9875 and becomes the fraction 3.0.
  // The test on the integers keeps the two apart, which the rounded double could not.
  if (sum % months == 0) {
    a.whole = true;
    a.whole_value = sum / months;
    return a;
  }
  a.fraction = round_one_decimal(static_cast<double>(sum) / static_cast<double>(months));
  return a;
}

std::string MonthAverage::text() const {
  return whole ? std::to_string(whole_value) : json::format_double(fraction);
}

json::Value MonthAverage::to_json() const { return whole ? json::Value(whole_value) : json::Value(fraction); }

// ---- the map -------------------------------------------------------------------------------------

json::Value JournalStats::to_json() const {
  json::Value v = json::Value::object();
  v["generated_at"] = generated_at;
  v["total"] = total;
  v["current_month"] = current_month;
  v["current_month_count"] = current_month_count;
  v["previous_month"] = previous_month;
  v["previous_month_count"] = previous_month_count;
  v["average_completed_months"] = average_completed_months.to_json();
  v["today_count"] = today_count;
  v["week_count"] = week_count;
  v["monthly"] = count_object(monthly);
  v["programs"] = count_object(programs);
  v["sources"] = count_object(sources);
  v["capture_modes"] = count_object(capture_modes);
  v["qualities"] = count_object(qualities);
  v["first_record_utc"] = first_record_utc;
  v["last_record_utc"] = last_record_utc;
  v["coverage_note_de"] = coverage_note_de;
  v["coverage_note_en"] = coverage_note_en;
  return v;
}

std::string JournalStats::to_json_text(std::string_view newline) const {
  json::WriteOptions options;
  options.indent = 2;
  options.newline = newline;
  return json::write(to_json(), options);
}

JournalStats calculate_stats(const RecordList& records, timeutil::Seconds now) {
  const timeutil::LocalZonePin zone;  // one look at TZ for the whole pass
  JournalStats s;
  const timeutil::ZonedTime here = timeutil::to_local_or(now, now);
  s.generated_at = timeutil::local_text(here);
  s.total = static_cast<std::int64_t>(records.size());
  s.current_month = month_key(here.local.year, here.local.month);
  // January steps back to December of the year before: 2026-01 gives 2025-12.
  s.previous_month = here.local.month == 1 ? month_key(here.local.year - 1, 12)
                                           : month_key(here.local.year, here.local.month - 1);

  const std::int64_t today_days =
      timeutil::days_from_civil(here.local.year, here.local.month, here.local.day);
  const timeutil::IsoWeek this_week = timeutil::iso_week(here.local.year, here.local.month, here.local.day);

  Counter months, programs, sources, modes, qualities;
  std::optional<std::string_view> first_utc;
  std::optional<std::string_view> last_utc;
  constexpr std::size_t LOOKAHEAD = 4;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i + LOOKAHEAD < records.size()) {
      const JournalRecord& later = records[i + LOOKAHEAD];
      // The values read below: the time stamp, and the common run from Month to RecordQuality.
      static_assert(COMMON_FIELDS.front() == Field::Month && COMMON_FIELDS.back() == Field::RecordQuality);
      memory_hint::prefetch(later[Field::TimestampUTC].data());
      const std::string_view from = later[Field::Month];
      const std::string_view to = later[Field::RecordQuality];
      // The common run lies in one piece, so the span from the start of Month to the end of
      // RecordQuality covers the values in between as well.
      memory_hint::prefetch_range(from.data(), static_cast<std::size_t>(to.data() + to.size() - from.data()));
    }
    const JournalRecord& r = records[i];
    // A record without a month is left out of the monthly counts and the average but still counts
    // in the total. The other counters take an empty text as a value of its own.
    if (!r[Field::Month].empty()) months.add(r[Field::Month]);
    programs.add(r[Field::Program]);
    sources.add(r[Field::Source]);
    modes.add(r[Field::CaptureMode]);
    qualities.add(r[Field::RecordQuality]);
    const std::string_view utc = r[Field::TimestampUTC];
    if (!utc.empty()) {
      // The stamps are compared as text, which follows time as long as they share one layout and
      // offset. The list's order plays no part.
      if (!first_utc || utc < *first_utc) first_utc = utc;
      if (!last_utc || utc > *last_utc) last_utc = utc;
    }

    // A plainly written time whose date lies more than a few days away from today cannot fall on today
    // or into this week after conversion, so only the others are read in full.
    const std::string_view local = r[Field::TimestampLocal];
    // Days of one ISO week lie at most six apart, and the change of offset moves a date by a day
    // or two, so nine leaves room. The skip ends the loop body: counting meant for every record
    // belongs above it.
    if (auto days = plain_local_date_days(local); days && std::llabs(*days - today_days) > 9) continue;
    const timeutil::ZonedTime t = parse_timestamp(local, now);
    if (timeutil::days_from_civil(t.local.year, t.local.month, t.local.day) == today_days) ++s.today_count;
    if (timeutil::iso_week(t.local.year, t.local.month, t.local.day) == this_week) ++s.week_count;
  }

  // These counts go by the record's Month text, while today and this week go by its converted
  // local time.
  s.current_month_count = months.count_of(s.current_month);
  s.previous_month_count = months.count_of(s.previous_month);
  std::int64_t completed_sum = 0, completed_months = 0;
  // Takes in the months that occur in the records, apart from the current one; a month without
  // records does not lower the mean. With 10 in May, 5 in June and July running, the mean is 15
  // over 2, or 7.5.
  for (const auto& [month, count] : months.entries()) {
    if (month == s.current_month) continue;
    completed_sum += count;
    ++completed_months;
  }
  s.average_completed_months = month_average(completed_sum, completed_months);
  s.monthly = months.by_text_descending();
  s.programs = programs.by_count();
  s.sources = sources.by_count();
  s.capture_modes = modes.by_count();
  s.qualities = qualities.by_count();
  if (first_utc) s.first_record_utc = *first_utc;
  if (last_utc) s.last_record_utc = *last_utc;
  return s;
}

std::vector<timeutil::Seconds> utc_instants(const RecordList& records, timeutil::Seconds now) {
  const timeutil::LocalZonePin zone;
  std::vector<timeutil::Seconds> instants;
  instants.reserve(records.size());
  for (const JournalRecord& record : records) {
    // Skipped records leave no gap, so a position in the result need not match the record's
    // position in the list.
    if (const auto t = timeutil::read_timestamp(record[Field::TimestampUTC], now)) instants.push_back(*t);
  }
  return instants;
}

}  // namespace kelmora
