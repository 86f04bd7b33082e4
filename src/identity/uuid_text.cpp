/*
 * Turns text into a 128-bit identifier and back. parse_uuid_text checks and decodes the input,
 * strips prefixes, braces and hyphens, and passes on the rest if it is 32 characters long;
 * parse_hex_int then decides whether those characters form a number. The first 64 bits are kept in
 * high and the rest in low, a layout that from_bytes, canonical and is_random share.
 */
#include "identity/uuid_text.hpp"

#include <vector>

#include "core/unicode.hpp"

namespace kelmora::identity {

namespace {

// Python's str.replace(old, "") on code points: non-overlapping, left to right.
std::u32string remove_all(const std::u32string& text, std::u32string_view needle) {
  // The needle must not be empty: pos would then stay where it is and the loop would not end. The
  // joined result is not searched again, so "ururn:n:" leaves "urn:".
  std::u32string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(needle, pos);
    if (hit == std::u32string::npos) break;
    out.append(text, pos, hit - pos);
    pos = hit + needle.size();
  }
  out.append(text, pos, std::u32string::npos);
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// int(text, 16) restricted to values below 2**128 (guaranteed by the caller's length check).
std::optional<Uuid> parse_hex_int(const std::u32string& text) {
  // Python first maps every white-space character to a space and every decimal digit of any script to
  // its ASCII digit; other non-ASCII characters cannot be part of a number.
  std::string ascii;
  ascii.reserve(text.size());
  for (const char32_t cp : text) {
    if (text::is_space(cp)) {
      ascii += ' ';
    } else if (const int digit = text::decimal_digit_value(cp); digit >= 0) {
      ascii += static_cast<char>('0' + digit);
    } else if (cp < 0x80 && cp != 0) {
      ascii += static_cast<char>(cp);
    } else {
      return std::nullopt;
    }
  }
  std::size_t i = 0;
  const std::size_t n = ascii.size();
  while (i < n && is_ascii_space(ascii[i])) ++i;
  if (i < n && (ascii[i] == '+' || ascii[i] == '-')) {
    if (ascii[i] == '-') return std::nullopt;  // hyphens are gone already; a minus cannot remain
    ++i;
  }
  if (i + 1 < n && ascii[i] == '0' && (ascii[i + 1] == 'x' || ascii[i + 1] == 'X')) {
    // The prefix counts towards the 32 characters, so "0x" leaves room for 30 digits at most and
    // the top eight bits stay zero.
    i += 2;
    if (i < n && ascii[i] == '_') ++i;  // one underscore may follow the prefix
  }
  if (i < n && ascii[i] == '_') return std::nullopt;
  Uuid value;
  int digits = 0;
  bool after_underscore = false;
  for (; i < n; ++i) {
    const char c = ascii[i];
    if (c == '_') {
      // Past the prefix an underscore needs a digit on both sides: a second one in a row fails
      // here, a trailing one after the loop.
      if (after_underscore || digits == 0) return std::nullopt;
      after_underscore = true;
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) break;
    after_underscore = false;
    ++digits;
    // The top four bits of low move into high before low is shifted. With at most 32 digits of
    // four bits, nothing is lost from high.
    value.high = (value.high << 4) | (value.low >> 60);
    value.low = (value.low << 4) | static_cast<std::uint64_t>(v);
  }
  if (digits == 0 || after_underscore) return std::nullopt;
  while (i < n && is_ascii_space(ascii[i])) ++i;
  if (i != n) return std::nullopt;
  return value;
}

}  // namespace

Uuid Uuid::from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  Uuid u;
  // Big-endian: bytes[0] ends up in the top byte of high, whatever the machine's own byte order.
  for (int i = 0; i < 8; ++i) u.high = (u.high << 8) | bytes[static_cast<std::size_t>(i)];
  for (int i = 8; i < 16; ++i) u.low = (u.low << 8) | bytes[static_cast<std::size_t>(i)];
  return u;
}

// The top two bits of low are the variant; bits 12 to 15 of high are the 13th digit, the version.
bool Uuid::is_random() const { return (low >> 62) == 0b10 && ((high >> 12) & 0xF) == 4; }

std::string Uuid::canonical() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (int i = 0; i < 16; ++i) {
    hex[static_cast<std::size_t>(15 - i)] = digits[(high >> (4 * i)) & 0xF];
    hex[static_cast<std::size_t>(31 - i)] = digits[(low >> (4 * i)) & 0xF];
  }
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20, 12);
}

std::optional<Uuid> parse_uuid_text(std::string_view utf8) {
  if (!text::is_valid_utf8(utf8)) return std::nullopt;
  std::u32string cps = text::decode(text::trim(utf8));
  cps = remove_all(cps, U"urn:");
  cps = remove_all(cps, U"uuid:");
  std::size_t first = 0;
  std::size_t last = cps.size();
  while (first < last && (cps[first] == U'{' || cps[first] == U'}')) ++first;
  while (last > first && (cps[last - 1] == U'{' || cps[last - 1] == U'}')) --last;
  std::u32string hex;
  for (std::size_t i = first; i < last; ++i) {
    if (cps[i] != U'-') hex += cps[i];
  }
  // Counted after the removals and in code points, so a digit of another script counts as one.
  if (hex.size() != 32) return std::nullopt;
  return parse_hex_int(hex);
}

}  // namespace kelmora::identity
