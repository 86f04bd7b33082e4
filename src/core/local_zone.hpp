#pragma once
// The computer's local time zone, read once and then looked up without a lock: the offset from UTC
// that the C library's localtime_r() would give (tm_gmtoff), for any instant, computed from the zone's
// rules held in memory. The C library answers every call under one lock that all threads share and
// walks its rules afresh each time; a synchronisation converts every time stamp of two logs on two
// threads, so both costs showed.
//
// Contract:
//   - A zone gives exactly the C library's offset or no answer (nullopt). "No answer" means: ask the C
//     library. It is given wherever the C library's result could not be reproduced with certainty:
//     on Windows (always: the C runtime's own rules are used there), for zone files with leap seconds
//     or anything unusual in their layout (every count and length is checked), for TZ texts whose
//     reading depends on sscanf() leniencies or on the "posixrules" file (a DST name without rules) or
//     that follow standard time with other text than a DST name,
//     for files the C library could open but we could not read, and for instants more than a million
//     years from 1970.
//   - Which zone: as glibc's tzset() reads TZ. Unset: /etc/localtime (UTC when it cannot be read).
//     Empty: "Universal". A leading ':' is dropped. A name that is not an absolute path is looked up
//     below $TZDIR (or /usr/share/zoneinfo). A file that does not exist, is a folder or is no zone
//     file makes the text a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"); an unknown name such as
//     "Nowhere/City" reads as UTC, as glibc reads it.
//   - Zone files (TZif versions 1 to 4): before the first transition the first type without daylight
//     saving counts (glibc's choice, not type 0); from the last transition on, the footer's POSIX rule,
//     evaluated for the UTC year of the instant as glibc does (and with glibc's treatment of the years
//     up to 1970); without a footer the last transition's type stays.
//   - Only offsets are given; ambiguous or skipped local wall times never arise here because nothing
//     converts local wall times to instants through the zone.
//   - A zone never changes once made and may be shared by any number of threads.
//   - current_local_zone() follows TZ as it is when asked; glibc follows it on tzset(). Programs that
//     change TZ call tzset() right after, so both agree. /etc/localtime is read once per process.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::timeutil {

// A POSIX TZ rule ("STDoffset[DST[offset][,start[/time],end[/time]]]") as glibc applies it.
struct PosixZoneRule {
  struct Change {
    enum class Kind : std::uint8_t { Julian0, Julian1, MonthWeekDay } kind = Kind::Julian0;
    int day = 0;                  // Julian0: 0..365; Julian1: 1..365; MonthWeekDay: weekday 0..6 (Sunday = 0)
    int month = 0;                // MonthWeekDay: 1..12
    int week = 0;                 // MonthWeekDay: 1..5 (5 = last)
    std::int64_t seconds = 7200;  // time of day of the change, local time in force before it
  };
  std::int64_t standard_offset = 0;  // local minus UTC
  std::int64_t daylight_offset = 0;
  bool has_daylight = false;
  std::array<Change, 2> changes{};  // into daylight saving time, out of it

  // nullopt when glibc's reading of `text` cannot be reproduced with certainty (see the top).
  static std::optional<PosixZoneRule> read(std::string_view text);
  std::int64_t offset_at(std::int64_t epoch) const;
};

class ZoneRules {
 public:
  // UTC, offset 0 at every instant.
  ZoneRules() = default;
  explicit ZoneRules(PosixZoneRule rule) : footer_(rule), rule_only_(true) {}
  // The rules of a TZif file's bytes; nullopt when it is not one we read exactly as glibc does.
  static std::optional<ZoneRules> from_tzif(std::string_view bytes);
  // Local minus UTC at `epoch`; nullopt beyond a million years from 1970.
  std::optional<std::int64_t> offset_at(std::int64_t epoch) const;

 private:
  std::vector<std::int64_t> transitions_;  // strictly increasing
  std::vector<std::int32_t> offset_from_;  // the offset from transitions_[i] on
  std::int32_t offset_before_ = 0;         // before the first transition, or always without one
  std::optional<PosixZoneRule> footer_;    // from the last transition on
  bool rule_only_ = false;                 // a TZ text: the rule holds at every instant
};

// The local zone as the process's TZ names it (see the top).
class LocalZone {
 public:
  // The zone in force: the one pinned on this thread (LocalZonePin), else the one TZ names now.
  static const LocalZone& in_force();
  // The zone for a TZ value (nullptr: unset), read as glibc reads it; with `zone_folder` in place of
  // $TZDIR. The C library's own conversion stands in wherever it cannot be reproduced.
  static LocalZone for_tz(const char* tz, const std::string& zone_folder);

  // Local minus UTC at `epoch`; nullopt: ask the C library.
  std::optional<std::int64_t> offset_at(std::int64_t epoch) const {
    return rules_ ? rules_->offset_at(epoch) : std::nullopt;
  }
  // False when the C library is asked for every instant.
  bool own_rules() const { return rules_.has_value(); }

 private:
  friend class CurrentZone;
  std::optional<ZoneRules> rules_;  // nullopt: the C library's conversion
  std::optional<std::string> tz_;   // the TZ value it was made for (nullopt: unset)
};

// While one of these lives on a thread, LocalZone::in_force() on that thread gives the zone in force
// when it was made, without looking at TZ again: for passes over many time stamps, whose zone counts
// as fixed meanwhile as the clock does. Made and ended on the same thread; the innermost one counts.
class LocalZonePin {
 public:
  LocalZonePin();
  ~LocalZonePin();
  LocalZonePin(const LocalZonePin&) = delete;
  LocalZonePin& operator=(const LocalZonePin&) = delete;

 private:
  const LocalZone* outer_;
};

}  // namespace kelmora::timeutil
