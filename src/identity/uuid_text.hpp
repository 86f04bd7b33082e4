#pragma once
// UUIDs in their textual forms. Reading accepts exactly what Python's uuid.UUID(text) accepts, so an
// identifier stored by any earlier release reads the same: 32 hexadecimal digits of either case,
// hyphens anywhere, "urn:" and "uuid:" removed, braces at both ends, and the digit forms Python's
// int(text, 16) takes (surrounding white space, a "+" sign, a "0x" prefix, single underscores between
// digits, decimal digits of any script).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::identity {

struct Uuid {
  std::uint64_t high = 0;  // first 16 hexadecimal digits
  std::uint64_t low = 0;   // last 16

  static Uuid from_bytes(const std::array<std::uint8_t, 16>& bytes);
  // Version 4 of the RFC 4122 variant.
  bool is_random() const;
  // 8-4-4-4-12 lower-case hexadecimal digits.
  std::string canonical() const;
};

// The UUID that the text (white space at both ends removed first) stands for, or nullopt.
std::optional<Uuid> parse_uuid_text(std::string_view utf8);

}  // namespace kelmora::identity
