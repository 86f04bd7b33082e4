#pragma once
// Small text helpers of the normaliser: ASCII fast paths around the ICU calls, and matching of ASCII
// patterns against UTF-8 text in any letter case.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/unicode.hpp"

namespace kelmora::journal_text {

bool is_ascii(std::string_view s);
// An ASCII letter or digit, whatever the C locale says.
inline bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
std::string ascii_lower(std::string_view s);
// Full case folding / lower-casing; ICU is only called for non-ASCII text.
std::string fold(std::string_view s);
std::string lower(std::string_view s);
// Trimming is the core's (text::trim, text::trim_view); the names stay here for the journal's callers.
using text::trim;
using text::trim_view;

// Matches the ASCII `pattern` at byte `pos` of `s`, letters in any case (also the two non-ASCII
// letters whose simple case folding is ASCII: KELVIN SIGN for k, LONG S for s). Returns the byte
// position after the match, or npos.
std::size_t match_ci(std::string_view s, std::size_t pos, std::string_view pattern);
// First match of `pattern` at or after byte `from`: its start, and its end in `end`; npos when none.
std::size_t find_ci(std::string_view s, std::string_view pattern, std::size_t from, std::size_t& end);
// Byte position where a match of `pattern` ends `s` exactly, or npos.
std::size_t suffix_start_ci(std::string_view s, std::string_view pattern);

}  // namespace kelmora::journal_text
