#pragma once
// Private to the platform layer: the whole pages inside a block of memory, for the calls that advise
// the system about pages (which act on whole pages only, and on a partial one would touch memory
// outside the block).
#include <cstddef>
#include <cstdint>

namespace kelmora::platform::detail {

struct WholePages {
  std::uintptr_t first = 0;  // first byte of the first whole page
  std::uintptr_t last = 0;   // one past the last whole page
  bool empty() const noexcept { return last <= first; }
  std::size_t size() const noexcept { return empty() ? 0 : last - first; }
  void* address() const noexcept { return reinterpret_cast<void*>(first); }
};

// The pages of `page` bytes (a power of two) that lie wholly inside [address, address + bytes): the
// start rounded up, the end rounded down. Empty when the block holds no whole page.
inline WholePages whole_pages(const void* address, std::size_t bytes, std::uintptr_t page) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  return {(begin + page - 1) & ~(page - 1), (begin + bytes) & ~(page - 1)};
}

}  // namespace kelmora::platform::detail
