#include "core/local_zone.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/files.hpp"
#include "core/timestamp.hpp"
#include "platform/platform.hpp"

namespace kelmora::timeutil {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t SECONDS_PER_DAY = 86400;
// A million years either side of 1970: far beyond any time stamp, and far from where glibc's own
// year arithmetic (an int) could overflow.
constexpr std::int64_t FARTHEST = std::int64_t{1'000'000} * 31'556'952;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// glibc reads the numbers of a TZ text with sscanf("%hu"), which would also skip white space and take a
// sign; texts that rely on that are left to glibc.
bool sscanf_leniency(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '+' || c == '-';
}

// Reads a TZ text the way glibc's __tzset_parse_tz() does, refusing (nullopt) where the outcome would
// depend on something not reproduced here.
class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : s_(text) {}

  std::optional<PosixZoneRule> read() {
    PosixZoneRule rule;  // a text that does not even name standard time is UTC
    if (!name()) return rule;
    // The standard offset: a sign or a digit must follow the name, else the whole text is UTC.
    if (at_end() || (peek() != '+' && peek() != '-' && !is_digit(peek()))) return rule;
    const auto standard = offset();
    if (!standard) return std::nullopt;
    if (!standard->read) return rule;  // a sign without digits: UTC again
    rule.standard_offset = standard->value;
    rule.daylight_offset = rule.standard_offset;
    // No daylight saving time. glibc gives odd offsets just before 1970 when other text follows, so
    // such texts are left to it.
    if (!name()) return at_end() ? std::optional(rule) : std::nullopt;
    rule.has_daylight = true;
    const auto daylight = offset();
    if (!daylight) return std::nullopt;
    rule.daylight_offset = daylight->read ? daylight->value : rule.standard_offset + 3600;
    // Without rules glibc takes them from the "posixrules" file.
    if (at_end() || (peek() == ',' && pos_ + 1 == s_.size())) return std::nullopt;
    for (PosixZoneRule::Change& change : rule.changes)
      if (!this->change(change, &change == &rule.changes[0])) return std::nullopt;
    return rule;
  }

 private:
  struct Offset {
    bool read = false;  // false: no digits followed (glibc's defaults apply)
    std::int64_t value = 0;
  };

  bool at_end() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  // Three or more letters, or "<...>" around three or more letters, digits and signs.
  bool name() {
    std::size_t p = pos_;
    while (p < s_.size() && is_alpha(s_[p])) ++p;
    if (p - pos_ >= 3) {
      pos_ = p;
      return true;
    }
    if (peek() != '<') return false;
    p = pos_ + 1;
    while (p < s_.size() && (is_alpha(s_[p]) || is_digit(s_[p]) || s_[p] == '+' || s_[p] == '-')) ++p;
    if (p >= s_.size() || s_[p] != '>' || p - (pos_ + 1) < 3) return false;
    pos_ = p + 1;
    return true;
  }

  // An unsigned short as "%hu" reads it from a digit on; nullopt beyond its range.
  std::optional<unsigned> number() {
    unsigned value = 0;
    while (!at_end() && is_digit(peek())) {
      value = value * 10 + static_cast<unsigned>(peek() - '0');
      if (value > 65535) return std::nullopt;
      ++pos_;
    }
    return value;
  }

  // "hh[:mm[:ss]]" as sscanf("%hu%n:%hu%n:%hu%n") takes it: nothing when no digit comes first, and a
  // colon only with a digit after it. `parts` receives the fields read; nullopt where sscanf's
  // leniencies would decide.
  bool clock(std::array<unsigned, 3>& parts, bool& any) {
    any = false;
    if (at_end()) return true;
    if (!is_digit(peek())) return !sscanf_leniency(peek());
    for (std::size_t i = 0; i < 3; ++i) {
      if (i > 0) {
        if (peek() != ':') break;
        if (!is_digit(peek(1))) {
          if (sscanf_leniency(peek(1))) return false;
          break;
        }
        ++pos_;
      }
      const auto n = number();
      if (!n) return false;
      parts[i] = *n;
      any = true;
    }
    return true;
  }

  // parse_offset(): "[+|-]hh[:mm[:ss]]", west of Greenwich positive, fields capped at 24, 59, 59.
  std::optional<Offset> offset() {
    std::int64_t sign = -1;
    if (peek() == '+' || peek() == '-') sign = s_[pos_++] == '-' ? 1 : -1;
    std::array<unsigned, 3> parts{0, 0, 0};
    bool any = false;
    if (!clock(parts, any)) return std::nullopt;
    if (!any) return Offset{};
    return Offset{true,
                  sign * (std::int64_t{std::min(parts[2], 59u)} + std::int64_t{std::min(parts[1], 59u)} * 60 +
                          std::int64_t{std::min(parts[0], 24u)} * 3600)};
  }

  // parse_rule(): ",Jn" / ",n" / ",Mm.w.d", then "/time" (default 02:00, uncapped, may be negative).
  bool change(PosixZoneRule::Change& c, bool first) {
    using Kind = PosixZoneRule::Change::Kind;
    if (peek() == ',') ++pos_;
    if (peek() == 'J' || is_digit(peek())) {
      c.kind = peek() == 'J' ? Kind::Julian1 : Kind::Julian0;
      if (c.kind == Kind::Julian1) {
        ++pos_;
        if (!is_digit(peek())) return false;
      }
      std::int64_t d = 0;
      while (!at_end() && is_digit(peek())) {
        d = std::min<std::int64_t>(d * 10 + (peek() - '0'), 1000);
        ++pos_;
      }
      if (d > 365 || (c.kind == Kind::Julian1 && d == 0)) return false;
      c.day = static_cast<int>(d);
    } else if (peek() == 'M') {
      c.kind = Kind::MonthWeekDay;
      ++pos_;
      std::array<unsigned, 3> v{};
      for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0 && peek() != '.') return false;
        if (i > 0) ++pos_;
        if (!is_digit(peek())) return false;
        const auto n = number();
        if (!n) return false;
        v[i] = *n;
      }
      if (v[0] < 1 || v[0] > 12 || v[1] < 1 || v[1] > 5 || v[2] > 6) return false;
      c.month = static_cast<int>(v[0]);
      c.week = static_cast<int>(v[1]);
      c.day = static_cast<int>(v[2]);
    } else if (at_end()) {
      // The rules of the United States since 2007, as glibc fills them in.
      c.kind = Kind::MonthWeekDay;
      c.month = first ? 3 : 11;
      c.week = first ? 2 : 1;
      c.day = 0;
    } else {
      return false;
    }
    if (!at_end() && peek() != '/' && peek() != ',') return false;
    c.seconds = 7200;
    if (peek() == '/') {
      ++pos_;
      if (at_end()) return false;
      const bool negative = peek() == '-';
      if (negative) ++pos_;
      std::array<unsigned, 3> parts{2, 0, 0};
      bool any = false;
      if (!clock(parts, any)) return false;
      c.seconds = (negative ? -1 : 1) *
                  (std::int64_t{parts[0]} * 3600 + std::int64_t{parts[1]} * 60 + std::int64_t{parts[2]});
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

constexpr int MONTH_STARTS[2][13] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
                                     {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

// glibc's compute_change(): the instant of a change in `year`. Years up to 1970 start from
// 1970-01-01 there, and so they do here.
std::int64_t change_instant(const PosixZoneRule::Change& rule, int year, std::int64_t offset) {
  using Kind = PosixZoneRule::Change::Kind;
  std::int64_t t = 0;
  if (year > 1970)
    t = (std::int64_t{year - 1970} * 365 + ((year - 1) / 4 - 1970 / 4) - ((year - 1) / 100 - 1970 / 100) +
         ((year - 1) / 400 - 1970 / 400)) *
        SECONDS_PER_DAY;
  const int leap = is_leap(year) ? 1 : 0;
  switch (rule.kind) {
    case Kind::Julian1:
      t += std::int64_t{rule.day - 1} * SECONDS_PER_DAY;
      if (rule.day >= 60 && leap) t += SECONDS_PER_DAY;
      break;
    case Kind::Julian0:
      t += std::int64_t{rule.day} * SECONDS_PER_DAY;
      break;
    case Kind::MonthWeekDay: {
      const int before = MONTH_STARTS[leap][rule.month - 1];
      const int length = MONTH_STARTS[leap][rule.month] - before;
      t += std::int64_t{before} * SECONDS_PER_DAY;
      // Zeller's congruence for the weekday of the month's first day, as glibc computes it.
      const int m1 = (rule.month + 9) % 12 + 1;
      const int yy0 = rule.month <= 2 ? year - 1 : year;
      const int yy1 = yy0 / 100;
      const int yy2 = yy0 % 100;
      int dow = ((26 * m1 - 2) / 10 + 1 + yy2 + yy2 / 4 + yy1 / 4 - 2 * yy1) % 7;
      if (dow < 0) dow += 7;
      int d = rule.day - dow;
      if (d < 0) d += 7;
      for (int i = 1; i < rule.week; ++i) {
        if (d + 7 >= length) break;
        d += 7;
      }
      t += std::int64_t{d} * SECONDS_PER_DAY;
      break;
    }
  }
  return t - offset + rule.seconds;
}

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

std::int64_t be64(const unsigned char* p) {
  return static_cast<std::int64_t>(std::uint64_t{be32(p)} << 32 | be32(p + 4));
}

constexpr std::size_t HEADER = 44;

struct Counts {
  std::uint64_t isut, isstd, leap, time, type, chars;
  std::uint64_t block(std::uint64_t width) const {
    return time * (width + 1) + type * 6 + chars + leap * (width + 4) + isstd + isut;
  }
};

Counts counts_at(const unsigned char* header) {
  return {be32(header + 20), be32(header + 24), be32(header + 28),
          be32(header + 32), be32(header + 36), be32(header + 40)};
}

}  // namespace

std::optional<PosixZoneRule> PosixZoneRule::read(std::string_view text) { return RuleReader(text).read(); }

std::int64_t PosixZoneRule::offset_at(std::int64_t epoch) const {
  if (!has_daylight) return standard_offset;
  // glibc takes the changes of the instant's UTC year, not of its local year.
  const int year = to_utc(epoch).year;
  const std::int64_t into = change_instant(changes[0], year, standard_offset);
  const std::int64_t out = change_instant(changes[1], year, daylight_offset);
  const bool daylight = into > out ? (epoch < out || epoch >= into) : (epoch >= into && epoch < out);
  return daylight ? daylight_offset : standard_offset;
}

std::optional<ZoneRules> ZoneRules::from_tzif(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::uint64_t size = text.size();
  if (size < HEADER || text.substr(0, 4) != "TZif") return std::nullopt;
  const char version = text[4];
  if (version != '\0' && version != '2' && version != '3' && version != '4') return std::nullopt;
  Counts c = counts_at(bytes);
  std::uint64_t data = HEADER;
  std::uint64_t width = 4;
  if (version != '\0') {
    // The version 1 block is skipped; the second header and its 64-bit block count.
    const std::uint64_t second = HEADER + c.block(4);
    if (second > size || size - second < HEADER) return std::nullopt;
    if (text.substr(second, 4) != "TZif" || text[second + 4] != version) return std::nullopt;
    c = counts_at(bytes + second);
    data = second + HEADER;
    width = 8;
  }
  if (c.leap != 0 || c.type == 0 || c.chars == 0 || (c.isstd != 0 && c.isstd != c.type) ||
      (c.isut != 0 && c.isut != c.type) || c.type > 256)
    return std::nullopt;
  const std::uint64_t block = c.block(width);
  if (block > size - data) return std::nullopt;
  const std::uint64_t end = data + block;
  std::string_view footer = text.substr(end);
  if (version == '\0' && !footer.empty()) return std::nullopt;

  ZoneRules rules;
  const unsigned char* p = bytes + data;
  rules.transitions_.reserve(c.time);
  for (std::uint64_t i = 0; i < c.time; ++i, p += width) {
    const std::int64_t t = width == 8 ? be64(p) : static_cast<std::int32_t>(be32(p));
    if (!rules.transitions_.empty() && t <= rules.transitions_.back()) return std::nullopt;
    rules.transitions_.push_back(t);
  }
  const unsigned char* type_of = p;
  p += c.time;
  struct Type {
    std::int32_t offset;
    bool daylight;
  };
  std::vector<Type> types;
  for (std::uint64_t i = 0; i < c.type; ++i, p += 6) {
    const auto offset = static_cast<std::int32_t>(be32(p));
    if (offset == INT32_MIN || p[4] > 1 || p[5] >= c.chars) return std::nullopt;
    types.push_back({offset, p[4] == 1});
  }
  rules.offset_from_.reserve(c.time);
  for (std::uint64_t i = 0; i < c.time; ++i) {
    if (type_of[i] >= c.type) return std::nullopt;
    rules.offset_from_.push_back(types[type_of[i]].offset);
  }
  // Before the first transition glibc takes the first type without daylight saving time.
  const auto standard = std::find_if(types.begin(), types.end(), [](const Type& t) { return !t.daylight; });
  rules.offset_before_ = (standard != types.end() ? *standard : types.front()).offset;

  if (version != '\0') {
    // "\n", the rule, "\n"; an empty rule is none.
    if (footer.size() < 2 || footer.front() != '\n' || footer.back() != '\n') return std::nullopt;
    footer = footer.substr(1, footer.size() - 2);
    if (footer.find('\n') != std::string_view::npos || footer.find('\0') != std::string_view::npos)
      return std::nullopt;
    if (!footer.empty()) {
      rules.footer_ = PosixZoneRule::read(footer);
      if (!rules.footer_) return std::nullopt;
    }
  }
  return rules;
}

std::optional<std::int64_t> ZoneRules::offset_at(std::int64_t epoch) const {
  if (epoch < -FARTHEST || epoch > FARTHEST) return std::nullopt;
  if (rule_only_) return footer_->offset_at(epoch);
  if (transitions_.empty() || epoch < transitions_.front()) return offset_before_;
  if (epoch >= transitions_.back()) return footer_ ? footer_->offset_at(epoch) : offset_from_.back();
  const auto next = std::upper_bound(transitions_.begin(), transitions_.end(), epoch);
  return offset_from_[static_cast<std::size_t>(next - transitions_.begin()) - 1];
}

LocalZone LocalZone::for_tz(const char* tz, const std::string& zone_folder) {
  LocalZone zone;
  if (tz != nullptr) zone.tz_ = tz;
  if (platform::is_windows()) return zone;  // the C runtime's rules
  // As glibc's tzset(): empty means "Universal", a leading colon is dropped, unset means the default.
  std::string_view name = tz == nullptr ? "/etc/localtime" : *tz == '\0' ? "Universal" : tz;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  const bool the_default = tz == nullptr || name == "/etc/localtime";
  if (!name.empty()) {
    const fs::path path = name.front() == '/' ? fs::path(name) : fs::path(zone_folder) / fs::path(name);
    std::error_code error;
    const fs::file_type type = fs::status(path, error).type();
    if (type == fs::file_type::regular) {
      std::string bytes;
      try {
        files::ReadOptions options;
        options.max_bytes = std::uint64_t{4} << 20;
        bytes = files::read_file(path, options);
      } catch (const std::exception&) {
        return zone;
      }
      // glibc gives up on a file that is too short for a header or lacks the magic, and reads the
      // name as a rule instead; any other file is either exactly ours or left to glibc.
      if (bytes.size() >= HEADER && bytes.compare(0, 4, "TZif") == 0) {
        zone.rules_ = ZoneRules::from_tzif(bytes);
        return zone;
      }
    } else if (type != fs::file_type::not_found && type != fs::file_type::directory) {
      return zone;  // a device, a socket, a folder we may not look into: glibc decides
    }
  }
  if (name.empty() || the_default) {
    zone.rules_ = ZoneRules();
    return zone;
  }
  if (auto rule = PosixZoneRule::read(name)) zone.rules_ = ZoneRules(*rule);
  return zone;
}

namespace {

thread_local const LocalZone* pinned_zone = nullptr;

}  // namespace

// The zone for the TZ value of the moment, kept until TZ changes. Zones replaced by a change of TZ are
// kept too (a change is rare: tests and benchmarks), so a reference once given out stays valid.
class CurrentZone {
 public:
  static const LocalZone& get() {
    const char* tz = std::getenv("TZ");
    const LocalZone* zone = current().load(std::memory_order_acquire);
    if (zone != nullptr && made_for(*zone, tz)) return *zone;
    return refresh(tz);
  }

 private:
  static std::atomic<const LocalZone*>& current() {
    static std::atomic<const LocalZone*> zone{nullptr};
    return zone;
  }

  static bool made_for(const LocalZone& zone, const char* tz) {
    return tz == nullptr ? !zone.tz_.has_value() : zone.tz_.has_value() && *zone.tz_ == tz;
  }

  static const LocalZone& refresh(const char* tz) {
    static std::mutex mutex;
    // Never destroyed: references stay valid for threads that outlive the statics.
    static auto* made = new std::vector<std::unique_ptr<const LocalZone>>();
    const std::lock_guard lock(mutex);
    const LocalZone* zone = current().load(std::memory_order_acquire);
    if (zone != nullptr && made_for(*zone, tz)) return *zone;
    const char* folder = std::getenv("TZDIR");
    made->push_back(std::make_unique<const LocalZone>(
        LocalZone::for_tz(tz, folder != nullptr && *folder != '\0' ? folder : "/usr/share/zoneinfo")));
    current().store(made->back().get(), std::memory_order_release);
    return *made->back();
  }
};

const LocalZone& LocalZone::in_force() {
  if (pinned_zone != nullptr) return *pinned_zone;
  return CurrentZone::get();
}

LocalZonePin::LocalZonePin() : outer_(pinned_zone) { pinned_zone = &LocalZone::in_force(); }

LocalZonePin::~LocalZonePin() { pinned_zone = outer_; }

}  // namespace kelmora::timeutil
