#pragma once
// A hint to the processor to load memory into the cache ahead of use. It never changes a result; it
// only saves waiting where the next addresses are known early (entering identities into the merge
// table, moving records into sorted order, writing the journal row by row).
#include <cstddef>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

namespace kelmora::memory_hint {

inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
  (void)address;
#endif
}

// Every cache line of an object of `size` bytes.
inline void prefetch_range(const void* address, std::size_t size) {
  const char* p = static_cast<const char*>(address);
  for (std::size_t offset = 0; offset < size; offset += 64) prefetch(p + offset);
}

}  // namespace kelmora::memory_hint
