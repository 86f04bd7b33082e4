#pragma once
// Memory for bulk data: large buffers and lists filled at once and then read all over (raw logs,
// records, sort keys, search texts). Their memory is asked for in huge pages before it is first
// written, which spares most of the page faults and translation misses that fresh memory costs.
// Results never depend on it.
//
// Two ways to get it:
//   - prefer_huge_pages() marks the room a container already has: every whole 2 MiB page inside it.
//     Up to 2 MiB at either end stay small pages, each with a page fault of its own;
//   - Allocator puts a large container's room itself on 2 MiB boundaries, a whole number of 2 MiB
//     pages long, so that every page of it can be a huge page. Bytes is a byte buffer made that way.
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace kelmora::bulk {

// Marks the reserved room of a vector (or string) for huge pages; call it after reserve() and before
// the room is written.
template <typename Container>
void prefer_huge_pages(Container& c) {
  platform::prefer_huge_pages(c.data(), c.capacity() * sizeof(typename Container::value_type));
}

// A vector of `count` copies of `value`, its memory marked before it is filled.
template <typename T>
std::vector<T> vector(std::size_t count, const T& value = T{}) {
  std::vector<T> v;
  v.reserve(count);
  prefer_huge_pages(v);
  v.assign(count, value);
  return v;
}

// `bytes` of memory: from one huge page (platform::HUGE_PAGE_SIZE) on, rounded up to whole huge pages
// on a huge-page boundary and marked for huge pages, so that a block of one huge page costs a single
// page fault; below that, as operator new gives it. Throws std::bad_alloc.
void* allocate(std::size_t bytes);
// Gives back what allocate(bytes) gave, with the same `bytes`.
void deallocate(void* p, std::size_t bytes) noexcept;

// An allocator for bulk containers (see above). Elements made without a value (resize(n)) are left
// uninitialised, as `new T` leaves them: a buffer about to be overwritten is not filled with zeros
// first.
template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor): rebinding

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(bulk::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { bulk::deallocate(p, n * sizeof(T)); }

  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

template <typename T>
using Vector = std::vector<T, Allocator<T>>;

// Bytes in bulk memory, such as a raw log read whole.
using Bytes = Vector<char>;

inline std::string_view view(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

// Gives a container's memory back now. `c = {}` would not: it assigns an empty list, which keeps the
// room, and so does clear().
template <typename Container>
void release(Container& c) noexcept {
  Container().swap(c);
}

}  // namespace kelmora::bulk
