/*
 * Copies a text in one pass and replaces what a terminal could obey. At each position it looks for
 * the line end first, then for an ASCII byte, then for a UTF-8 sequence, and moves on by what it
 * consumed.
 */
#include "tools/terminal_text.hpp"

#include <cstddef>

namespace kelmora::tools {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// The high four bits give the first digit and the low four the second: 0x1B becomes 1 and b.
void put_byte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += HEX[byte >> 4];
  out += HEX[byte & 15];
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the UTF-8 sequence that starts at `at`, or 0 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  // C0 and C1 could only start overlong forms, and F5 upwards lies beyond U+10FFFF, so none of
  // them counts as a lead byte.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  // Must come before the loop, which would otherwise read past the end of a sequence that was cut
  // off.
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if (!is_continuation(static_cast<unsigned char>(text[at + i]))) return 0;
  return length;
}

}  // namespace

std::string terminal_safe(std::string_view text, std::string_view newline) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // An empty `newline` would match everywhere without moving `at`, and the loop would never end.
    if (!newline.empty() && text.substr(at, newline.size()) == newline) {
      out += newline;
      at += newline.size();
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F)
        put_byte(out, byte);
      else
        out += static_cast<char>(byte);
      ++at;
      continue;
    }
    const std::size_t length = sequence_length(text, at);
    if (length == 0) {
      // Only this byte is escaped and the next is looked at afresh: C3 41 becomes "\xc3A".
      put_byte(out, byte);
      ++at;
      continue;
    }
    // U+0080 to U+009F are C2 80 to C2 9F.
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (byte == 0xC2 && second <= 0x9F) {
      out += "\\u00";
      out += HEX[second >> 4];
      out += HEX[second & 15];
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace kelmora::tools
