/*
 * Splits requests by size alone between plain operator new and huge-page-aligned blocks, which is
 * why deallocate() must repeat the same size test to pick the matching delete.
 */
#include "core/bulk_memory.hpp"

namespace kelmora::bulk {

namespace {

constexpr std::size_t HUGE_PAGE = platform::HUGE_PAGE_SIZE;
constexpr std::align_val_t HUGE_ALIGNMENT{HUGE_PAGE};

std::size_t whole_huge_pages(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }

}  // namespace

void* allocate(std::size_t bytes) {
  if (bytes < HUGE_PAGE) return ::operator new(bytes);
  // Rounding up adds at most HUGE_PAGE - 1, so this bound keeps whole_huge_pages() from wrapping.
  if (bytes > static_cast<std::size_t>(-1) - HUGE_PAGE) throw std::bad_alloc();
  const std::size_t size = whole_huge_pages(bytes);
  void* p = ::operator new(size, HUGE_ALIGNMENT);
  platform::prefer_huge_pages(p, size);
  return p;
}

void deallocate(void* p, std::size_t bytes) noexcept {
  if (bytes < HUGE_PAGE)
    ::operator delete(p);
  else
    ::operator delete(p, HUGE_ALIGNMENT);
}

}  // namespace kelmora::bulk
