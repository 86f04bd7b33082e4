#pragma once
// Looking for any of a few bytes in text quickly, for the inner loops that read and write CSV text,
// where most bytes are none of those looked for: eight bytes at a time in a machine word, and sixteen
// at a time where the processor has SSE2 (every x86-64 one). Neither reads beyond the bytes it is
// given; the caller keeps to whole words and blocks and looks at what is left byte by byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace kelmora::byte_scan {

// The sizeof(Word) bytes at `p` as a number, in the machine's byte order (as the words below are
// read); `p` need not be aligned.
template <typename Word>
inline std::uint64_t load_word(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether any of `Bytes` is among the eight bytes of `word` (as std::memcpy takes them from text).
template <unsigned char... Bytes>
constexpr bool word_has_any(std::uint64_t word) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  const auto has = [word](unsigned char b) {
    const std::uint64_t x = word ^ (ONES * b);
    return ((x - ONES) & ~x & HIGHS) != 0;
  };
  return (has(Bytes) || ...);
}

#if defined(__SSE2__) || defined(_M_X64)
// Whether block_matches() is there to use; without it, callers stay with words.
inline constexpr bool BLOCKS = true;
inline constexpr std::size_t BLOCK = 16;

// Bit i is set where byte i of the BLOCK bytes at `p` is one of `Bytes`.
template <char... Bytes>
inline unsigned block_matches(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i found = _mm_setzero_si128();
  ((found = _mm_or_si128(found, _mm_cmpeq_epi8(v, _mm_set1_epi8(Bytes)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(found));
}
#else
inline constexpr bool BLOCKS = false;
inline constexpr std::size_t BLOCK = 16;

// Not available (BLOCKS is false); present so that callers compile their block path away.
template <char... Bytes>
inline unsigned block_matches(const char* /*p*/) {
  return 0;
}
#endif

}  // namespace kelmora::byte_scan
