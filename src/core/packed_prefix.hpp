#pragma once
// The first 16 bytes of a text packed into two big-endian numbers, for sorting many texts quickly.
// Comparing two prefixes orders texts exactly as a byte-wise (unsigned) comparison does whenever the
// prefixes differ; texts with equal prefixes (including "ab" and "ab\0", which pad alike) need the full
// comparison. Sorting keys that carry a prefix touches the texts themselves only for such ties.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelmora {

struct PackedPrefix {
  std::uint64_t high = 0, low = 0;

  PackedPrefix() = default;
  explicit PackedPrefix(std::string_view s) {
    unsigned char bytes[16] = {};
    if (!s.empty())
      std::memcpy(bytes, s.data(), s.size() < 16 ? s.size() : 16);  // an empty view may hold no pointer
    for (std::size_t i = 0; i < 8; ++i) {
      high = high << 8 | bytes[i];
      low = low << 8 | bytes[8 + i];
    }
  }

  friend bool operator==(const PackedPrefix&, const PackedPrefix&) = default;
  friend bool operator<(const PackedPrefix& a, const PackedPrefix& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
  }
};

}  // namespace kelmora
