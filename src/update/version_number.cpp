/*
 * Splits a version text into parts kept as digit strings, so no part can overflow, and ranks two
 * versions by their first differing part.
 */
#include "update/version_number.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace kelmora::update {

VersionTuple version_tuple(std::string_view text) {
  if (!text::is_valid_utf8(text)) throw InvalidVersion();
  const std::u32string cps = text::decode(text::trim(text));
  VersionTuple parts;
  std::string digits;
  auto finish_part = [&] {
    if (digits.empty()) throw InvalidVersion();
    const auto nonzero = digits.find_first_not_of('0');
    // Stripping zeros makes 007 and 7 equal, and a part of zeros alone becomes a single 0.
    parts.push_back(nonzero == std::string::npos ? std::string("0") : digits.substr(nonzero));
    digits.clear();
  };
  for (const char32_t cp : cps) {
    if (cp == U'.') {
      finish_part();
      continue;
    }
    const int value = text::decimal_digit_value(cp);
    if (value < 0) throw InvalidVersion();
    digits += static_cast<char>('0' + value);
  }
  // The last part has no dot after it. This call also rejects empty text and a trailing dot.
  finish_part();
  return parts;
}

namespace {

// Compares two parts without leading zeros numerically.
int compare_parts(const VersionPart& a, const VersionPart& b) {
  // Without leading zeros the longer part is the larger number: 10 beats 9, which a text
  // comparison would get wrong.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

bool is_newer(std::string_view candidate, std::string_view current) {
  const VersionTuple a = version_tuple(candidate);
  const VersionTuple b = version_tuple(current);
  const std::size_t n = std::max(a.size(), b.size());
  // Stands in for missing parts, so 1.2 equals 1.2.0 and 1.2.1 is newer than 1.2.
  static const VersionPart zero = "0";
  for (std::size_t i = 0; i < n; ++i) {
    const int c = compare_parts(i < a.size() ? a[i] : zero, i < b.size() ? b[i] : zero);
    if (c != 0) return c > 0;
  }
  return false;
}

}  // namespace kelmora::update
