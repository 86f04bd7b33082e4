#include "journal/text_match.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace kelmora::journal_text {

namespace {

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes the code point at `pos`; sets `len` to its length in bytes. Broken sequences read as one
// byte each so that matching never runs past the text.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  if (extra == 0 || pos + static_cast<std::size_t>(extra) >= s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = b0 & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  len = static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool same_letter(char32_t cp, char pattern_char) {
  const char p = ascii_lower_char(pattern_char);
  if (cp < 0x80) return ascii_lower_char(static_cast<char>(cp)) == p;
  if (cp == 0x212A) return p == 'k';  // KELVIN SIGN
  if (cp == 0x017F) return p == 's';  // LATIN SMALL LETTER LONG S
  return false;
}

}  // namespace

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

std::string fold(std::string_view s) { return is_ascii(s) ? ascii_lower(s) : text::casefold(s); }

std::string lower(std::string_view s) { return is_ascii(s) ? ascii_lower(s) : text::lower(s); }

std::size_t match_ci(std::string_view s, std::size_t pos, std::string_view pattern) {
  for (char p : pattern) {
    if (pos >= s.size()) return std::string_view::npos;
    std::size_t len = 1;
    const char32_t cp = decode_at(s, pos, len);
    if (!same_letter(cp, p)) return std::string_view::npos;
    pos += len;
  }
  return pos;
}

std::size_t find_ci(std::string_view s, std::string_view pattern, std::size_t from, std::size_t& end) {
  const bool first_is_letter = !pattern.empty() && ((pattern[0] >= 'a' && pattern[0] <= 'z') ||
                                                    (pattern[0] >= 'A' && pattern[0] <= 'Z'));
  if (!pattern.empty() && !first_is_letter) {
    // A first character other than a letter matches only itself: jump from one to the next.
    for (std::size_t pos = s.find(pattern[0], from); pos != std::string_view::npos;
         pos = s.find(pattern[0], pos + 1)) {
      const std::size_t e = match_ci(s, pos, pattern);
      if (e != std::string_view::npos) {
        end = e;
        return pos;
      }
    }
    return std::string_view::npos;
  }
  for (std::size_t pos = from; pos < s.size(); ++pos) {
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) continue;  // not the start of a character
    const std::size_t e = match_ci(s, pos, pattern);
    if (e != std::string_view::npos) {
      end = e;
      return pos;
    }
  }
  return std::string_view::npos;
}

std::size_t suffix_start_ci(std::string_view s, std::string_view pattern) {
  // A match is between 1x and 3x the pattern's length in bytes (KELVIN SIGN takes three bytes).
  const std::size_t shortest = pattern.size();
  if (s.size() < shortest || pattern.empty()) return s.size() < shortest ? std::string_view::npos : s.size();
  // Quick refusal: an ASCII last byte must already be the pattern's last letter.
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80 && ascii_lower_char(static_cast<char>(last)) != ascii_lower_char(pattern.back()))
    return std::string_view::npos;
  const std::size_t lowest = s.size() >= 3 * shortest ? s.size() - 3 * shortest : 0;
  // Where every byte a match could take is ASCII, each character is one byte, so only the last
  // pattern-length bytes can match: one try instead of one at every place (most paths are ASCII).
  if (std::all_of(s.begin() + static_cast<std::ptrdiff_t>(lowest), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return match_ci(s, s.size() - shortest, pattern) == s.size() ? s.size() - shortest
                                                                 : std::string_view::npos;
  for (std::size_t start = s.size() - shortest + 1; start-- > lowest;) {
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
    if (match_ci(s, start, pattern) == s.size()) return start;
  }
  return std::string_view::npos;
}

}  // namespace kelmora::journal_text
