#pragma once
// Shared helpers of the journal tests: a fixed clock and record access by field.
#include <string>

#include "core/timestamp.hpp"
#include "journal/record.hpp"

namespace kelmora::testing {

// Seconds since 1970 of a UTC wall-clock time.
inline timeutil::Seconds utc_seconds(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return timeutil::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// The tests' "now": Wednesday 16 December 2026, 10:00 UTC (11:00 in Berlin, +01:00).
inline const timeutil::Seconds NOW = utc_seconds(2026, 12, 16, 10, 0, 0);
inline const std::string NOW_LOCAL = "2026-12-16T11:00:00+01:00";
inline const std::string NOW_UTC = "2026-12-16T10:00:00Z";

// Field names of a record in its own key order, joined by commas.
inline std::string key_order_text(const JournalRecord& r) {
  std::string out;
  r.for_each([&](std::string_view name, std::string_view) {
    if (!out.empty()) out += ",";
    out += name;
  });
  return out;
}

}  // namespace kelmora::testing
