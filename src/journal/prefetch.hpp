#pragma once
// Hints to the processor and the system about memory use. They never change a result; they only save
// waiting: loading memory into the cache where the next addresses are known early (moving records into
// sorted order, writing the journal row by row), and huge pages for the large record list.
#include <cstddef>

#include <cstdint>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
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

// Asks the system to back a large, freshly reserved block with huge pages where it offers them on
// request (Linux): filling the block then takes a few hundred page faults instead of tens of
// thousands. Only the whole 2 MiB pages inside the block are marked; elsewhere this does nothing.
inline void prefer_huge_pages(const void* address, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = (begin + size) & ~(HUGE_PAGE - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)address;
  (void)size;
#endif
}

}  // namespace kelmora::memory_hint
