#pragma once
// Unicode helpers on ICU. All texts are UTF-8 std::string; invalid sequences are never produced.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::text {

bool is_valid_utf8(std::string_view bytes);
// nullopt for valid UTF-8; otherwise the decoder's message for the first fault, worded like Python's
// ("'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"). Surrogates are invalid.
std::optional<std::string> utf8_error(std::string_view bytes);
// Byte offset of the first byte that does not belong to a valid UTF-8 sequence, or nullopt.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// Decoding and encoding between UTF-8 and code points. decode() expects valid UTF-8.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view code_points);
void append_utf8(std::string& out, char32_t cp);

// Full Unicode case folding (Straße -> strasse).
std::string casefold(std::string_view utf8);
// Full Unicode lower-casing with the root locale (final sigma handled).
std::string lower(std::string_view utf8);
// Full Unicode upper-casing with the root locale.
std::string upper(std::string_view utf8);

// White space as u_isspace() sees it (includes U+001C..U+001F, U+0085, U+00A0, U+2028, U+3000).
bool is_space(char32_t cp);
// Removes white space at both ends / at the start / at the end.
std::string trim(std::string_view utf8);
// trim() without a copy where it can: a view into `utf8` when only ASCII white space is cut (the common
// case, and no Unicode look-up is made), otherwise a view of `storage`, which then holds the trimmed text.
// Valid while both live and neither changes.
std::string_view trim_view(std::string_view utf8, std::string& storage);
std::string trim_left(std::string_view utf8);
std::string trim_right(std::string_view utf8);

// Splits at every Unicode line boundary (\n, \r, \r\n, \v, \f, \x1c, \x1d, \x1e, \x85, \u2028, \u2029);
// the line ends are not kept and a final line end yields no empty last line.
std::vector<std::string> split_lines(std::string_view utf8);

// Value of a decimal digit (general category Nd) in any script, -1 for anything else.
int decimal_digit_value(char32_t cp);

// Number of code points.
std::size_t length(std::string_view utf8);

}  // namespace kelmora::text
