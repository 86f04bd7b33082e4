/*
 * Checks, converts and normalises UTF-8 text held in byte strings, with ICU supplying the Unicode
 * data beyond the simple ranges. The validity test and the error message both rest on one scanner,
 * so they agree on where the first bad byte lies. Decoding, used by the trimming functions too,
 * does not check the bytes again and expects text that has already passed validation. Case mapping
 * first tries a cheap path for ASCII or Latin-1 and converts to ICU's UTF-16 strings only when
 * that path gives up. No state is kept between calls.
 */
#include "core/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>

#include "core/byte_scan.hpp"

namespace kelmora::text {

namespace {

bool all_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // The lead byte tells how many bytes follow, and the mask shrinks with that number to keep only
  // its payload bits: 0x1F, 0x0F or 0x07. E2 82 AC has extra = 2 and starts from 0x2; the two
  // steps give 0x82 and then 0x20AC.
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  char32_t cp = b0 & (0x3F >> extra);
  ++pos;
  // The size check ends the loop at the end of the view when a sequence is cut short.
  for (int i = 0; i < extra && pos < s.size(); ++i, ++pos) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[pos]) & 0x3F);
  }
  return cp;
}

// Decodes the code point that ends just before `end` and moves `end` to its first byte.
char32_t previous_code_point(std::string_view s, std::size_t& end) {
  // Needs end > 0. Continuation bytes have the form 10xxxxxx, so stepping back over them reaches
  // the lead byte, from which the sequence is decoded forwards.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  char32_t cp = next_code_point(s, pos);
  end = start;
  return cp;
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ICU counts lengths in int32_t, so the text must be shorter than 2 GiB.
icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Length of the valid sequence starting at `pos`, or 0 with `bad_len` set to the number of bytes that
// form the invalid prefix (Python reports that span) and `truncated` when the data ended early.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad_len, bool& truncated) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  bad_len = 1;
  truncated = false;
  if (b0 < 0x80) return 1;
  int need;
  // Only the second byte ever has a narrower range than 80..BF; the lead byte decides which bound
  // moves.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
    // encode a surrogate (U+D800..U+DFFF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;  // invalid start byte
  }
  for (int i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) {
      truncated = true;
      bad_len = static_cast<std::size_t>(i);
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not counted, since it may start a sequence of its own: E2 82 41
      // fails at i = 2 and reports the two bytes E2 82.
      bad_len = static_cast<std::size_t>(i);
      return 0;
    }
  }
  return static_cast<std::size_t>(need) + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes).has_value(); }

namespace {

// Offset of the first byte that breaks UTF-8, with the length of the bad sequence and whether the text
// ended inside it.
std::optional<std::size_t> scan_utf8(std::string_view bytes, std::size_t& bad_len, bool& truncated) {
  std::size_t pos = 0;
  const std::size_t n = bytes.size();
  while (pos < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (pos + 8 <= n) {
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter. On a
      // hit the single-byte steps below walk up to the non-ASCII byte.
      if (byte_scan::load_word<std::uint64_t>(bytes.data() + pos) & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= n) break;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    bad_len = 0;
    truncated = false;
    const std::size_t len = sequence_length(bytes, pos, bad_len, truncated);
    if (len == 0) return pos;
    pos += len;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t bad_len = 0;
  bool truncated = false;
  return scan_utf8(bytes, bad_len, truncated);
}

// Words the first error the way Python's UnicodeDecodeError does; valid text gives nullopt. E2 82
// 41 yields "bytes in position 0-1: invalid continuation byte".
std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t bad_len = 0;
  bool truncated = false;
  const auto at = scan_utf8(bytes, bad_len, truncated);
  if (!at) return std::nullopt;
  const std::size_t pos = *at;
  // Truncation is tested first because a cut sequence also begins with a good lead byte. Otherwise
  // a lead byte in C2..F4 means that a later byte failed.
  const char* reason =
      truncated ? "unexpected end of data"
      : static_cast<unsigned char>(bytes[pos]) >= 0xC2 && static_cast<unsigned char>(bytes[pos]) <= 0xF4
          ? "invalid continuation byte"
          : "invalid start byte";
  char buf[160];
  if (bad_len <= 1) {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                  static_cast<unsigned char>(bytes[pos]), pos, reason);
  } else {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", pos,
                  pos + bad_len - 1, reason);
  }
  return std::string(buf);
}

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  // An upper bound, as a code point takes at least one byte.
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) out.push_back(next_code_point(utf8, pos));
  return out;
}

// The limits follow the payload of each form: 7, 11, 16 and 21 bits. U+00E4 takes the second
// branch and becomes C3 A4.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

namespace {

// Latin-1 text (German text with umlauts, most of all) folds without ICU: capitals map to small
// letters, U+00DF to "ss" and U+00B5 to U+03BC; nothing else in the range changes. With `fold` false
// this is lower-casing, which keeps U+00DF and U+00B5. Returns false when the text leaves Latin-1.
bool latin1_case(std::string_view s, bool fold, std::string& out) {
  out.clear();
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : static_cast<char>(c));
      continue;
    }
    // C2 and C3 are the lead bytes of U+0080..U+00FF; any other one lies outside Latin-1.
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= s.size()) return false;
    const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3Fu);
    if (fold && cp == 0xDF) {
      out.append("ss");
    } else if (fold && cp == 0xB5) {
      out.append("\xCE\xBC");
    } else {
      // Capitals sit 0x20 below their small letters, as in ASCII: U+00C4 becomes U+00E4. U+00D7 is
      // the multiplication sign in the middle of that range and has no case.
      const unsigned lowered = (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) ? cp + 0x20 : cp;
      out.push_back(static_cast<char>(0xC0 | (lowered >> 6)));
      out.push_back(static_cast<char>(0x80 | (lowered & 0x3F)));
    }
  }
  return true;
}

}  // namespace

std::string casefold(std::string_view utf8) {
  std::string latin;
  if (latin1_case(utf8, true, latin)) return latin;
  icu::UnicodeString u = from_utf8(utf8);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return to_utf8(u);
}

std::string lower(std::string_view utf8) {
  std::string latin;
  if (latin1_case(utf8, false, latin)) return latin;
  icu::UnicodeString u = from_utf8(utf8);
  // The root locale keeps the result independent of the computer's language settings; Turkish
  // rules, for one, would map "I" to a dotless i.
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string upper(std::string_view utf8) {
  if (all_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
  }
  icu::UnicodeString u = from_utf8(utf8);
  u.toUpper(icu::Locale::getRoot());
  return to_utf8(u);
}

bool is_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  return u_isspace(static_cast<UChar32>(cp)) != 0;
}

std::string trim_left(std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    std::size_t next = pos;
    // `next` is only a probe: `pos` moves on once the code point proved to be white space, so the
    // first other character is kept whole.
    if (!is_space(next_code_point(utf8, next))) break;
    pos = next;
  }
  return std::string(utf8.substr(pos));
}

std::string trim_right(std::string_view utf8) {
  std::size_t end = utf8.size();
  while (end > 0) {
    std::size_t prev = end;
    if (!is_space(previous_code_point(utf8, prev))) break;
    end = prev;
  }
  return std::string(utf8.substr(0, end));
}

std::string trim(std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    std::size_t next = pos;
    if (!is_space(next_code_point(utf8, next))) break;
    pos = next;
  }
  std::size_t end = utf8.size();
  // Stopping at `pos` lets text of nothing but white space end as an empty string.
  while (end > pos) {
    std::size_t prev = end;
    if (!is_space(previous_code_point(utf8, prev))) break;
    end = prev;
  }
  return std::string(utf8.substr(pos, end - pos));
}

// The result points into `utf8` or into `storage`, so both must outlive it and stay unchanged
// while it is used. `storage` is written only when the slow path runs.
std::string_view trim_view(std::string_view utf8, std::string& storage) {
  const auto ascii_space = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // The range check must come first: a lone byte A0, the tail of U+00E0 (C3 A0), would otherwise
    // be taken for the no-break space U+00A0 and the letter cut in half.
    return b < 0x80 && is_space(b);
  };
  std::size_t begin = 0;
  std::size_t end = utf8.size();
  while (begin < end && ascii_space(utf8[begin])) ++begin;
  while (end > begin && ascii_space(utf8[end - 1])) --end;
  const std::string_view rest = utf8.substr(begin, end - begin);
  // Other white space can only sit at an end that starts or ends with a non-ASCII byte.
  if (rest.empty() ||
      (static_cast<unsigned char>(rest.front()) < 0x80 && static_cast<unsigned char>(rest.back()) < 0x80))
    return rest;
  storage = trim(rest);
  return storage;
}

// Breaks at the same characters as Python's str.splitlines() and drops the break itself. Comparing
// bytes is enough, because in valid UTF-8 neither ASCII values nor C2 and E2 occur inside a
// sequence.
std::vector<std::string> split_lines(std::string_view utf8) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t pos = 0;
  const std::size_t n = utf8.size();
  while (pos < n) {
    const auto c = static_cast<unsigned char>(utf8[pos]);
    std::size_t break_len = 0;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) {
      break_len = 1;
    } else if (c == '\r') {
      // CR LF counts as one break; taken singly it would add an empty line.
      break_len = (pos + 1 < n && utf8[pos + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && pos + 1 < n && static_cast<unsigned char>(utf8[pos + 1]) == 0x85) {
      break_len = 2;  // U+0085
    } else if (c == 0xE2 && pos + 2 < n && static_cast<unsigned char>(utf8[pos + 1]) == 0x80 &&
               (static_cast<unsigned char>(utf8[pos + 2]) == 0xA8 ||
                static_cast<unsigned char>(utf8[pos + 2]) == 0xA9)) {
      break_len = 3;  // U+2028, U+2029
    }
    if (break_len == 0) {
      ++pos;
      continue;
    }
    lines.emplace_back(utf8.substr(start, pos - start));
    pos += break_len;
    start = pos;
  }
  // A break at the very end opens no further line: "a\n" gives one line, "a\n\nb" gives three with
  // an empty one in the middle, and empty text gives none.
  if (start < n) lines.emplace_back(utf8.substr(start));
  return lines;
}

int decimal_digit_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp < 0x80) return -1;
  // Only decimal digits of some script pass, such as U+0663 with the value 3; a superscript two
  // (U+00B2) belongs to another category and gives -1.
  if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

std::size_t length(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) {
    // Each code point has exactly one byte that is not a continuation byte, so counting those
    // needs no decoding: C3 A4 counts as 1.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace kelmora::text
